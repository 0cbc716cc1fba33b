#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include "AudioBlockFrame.h"
#include "MyAudioPlayHead.h"

namespace qarn
{

/** The block loop of the audio thread (the body of `run` after its start) over
    any BlockTransport: waits for block headers, reads each block frame into
    the buffer, runs the plug-in on it under its callback lock and writes the
    answer back, channel by channel in the interleaved order.

    AudioThread runs it over the pipe pair; tests and fuzzers over memory.
    The loop owns only its scratch memory; the buffer, the sample count and
    the play head are the thread's.

    Limits on what a peer may send:
    - a block whose channel count exceeds the buffer's channels, or whose
      sample count is outside 0 ... the prepared block size, is never read
      into the buffer: it is logged, not processed and not answered, and the
      input is discarded until it has been quiet for one time-out, so that the
      next header is read from a fresh start;
    - a MIDI byte count that cannot be read counts as 0; one above
      AudioBlockFrame::maxMidiBytes is logged, the block is processed without
      MIDI and answered, and the input is then discarded as above; MIDI
      beyond the room kept ready grows it;
    - MIDI data is handed to the plug-in only as far as its events are
      complete.

    Once a header has come, the rest of its frame is read and the answer
    written in full, waiting past the time-out for as long as no stop is
    asked for: a peer that gave up waiting for a late answer finishes the
    frame later, and the stream stays in step.

    After the first block has gone through, a well-formed block allocates
    nothing (unless it carries more MIDI than any block before): the MIDI
    buffer keeps its capacity, and a short block is laid out within the
    buffer's own allocation. Log lines do allocate (each builds a string and
    writes the log file on this thread), so they are made on the first block
    of each start only (the note of a block of five or more channels among
    them) and on faults: a block over the limits, a MIDI byte count over its
    bound, a failed read.
*/
class AudioBlockLoop
{
public:
    using Log = std::function<void (const juce::String&)>;
    using StopCheck = std::function<bool()>;

    AudioBlockLoop (BlockTransport& transport,
                    juce::AudioBuffer<float>& buffer,
                    int& numSamples,
                    MyAudioPlayHead& playHead,
                    Log log);

    /** Sizes the buffer for a block size and channel count (not while running):
        re-sized only when either number differs, the MIDI capacity reserved. */
    void prepare (int blockSize, int numChannels);

    int getPreparedBlockSize() const noexcept    { return preparedBlockSize; }

    /** Runs the loop with a plug-in (set before the thread starts; null
        consumes headers without processing) until `shouldStop` is true at
        one of its two checks: after a header attempt that brought no block,
        or after a block. */
    void run (juce::AudioProcessor* plugin, const StopCheck& shouldStop);

private:
    bool readBlock (juce::uint32 numChans, bool firstBlock);
    void process (juce::AudioProcessor& plugin);
    void writeAnswer (juce::uint32 numChans);
    void discardInputUntilQuiet (const StopCheck& shouldStop);
    void layOutBuffer (int samples);
    bool makeMidiRoom (int numBytes);
    int readInFrame (void* destination, int numBytes);
    int writeInFrame (const void* source, int numBytes);

    BlockTransport& transport;
    juce::AudioBuffer<float>& buffer;
    int& numSamples;
    MyAudioPlayHead& playHead;
    Log log;

    int preparedBlockSize = 0;
    juce::MidiBuffer midiBuffer;
    juce::HeapBlock<juce::uint8> scratch;
    int scratchCapacity = 0;
    bool outOfStep = false;
    const StopCheck* stopCheck = nullptr;

    JUCE_DECLARE_NON_COPYABLE (AudioBlockLoop)
};

} // namespace qarn
