#pragma once

#include "RoundTripTimes.h"

namespace qarn
{

/** The floor of the shared audio region: a child process (forked) and this
    one share an anonymous mapping and pass each block back and forth with one
    futex wake-up in each direction, copying the block's channels into the
    mapping and out again on both sides as Hostling and the client do, but
    nothing else: no plug-in, no position record, no MIDI, no log.
*/
class AudioBenchmarkFutexFloor
{
public:
    /** Round-trip times of `numBlocks` blocks (after `warmUpBlocks` untimed). */
    static RoundTripTimes measure (int numChans, int blockSize, int numBlocks, int warmUpBlocks);
};

} // namespace qarn
