/*
 * Gives Hostling's editor a few X11 window operations through one process-wide Xlib connection:
 * checking window ids, walking up to top-level and managed windows, reading stacking order and
 * focus, restacking, raising and setting the "keep above" state. Each public method fetches the
 * shared display, returns false, 0 or an empty list when there is none, and wraps its requests in
 * an ErrorTrap so a window that has vanished makes the call fail. The tree helpers climb parent by
 * parent with XQueryTree. Window-manager state is read and changed on the window that carries
 * "WM_STATE", using the EWMH client message when a manager runs.
 */
#include "X11WindowLayer.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace qarn
{

namespace
{
    /** The process's own connection to the X server of $DISPLAY, opened on
        first use and closed when the process ends. */
    struct ServerConnection
    {
        // XOpenDisplay with a null name uses $DISPLAY; on failure the display stays null, and
        // every public method then returns at once.
        ServerConnection() : display (XOpenDisplay (nullptr)) {}

        ~ServerConnection()
        {
            if (display != nullptr)
                XCloseDisplay (display);
        }

        Display* const display;

        JUCE_DECLARE_NON_COPYABLE (ServerConnection)
    };

    Display* getDisplay()
    {
        // A function-local static, so the connection is opened on the first call only and closed
        // during static destruction at process exit.
        static ServerConnection connection;
        return connection.display;
    }

    int numTrappedErrors = 0;

    // Installed by ErrorTrap in place of the process's handler, it only counts the error; Xlib
    // ignores the return value.
    int countError (Display*, XErrorEvent*)
    {
        ++numTrappedErrors;
        return 0;
    }

    /** Catches the X errors of the requests made while it exists, so that a
        window that has gone makes a call fail instead of reaching the
        process's error handler. */
    class ErrorTrap
    {
    public:
        explicit ErrorTrap (Display* d) : display (d)
        {
            // Syncing before the count is reset and the handler swapped lets errors of earlier
            // requests reach the previous handler instead of being blamed on this trap.
            XSync (display, False);
            numTrappedErrors = 0;
            previousHandler = XSetErrorHandler (countError);
        }

        ~ErrorTrap()
        {
            // Syncing before the old handler is restored makes errors of this scope's last
            // requests arrive while countError still catches them.
            XSync (display, False);
            XSetErrorHandler (previousHandler);
        }

        bool hasFailed()
        {
            // Errors come back asynchronously, so the sync waits for the replies to every request
            // made so far before the count is read.
            XSync (display, False);
            return numTrappedErrors > 0;
        }

    private:
        Display* display;
        XErrorHandler previousHandler = nullptr;

        JUCE_DECLARE_NON_COPYABLE (ErrorTrap)
    };

    struct TreePosition
    {
        Window root = 0, parent = 0;
    };

    bool queryTree (Display* display, Window window, TreePosition& position)
    {
        Window* children = nullptr;
        unsigned int numChildren = 0;

        // XQueryTree returns 0 on failure. Only root and parent are kept; the child list it
        // allocates is freed right away.
        if (XQueryTree (display, window, &position.root, &position.parent, &children, &numChildren) == 0)
            return false;

        if (children != nullptr)
            XFree (children);

        return true;
    }

    Window topLevelOf (Display* display, Window window)
    {
        // Climbs until the parent is the root. Example: client C framed in F, F a child of root R:
        // C's parent F is not R, so the loop moves to F; F's parent is R, so F is returned. A
        // parent of 0 means the window is the root itself, which is then returned.
        for (TreePosition position; window != 0 && queryTree (display, window, position); window = position.parent)
            if (position.parent == position.root || position.parent == 0)
                return window;

        return 0;
    }

    Atom atom (Display* display, const char* name)
    {
        return XInternAtom (display, name, False);
    }

    bool hasProperty (Display* display, Window window, Atom property)
    {
        Atom type = None;
        int format = 0;
        unsigned long numItems = 0, bytesAfter = 0;
        unsigned char* data = nullptr;

        // Asking for zero items fetches only the type; a type of None means the window lacks the
        // property.
        const auto status = XGetWindowProperty (display, window, property, 0, 0, False, AnyPropertyType,
                                                &type, &format, &numItems, &bytesAfter, &data);
        if (data != nullptr)
            XFree (data);

        return status == Success && type != None;
    }

    juce::Array<Atom> readAtoms (Display* display, Window window, Atom property)
    {
        juce::Array<Atom> result;
        Atom type = None;
        int format = 0;
        unsigned long numItems = 0, bytesAfter = 0;
        unsigned char* data = nullptr;

        // Reads at most 1024 32-bit items; a property of any other type or format gives an empty
        // list.
        if (XGetWindowProperty (display, window, property, 0, 1024, False, XA_ATOM,
                                &type, &format, &numItems, &bytesAfter, &data) == Success
             && type == XA_ATOM && format == 32 && data != nullptr)
        {
            result.addArray (reinterpret_cast<const Atom*> (data), (int) numItems);
        }

        if (data != nullptr)
            XFree (data);

        return result;
    }

    /** The window that a window manager manages for `window`: the nearest of it
        and its ancestors that carries "WM_STATE"; without a window manager,
        the top-level window. */
    Window managedWindowOf (Display* display, Window window)
    {
        const auto wmState = atom (display, "WM_STATE");

        // Example: an editor E inside a host window H with "WM_STATE", inside a frame F: E lacks
        // the property, H has it, so H is returned rather than F.
        for (TreePosition position; window != 0 && queryTree (display, window, position); window = position.parent)
        {
            if (hasProperty (display, window, wmState))
                return window;

            if (position.parent == position.root || position.parent == 0)
                return window;
        }

        return 0;
    }

    bool windowManagerRuns (Display* display)
    {
        const auto root = DefaultRootWindow (display);
        Atom type = None;
        int format = 0;
        unsigned long numItems = 0, bytesAfter = 0;
        unsigned char* data = nullptr;
        Window checkWindow = 0;

        // A running EWMH manager names a check window in this root property. The check window must
        // also still exist, so a property left behind by a manager that has exited does not count.
        if (XGetWindowProperty (display, root, atom (display, "_NET_SUPPORTING_WM_CHECK"), 0, 1, False, XA_WINDOW,
                                &type, &format, &numItems, &bytesAfter, &data) == Success
             && type == XA_WINDOW && numItems == 1 && data != nullptr)
        {
            checkWindow = *reinterpret_cast<const Window*> (data);
        }

        if (data != nullptr)
            XFree (data);

        XWindowAttributes attributes;
        return checkWindow != 0 && XGetWindowAttributes (display, checkWindow, &attributes) != 0;
    }
}

//==============================================================================
bool X11WindowLayer::isWindow (WindowId window)
{
    auto* display = getDisplay();

    if (display == nullptr || window == 0)
        return false;

    ErrorTrap trap (display);
    XWindowAttributes attributes;
    const auto found = XGetWindowAttributes (display, window, &attributes) != 0;
    // Xlib's call returns 0 on failure, and a BadWindow error for a gone id is caught by the trap;
    // either case gives false.
    return found && ! trap.hasFailed();
}

X11WindowLayer::WindowId X11WindowLayer::getParentOf (WindowId window)
{
    auto* display = getDisplay();

    if (display == nullptr || window == 0)
        return 0;

    ErrorTrap trap (display);
    TreePosition position;
    return queryTree (display, window, position) && ! trap.hasFailed() ? (WindowId) position.parent : 0;
}

X11WindowLayer::WindowId X11WindowLayer::getTopLevelOf (WindowId window)
{
    auto* display = getDisplay();

    if (display == nullptr || window == 0)
        return 0;

    ErrorTrap trap (display);
    const auto topLevel = topLevelOf (display, window);
    return trap.hasFailed() ? 0 : (WindowId) topLevel;
}

juce::Array<X11WindowLayer::WindowId> X11WindowLayer::getStackingOrder()
{
    juce::Array<WindowId> order;
    auto* display = getDisplay();

    if (display == nullptr)
        return order;

    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int numChildren = 0;

    // Xlib lists the root's children in stacking order, bottom first.
    if (XQueryTree (display, DefaultRootWindow (display), &root, &parent, &children, &numChildren) != 0)
        for (unsigned int i = 0; i < numChildren; ++i)
            order.add ((WindowId) children[i]);

    if (children != nullptr)
        XFree (children);

    return order;
}

bool X11WindowLayer::placeDirectlyAbove (WindowId window, WindowId sibling)
{
    auto* display = getDisplay();

    if (display == nullptr || window == 0 || sibling == 0)
        return false;

    ErrorTrap trap (display);
    const auto topLevel = topLevelOf (display, window);
    const auto siblingTopLevel = topLevelOf (display, sibling);

    // Both climbs run under one trap, so a window vanishing halfway through either of them makes
    // the call fail.
    if (trap.hasFailed() || topLevel == 0 || siblingTopLevel == 0)
        return false;

    // Two windows inside one top-level window need no restacking, which counts as success.
    if (topLevel == siblingTopLevel)
        return true;

    // Through the managed windows, so that a window manager that has framed
    // both receives the request (Xlib sends it on when the windows are not
    // siblings) and restacks the frames.
    XWindowChanges changes {};
    changes.sibling = managedWindowOf (display, sibling);
    changes.stack_mode = Above;
    XReconfigureWMWindow (display, managedWindowOf (display, window), DefaultScreen (display),
                          CWSibling | CWStackMode, &changes);

    return ! trap.hasFailed();
}

bool X11WindowLayer::isKeptAbove (WindowId window)
{
    auto* display = getDisplay();

    if (display == nullptr || window == 0)
        return false;

    ErrorTrap trap (display);
    const auto managed = managedWindowOf (display, window);
    const auto states = readAtoms (display, managed, atom (display, "_NET_WM_STATE"));
    return ! trap.hasFailed() && states.contains (atom (display, "_NET_WM_STATE_ABOVE"));
}

void X11WindowLayer::keepAbove (WindowId window)
{
    auto* display = getDisplay();

    if (display == nullptr || window == 0)
        return;

    ErrorTrap trap (display);
    const auto managed = managedWindowOf (display, window);
    const auto netWmState = atom (display, "_NET_WM_STATE");
    const auto above = atom (display, "_NET_WM_STATE_ABOVE");

    // A vanished window or one with no managed ancestor ends the call here, before any state is
    // sent or written.
    if (managed == 0 || trap.hasFailed())
        return;

    if (windowManagerRuns (display))
    {
        // An EWMH _NET_WM_STATE request sent to the root with these masks, which a window manager
        // receives; data.l[2] stays 0 because only one state is added.
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.send_event = True;
        event.xclient.window = managed;
        event.xclient.message_type = netWmState;
        event.xclient.format = 32;
        event.xclient.data.l[0] = 1;    // add
        event.xclient.data.l[1] = (long) above;
        event.xclient.data.l[3] = 1;    // from an application

        XSendEvent (display, DefaultRootWindow (display), False,
                    SubstructureRedirectMask | SubstructureNotifyMask, &event);
        return;
    }

    // With no manager to handle a client message, the state property is edited directly: existing
    // atoms are kept, the above atom is appended once, and the whole list is written back.
    auto states = readAtoms (display, managed, netWmState);

    if (! states.contains (above))
    {
        states.add (above);
        XChangeProperty (display, managed, netWmState, XA_ATOM, 32, PropModeReplace,
                         reinterpret_cast<const unsigned char*> (states.getRawDataPointer()), states.size());
    }
}

void X11WindowLayer::raise (WindowId window)
{
    auto* display = getDisplay();

    if (display == nullptr || window == 0)
        return;

    // There is no hasFailed call, but the trap's destructor still syncs, so an error from raising
    // a vanished window is absorbed rather than reaching the process's handler.
    ErrorTrap trap (display);

    if (const auto managed = managedWindowOf (display, window))
        XRaiseWindow (display, managed);
}

bool X11WindowLayer::hasInputFocusIn (const juce::Array<WindowId>& windows)
{
    auto* display = getDisplay();

    if (display == nullptr || windows.isEmpty())
        return false;

    ErrorTrap trap (display);
    Window focus = 0;
    int revertTo = 0;
    XGetInputFocus (display, &focus, &revertTo);

    // None and PointerRoot are focus values, not windows, so they cannot be inside any listed
    // window.
    if (focus == None || focus == PointerRoot)
        return false;

    // Climbs from the focus window toward the root, so focus in a descendant of a listed window
    // also counts.
    for (TreePosition position; focus != 0 && queryTree (display, focus, position); focus = position.parent)
        if (windows.contains ((WindowId) focus))
            return true;

    return false;
}

bool X11WindowLayer::isWindowManagerRunning()
{
    auto* display = getDisplay();

    if (display == nullptr)
        return false;

    ErrorTrap trap (display);
    const auto runs = windowManagerRuns (display);
    return runs && ! trap.hasFailed();
}

} // namespace qarn
