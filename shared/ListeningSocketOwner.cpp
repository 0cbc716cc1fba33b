#include "ListeningSocketOwner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace qarn
{

namespace
{
    // State column of the /proc tables in hex: 0x0A is 10, the same listen state as
    // tcpListenState.
    constexpr const char* listenState = "0A";

    /** Whether a local address in a socket table takes connections to
        127.0.0.1: the loopback address itself or any address, in IPv4, and in
        IPv6 any address or the IPv4-mapped loopback. */
    bool acceptsLoopback (const juce::String& address)
    {
        if (address.length() == 8)
            return address == "0100007F" || address == "00000000";

        // Thirty-two digits mean IPv6, printed word by word in the same way: all zeros is "::",
        // and the second is ::ffff:127.0.0.1.
        return address == "00000000000000000000000000000000"
                || address == "0000000000000000FFFF00000100007F";
    }

    // Used as a bit index into idiag_states, so 1u << 10 makes the kernel return listening sockets
    // only.
    constexpr juce::uint32 tcpListenState = 10;

    /** Asks the kernel's socket diagnostics one question and hands each
        socket of the answer to `onSocket`. False when the kernel could not
        be asked or gave no complete answer; an exact question about a
        socket the kernel does not have is a complete answer with nothing in
        it. Reading /proc/net/tcp walks the kernel's whole table of
        connections (milliseconds here, on every connect); this looks at
        the listening sockets only, or at one connection. */
    bool askSocketDiagnostics (const inet_diag_req_v2& question, bool everyMatch,
                               const std::function<void (const inet_diag_msg&)>& onSocket)
    {
        const auto fd = ::socket (AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);

        if (fd < 0)
            return false;

        // A one-second receive timeout: a kernel that never answers makes recv fail, which leaves
        // complete false instead of blocking the caller.
        const timeval patience { 1, 0 };
        ::setsockopt (fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof (patience));

        // The netlink header must be followed directly by its payload; value-initialising zeroes
        // every field not set below.
        struct
        {
            nlmsghdr header;
            inet_diag_req_v2 question;
        } request {};

        request.header.nlmsg_len = sizeof (request);
        request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        // NLM_F_DUMP asks for every socket that matches the filter; without it the kernel looks up
        // only the one socket named by question.id.
        request.header.nlmsg_flags = (juce::uint16) (NLM_F_REQUEST | (everyMatch ? NLM_F_DUMP : 0));
        request.question = question;

        // A zeroed netlink address (pid 0) addresses the kernel.
        sockaddr_nl kernel {};
        kernel.nl_family = AF_NETLINK;
        bool complete = false;

        if (::sendto (fd, &request, sizeof (request), 0, reinterpret_cast<sockaddr*> (&kernel), sizeof (kernel)) == (ssize_t) sizeof (request))
        {
            // Aligned so that the casts and NLMSG macros read headers at nlmsghdr alignment; one
            // datagram may carry several messages of a dump.
            alignas (nlmsghdr) char buffer[16384];

            for (bool finished = false; ! finished;)
            {
                // A dump can span several datagrams, so receiving repeats until NLMSG_DONE, an
                // error message, or a failed or timed-out recv.
                auto length = (int) ::recv (fd, buffer, sizeof (buffer), 0);

                if (length <= 0)
                    break;

                // NLMSG_NEXT takes each message's length off `length`, and NLMSG_OK stops at the
                // end of the datagram or at a truncated message.
                for (auto* header = reinterpret_cast<nlmsghdr*> (buffer); NLMSG_OK (header, length); header = NLMSG_NEXT (header, length))
                {
                    // For a dump, DONE is the only way the answer counts as complete.
                    if (header->nlmsg_type == NLMSG_DONE)
                    {
                        complete = finished = true;
                        break;
                    }

                    if (header->nlmsg_type == NLMSG_ERROR)
                    {
                        const auto* error = reinterpret_cast<const nlmsgerr*> (NLMSG_DATA (header));
                        // For an exact lookup, ENOENT means the kernel has no such socket: a
                        // complete answer with no call to onSocket. Any other error, or any error
                        // on a dump, is incomplete.
                        complete = ! everyMatch && error->error == -ENOENT;
                        finished = true;
                        break;
                    }

                    // Messages too short to hold an inet_diag_msg are skipped rather than read
                    // past their end.
                    if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY
                         && header->nlmsg_len >= NLMSG_LENGTH (sizeof (inet_diag_msg)))
                    {
                        onSocket (*reinterpret_cast<const inet_diag_msg*> (NLMSG_DATA (header)));

                        // An exact lookup is answered by a single message with no DONE after it,
                        // so the loop stops after the first socket.
                        if (! everyMatch)
                        {
                            complete = finished = true;
                            break;
                        }
                    }
                }
            }
        }

        ::close (fd);
        return complete;
    }

    /** The listeners of the port that take connections to 127.0.0.1, from
        the kernel's socket diagnostics; empty when it cannot be asked. */
    std::optional<juce::Array<ListeningSocketOwner::Listener>> askKernelForListeners (int port)
    {
        // Both families must be answered completely; otherwise the whole list is dropped so that a
        // partial list never reaches check.
        juce::Array<ListeningSocketOwner::Listener> found;

        for (const auto family : { AF_INET, AF_INET6 })
        {
            inet_diag_req_v2 question {};
            question.sdiag_family = (juce::uint8) family;
            question.sdiag_protocol = IPPROTO_TCP;
            question.idiag_states = 1u << tcpListenState;

            const auto asked = askSocketDiagnostics (question, true, [&] (const inet_diag_msg& socket)
            {
                // The kernel filters by state only, so the port is matched here; idiag_sport is in
                // network order.
                if (ntohs (socket.id.idiag_sport) != port)
                    return;

                const auto* address = socket.id.idiag_src;
                const bool loopback = socket.idiag_family == AF_INET
                    ? (address[0] == htonl (INADDR_LOOPBACK) || address[0] == 0)
                    : (address[0] == 0 && address[1] == 0
                         && (address[2] == 0 ? address[3] == 0
                                             : address[2] == htonl (0xffff) && address[3] == htonl (INADDR_LOOPBACK)));

                if (loopback)
                    found.add ({ (uid_t) socket.idiag_uid, (juce::uint64) socket.idiag_inode });
            });

            // An empty optional tells findListeners to fall back to the /proc tables.
            if (! asked)
                return {};
        }

        return found;
    }

    void addListeners (const juce::File& table, int port, juce::Array<ListeningSocketOwner::Listener>& found)
    {
        // Lines look like "  0: 0100007F:1F41 00000000:0000 0A ... uid timeout inode ...".
        juce::StringArray lines;
        lines.addLines (table.loadFileAsString());

        for (int i = 1; i < lines.size(); ++i)
        {
            auto fields = juce::StringArray::fromTokens (lines[i], " ", {});
            fields.removeEmptyStrings();

            // Fields: 1 local address, 3 state, 7 uid, 9 inode; a line with fewer than 10 fields
            // cannot hold the inode.
            if (fields.size() < 10 || fields[3] != listenState)
                continue;

            const auto local = fields[1];

            // The port is hex after the last colon: "0100007F:1F41" gives 0x1F41 = 8001 and the
            // address "0100007F".
            if (local.fromLastOccurrenceOf (":", false, false).getHexValue32() != port
                 || ! acceptsLoopback (local.upToLastOccurrenceOf (":", false, false)))
                continue;

            found.add ({ (uid_t) fields[7].getLargeIntValue(), (juce::uint64) fields[9].getLargeIntValue() });
        }
    }
}

