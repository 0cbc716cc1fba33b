#pragma once

#include "SharedAudioRegion.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace qarn
{

/** The bridge plug-in's side of a shared audio region, the sibling of
    AudioPipeClient for a peer that Hostling granted shared memory in
    "prepareToPlay": maps the region named in the reply and exchanges one
    block per call with one wake-up in each direction.

    Only this side's own copy of the region's layout is used once it has been
    checked; counts that Hostling writes back are bounded by it.
    Blocking, one block at a time, from one thread. Every wait gives up after
    `timeoutMs`.
*/
class SharedAudioClient
{
public:
    static constexpr int defaultTimeoutMs = 2000;

    SharedAudioClient() = default;
    ~SharedAudioClient();

    /** Maps the region by the name Hostling replied with ("sharedMemoryName"). */
    bool open (const juce::String& regionName);
    void close();
    bool isOpen() const noexcept                    { return region.isOpen(); }

    /** The largest block the region takes. */
    int getMaxChannels() const noexcept             { return region.getLayout().channels; }
    int getMaxSamples() const noexcept              { return region.getLayout().samples; }

    /** One block, as AudioPipeClient::process: sends the first `numChans`
        channels of `input` (`numSamples` samples each), the position and the
        MIDI, and reads the answer into the first `numChans` channels of
        `output` and `midiOut`. False when the block does not fit the region or
        no answer came in time. */
    bool process (const juce::AudioBuffer<float>& input, int numChans, int numSamples,
                  const juce::AudioPlayHead::CurrentPositionInfo& position,
                  const juce::MidiBuffer& midiIn,
                  juce::AudioBuffer<float>& output, juce::MidiBuffer& midiOut);

    /** The raw region, for blocks that a well-behaved peer never writes. */
    juce::uint8* getRegionBase() const noexcept     { return region.getBase(); }
    size_t getRegionSize() const noexcept           { return region.getSize(); }

    /** Posts the next block sequence number without writing anything, and
        waits for its answer; false on time-out. */
    bool signalAndWait();

    int timeoutMs = defaultTimeoutMs;

private:
    SharedAudioRegion region;
    juce::uint32 sequence = 0;

    JUCE_DECLARE_NON_COPYABLE (SharedAudioClient)
};

} // namespace qarn
