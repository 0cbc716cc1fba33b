/*
 * Writes and reads the one-line liveness answer, and asks a Hostling for it over a Unix socket in
 * the meeting folder. format and parse mirror each other for the "alive" line. ask finds the
 * socket by process ID and checks it is a socket of this user, connects without blocking, and
 * confirms through the kernel's peer credentials that the listener is that process. It then reads
 * until a newline, a full buffer or the deadline, and parses what came. Any failure up to that
 * credential check gives noSocket; after it, anything short of a parsed line gives noAnswer.
 */
#include "HostlingLiveness.h"
#include "Folders.h"
#include "MonotonicClock.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qarn
{

juce::String HostlingLiveness::socketName (int processId)
{
    return juce::String (processId) + "-liveness";
}

const char* HostlingLiveness::nameOf (Task task)
{
    switch (task)
    {
        case Task::request: return "request";
        case Task::loading: return "loading";
        // idle leaves the switch, so a Task value outside the enumeration is named "idle" too.
        case Task::idle:    break;
    }

    return "idle";
}

juce::String HostlingLiveness::format (const Report& report)
{
    // Negative times are clamped to 0 so that parse only ever sees digits; for example {-5,
    // loading, 1200} becomes "alive 0 loading 1200\n".
    return "alive " + juce::String (juce::jmax (0, report.silentMs)) + " " + nameOf (report.task) + " "
             + juce::String (juce::jmax (0, report.taskMs)) + "\n";
}

std::optional<HostlingLiveness::Report> HostlingLiveness::parse (const juce::String& line)
{
    const auto words = juce::StringArray::fromTokens (line.trim(), " ", {});

    // containsOnly is true for an empty word, hence the separate isEmpty checks; at most nine
    // digits keeps getIntValue below 2^31, since 999999999 fits.
    if (words.size() != 4 || words[0] != "alive" || ! words[1].containsOnly ("0123456789")
         || ! words[3].containsOnly ("0123456789") || words[1].isEmpty() || words[3].isEmpty()
         || words[1].length() > 9 || words[3].length() > 9)
        return std::nullopt;

    Report report;
    report.silentMs = words[1].getIntValue();
    report.taskMs = words[3].getIntValue();

    if (words[2] == "request")         report.task = Task::request;
    else if (words[2] == "loading")    report.task = Task::loading;
    else if (words[2] == "idle")       report.task = Task::idle;
    else                               return std::nullopt;

    return report;
}

HostlingLiveness::Outcome HostlingLiveness::ask (int processId, int timeoutMs, Report& report)
{
    if (processId <= 0)
        return Outcome::noSocket;

    juce::String problem;
    const auto folder = Folders::meetingFolder (problem);

    if (folder == juce::File())
        return Outcome::noSocket;

    const auto path = folder.getChildFile (socketName (processId)).getFullPathName();
    struct stat info {};

    // lstat does not follow a link in the socket's place, and the owner must be this user.
    if (::lstat (path.toRawUTF8(), &info) != 0 || ! S_ISSOCK (info.st_mode) || info.st_uid != ::getuid())
        return Outcome::noSocket;

    sockaddr_un address {};
    address.sun_family = AF_UNIX;

    // sun_path must hold the path and its terminating zero, which the zero-initialised address
    // supplies.
    if ((size_t) path.getNumBytesAsUTF8() >= sizeof (address.sun_path))
        return Outcome::noSocket;

    std::memcpy (address.sun_path, path.toRawUTF8(), (size_t) path.getNumBytesAsUTF8());

    const int s = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);

    if (s < 0)
        return Outcome::noSocket;

    const auto deadline = MonotonicClock::deadlineIn (timeoutMs);
    auto outcome = Outcome::noSocket;

    // A listening socket takes a connection into its backlog whether or not
    // its thread runs: connecting succeeds, and only the line tells.
    if (::connect (s, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0)
    {
        ucred peer {};
        socklen_t length = sizeof (peer);

        // Only a listener that the kernel reports as this very process, running as this user, is
        // believed; anything else stays noSocket.
        if (::getsockopt (s, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0
             && (int) peer.pid == processId && peer.uid == ::getuid())
        {
            outcome = Outcome::noAnswer;
            // One byte of the 96 stays free for the terminating zero; reading stops at the first
            // newline or at 95 bytes, and the text is parsed either way.
            char text[96] = {};
            size_t received = 0;

            for (;;)
            {
                pollfd waitFor { s, POLLIN, 0 };
                // Each pass waits only for the time still left to the single deadline.
                const int ready = ::poll (&waitFor, 1, MonotonicClock::remainingMs (deadline));

                if (ready < 0 && errno == EINTR)
                    continue;

                if (ready <= 0)
                    break;

                const auto got = ::recv (s, text + received, sizeof (text) - 1 - received, 0);

                if (got < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;

                // 0 means the listener closed without sending a newline; what came so far is
                // dropped and the outcome stays noAnswer.
                if (got <= 0)
                    break;

                received += (size_t) got;

                if (std::memchr (text, '\n', received) != nullptr || received >= sizeof (text) - 1)
                {
                    // parse trims the text, so the trailing newline does not matter; text that
                    // fails to parse still ends the wait, with noAnswer.
                    if (auto parsed = parse (juce::String::fromUTF8 (text, (int) received)))
                    {
                        report = *parsed;
                        outcome = Outcome::answered;
                    }

                    break;
                }
            }
        }
    }

    ::close (s);
    return outcome;
}

} // namespace qarn
