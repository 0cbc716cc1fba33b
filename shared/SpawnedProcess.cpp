/*
 * Starts child processes through posix_spawn and follows one child through its life. spawn turns
 * Options into file actions and spawn attributes, copies the arguments and environment into
 * null-terminated char arrays, and returns posix_spawn's error number directly. start puts the
 * manager's fixed set-up on top of spawn, optionally adding a pipe whose read end readOutput
 * drains. hasExited, waitForExit and kill reap or end the child through waitpid, and the
 * destructor hands an unreaped child to a detached thread.
 */
#include "SpawnedProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qarn
{

namespace
{
    /** The environment of this process with the extra "NAME=value" entries
        put in place of any of the same name. */
    juce::StringArray childEnvironment (const juce::StringArray& extra)
    {
        juce::StringArray entries;

        // Entries are matched by name including the "=": extra "LANG=C" replaces
        // "LANG=en_US.UTF-8" but leaves "LANGUAGE=..." alone. The extras are appended at the end.
        for (auto** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        {
            auto text = juce::String::fromUTF8 (*entry);
            bool replaced = false;

            for (auto& e : extra)
                if (text.upToFirstOccurrenceOf ("=", true, false) == e.upToFirstOccurrenceOf ("=", true, false))
                    replaced = true;

            if (! replaced)
                entries.add (text);
        }

        entries.addArray (extra);
        return entries;
    }

    // Pointers are taken only once `storage` is complete, since a later push_back could move the
    // strings; the final nullptr ends the array as argv and envp require.
    struct CStrings
    {
        explicit CStrings (const juce::StringArray& strings)
        {
            for (auto& s : strings)
                storage.push_back (s.toStdString());

            for (auto& s : storage)
                pointers.push_back (s.data());

            pointers.push_back (nullptr);
        }

        char** get()   { return pointers.data(); }

        std::vector<std::string> storage;
        std::vector<char*> pointers;
    };

    // Shell convention: SIGKILL (9) gives 137. A status that is neither an exit nor a signal gives
    // -1.
    int statusFrom (int waitStatus)
    {
        if (WIFEXITED (waitStatus))
            return WEXITSTATUS (waitStatus);

        if (WIFSIGNALED (waitStatus))
            return 128 + WTERMSIG (waitStatus);

        return -1;
    }
}

SpawnedProcess::~SpawnedProcess()
{
    if (outputPipe >= 0)
        ::close (outputPipe);

    // Only a started, unreaped child is handed off. The thread captures the pid by value because
    // this object is gone, and it retries on EINTR.
    if (pid > 0 && ! exited)
    {
        // Collected on a thread of its own whenever it ends.
        std::thread ([p = pid]
                     {
                         int status = 0;
                         while (waitpid (p, &status, 0) < 0 && errno == EINTR) {}
                     }).detach();
    }
}

int SpawnedProcess::spawn (const juce::StringArray& args, const Options& options, pid_t& pid,
                           const juce::StringArray* environment)
{
    jassert (! args.isEmpty());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);

    // File actions run in the order they are added, and outputDescriptor takes precedence over
    // `output`.
    if (options.input == Options::Stream::nullDevice)
        posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    // dup2 does not carry close-on-exec to the copy, so a pipe end made with O_CLOEXEC still
    // becomes the child's standard output.
    if (options.outputDescriptor != -1)
        posix_spawn_file_actions_adddup2 (&actions, options.outputDescriptor, STDOUT_FILENO);
    else if (options.output == Options::Stream::nullDevice)
        posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    if (options.error == Options::Stream::nullDevice)
        posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    // Added after the dup2, so descriptor 1 survives while originals such as the pipe ends above 2
    // are closed.
    if (options.closeOtherFiles)
        posix_spawn_file_actions_addclosefrom_np (&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    short flags = 0;

    // Without SETSIGMASK the child inherits the caller's blocked signals.
    if (options.clearSignalMask)
    {
        sigset_t noSignals;
        sigemptyset (&noSignals);
        posix_spawnattr_setsigmask (&attributes, &noSignals);
        flags |= POSIX_SPAWN_SETSIGMASK;
    }

    // An ignored signal stays ignored across exec unless it is reset here: brokenPipe resets only
    // SIGPIPE, and all resets every signal.
    if (options.defaultSignals != Options::DefaultSignals::unchanged)
    {
        sigset_t defaults;

        if (options.defaultSignals == Options::DefaultSignals::all)
        {
            sigfillset (&defaults);
        }
        else
        {
            sigemptyset (&defaults);
            sigaddset (&defaults, SIGPIPE);
        }

        posix_spawnattr_setsigdefault (&attributes, &defaults);
        flags |= POSIX_SPAWN_SETSIGDEF;
    }

    // Set once after both attributes, because setflags replaces any flags set earlier.
    posix_spawnattr_setflags (&attributes, flags);

    CStrings argv (args);
    std::unique_ptr<CStrings> envp;

    if (environment != nullptr)
        envp = std::make_unique<CStrings> (*environment);

    pid_t child = -1;
    // posix_spawnp searches PATH for a name without "/"; posix_spawn uses args[0] as given.
    const auto result = options.searchPath
                          ? posix_spawnp (&child, argv.pointers[0], &actions, &attributes, argv.get(),
                                          envp != nullptr ? envp->get() : environ)
                          : posix_spawn (&child, argv.pointers[0], &actions, &attributes, argv.get(),
                                         envp != nullptr ? envp->get() : environ);

    posix_spawnattr_destroy (&attributes);
    posix_spawn_file_actions_destroy (&actions);

    // `pid` is left untouched on failure.
    if (result == 0)
        pid = child;

    return result;
}

int SpawnedProcess::start (const juce::StringArray& args, const juce::StringArray& extraEnvironment, Output output)
{
    const bool captureOutput = output == Output::capture;
    jassert (pid <= 0 && ! args.isEmpty());

    int pipeEnds[2] = { -1, -1 };

    // O_CLOEXEC keeps both ends out of other children started meanwhile; a failed pipe returns
    // before anything is started.
    if (captureOutput && pipe2 (pipeEnds, O_CLOEXEC) != 0)
        return errno;

    Options options;

    // discard and capture both send standard error to /dev/null; capture then points standard
    // output at the pipe's write end.
    if (output != Output::inherit)
    {
        options.error = Options::Stream::nullDevice;
        options.output = Options::Stream::nullDevice;

        if (captureOutput)
            options.outputDescriptor = pipeEnds[1];
    }

    // The child keeps none of this process's connections, pipes or sockets.
    options.closeOtherFiles = true;

    // A manager that ignores SIGPIPE (its named pipes do) must not pass that on.
    options.defaultSignals = Options::DefaultSignals::brokenPipe;

    const auto environment = childEnvironment (extraEnvironment);
    pid_t child = -1;
    const auto result = spawn (args, options, child, &environment);

    // The parent's write end is closed so that the child holds the only writer, and readOutput
    // sees end of file once the child closes its output or ends.
    if (captureOutput)
    {
        ::close (pipeEnds[1]);

        if (result == 0)
            outputPipe = pipeEnds[0];
        else
            ::close (pipeEnds[0]);
    }

    if (result == 0)
        pid = child;

    return result;
}

juce::String SpawnedProcess::readOutput (int timeoutMs)
{
    juce::MemoryOutputStream output;
    // The deadline is computed on the 32-bit millisecond counter.
    auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (outputPipe >= 0)
    {
        // The remaining time is a signed difference, so a deadline already passed gives 0 or less.
        auto left = (int) (end - juce::Time::getMillisecondCounter());

        if (left <= 0)
            break;

        pollfd pfd { outputPipe, POLLIN, 0 };

        if (poll (&pfd, 1, left) <= 0)
        {
            if (errno == EINTR)
                continue;

            break;
        }

        char buffer[4096];
        auto numRead = ::read (outputPipe, buffer, sizeof (buffer));

        if (numRead < 0 && errno == EINTR)
            continue;

        // At end of file the pipe is closed and set to -1, so later calls return an empty string
        // at once.
        if (numRead <= 0)
        {
            ::close (outputPipe);
            outputPipe = -1;
            break;
        }

        // Bytes beyond the limit are still read and dropped, so the child never blocks on a full
        // pipe. For example, with 62,000 bytes kept, a 4,096-byte read keeps only 3,536 of them.
        if ((int) output.getDataSize() < maxOutputBytes)
            output.write (buffer, (size_t) juce::jmin ((int) numRead, maxOutputBytes - (int) output.getDataSize()));
    }

    return output.toUTF8();
}

bool SpawnedProcess::hasExited()
{
    // A process never started answers false; an ended one answers from the cached result.
    if (exited || pid <= 0)
        return exited;

    int status = 0;
    // WNOHANG returns 0 while the child is still running; its status is collected once and then
    // cached.
    auto result = waitpid (pid, &status, WNOHANG);

    if (result == pid)
    {
        exited = true;
        exitStatus = statusFrom (status);
    }
    else if (result < 0 && errno == ECHILD)
    {
        // Collected elsewhere: it has gone all the same.
        exited = true;
    }

    return exited;
}

bool SpawnedProcess::waitForExit (int timeoutMs)
{
    auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! hasExited())
    {
        // A signed difference keeps the comparison right across a wrap of the counter; a timeout
        // of 0 still checks once.
        if ((int) (juce::Time::getMillisecondCounter() - end) >= 0)
            return false;

        juce::Thread::sleep (5);
    }

    return true;
}

void SpawnedProcess::kill()
{
    // Checking hasExited first means a pid that has already been reaped, and may have been reused
    // by another process, is never signalled. The killed child is reaped by a later hasExited or
    // by the destructor.
    if (pid > 0 && ! hasExited())
        ::kill (pid, SIGKILL);
}

} // namespace qarn
