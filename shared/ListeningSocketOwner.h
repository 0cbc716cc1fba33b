#pragma once

#include <juce_core/juce_core.h>
#include <optional>
#include <sys/types.h>

namespace qarn
{

/** Tells who listens on a TCP port of 127.0.0.1, from the kernel's socket
    diagnostics (or, where those cannot be asked, its socket tables
    /proc/net/tcp and tcp6) and the open files of a process.

    A peer that starts Hostling with a port, or joins one recorded with its
    process ID, checks with this that the listening socket it is about to
    reach belongs to that very process (and to this user) before it connects
    or sends anything: a port is only a number, and any program of any user
    may have taken it in the meantime.
*/
struct ListeningSocketOwner
{
    enum class Verdict
    {
        nobody,         ///< nothing listens on the port (yet)
        thatProcess,    ///< every listener is a socket of that process, of this user
        someoneElse     ///< a listener of another process or another user
    };

    struct Listener
    {
        uid_t user = 0;
        juce::uint64 inode = 0;
    };

    /** The listening sockets that take connections to 127.0.0.1 at `port`
        (bound to it, or to any address, in IPv4 or IPv6). */
    static juce::Array<Listener> findListeners (int port);

    /** The owner and inode of the IPv4 TCP socket whose own end is
        `localAddress:localPort` and whose far end is
        `remoteAddress:remotePort` (addresses in host order), asked of the
        kernel for that one socket. Empty when the kernel has no such socket
        or cannot be asked. */
    static std::optional<Listener> findConnection (juce::uint32 localAddress, int localPort,
                                                   juce::uint32 remoteAddress, int remotePort);

    /** Whether the process holds the socket with this inode among its open files. */
    static bool processHoldsSocket (int processId, juce::uint64 inode);

    /** Checks the listeners of `port` against the process; `description`
        says who else holds it when the verdict is someoneElse. */
    static Verdict check (int port, int processId, juce::String& description);
};

} // namespace qarn
