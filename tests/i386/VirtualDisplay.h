#pragma once

#include "ChildProgram.h"

namespace qarn::test
{

/** A private X server (Xvfb) for one test. While it runs, DISPLAY names it,
    so every program the test starts opens its windows there; the previous
    DISPLAY comes back on destruction.
*/
class VirtualDisplay
{
public:
    VirtualDisplay() = default;
    ~VirtualDisplay();

    /** Starts Xvfb on the first free display number from 90 on (a number
        whose lock names a process that is gone is free) and waits until it
        accepts clients. */
    bool start (int timeoutMs);

    static juce::File xvfbProgram()    { return juce::File ("/usr/bin/Xvfb"); }

private:
    static bool isTaken (int number);
    bool waitUntilReady (int number, int timeoutMs);

    ChildProgram server;
    juce::String previousDisplay;
    bool hadDisplay = false, started = false;

    JUCE_DECLARE_NON_COPYABLE (VirtualDisplay)
};

} // namespace qarn::test
