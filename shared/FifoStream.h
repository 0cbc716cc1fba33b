#pragma once

#include <juce_core/juce_core.h>

namespace qarn
{

/** One end of a FIFO special file with time-limited reads and writes, for the
    audio pipe pair.

    The file is opened non-blocking for reading and writing, so opening never
    waits for the other side and a departed peer never reads as end-of-file.
    A read or write that cannot go on at once waits in poll() for the rest of
    its time-out, which costs one system call less per wait than trying the
    transfer first and waiting afterwards.
*/
class FifoStream
{
public:
    FifoStream() = default;
    ~FifoStream();

    /** Opens an existing FIFO of this user, never through a symbolic link;
        refuses anything else. */
    bool open (const juce::File& fifo);
    void close();
    bool isOpen() const noexcept    { return descriptor >= 0; }

    /** Reads exactly numBytes; returns numBytes, or -1 when the time ran out
        or the stream failed. */
    int read (void* destination, int numBytes, int timeoutMs);

    /** Writes exactly numBytes; returns numBytes, or -1 when the time ran out
        or the stream failed. */
    int write (const void* source, int numBytes, int timeoutMs);

    /** Reads until numBytes have come or the deadline (MonotonicClock
        milliseconds) has passed; returns how many came, which may be fewer
        (0 when nothing came in time), or -1 when the stream failed. A caller
        that keeps the count can go on with the rest later without losing
        its place in the stream. */
    int readUntil (void* destination, int numBytes, juce::int64 deadline);

    /** Writes as readUntil reads. */
    int writeUntil (const void* source, int numBytes, juce::int64 deadline);

    /** Takes whatever is in the FIFO now, without waiting; returns the bytes
        thrown away. */
    int discardPending();

private:
    bool waitUntilReady (short events, juce::int64 deadline);

    int descriptor = -1;

    JUCE_DECLARE_NON_COPYABLE (FifoStream)
};

} // namespace qarn
