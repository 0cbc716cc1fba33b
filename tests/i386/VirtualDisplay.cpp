#include "VirtualDisplay.h"

#include <cerrno>
#include <signal.h>

namespace qarn::test
{

VirtualDisplay::~VirtualDisplay()
{
    // Ended, not killed: the server removes its lock file and socket.
    server.terminate (5000);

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
        if (isTaken (number))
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
        server.terminate (5000);
    }

    return false;
}

bool VirtualDisplay::isTaken (int number)
{
    // A lock file names the server's process. One left by a server that was
    // killed names a process that is gone: Xvfb removes such a lock itself
    // and takes the number.
    const juce::File lock ("/tmp/.X" + juce::String (number) + "-lock");

    if (! lock.exists())
        return false;

    const auto owner = lock.loadFileAsString().trim().getIntValue();

    return owner <= 0 || ::kill ((pid_t) owner, 0) == 0 || errno == EPERM;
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
