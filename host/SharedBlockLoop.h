#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include "MyAudioPlayHead.h"
#include "ParameterChangeGate.h"
#include "SharedAudioRegion.h"

namespace qarn
{

/** The block loop of the audio thread over a shared audio region: waits for
    the peer's block sequence to move (one futex wake), serves the block and
    answers with one wake-up.

    Everything is copied out of the region once before it is looked at, and
    bounded by this loop's own numbers (the channels and block size it was
    prepared with), never by the region's header:
    - a block whose channel count exceeds the buffer's channels or the
      region's, or whose sample count is outside 0 ... the prepared block
      size, is logged, not processed and not answered;
    - a MIDI byte count above the region's capacity is logged, and the block
      is processed without MIDI; MIDI is handed to the plug-in only as far as
      its events are complete;
    - MIDI larger than the region's area comes in parts (exchanges of their
      own, answered at once), collected up to SharedAudioLayout's bound for a
      block; a part out of order drops the block's MIDI, with a line;
    - the plug-in's MIDI output goes in parts of the area's size: the first
      with the answer, each further one when the peer asks for it. A peer
      that never asks keeps the complete events of the first part.

    The thread follows the processor the peer tells with each block (one
    system call when it changes, none otherwise), so that the peer's wake-up
    of this thread and this thread's answer stay on one processor.

    Every wait lasts at most `timeoutMs`; the stop request is looked at after
    each wait that brought no block and after each block. After the first
    block, a block allocates nothing (unless it carries more MIDI than any
    block before) and logs nothing.
*/
class SharedBlockLoop
{
public:
    using Log = std::function<void (const juce::String&)>;
    using StopCheck = std::function<bool()>;

    SharedBlockLoop (juce::AudioBuffer<float>& buffer, int& numSamples, MyAudioPlayHead& playHead, Log log);

    /** The region (base and Hostling's own copy of its layout) and the
        prepared block size; set while the thread is stopped. */
    void prepare (juce::uint8* regionBase, const SharedAudioLayout& layout, int preparedBlockSize);

    void run (juce::AudioProcessor* plugin, const StopCheck& shouldStop, int timeoutMs);

    /** The word a VST2 plug-in keeps its latency in (its effect record's
        delay, which some plug-ins change without telling), read after every
        block; null for other formats, whose processor's latency is read. */
    void setLatencyWord (const int* word) noexcept      { latencyWord = word; }

    /** Where the parameter changes that come with blocks are applied (none: dropped). */
    void setParameterGate (ParameterChangeGate* gate) noexcept     { parameterGate = gate; }

    /** What serving one block came to. */
    enum class Served { answered, ignored, overLimits };

    /** Reads the block in the region, runs the plug-in on it and writes the
        answer into the region (without signalling). The fuzz harness and the
        tests call it on a region in memory. */
    Served serveBlock (juce::AudioProcessor* plugin, bool firstBlock);
    Served takeParameterChanges (juce::AudioProcessor* plugin);

private:
    const int* latencyWord = nullptr;
    ParameterChangeGate* parameterGate = nullptr;
    juce::AudioBuffer<float>& buffer;
    int& numSamples;
    MyAudioPlayHead& playHead;
    Log log;

    juce::uint8* base = nullptr;
    SharedAudioLayout layout;
    int preparedBlockSize = 0;
    juce::uint32 lastSeen = 0;

    void followPeerProcessor();
    juce::uint32 followedProcessor = 0;     // the peer's processor told last, plus one

    Served takeMidiInPart();
    Served giveMidiOutPart();
    bool makeMidiRoom (int numBytes);

    juce::MidiBuffer midiBuffer;
    juce::HeapBlock<juce::uint8> scratch;
    int scratchCapacity = 0;
    int collectedMidi = 0;      // MIDI in bytes of the coming block so far; -1 after a part out of order
    int deliveredMidi = 0;      // MIDI out bytes of the last block written so far

    JUCE_DECLARE_NON_COPYABLE (SharedBlockLoop)
};

} // namespace qarn
