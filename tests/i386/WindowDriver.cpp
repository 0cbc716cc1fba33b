/*
 * Wraps xdotool for the tests. run starts it with the given arguments, collects its output lines,
 * and reports success only on exit code 0 within 30 s. findWindows and the two waits poll it every
 * 200 ms until their deadline. pressKey focuses the window, then sends the key.
 */
#include "WindowDriver.h"

namespace qarn::test
{

juce::StringArray WindowDriver::run (const juce::StringArray& arguments, bool& succeeded)
{
    juce::StringArray command ("/usr/bin/xdotool");
    command.addArray (arguments);

    juce::ChildProcess process;
    succeeded = false;

    if (! process.start (command, juce::ChildProcess::wantStdOut))
        return {};

    auto output = process.readAllProcessOutput();

    // A run still going after 30 s is killed and counts as failed.
    if (! process.waitForProcessToFinish (30000))
    {
        process.kill();
        return {};
    }

    succeeded = process.getExitCode() == 0;

    juce::StringArray lines;
    lines.addLines (output);
    lines.removeEmptyStrings();
    return lines;
}

juce::StringArray WindowDriver::findWindows (const juce::String& titlePattern)
{
    bool succeeded = false;
    auto windows = run ({ "search", "--onlyvisible", "--name", titlePattern }, succeeded);
    // A search that fails yields an empty list, whatever it printed.
    return succeeded ? windows : juce::StringArray();
}

juce::String WindowDriver::waitForWindow (const juce::String& titlePattern, int timeoutMs)
{
    auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    for (;;)
    {
        auto windows = findWindows (titlePattern);

        if (! windows.isEmpty())
            return windows[0];

        // Checked only after one search, so a time-out of 0 still looks once.
        if (juce::Time::getMillisecondCounter() > end)
            return {};

        juce::Thread::sleep (200);
    }
}

bool WindowDriver::waitUntilGone (const juce::String& titlePattern, int timeoutMs)
{
    auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! findWindows (titlePattern).isEmpty())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;

        juce::Thread::sleep (200);
    }

    return true;
}

bool WindowDriver::pressKey (const juce::String& window, const juce::String& key)
{
    bool focused = false, pressed = false;
    run ({ "windowfocus", "--sync", window }, focused);

    // Under emulation the program may take a moment to see the focus change.
    juce::Thread::sleep (500);
    run ({ "key", "--clearmodifiers", key }, pressed);
    // The key is sent even when focusing failed, but the result is true only when both steps
    // succeeded.
    return focused && pressed;
}

} // namespace qarn::test
