#include "LivenessResponder.h"
#include "Folders.h"
#include "MonotonicClock.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <vector>
#include <cstring>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qarn
{

using qarn::HostlingLiveness;
using qarn::MonotonicClock;

namespace
{
    // What the message thread does, and since when; the time the message
    // loop last ran the beat. Plain words, read by the liveness thread.
    std::atomic<int> currentTask { (int) HostlingLiveness::Task::idle };
    std::atomic<juce::int64> taskSinceMs { 0 };
    std::atomic<juce::int64> lastBeatMs { 0 };
    std::atomic<bool> beatPending { false };

    constexpr int beatIntervalMs = 50;

    /** Removes the liveness sockets of this user's Hostlings that have
        ended (killed before they could remove their own). */
    void removeSocketsOfEndedHostlings (const juce::File& folder)
    {
        auto* entries = ::opendir (folder.getFullPathName().toRawUTF8());

        if (entries == nullptr)
            return;

        std::vector<std::string> ended;

        while (auto* entry = ::readdir (entries))
        {
            const juce::String name (entry->d_name);
            const auto owner = name.upToFirstOccurrenceOf ("-", false, false);
            struct stat info {};

            if (owner.isNotEmpty() && owner.containsOnly ("0123456789")
                 && name == HostlingLiveness::socketName (owner.getIntValue())
                 && ::kill (owner.getIntValue(), 0) != 0 && errno == ESRCH
                 && ::fstatat (::dirfd (entries), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0
                 && S_ISSOCK (info.st_mode) && info.st_uid == ::getuid())
                ended.push_back (entry->d_name);
        }

        for (auto& name : ended)
            ::unlinkat (::dirfd (entries), name.c_str(), 0);

        ::closedir (entries);
    }
}

LivenessResponder::ScopedTask::ScopedTask (HostlingLiveness::Task task)
    : previous ((HostlingLiveness::Task) currentTask.load()),
      previousSince (taskSinceMs.load())
{
    taskSinceMs = MonotonicClock::nowMs();
    currentTask = (int) task;
}

LivenessResponder::ScopedTask::~ScopedTask()
{
    // A request inside a request (a modal loop) gives back the outer one.
    currentTask = (int) previous;
    taskSinceMs = previous == HostlingLiveness::Task::idle ? MonotonicClock::nowMs() : previousSince;
}

HostlingLiveness::Report LivenessResponder::currentReport()
{
    const auto now = MonotonicClock::nowMs();
    HostlingLiveness::Report report;
    report.silentMs = (int) juce::jlimit ((juce::int64) 0, (juce::int64) 999999999, now - lastBeatMs.load());
    report.task = (HostlingLiveness::Task) currentTask.load();
    report.taskMs = report.task == HostlingLiveness::Task::idle
                      ? 0 : (int) juce::jlimit ((juce::int64) 0, (juce::int64) 999999999, now - taskSinceMs.load());
    return report;
}

LivenessResponder::LivenessResponder()
    : juce::Thread ("QARNLiveness")
{
}

LivenessResponder::~LivenessResponder()
{
    stop();
}

bool LivenessResponder::start (juce::String& problem)
{
    const auto folder = qarn::Folders::meetingFolder (problem);

    if (folder == juce::File())
        return false;

    removeSocketsOfEndedHostlings (folder);
    socketPath = folder.getChildFile (HostlingLiveness::socketName ((int) ::getpid())).getFullPathName();

    sockaddr_un address {};
    address.sun_family = AF_UNIX;

    if ((size_t) socketPath.getNumBytesAsUTF8() >= sizeof (address.sun_path))
    {
        problem = "the liveness socket's path is too long: " + socketPath;
        return false;
    }

    std::memcpy (address.sun_path, socketPath.toRawUTF8(), (size_t) socketPath.getNumBytesAsUTF8());

    // A socket of this very name was left by an ended Hostling that had this
    // process ID; only a socket of this user is removed, never through a link.
    struct stat info {};

    if (::lstat (socketPath.toRawUTF8(), &info) == 0)
    {
        if (! S_ISSOCK (info.st_mode) || info.st_uid != ::getuid() || ::unlink (socketPath.toRawUTF8()) != 0)
        {
            problem = "the liveness socket's place is taken: " + socketPath;
            return false;
        }
    }

    listening = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);

    if (listening < 0
         || ::bind (listening, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0
         || ::chmod (socketPath.toRawUTF8(), 0600) != 0
         || ::listen (listening, 16) != 0)
    {
        problem = "the liveness socket cannot be opened: " + juce::String (strerror (errno));

        if (listening >= 0)
            ::close (listening);

        listening = -1;
        return false;
    }

    lastBeatMs = MonotonicClock::nowMs();
    taskSinceMs = lastBeatMs.load();
    startThread();
    return true;
}

void LivenessResponder::stop()
{
    // The thread looks at its exit flag at least every poll interval.
    stopThread (-1);

    if (listening >= 0)
    {
        ::close (listening);
        listening = -1;
        ::unlink (socketPath.toRawUTF8());
    }
}

void LivenessResponder::keepMessageLoopBeat()
{
    if (beatPending.exchange (true))
        return;

    // The beat touches only words of this file, so one that the message
    // loop runs after the responder has gone is harmless.
    if (! juce::MessageManager::callAsync ([] { lastBeatMs = MonotonicClock::nowMs(); beatPending = false; }))
        beatPending = false;
}

void LivenessResponder::run()
{
    while (! threadShouldExit())
    {
        keepMessageLoopBeat();

        pollfd waitFor { listening, POLLIN, 0 };
        const int ready = ::poll (&waitFor, 1, beatIntervalMs);

        if (ready <= 0)
            continue;

        for (;;)
        {
            const int connection = ::accept4 (listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);

            if (connection < 0)
                break;

            answer (connection);
            ::close (connection);
        }
    }
}

void LivenessResponder::answer (int connection)
{
    ucred peer {};
    socklen_t length = sizeof (peer);

    if (::getsockopt (connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid())
        return;

    const auto line = HostlingLiveness::format (currentReport());

    // The line is far smaller than a socket buffer: one send, never waiting.
    (void) ::send (connection, line.toRawUTF8(), line.getNumBytesAsUTF8(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

} // namespace qarn
