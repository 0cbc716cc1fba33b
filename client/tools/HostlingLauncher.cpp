/*
 * Starts a Hostling process with the TCP port as its last argument and keeps its process id in
 * `pid`, which isRunning, waitForExit and kill share and which goes back to -1 once the process
 * has been reaped. connectWhenListening polls the port until its listener belongs to the started
 * process (or, with none started, only to this user), connects, and checks the owner again before
 * it succeeds. The static helpers find a free loopback port, locate the program beside the
 * executable and read a process's resident memory from /proc.
 */
#include "HostlingLauncher.h"
#include "MonotonicClock.h"
#include "ControlConnection.h"
#include "SpawnedProcess.h"
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qarn
{

HostlingLauncher::~HostlingLauncher()
{
    // kill returns at once when no process is tracked, so destroying a launcher that started
    // nothing, or whose process was already reaped, does nothing.
    kill();
}

bool HostlingLauncher::start (const juce::File& program, int port, const juce::StringArray& launcherPrefix)
{
    // Expects no tracked process: a second start would overwrite `pid` and lose track of the first
    // child.
    jassert (pid < 0);

    // The prefix comes first, so a prefix {"a", "b"} with port 9000 runs "a b /path/to/Hostling
    // 9000".
    juce::StringArray commandLine (launcherPrefix);
    commandLine.add (program.getFullPathName());
    commandLine.add (juce::String (port));

    // Found in PATH when only a name is given; its output goes nowhere.
    SpawnedProcess::Options options;
    options.input = SpawnedProcess::Options::Stream::nullDevice;
    options.output = SpawnedProcess::Options::Stream::nullDevice;
    options.error = SpawnedProcess::Options::Stream::nullDevice;
    options.searchPath = true;

    const auto result = SpawnedProcess::spawn (commandLine, options, pid);

    // Any nonzero result forces `pid` to -1 whatever spawn left in it, keeping "pid <= 0" the
    // single meaning of no process.
    if (result != 0)
        pid = -1;

    return pid > 0;
}

bool HostlingLauncher::isRunning()
{
    // waitForExit (0) checks exactly once without sleeping; if that check reaps the process it
    // also clears `pid`, so later calls return false at once.
    return pid > 0 && ! waitForExit (0);
}

bool HostlingLauncher::waitForExit (int timeoutMs)
{
    if (pid <= 0)
        return true;

    // A negative time-out becomes 0, one check. The deadline is on the monotonic clock.
    const auto end = MonotonicClock::deadlineIn (juce::jmax (0, timeoutMs));

    for (;;)
    {
        int status = 0;

        // With WNOHANG, waitpid returns 0 while the child runs; once it returns the pid, the child
        // is reaped and must not be waited for again, hence the reset. Any other result keeps
        // polling until the deadline.
        if (waitpid (pid, &status, WNOHANG) == pid)
        {
            pid = -1;
            return true;
        }

        if (MonotonicClock::nowMs() >= end)
            return false;

        // Polls every 5 ms until the deadline.
        juce::Thread::sleep (5);
    }
}

void HostlingLauncher::kill()
{
    if (pid <= 0)
        return;

    ::kill (pid, SIGKILL);
    // The process is reaped only after it has actually died; if that takes longer than 5 s, `pid`
    // stays set and a later call tries again.
    waitForExit (5000);
}

bool HostlingLauncher::connectWhenListening (ControlConnection& connection, int port, int timeoutMs)
{
    const auto end = MonotonicClock::deadlineIn (timeoutMs);

    for (;;)
    {
        juce::String holder;
        const auto verdict = listenerVerdict (port, holder);

        // Another process or user on the port ends the attempt at once instead of waiting out the
        // time-out.
        if (verdict == ListeningSocketOwner::Verdict::someoneElse)
        {
            DBG ("not connecting: " << holder);
            return false;
        }

        // Checked again once connected, for a listener that came in between.
        if (verdict == ListeningSocketOwner::Verdict::thatProcess && connection.connect (port, 1000))
        {
            if (listenerVerdict (port, holder) == ListeningSocketOwner::Verdict::thatProcess)
                return true;

            // A listener that changed between the check and the connect is dropped, and the loop
            // tries again.
            connection.close();
        }

        // With no process started here, `pid` is -1 and only the deadline ends the loop.
        if (MonotonicClock::nowMs() >= end || (pid > 0 && ! isRunning()))
            return false;

        juce::Thread::sleep (2);
    }
}

ListeningSocketOwner::Verdict HostlingLauncher::listenerVerdict (int port, juce::String& holder) const
{
    if (pid > 0)
        return ListeningSocketOwner::check (port, (int) pid, holder);

    // A Hostling started elsewhere: its listener must at least be this user's.
    const auto listeners = ListeningSocketOwner::findListeners (port);

    if (listeners.isEmpty())
        return ListeningSocketOwner::Verdict::nobody;

    for (const auto& listener : listeners)
    {
        // One listener of another user is enough to refuse the port, even when this user also
        // listens on it.
        if (listener.user != ::getuid())
        {
            holder = "port " + juce::String (port) + " is held by another user ("
                       + juce::String ((juce::int64) listener.user) + ")";
            return ListeningSocketOwner::Verdict::someoneElse;
        }
    }

    // Without a started process this verdict means only that every listener belongs to this user.
    return ListeningSocketOwner::Verdict::thatProcess;
}

juce::File HostlingLauncher::programBesideExecutable()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("Hostling");
}

int HostlingLauncher::findFreePort()
{
    juce::StreamingSocket socket;

    // Port 0 lets the system choose; the listener closes on return, so the port is only free at
    // that moment and may be taken before Hostling binds it.
    if (! socket.createListener (0, "127.0.0.1"))
        return -1;

    return socket.getBoundPort();
}

juce::int64 HostlingLauncher::residentKilobytes (pid_t process)
{
    juce::StringArray lines;
    // A line reads like "VmRSS:   12345 kB"; the trimmed text after the colon is "12345 kB", whose
    // leading digits give 12345. A process without that file yields an empty string and so -1.
    lines.addLines (juce::File ("/proc/" + juce::String (process) + "/status").loadFileAsString());

    for (auto& line : lines)
        if (line.startsWith ("VmRSS:"))
            return line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();

    return -1;
}

} // namespace qarn
