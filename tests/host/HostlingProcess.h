#pragma once

#include "TestSupport.h"

namespace qarn::test
{

/** The real Hostling program started as a bridge plug-in starts it, with its
    own temporary HOME, so its log can be read by the test.
*/
class HostlingProcess
{
public:
    explicit HostlingProcess (juce::StringArray arguments, juce::StringArray launcherPrefix = {})
    {
        juce::StringArray commandLine (launcherPrefix);
        commandLine.add (builtProgram ("Hostling").getFullPathName());
        commandLine.addArray (arguments);
        started = program.start (commandLine, home.getFolder().getChildFile ("hostling-output.txt"));
    }

    juce::File logFile() const
    {
        return home.getFolder().getChildFile ("Library/Logs/QARN/HostlingLog.txt");
    }

    juce::StringArray messages() const     { return readLogMessages (logFile()); }

    bool waitFor (const juce::String& prefix, int timeoutMs = 10000, int occurrences = 1) const
    {
        return waitForLogMessage (logFile(), prefix, timeoutMs, occurrences);
    }

    TemporaryHome home;
    ChildProgram program;
    bool started = false;
};

} // namespace qarn::test
