#pragma once

#include <juce_core/juce_core.h>
#include <sys/types.h>

namespace qarn::test
{

/** Files and sockets of another user, for the checks that refuse them.
    Needs root (as the test runs in CI); `available` says whether this
    process can act as another user, and the tests skip otherwise. */
struct ForeignUser
{
    static constexpr uid_t uid = 65534;    // "nobody" on Debian
    static constexpr gid_t gid = 65534;

    static bool available()                 { return ::geteuid() == 0; }

    /** Gives a file (not following a link) to the other user. */
    static bool chownToForeign (const juce::File&);
};

/** A process of another user listening on 127.0.0.1 at a port it picks. It
    never accepts: a connection made to it stays queued in the kernel, where
    `connectionsOnPort` and `bytesSentToPort` see it. It ends with this object
    (or with this process). */
class ForeignListener
{
public:
    ForeignListener();
    ~ForeignListener();

    bool isListening() const noexcept   { return port > 0; }
    int getPort() const noexcept        { return port; }
    pid_t getPid() const noexcept       { return pid; }

    /** Connections to the port other than the listener itself (from the kernel's table). */
    int connectionsOnPort() const;

    /** Bytes that reached the port's connections and wait unread there. */
    juce::int64 bytesSentToPort() const;

private:
    pid_t pid = -1;
    int port = 0;
    int lifeline = -1;

    JUCE_DECLARE_NON_COPYABLE (ForeignListener)
};

} // namespace qarn::test
