#pragma once

#include <juce_core/juce_core.h>
#include <optional>
#include <set>
#include <sys/types.h>

namespace qarn
{

/** Finds which user owns the far end of an accepted loopback TCP connection.

    Hostling loads code on its peers' request, so it serves only peers of its
    own user. The accepted socket is found among this process's open sockets
    (connected, local port = the listening port, not yet claimed by a
    connection); its peer's socket is then looked up in the kernel (its
    socket diagnostics, or the TCP table where those cannot be asked), which
    names the owning user.
*/
struct PeerOwnership
{
    /** The user owning the peer of the newest accepted socket on `listeningPort`,
        ignoring the sockets in `claimedSockets`. Empty when it cannot be told.
    */
    static std::optional<uid_t> findNewPeerOwner (int listeningPort, const std::set<int>& claimedSockets);

    /** The user owning the local TCP socket bound to address:port (host order). */
    static std::optional<uid_t> findSocketOwner (juce::uint32 address, int port);
};

} // namespace qarn