juce::Array<ListeningSocketOwner::Listener> ListeningSocketOwner::findListeners (int port)
{
    // An empty array from the kernel is a real answer ("nobody") and is returned as it is; only an
    // unanswered question falls back to the tables.
    if (auto asked = askKernelForListeners (port))
        return *asked;

    juce::Array<Listener> found;
    addListeners (juce::File ("/proc/net/tcp"), port, found);
    addListeners (juce::File ("/proc/net/tcp6"), port, found);
    return found;
}

std::optional<ListeningSocketOwner::Listener> ListeningSocketOwner::findConnection (juce::uint32 localAddress, int localPort,
                                                                                      juce::uint32 remoteAddress, int remotePort)
{
    inet_diag_req_v2 question {};
    question.sdiag_family = AF_INET;
    question.sdiag_protocol = IPPROTO_TCP;
    // All states, since the connection asked for may be in any TCP state.
    question.idiag_states = ~0u;
    question.id.idiag_sport = htons ((juce::uint16) localPort);
    question.id.idiag_dport = htons ((juce::uint16) remotePort);
    // IPv4 uses only the first address word; the arguments are in host order and the kernel
    // compares network order.
    question.id.idiag_src[0] = htonl (localAddress);
    question.id.idiag_dst[0] = htonl (remoteAddress);
    // NOCOOKIE in both halves makes the kernel ignore the cookie when matching.
    question.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    question.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    std::optional<Listener> found;

    // The result is not needed: found stays empty both when the kernel has no such socket and when
    // it cannot be asked.
    askSocketDiagnostics (question, false, [&] (const inet_diag_msg& socket)
    {
        if (ntohs (socket.id.idiag_sport) == localPort && ntohs (socket.id.idiag_dport) == remotePort)
            found = Listener { (uid_t) socket.idiag_uid, (juce::uint64) socket.idiag_inode };
    });

    return found;
}

