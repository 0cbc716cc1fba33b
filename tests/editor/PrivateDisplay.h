#pragma once

#include "TestSupport.h"
#include <juce_graphics/juce_graphics.h>
#include <functional>
#include <X11/Xlib.h>

namespace qarn::test
{

/** An X server of one test's own (Xvfb on a free display number), so that
    focus, stacking, a window manager and screen settings never touch the
    windows of other tests. While it exists, DISPLAY names it, so programs
    started meanwhile open their windows there.

    It also speaks to the server itself, as the peer's side would: it makes
    windows, moves the focus and reads the window tree and stacking order.
*/
class PrivateDisplay
{
public:
    struct Options
    {
        int width = 1280, height = 1024, dpi = 96;
        // The desktop's window scaling, published over XSETTINGS when set. Unset,
        // the framework asks gsettings and gives it 200 ms before it falls back
        // on dpi / 96 rounded, so on a loaded machine the scale of a 144 dpi
        // screen comes out as 1 or as 2: a test that depends on it sets it.
        int scale = 0;
        bool windowManager = false;     // a small window manager (openbox)
    };

    explicit PrivateDisplay (Options);
    ~PrivateDisplay();

    bool isReady() const noexcept         { return display != nullptr; }
    Display* getDisplay() const noexcept  { return display; }

    /** A mapped top-level window of the test's own, as a workstation's window. */
    Window createWindow (const juce::String& title, int x, int y, int w, int h);
    void destroyWindow (Window);

    /** Waits until the window is viewable (mapped with all its ancestors). */
    bool waitUntilViewable (Window, int timeoutMs = 30000);

    /** Searches the whole window tree for a viewable window whose WM_NAME is
        `title`; waits for it to appear. */
    Window waitForViewableWindowNamed (const juce::String& title, int timeoutMs = 20000);

    bool isViewable (Window);
    void setFocus (Window);
    void raise (Window);

    /** Top-left corner on the screen and size of a window. */
    juce::Rectangle<int> getScreenBounds (Window);

    Window getParent (Window);
    juce::Array<Window> getChildren (Window);

    /** The window's ancestor that is a child of the root window. */
    Window getTopLevel (Window);

    /** The root window's viewable children, bottom first. */
    juce::Array<Window> getStackingOrder();

    bool hasNetWmState (Window, const char* stateName);

    /** Waits until the condition holds, checking every 20 ms. */
    static bool waitUntil (std::function<bool()> condition, int timeoutMs = 30000);

private:
    bool startServer (const Options&);
    bool startSettingsDaemon (int scale);
    bool startWindowManager();

    TemporaryHome home;
    ChildProgram server, settingsDaemon, windowManager;
    juce::String displayName, previousDisplay;
    Display* display = nullptr;

    JUCE_DECLARE_NON_COPYABLE (PrivateDisplay)
};

} // namespace qarn::test
