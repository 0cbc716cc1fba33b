#pragma once

#include <juce_core/juce_core.h>
#include <sys/types.h>

namespace qarn::test
{

/** A real child process started with fork and exec, so that a test can read
    its process id, send it signals and wait for its end.
    The child inherits this process's environment (HOME included).
*/
class ChildProgram
{
public:
    ChildProgram() = default;
    ~ChildProgram();

    /** Starts the program with the given arguments; stdout and stderr go to
        /dev/null unless an output file is given. */
    bool start (const juce::StringArray& commandLine, const juce::File& outputFile = {});

    pid_t getPid() const noexcept        { return pid; }
    bool isRunning();

    /** Waits for the end; returns false when it is still running at the time-out. */
    bool waitForExit (int timeoutMs);

    /** Exit code, or -signal when it was ended by a signal. */
    int getExitStatus() const noexcept   { return exitStatus; }

    void sendSignal (int signal);
    void kill();

    /** Asks the program to end (SIGTERM) and waits for it; kills it when it
        is still running after `graceMs`. For programs that clean up after
        themselves on the way out, as an X server removes its lock file. */
    void terminate (int graceMs);

private:
    pid_t pid = -1;
    bool exited = false;
    int exitStatus = 0;

    JUCE_DECLARE_NON_COPYABLE (ChildProgram)
};

} // namespace qarn::test
