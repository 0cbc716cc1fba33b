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

    spawn() is the one place where the programs start a child: the manager
    through this class, the bridge plug-in and the Hostling launcher of the
    tools directly, each with the set-up it needs.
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

    /** How spawn() sets up a child. The file actions run in the order of the
        fields: standard input, output and error, then the other files. */
    struct Options
    {
        enum class Stream { inherit, nullDevice };

        Stream input = Stream::inherit;
        Stream output = Stream::inherit;
        Stream error = Stream::inherit;

        /** When not -1, this descriptor becomes the child's standard output
            (in place of `output`). */
        int outputDescriptor = -1;

        /** The child keeps none of the open files above standard error. */
        bool closeOtherFiles = false;

        /** The child starts with no signal blocked. */
        bool clearSignalMask = false;

        /** Signals whose handling the child gets back at the default. */
        enum class DefaultSignals { unchanged, brokenPipe, all };
        DefaultSignals defaultSignals = DefaultSignals::unchanged;

        /** A program name without a "/" is looked for in PATH. */
        bool searchPath = false;
    };

    /** Starts the program args[0] with the arguments that follow and the given
        "NAME=value" environment, or this process's own when it is null. The
        child is not waited for. Returns 0 with the child's process ID in
        `pid`, or the error number of the failed start. */
    static int spawn (const juce::StringArray& args, const Options& options, pid_t& pid,
                      const juce::StringArray* environment = nullptr);

private:
    pid_t pid = -1;
    int outputPipe = -1;
    bool exited = false;
    int exitStatus = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SpawnedProcess)
};

} // namespace qarn
