#pragma once

#include <juce_core/juce_core.h>
#include "ListeningSocketOwner.h"
#include <sys/types.h>

namespace qarn
{

class ControlConnection;

/** A Hostling process started as a bridge plug-in starts it: the program with
    one argument, the TCP port. Its output goes to /dev/null; its log is the
    usual diagnostic log of the user's HOME.

    The launcher owns the process: one that is still running when the launcher
    is destroyed is killed.
*/
class HostlingLauncher
{
public:
    HostlingLauncher() = default;
    ~HostlingLauncher();

    /** Starts the program; `launcherPrefix` goes in front of it (e.g. a profiler). */
    bool start (const juce::File& program, int port, const juce::StringArray& launcherPrefix = {});

    pid_t getPid() const noexcept       { return pid; }
    bool isRunning();

    /** Waits for the process to end; false when it still runs at the time-out. */
    bool waitForExit (int timeoutMs);

    /** Ends the process with SIGKILL and reaps it. */
    void kill();

    /** Connects as soon as Hostling listens on the port (it needs a moment
        after its start); gives up at the time-out or when a process started
        here has ended. Connects only to the listening socket of the process
        started here (or, with none started here, of this user), and gives up
        at once when another process or user holds the port. */
    bool connectWhenListening (ControlConnection& connection, int port, int timeoutMs = 10000);

    /** The Hostling program beside the running executable (build/bin). */
    static juce::File programBesideExecutable();

    /** A TCP port on 127.0.0.1 that nobody listens on at the moment. */
    static int findFreePort();

    /** VmRSS of a process in kilobytes (from /proc), or -1. */
    static juce::int64 residentKilobytes (pid_t process);

private:
    ListeningSocketOwner::Verdict listenerVerdict (int port, juce::String& holder) const;

    pid_t pid = -1;

    JUCE_DECLARE_NON_COPYABLE (HostlingLauncher)
};

} // namespace qarn
