/*
 * Tells which user owns the peer of a newly accepted loopback connection. It first scans this
 * process's descriptors for the one accepted socket that no connection has claimed. It then asks
 * ListeningSocketOwner::findConnection with both ends of that connection. When that gives nothing,
 * it reads the uid from the kernel's IPv4 TCP table.
 */
#include "PeerOwnership.h"
#include "ListeningSocketOwner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace qarn
{

// Returns the uid of the first row whose local address and port match; empty when no row matches
// or the file gives no lines.
static std::optional<uid_t> findOwnerInTable (const juce::File& table, juce::uint32 address, int port)
{
    // Lines look like: "  0: 0100007F:1F41 0100007F:9C40 01 ... uid ..."; the
    // address is the raw 32-bit value in hexadecimal, the port in host order.
    juce::StringArray lines;
    lines.addLines (table.loadFileAsString());

    // Row 0 is the column header.
    for (int i = 1; i < lines.size(); ++i)
    {
        auto fields = juce::StringArray::fromTokens (lines[i], " ", {});
        fields.removeEmptyStrings();

        // Rows too short to hold the uid (the eighth field) are skipped.
        if (fields.size() < 8)
            continue;

        auto local = fields[1];
        auto rawAddress = (juce::uint32) local.upToFirstOccurrenceOf (":", false, false).getHexValue32();
        auto localPort = local.fromFirstOccurrenceOf (":", false, false).getHexValue32();

        // The table gives the raw 32-bit value, so ntohl puts it in host order to match address;
        // the port is compared as it stands.
        if (ntohl (rawAddress) == address && localPort == port)
            return (uid_t) fields[7].getLargeIntValue();
    }

    return {};
}

std::optional<uid_t> PeerOwnership::findSocketOwner (juce::uint32 address, int port)
{
    return findOwnerInTable (juce::File ("/proc/net/tcp"), address, port);
}

std::optional<uid_t> PeerOwnership::findNewPeerOwner (int listeningPort, const std::set<int>& claimedSockets)
{
    std::optional<sockaddr_in> peer;
    sockaddr_in ownEnd {};
    int candidates = 0;

    auto* folder = opendir ("/proc/self/fd");

    if (folder == nullptr)
        return {};

    while (auto* entry = readdir (folder))
    {
        // Skips "." and "..", and any other name that does not start with a digit.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;

        auto fd = atoi (entry->d_name);

        // A socket already claimed by a connection cannot be the new one.
        if (claimedSockets.count (fd) != 0)
            continue;

        struct stat info;
        if (fstat (fd, &info) != 0 || ! S_ISSOCK (info.st_mode))
            continue;

        sockaddr_in local {}, remote {};
        socklen_t localSize = sizeof (local), remoteSize = sizeof (remote);

        if (getsockname (fd, (sockaddr*) &local, &localSize) != 0 || local.sin_family != AF_INET)
            continue;

        if (ntohs (local.sin_port) != listeningPort)
            continue;

        if (getpeername (fd, (sockaddr*) &remote, &remoteSize) != 0)
            continue; // the listening socket itself

        peer = remote;
        ownEnd = local;
        ++candidates;
    }

    closedir (folder);

    // No unclaimed connected socket on the port, or several of them, makes the new one ambiguous,
    // so nothing is returned.
    if (candidates != 1 || ! peer.has_value())
        return {};

    // The peer's socket runs from its own address to the one it reached here.
    if (auto connection = ListeningSocketOwner::findConnection (ntohl (peer->sin_addr.s_addr), ntohs (peer->sin_port),
                                                                 ntohl (ownEnd.sin_addr.s_addr), ntohs (ownEnd.sin_port)))
        return connection->user;

    // The peer's address and port are the local end of its own socket, which is what the table is
    // searched by.
    return findSocketOwner (ntohl (peer->sin_addr.s_addr), ntohs (peer->sin_port));
}

} // namespace qarn
