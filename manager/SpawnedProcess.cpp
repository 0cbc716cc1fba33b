/*
 * Starts a child with posix_spawn, building owned C-string arrays for its arguments and
 * environment. According to the chosen Output, the child's standard output goes to a pipe, to
 * /dev/null or stays inherited, and standard error is sent to /dev/null unless inherited.
 * Descriptors from 3 up are closed in the child, and SIGPIPE is reset to its default. readOutput
 * drains the pipe with poll until end of file or its time runs out. hasExited and waitForExit poll
 * waitpid without blocking and cache the status, and kill signals only a child not yet collected.
 * When output is captured, readOutput is meant to come before waitForExit; the destructor closes
 * the pipe and collects a child not yet waited for.
 */
#include "SpawnedProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The process environment that childEnvironment copies.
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

        for (auto** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        {
            auto text = juce::String::fromUTF8 (*entry);
            bool replaced = false;

            // Names are compared including the "=", so the extra "PATH=..." replaces "PATH=..."
            // but not "PATHX=...".
            for (auto& e : extra)
                if (text.upToFirstOccurrenceOf ("=", true, false) == e.upToFirstOccurrenceOf ("=", true, false))
                    replaced = true;

            if (! replaced)
                entries.add (text);
        }

        // The extra entries go after the kept ones.
        entries.addArray (extra);
        return entries;
    }

    // All strings are stored before any pointer is taken, so growth of storage cannot leave a
    // pointer dangling. The null entry ends the array as posix_spawn requires, and the object must
    // outlive the spawn call.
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

    int statusFrom (int waitStatus)
    {
        if (WIFEXITED (waitStatus))
            return WEXITSTATUS (waitStatus);

        // Follows the shell's convention: a child ended by SIGKILL (9) gives 137. A status that is
        // neither an exit nor a signal gives -1.
        if (WIFSIGNALED (waitStatus))
            return 128 + WTERMSIG (waitStatus);

        return -1;
    }
}

SpawnedProcess::~SpawnedProcess()
{
    if (outputPipe >= 0)
        ::close (outputPipe);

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

int SpawnedProcess::start (const juce::StringArray& args, const juce::StringArray& extraEnvironment, Output output)
{
    const bool captureOutput = output == Output::capture;
    // start may be called once per object, with args[0] a path; posix_spawn does not search PATH.
    jassert (pid <= 0 && ! args.isEmpty());

    int pipeEnds[2] = { -1, -1 };

    // Both ends are close-on-exec. The child gets the write end only through dup2, which leaves
    // the new descriptor open across exec.
    if (captureOutput && pipe2 (pipeEnds, O_CLOEXEC) != 0)
        return errno;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);

    if (output != Output::inherit)
    {
        posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

        if (captureOutput)
            posix_spawn_file_actions_adddup2 (&actions, pipeEnds[1], STDOUT_FILENO);
        else
            posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }

    // The child keeps none of this process's connections, pipes or sockets.
    posix_spawn_file_actions_addclosefrom_np (&actions, 3);

    // A manager that ignores SIGPIPE (its named pipes do) must not pass that on.
    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    sigset_t defaults;
    sigemptyset (&defaults);
    sigaddset (&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault (&attributes, &defaults);
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGDEF);

    CStrings argv (args), envp (childEnvironment (extraEnvironment));
    pid_t child = -1;
    auto result = posix_spawn (&child, argv.pointers[0], &actions, &attributes, argv.get(), envp.get());

    posix_spawnattr_destroy (&attributes);
    posix_spawn_file_actions_destroy (&actions);

    // The parent always closes its write end, so the read end sees end of file once the child
    // closes its output. The read end is kept only when the spawn succeeded.
    if (captureOutput)
    {
        ::close (pipeEnds[1]);

        if (result == 0)
            outputPipe = pipeEnds[0];
        else
            ::close (pipeEnds[0]);
    }

    // On failure pid stays -1, so isStarted is false and the destructor does nothing.
    if (result == 0)
        pid = child;

    return result;
}

juce::String SpawnedProcess::readOutput (int timeoutMs)
{
    juce::MemoryOutputStream output;
    auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (outputPipe >= 0)
    {
        // The unsigned difference, read as signed, survives the millisecond counter wrapping
        // round.
        auto left = (int) (end - juce::Time::getMillisecondCounter());

        if (left <= 0)
            break;

        pollfd pfd { outputPipe, POLLIN, 0 };

        // A time-out or an error ends the read, while an interrupted poll is retried.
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

        // Zero bytes read means the child closed its output. The pipe is then closed, so later
        // calls return at once.
        if (numRead <= 0)
        {
            ::close (outputPipe);
            outputPipe = -1;
            break;
        }

        // Bytes over the limit are still read and dropped, so the child never blocks on a full
        // pipe. For example, with 64512 bytes held, a 4096-byte read keeps 1024.
        if ((int) output.getDataSize() < maxOutputBytes)
            output.write (buffer, (size_t) juce::jmin ((int) numRead, maxOutputBytes - (int) output.getDataSize()));
    }

    return output.toUTF8();
}

bool SpawnedProcess::hasExited()
{
    // With no started process, exited stays false.
    if (exited || pid <= 0)
        return exited;

    int status = 0;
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
        // The same wrap-safe comparison as in readOutput; the wait polls every 5 ms.
        if ((int) (juce::Time::getMillisecondCounter() - end) >= 0)
            return false;

        juce::Thread::sleep (5);
    }

    return true;
}

void SpawnedProcess::kill()
{
    // hasExited comes first, so no signal is sent to a pid that has already been collected.
    if (pid > 0 && ! hasExited())
        ::kill (pid, SIGKILL);
}

} // namespace qarn
