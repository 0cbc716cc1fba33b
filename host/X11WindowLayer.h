#pragma once

#include <juce_core/juce_core.h>

namespace qarn
{

/** The few X11 window operations that Hostling's editor needs beyond the
    framework's: whether a window id names a window, the stacking of top-level
    windows, keeping a window above the others, raising one without taking
    the keyboard focus, and where that focus is.

    Window ids are the 32-bit X ids that the peer sends and that the
    framework's peers give as their native handles. Every call talks to the X
    server through one connection of the process's own and is made on the
    message thread. X errors caused by a call (a window that has gone) are
    caught and make it fail; they never reach the process's error handler.
*/
class X11WindowLayer
{
public:
    using WindowId = juce::uint32;

    /** Whether the X server knows a window with this id. */
    static bool isWindow (WindowId window);

    /** The window's parent, or 0 when it has none or does not exist. */
    static WindowId getParentOf (WindowId window);

    /** The window's ancestor that is a child of the root window (a window
        manager's frame, or the window itself when nothing reparented it);
        0 when the window does not exist. */
    static WindowId getTopLevelOf (WindowId window);

    /** The root window's children, bottom first. */
    static juce::Array<WindowId> getStackingOrder();

    /** Restacks the top-level window of `window` directly above the top-level
        window of `sibling`, through the window manager when one runs. Does
        nothing when both are in the same top-level window. Returns false when
        either window does not exist. */
    static bool placeDirectlyAbove (WindowId window, WindowId sibling);

    /** Whether the window's state has "_NET_WM_STATE_ABOVE". */
    static bool isKeptAbove (WindowId window);

    /** Asks the window manager to keep the window above ordinary windows
        ("_NET_WM_STATE_ABOVE"); without one the state is written directly. */
    static void keepAbove (WindowId window);

    /** Raises the window to the top of its layer without moving the focus. */
    static void raise (WindowId window);

    /** Whether the X input focus is in one of the windows or inside one of them. */
    static bool hasInputFocusIn (const juce::Array<WindowId>& windows);

    /** Whether a window manager runs on the screen. */
    static bool isWindowManagerRunning();
};

} // namespace qarn
