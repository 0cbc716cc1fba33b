/*
 * Runs a private Xvfb server for one test, optionally with xsettingsd for display scaling and
 * openbox as window manager, and points DISPLAY at it while the object lives. The constructor
 * starts the server, opens an Xlib connection and then the helpers; any failure after the server
 * starts leaves the connection null. The other methods are synchronous Xlib queries and requests
 * that tests poll through waitUntil, and the requests call XSync so they have reached the server
 * before returning. The destructor closes the connection, kills the helpers, ends the server and
 * restores the earlier DISPLAY.
 */
#include "PrivateDisplay.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <cstdlib>

namespace qarn::test
{

namespace
{
    // Windows of other programs may go at any moment; a request about one that
    // has gone fails quietly instead of ending the test program.
    int ignoreError (Display*, XErrorEvent*)   { return 0; }

    /** The display number that the server writes out on a line of its own,
        among whatever else it reports. */
    juce::String readDisplayNumber (const juce::File& output)
    {
        // Lines are trimmed and must hold only digits. The first such line is the number, and an
        // empty result means none has been written yet.
        for (auto& line : juce::StringArray::fromLines (output.loadFileAsString()))
            if (line.trim().isNotEmpty() && line.trim().containsOnly ("0123456789"))
                return line.trim();

        return {};
    }
}

PrivateDisplay::PrivateDisplay (Options options)
{
    // Installed for the whole process and left in place after this object ends.
    XSetErrorHandler (ignoreError);
    // Kept so the destructor can restore it; empty means it was unset.
    previousDisplay = juce::SystemStats::getEnvironmentVariable ("DISPLAY", {});

    if (! startServer (options))
        return;

    // Set in the process environment so that programs started afterwards inherit it.
    setenv ("DISPLAY", displayName.toRawUTF8(), 1);
    display = XOpenDisplay (displayName.toRawUTF8());

    // Without a connection the helpers are not started.
    if (display == nullptr)
        return;

    // The desktop's work area, which a window manager would publish; the
    // framework reads its screens' scale only where it is set.
    const long workArea[] = { 0, 0, options.width, options.height };
    XChangeProperty (display, DefaultRootWindow (display), XInternAtom (display, "_NET_WORKAREA", False),
                     XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*> (workArea), 4);
    // Makes sure the property is set before any helper or client reads it.
    XSync (display, False);

    // If either helper fails to start, the connection is closed and left null.
    if ((options.scale > 0 && ! startSettingsDaemon (options.scale))
         || (options.windowManager && ! startWindowManager()))
    {
        XCloseDisplay (display);
        display = nullptr;
    }
}

PrivateDisplay::~PrivateDisplay()
{
    if (display != nullptr)
        XCloseDisplay (display);

    // The helpers go first, while the server they use still runs.
    windowManager.kill();
    settingsDaemon.kill();

    // Ended, not killed: the server removes its lock file and socket, which
    // would otherwise keep its display number taken for every later test.
    server.terminate (5000);

    // Restores DISPLAY as it was, or removes it if it had no value.
    if (previousDisplay.isNotEmpty())
        setenv ("DISPLAY", previousDisplay.toRawUTF8(), 1);
    else
        unsetenv ("DISPLAY");
}

bool PrivateDisplay::startServer (const Options& options)
{
    // The server's standard output goes to this file, which readDisplayNumber parses.
    auto output = home.getFolder().getChildFile ("xvfb-display.txt");

    // -displayfd 1: the server picks a free display number and writes it out.
    if (! server.start ({ "/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp",
                          "-screen", "0", juce::String (options.width) + "x" + juce::String (options.height) + "x24",
                          "-dpi", juce::String (options.dpi) },
                        output))
        return false;

    // Ends early if the server exits without writing a number, so a failing server does not cost
    // the full 30 s.
    if (! waitUntil ([&] { return readDisplayNumber (output).isNotEmpty() || ! server.isRunning(); }, 30000))
        return false;

    const auto number = readDisplayNumber (output);
    displayName = ":" + number;
    // Empty when the wait ended because the server stopped.
    return number.isNotEmpty();
}

bool PrivateDisplay::startSettingsDaemon (int scale)
{
    auto config = home.getFolder().getChildFile ("xsettingsd.conf");
    // The integer scale becomes Gdk/WindowScalingFactor, for example 2 in the doubled cases.
    config.replaceWithText ("Gdk/WindowScalingFactor " + juce::String (scale) + "\n");

    if (! settingsDaemon.start ({ "/usr/bin/xsettingsd", "-c", config.getFullPathName() },
                                home.getFolder().getChildFile ("xsettingsd-output.txt")))
        return false;

    const auto selection = XInternAtom (display, "_XSETTINGS_S0", False);
    // The daemon counts as ready once it owns the XSETTINGS selection for screen 0.
    return waitUntil ([&] { return XGetSelectionOwner (display, selection) != None; }, 20000);
}

bool PrivateDisplay::startWindowManager()
{
    // New windows are not given the focus by the window manager, so that
    // a test sees where the programs themselves put it.
    auto config = home.getFolder().getChildFile ("openbox-rc.xml");
    config.replaceWithText ("<?xml version=\"1.0\"?>\n"
                            "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
                            "  <focus><focusNew>no</focusNew><followMouse>no</followMouse></focus>\n"
                            "</openbox_config>\n");

    const auto check = XInternAtom (display, "_NET_SUPPORTING_WM_CHECK", False);

    // True once the root window carries the WM check property holding one window.
    auto announced = [&]
    {
        Atom type = None;
        int format = 0;
        unsigned long numItems = 0, bytesAfter = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty (display, DefaultRootWindow (display), check, 0, 1, False, XA_WINDOW,
                            &type, &format, &numItems, &bytesAfter, &data);
        if (data != nullptr)
            XFree (data);

        return numItems == 1;
    };

    if (! windowManager.start ({ "/usr/bin/openbox", "--sm-disable", "--config-file", config.getFullPathName() },
                               home.getFolder().getChildFile ("openbox-output.txt")))
        return false;

    if (! waitUntil (announced, 20000))
        return false;

    // Openbox announces itself before it handles map requests: a window
    // mapped in between is never shown (its request is lost). The window
    // manager is ready once it has shown a probe window, which is asked to
    // map again until it is.
    const auto probe = createWindow ("Window manager probe", 0, 0, 10, 10);

    const bool ready = waitUntil ([&]
    {
        if (isViewable (probe))
            return true;

        // Asks for the map again on each round, giving each request up to 200 ms before the next.
        XMapWindow (display, probe);
        XSync (display, False);
        return waitUntilViewable (probe, 200);
    }, 20000);

    // The probe is removed whichever way the wait ended.
    destroyWindow (probe);
    return ready;
}

//==============================================================================
Window PrivateDisplay::createWindow (const juce::String& title, int x, int y, int w, int h)
{
    const auto screen = DefaultScreen (display);
    auto window = XCreateSimpleWindow (display, DefaultRootWindow (display), x, y, (unsigned int) w, (unsigned int) h, 0,
                                       BlackPixel (display, screen), WhitePixel (display, screen));
    XStoreName (display, window, title.toRawUTF8());

    XSizeHints hints {};
    // User-given position and size, so that a window manager places the window where asked.
    hints.flags = USPosition | USSize;
    hints.x = x; hints.y = y; hints.width = w; hints.height = h;
    XSetWMNormalHints (display, window, &hints);

    // Mapped on top and synced, so the map request has reached the server on return. Under a
    // window manager the window can still become viewable later.
    XMapRaised (display, window);
    XSync (display, False);
    return window;
}

void PrivateDisplay::destroyWindow (Window window)
{
    XDestroyWindow (display, window);
    XSync (display, False);
}

bool PrivateDisplay::waitUntilViewable (Window window, int timeoutMs)
{
    return waitUntil ([&] { return isViewable (window); }, timeoutMs);
}

Window PrivateDisplay::waitForViewableWindowNamed (const juce::String& title, int timeoutMs)
{
    Window found = 0;

    // Depth-first over the whole window tree; descent stops once a match is found.
    std::function<void (Window)> search = [&] (Window window)
    {
        // WM_NAME as text of any encoding (the framework writes UTF-8).
        Atom type = None;
        int format = 0;
        unsigned long numItems = 0, bytesAfter = 0;
        unsigned char* name = nullptr;

        // Reads up to 256 32-bit units, so titles of up to 1024 bytes are compared.
        if (XGetWindowProperty (display, window, XA_WM_NAME, 0, 256, False, AnyPropertyType,
                                &type, &format, &numItems, &bytesAfter, &name) == Success && name != nullptr)
        {
            // Only 8-bit text counts, and the window must also be viewable, so a hidden window
            // with the same title is passed over.
            if (format == 8 && title == juce::String::fromUTF8 (reinterpret_cast<const char*> (name), (int) numItems)
                 && isViewable (window))
                found = window;
        }

        if (name != nullptr)
            XFree (name);

        for (auto child : getChildren (window))
            if (found == 0)
                search (child);
    };

    // The whole tree is searched again on every poll, since the window may appear later at any
    // depth. The result is 0 on timeout.
    waitUntil ([&] { search (DefaultRootWindow (display)); return found != 0; }, timeoutMs);
    return found;
}

bool PrivateDisplay::isViewable (Window window)
{
    XWindowAttributes attributes;
    // Zero from XGetWindowAttributes means the window is gone. IsViewable also requires every
    // ancestor to be mapped.
    return XGetWindowAttributes (display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

void PrivateDisplay::setFocus (Window window)
{
    // RevertToParent: the focus falls to the parent if this window becomes unviewable.
    XSetInputFocus (display, window, RevertToParent, CurrentTime);
    XSync (display, False);
}

void PrivateDisplay::raise (Window window)
{
    XRaiseWindow (display, window);
    XSync (display, False);
}

juce::Rectangle<int> PrivateDisplay::getScreenBounds (Window window)
{
    XWindowAttributes attributes;

    // A window that no longer exists gives an empty rectangle.
    if (XGetWindowAttributes (display, window, &attributes) == 0)
        return {};

    int x = 0, y = 0;
    Window child = 0;
    // Translating the origin to root coordinates gives the absolute position even inside a frame.
    // Width and height exclude the border.
    XTranslateCoordinates (display, window, DefaultRootWindow (display), 0, 0, &x, &y, &child);
    return { x, y, attributes.width, attributes.height };
}

Window PrivateDisplay::getParent (Window window)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int numChildren = 0;

    // 0 for a window that no longer exists.
    if (XQueryTree (display, window, &root, &parent, &children, &numChildren) == 0)
        return 0;

    if (children != nullptr)
        XFree (children);

    return parent;
}

juce::Array<Window> PrivateDisplay::getChildren (Window window)
{
    juce::Array<Window> result;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int numChildren = 0;

    if (XQueryTree (display, window, &root, &parent, &children, &numChildren) != 0)
        result.addArray (children, (int) numChildren);

    if (children != nullptr)
        XFree (children);

    return result;
}

Window PrivateDisplay::getTopLevel (Window window)
{
    const auto root = DefaultRootWindow (display);

    // Climbs until the parent is the root or unknown, returning the root's direct child. Under a
    // window manager that child is the frame.
    for (auto parent = getParent (window); parent != 0 && parent != root; parent = getParent (window))
        window = parent;

    return window;
}

juce::Array<Window> PrivateDisplay::getStackingOrder()
{
    juce::Array<Window> viewable;

    // XQueryTree lists children bottom to top, so the last viewable one is the topmost.
    for (auto window : getChildren (DefaultRootWindow (display)))
        if (isViewable (window))
            viewable.add (window);

    return viewable;
}

bool PrivateDisplay::hasNetWmState (Window window, const char* stateName)
{
    Atom type = None;
    int format = 0;
    unsigned long numItems = 0, bytesAfter = 0;
    unsigned char* data = nullptr;
    bool found = false;
    const auto wanted = XInternAtom (display, stateName, False);

    // Reads up to 64 atoms of the window's state list.
    if (XGetWindowProperty (display, window, XInternAtom (display, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM,
                            &type, &format, &numItems, &bytesAfter, &data) == Success && data != nullptr)
    {
        auto* atoms = reinterpret_cast<const Atom*> (data);
        found = std::find (atoms, atoms + numItems, wanted) != atoms + numItems;
    }

    if (data != nullptr)
        XFree (data);

    return found;
}

bool PrivateDisplay::waitUntil (std::function<bool()> condition, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    for (;;)
    {
        // Checked before the deadline test, so even a zero timeout tests the condition once.
        if (condition())
            return true;

        if (juce::Time::getMillisecondCounter() > deadline)
            return false;

        // Polls every 20 ms; the condition runs on the calling thread.
        juce::Thread::sleep (20);
    }
}

} // namespace qarn::test
