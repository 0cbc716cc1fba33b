#pragma once

#include "RoundTripTimes.h"

namespace qarn
{

/** The floor of the audio block frame: a child process (forked) answers
    blocks over a FIFO pair with the same bytes, in the same order of writes
    and reads as Hostling's block loop and the client, but does nothing else:
    no plug-in, no log, no play head.

    Two transports: plain blocking read and write calls on the FIFOs, and
    JUCE's NamedPipe on both sides (non-blocking descriptors with poll, as
    Hostling and the client use it), so that the cost of the pipe class can be
    told apart from the cost of the frame itself.
*/
class AudioBenchmarkFifoFloor
{
public:
    enum class Transport { blockingSyscalls, juceNamedPipe };

    explicit AudioBenchmarkFifoFloor (Transport transport);

    /** Round-trip times of `numBlocks` blocks (after `warmUpBlocks` untimed). */
    RoundTripTimes measure (int numChans, int blockSize, int numBlocks, int warmUpBlocks);

private:
    Transport transport;
};

} // namespace qarn
