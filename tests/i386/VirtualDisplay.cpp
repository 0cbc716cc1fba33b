#include "VirtualDisplay.h"

namespace qarn::test
{

VirtualDisplay::~VirtualDisplay()
{
    server.kill();

    if (! started)
        return;

    if (hadDisplay)
        setenv ("DISPLAY", previousDisplay.toRawUTF8(), 1);
    else
        unsetenv ("DISPLAY");
}

bool VirtualDisplay::start (int timeoutMs)
{
    hadDisplay = getenv ("DISPLAY") != nullptr;
    previousDisplay = juce::SystemStats::getEnvironmentVariable ("DISPLAY", {});

    for (int number = 90; number < 190; ++number)
    {
        if (juce::File ("/tmp/.X" + juce::String (number) + "-lock").exists()
             || juce::File ("/tmp/.X11-unix/X" + juce::String (number)).exists())
            continue;

        if (! server.start ({ xvfbProgram().getFullPathName(), ":" + juce::String (number),
                              "-screen", "0", "1280x1024x24", "-nolisten", "tcp" }))
            return false;

        if (waitUntilReady (number, timeoutMs))
        {
            started = true;
            setenv ("DISPLAY", (":" + juce::String (number)).toRawUTF8(), 1);
            return true;
        }

        // Another server took the number first: try the next one.
        server.kill();
    }

    return false;
}

bool VirtualDisplay::waitUntilReady (int number, int timeoutMs)
{
    const juce::File socket ("/tmp/.X11-unix/X" + juce::String (number));
    auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (server.isRunning())
    {
        if (socket.exists())
        {
            juce::ChildProcess probe;

            if (probe.start (juce::StringArray { "xdpyinfo", "-display", ":" + juce::String (number) }, 0)
                 && probe.waitForProcessToFinish (10000) && probe.getExitCode() == 0)
                return server.isRunning();
        }

        if (juce::Time::getMillisecondCounter() > end)
            return false;

        juce::Thread::sleep (50);
    }

    return false;
}

} // namespace qarn::test