bool ListeningSocketOwner::processHoldsSocket (int processId, juce::uint64 inode)
{
    // Rejected without reading /proc.
    if (processId <= 0 || inode == 0)
        return false;

    const auto folder = "/proc/" + std::to_string (processId) + "/fd";
    // A socket descriptor's link reads "socket:[<inode>]", so the match is done on the link text.
    const auto wanted = "socket:[" + std::to_string (inode) + "]";
    bool held = false;

    // When the process has ended, or its fd folder cannot be read, opendir fails and the answer is
    // false.
    if (auto* entries = ::opendir (folder.c_str()))
    {
        while (auto* entry = ::readdir (entries))
        {
            if (entry->d_name[0] == '.')
                continue;

            // readlink adds no terminator, so `length` bounds the copy. A target longer than 63
            // bytes is cut short but cannot equal `wanted`, which is at most 29 characters.
            char target[64] = {};
            const auto path = folder + "/" + entry->d_name;
            const auto length = ::readlink (path.c_str(), target, sizeof (target) - 1);

            if (length > 0 && wanted == std::string (target, (size_t) length))
            {
                held = true;
                break;
            }
        }

        ::closedir (entries);
    }

    return held;
}

ListeningSocketOwner::Verdict ListeningSocketOwner::check (int port, int processId, juce::String& description)
{
    const auto listeners = findListeners (port);

    // This also covers the case where the kernel answered with nothing, or where neither /proc
    // table could be read.
    if (listeners.isEmpty())
        return Verdict::nobody;

    // Every listener must pass, across both families; the first one that fails decides the
    // description.
    for (const auto& listener : listeners)
    {
        if (listener.user != ::getuid())
        {
            description = "port " + juce::String (port) + " is held by another user ("
                            + juce::String ((juce::int64) listener.user) + ")";
            return Verdict::someoneElse;
        }

        // Same user but not among that process's files: another program of this user, or the
        // process has ended.
        if (! processHoldsSocket (processId, listener.inode))
        {
            description = "port " + juce::String (port) + " is held by a program other than Hostling "
                            + juce::String (processId);
            return Verdict::someoneElse;
        }
    }

    return Verdict::thatProcess;
}

} // namespace qarn
