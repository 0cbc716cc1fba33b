/*
 * Gives tests things owned by the foreign user: chownToForeign hands a file to its uid and gid,
 * and ForeignListener forks a child that takes on that identity, listens on a kernel-chosen
 * loopback port, reports the port through one pipe and waits on another until the parent closes
 * it. The kernel's TCP table then shows connections to that port and their unread bytes.
 */
#include "ForeignUser.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qarn::test
{

bool ForeignUser::chownToForeign (const juce::File& file)
{
    // lchown changes a symbolic link itself, not its target.
    return ::lchown (file.getFullPathName().toRawUTF8(), uid, gid) == 0;
}

ForeignListener::ForeignListener()
{
    int report[2], life[2];

    if (! ForeignUser::available() || ::pipe (report) != 0)
        return;

    if (::pipe (life) != 0)
    {
        ::close (report[0]);
        ::close (report[1]);
        return;
    }

    pid = ::fork();

    if (pid == 0)
    {
        // Only async-signal-safe calls from here on.
        ::close (report[0]);
        ::close (life[1]);
        int listening = -1;
        in_port_t chosen = 0;

        // Groups are dropped while still privileged; after setresuid the process could no longer
        // change them.
        if (::setgroups (0, nullptr) == 0 && ::setresgid (ForeignUser::gid, ForeignUser::gid, ForeignUser::gid) == 0
             && ::setresuid (ForeignUser::uid, ForeignUser::uid, ForeignUser::uid) == 0
             && (listening = ::socket (AF_INET, SOCK_STREAM, 0)) >= 0)
        {
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
            socklen_t length = sizeof (address);

            // The address has port 0, so bind lets the kernel pick one and getsockname reads it
            // back; any failure leaves chosen at 0.
            if (::bind (listening, (sockaddr*) &address, sizeof (address)) == 0
                 && ::listen (listening, 16) == 0
                 && ::getsockname (listening, (sockaddr*) &address, &length) == 0)
                chosen = address.sin_port;
        }

        (void) ! ::write (report[1], &chosen, sizeof (chosen));
        // The child never accepts, so connections stay in its backlog; the read returns when the
        // parent closes its end of the pipe.
        char ignored;
        (void) ! ::read (life[0], &ignored, 1);     // until the test lets go
        ::_exit (0);
    }

    ::close (report[1]);
    ::close (life[0]);
    lifeline = life[1];

    in_port_t chosen = 0;

    // A short read, such as when the child dies before writing, leaves port untouched.
    if (pid > 0 && ::read (report[0], &chosen, sizeof (chosen)) == (ssize_t) sizeof (chosen))
        port = ntohs (chosen);

    ::close (report[0]);
}

ForeignListener::~ForeignListener()
{
    if (lifeline >= 0)
        ::close (lifeline);

    if (pid > 0)
    {
        ::kill (pid, SIGKILL);
        ::waitpid (pid, nullptr, 0);
    }
}

namespace
{
    /** The entries of the kernel's IPv4 TCP table whose local port is `port`. */
    juce::Array<juce::StringArray> tableEntries (int port)
    {
        juce::Array<juce::StringArray> entries;
        juce::StringArray lines;
        lines.addLines (juce::File ("/proc/net/tcp").loadFileAsString());

        for (int i = 1; i < lines.size(); ++i)
        {
            auto fields = juce::StringArray::fromTokens (lines[i], " ", {});
            fields.removeEmptyStrings();

            if (fields.size() >= 10 && fields[1].fromLastOccurrenceOf (":", false, false).getHexValue32() == port)
                entries.add (fields);
        }

        return entries;
    }
}

int ForeignListener::connectionsOnPort() const
{
    int connections = 0;

    // Entries in state 0A, the listening socket itself, are not counted.
    for (auto& entry : tableEntries (port))
        if (entry[3] != "0A")
            ++connections;

    return connections;
}

juce::int64 ForeignListener::bytesSentToPort() const
{
    juce::int64 bytes = 0;

    // The part after the colon of the fifth field is the receive queue: bytes that arrived but
    // were never read.
    for (auto& entry : tableEntries (port))
        if (entry[3] != "0A")
            bytes += entry[4].fromFirstOccurrenceOf (":", false, false).getHexValue64();

    return bytes;
}

} // namespace qarn::test
