#pragma once

#include <juce_core/juce_core.h>

namespace qarn
{

/** A control connection at the level of frames, for checks that the framework
    connection hides: the exact bytes of a reply (attribute order), and frames
    with an empty body, which a framework connection never delivers.
    Blocking; used from one thread.
*/
class RawControlSocket
{
public:
    RawControlSocket() = default;

    /** Takes over a socket already connected, such as one accepted by a test's listener. */
    explicit RawControlSocket (std::unique_ptr<juce::StreamingSocket> connected) : socket (std::move (connected)) {}

    bool connect (int port, int timeoutMs = 3000);
    void close();

    /** Sends one frame: header number, body size, body; false when the peer
        is gone or does not take it within `sendTimeoutMs`. */
    bool sendFrame (const juce::MemoryBlock& body);

    int sendTimeoutMs = 10000;

    /** Reads the next frame's body; false on time-out, a closed socket or a
        wrong header number. Bodies above `maxBodySize` are refused. */
    bool readFrame (juce::MemoryBlock& body, int timeoutMs, int maxBodySize = 16 * 1024 * 1024);

private:
    bool readExactly (void* destination, int numBytes, juce::int64 deadline);

    std::unique_ptr<juce::StreamingSocket> socket = std::make_unique<juce::StreamingSocket>();
};

} // namespace qarn
