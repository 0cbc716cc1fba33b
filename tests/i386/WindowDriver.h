#pragma once

#include <juce_core/juce_core.h>

namespace qarn::test
{

/** Finds top-level windows by title and sends them real key presses through
    xdotool, on the X server that DISPLAY names.
*/
struct WindowDriver
{
    /** The first visible window whose title matches the regular expression,
        or an empty string when none appeared before the time-out. */
    static juce::String waitForWindow (const juce::String& titlePattern, int timeoutMs);

    /** Waits until no visible window's title matches; false at the time-out. */
    static bool waitUntilGone (const juce::String& titlePattern, int timeoutMs);

    /** Gives the window the input focus, then presses the key (an X key name
        such as "Return" or "Escape"). */
    static bool pressKey (const juce::String& window, const juce::String& key);

    static bool isAvailable()    { return juce::File ("/usr/bin/xdotool").existsAsFile(); }

private:
    static juce::StringArray run (const juce::StringArray& arguments, bool& succeeded);
    static juce::StringArray findWindows (const juce::String& titlePattern);
};

} // namespace qarn::test
