/*
 * Sends and reads the control protocol's frames directly on a juce::StreamingSocket. Each frame is
 * an 8-byte little-endian header (the protocol's header number, then the body size) followed by
 * the body. sendFrame builds the whole frame in memory and writes it without blocking, polling for
 * room until one deadline. readFrame reads the header and then the body through readExactly, and
 * both share a single deadline taken when the call starts.
 */
#include "RawControlSocket.h"
#include "ProtocolCatalogue.h"
#include "MonotonicClock.h"

#include <poll.h>
#include <sys/socket.h>
#include <cerrno>

namespace qarn
{

bool RawControlSocket::connect (int port, int timeoutMs)
{
    // Fails at once when the object was built around a null socket.
    return socket != nullptr && socket->connect ("127.0.0.1", port, timeoutMs);
}

void RawControlSocket::close()
{
    if (socket != nullptr)
        socket->close();
}

bool RawControlSocket::sendFrame (const juce::MemoryBlock& body)
{
    // The whole frame is built first so that header and body go out through one loop under one
    // deadline; a 100-byte body gives a 108-byte frame.
    juce::MemoryOutputStream frame;
    frame.writeInt ((int) protocol::frameHeaderNumber);
    frame.writeInt ((int) body.getSize());
    frame.write (body.getData(), body.getSize());

    if (socket == nullptr || ! socket->isConnected())
        return false;

    // Written directly with MSG_NOSIGNAL and a deadline: a peer that has gone
    // gives a failed send (never SIGPIPE), and one that does not read gives
    // up after `sendTimeoutMs`.
    const auto descriptor = socket->getRawSocketHandle();
    const auto* bytes = static_cast<const char*> (frame.getData());
    const auto total = frame.getDataSize();
    const auto deadline = MonotonicClock::deadlineIn (sendTimeoutMs);
    size_t done = 0;

    while (done < total)
    {
        // With MSG_DONTWAIT a full socket buffer gives EAGAIN at once instead of blocking, so all
        // waiting happens in poll and stays bounded by the deadline.
        const auto written = ::send (descriptor, bytes + done, total - done, MSG_NOSIGNAL | MSG_DONTWAIT);

        if (written > 0)
        {
            done += (size_t) written;
            continue;
        }

        // A send interrupted by a signal is tried again at once; the deadline still holds.
        if (written < 0 && errno == EINTR)
            continue;

        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            const auto now = MonotonicClock::nowMs();

            if (now < deadline)
            {
                // Waits for room only until the deadline; poll's result is not needed, since the
                // next send or the deadline check decides.
                pollfd waitFor { descriptor, POLLOUT, 0 };
                ::poll (&waitFor, 1, (int) (deadline - now));
                continue;
            }
        }

        // A zero return, any other error or a passed deadline fails the frame; bytes already
        // written are not taken back.
        return false;
    }

    return true;
}

bool RawControlSocket::readExactly (void* destination, int numBytes, juce::int64 deadline)
{
    auto* bytes = static_cast<char*> (destination);
    int done = 0;

    while (done < numBytes)
    {
        const auto now = MonotonicClock::nowMs();

        // One deadline covers every read, so each wait gets only the time left.
        if (now >= deadline)
            return false;

        // waitUntilReady returns 1 only when readable; a time-out (0) and an error (-1) both fail.
        if (socket->waitUntilReady (true, (int) (deadline - now)) != 1)
            return false;

        const auto got = socket->read (bytes + done, numBytes - done, false);

        // A read of 0 means the peer closed the socket.
        if (got <= 0)
            return false;

        done += got;
    }

    return true;
}

bool RawControlSocket::readFrame (juce::MemoryBlock& body, int timeoutMs, int maxBodySize)
{
    const auto deadline = MonotonicClock::deadlineIn (timeoutMs);
    juce::uint8 header[8];

    // The header and the body share the deadline set above, so timeoutMs bounds the whole frame.
    if (! readExactly (header, (int) sizeof (header), deadline))
        return false;

    if (juce::ByteOrder::littleEndianInt (header) != protocol::frameHeaderNumber)
        return false;

    const auto size = juce::ByteOrder::littleEndianInt (header + 4);

    // The size is checked before setSize, so a bad header cannot cause a huge allocation; being
    // unsigned, a size that would be negative as an int is refused too.
    if (size > (juce::uint32) maxBodySize)
        return false;

    body.setSize (size, false);
    // An empty body succeeds without any read.
    return size == 0 || readExactly (body.getData(), (int) size, deadline);
}

} // namespace qarn
