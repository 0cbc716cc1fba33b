#pragma once

#include <juce_core/juce_core.h>
#include <sys/types.h>

namespace qarn
{

/** A child process started with posix_spawn, so that a program the kernel
    cannot run is known at once from the start's own result (ENOEXEC for a
    32-bit program on a kernel without 32-bit support) instead of from a child
    that ends later.

    The child gets this process's environment plus any extra entries and none
    of this process's other open files. Its standard output and error are this
    process's, or go nowhere, or its standard output comes back through a pipe
    (its standard error then goes nowhere).

    A process that is still running or has not been waited for when this object
    goes is waited for on a thread of its own, so it never stays behind as a
    zombie; it is not killed.
*/
class SpawnedProcess
{
public:
    SpawnedProcess() = default;
    ~SpawnedProcess();

    enum class Output { inherit, discard, capture };

    /** Starts the program args[0] (a full path) with the arguments that follow.
        Returns 0, or the error number of the failed start. */
    int start (const juce::StringArray& args, const juce::StringArray& extraEnvironment = {},
               Output output = Output::inherit);

    bool isStarted() const noexcept      { return pid > 0; }
    pid_t getProcessId() const noexcept  { return pid; }

    /** Reads the captured standard output until the process closes it or the
        time is up; at most maxOutputBytes are kept. */
    juce::String readOutput (int timeoutMs);

    /** True once the process has ended (its status is then collected). */
    bool hasExited();

    /** Waits for the process to end; false when it was still running at the end of the time. */
    bool waitForExit (int timeoutMs);

    /** The exit status of an ended process (128 + the signal when a signal ended it). */
    int getExitStatus() const noexcept   { return exitStatus; }

    /** Ends the process at once (SIGKILL). */
    void kill();

    static constexpr int maxOutputBytes = 64 * 1024;

private:
    pid_t pid = -1;
    int outputPipe = -1;
    bool exited = false;
    int exitStatus = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SpawnedProcess)
};

} // namespace qarn
