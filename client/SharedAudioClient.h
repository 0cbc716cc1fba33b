#pragma once

#include "AudioExchange.h"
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

    A block whose answer does not come within its wait is late: the region
    then still belongs to Hostling, so the next exchange first looks (within
    its own wait) for that late answer, throws it away, and only then writes
    its block. The sequence numbers keep the two sides in step without any
    preparation. MIDI beyond the region's MIDI area goes in parts when
    Hostling's header offers it; an older Hostling gets the events that fit.

    Blocking, one block at a time, from one thread. Nothing allocates once
    `reserveMidi` has made room for the block's MIDI.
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

    /** Whether Hostling takes MIDI beyond the region's MIDI area in parts. */
    bool takesMidiInParts() const noexcept          { return midiParts; }

    /** Whether Hostling takes parameter changes with the blocks. */
    bool takesParameterChanges() const noexcept     { return parameterChanges; }

    /** Sends parameter changes (`count` of them, 12 bytes each: index, value
        bits, sequence; little-endian) to be applied before the next block,
        in as many exchanges as the MIDI area needs; Hostling answers each
        without running the plug-in. */
    ExchangeResult sendParameterChanges (const juce::uint8* changes, int count, const ExchangeWait& wait);

    /** The plug-in's latency after the last answered block, as Hostling
        wrote it with the answer; -1 when this Hostling does not write it. */
    int getLatencyAfterLastBlock() const noexcept   { return latencyAfterBlock; }

    /** The largest latency believed from the region (ten seconds at 192 kHz). */
    static constexpr int maxLatencySamples = 1920000;

    /** One block: sends `numChans` channels of `numSamples` samples, the
        position and the MIDI, and on `answered` has written the answer into
        `output` (`numChans` channels, which may be the input's own memory)
        and `midiOut`. */
    ExchangeResult exchange (const float* const* input, int numChans, int numSamples,
                             const juce::AudioPlayHead::CurrentPositionInfo& position,
                             const juce::MidiBuffer& midiIn,
                             float* const* output, juce::MidiBuffer& midiOut,
                             const ExchangeWait& wait);

    /** One block with the buffers of a caller that waits `timeoutMs` (see
        exchange); true when answered. */
    bool process (const juce::AudioBuffer<float>& input, int numChans, int numSamples,
                  const juce::AudioPlayHead::CurrentPositionInfo& position,
                  const juce::MidiBuffer& midiIn,
                  juce::AudioBuffer<float>& output, juce::MidiBuffer& midiOut);

    /** Takes a late block's answer if it has come within the wait (and throws
        it away); `answered` when none is awaited any more. */
    ExchangeResult finishLateAnswer (const ExchangeWait& wait);

    /** Whether a late block's answer is still awaited. */
    bool isAwaitingLateAnswer() const noexcept      { return awaiting; }

    /** The raw region, for blocks that a well-behaved peer never writes. */
    juce::uint8* getRegionBase() const noexcept     { return region.getBase(); }
    size_t getRegionSize() const noexcept           { return region.getSize(); }

    /** Posts the next block sequence number without writing anything, and
        waits for its answer; false on time-out. Unlike a late block, a block
        left unanswered here is not waited for by the next one. */
    bool signalAndWait();

    int timeoutMs = defaultTimeoutMs;

private:
    /** Posts the next sequence number and waits for its answer. */
    ExchangeResult post (const ExchangeWait& wait, juce::int64 deadline);
    ExchangeResult waitForAnswer (const ExchangeWait& wait, juce::int64 deadline);
    ExchangeResult sendMidiInParts (const juce::MidiBuffer& midiIn, int& finalOffset, const ExchangeWait&, juce::int64 deadline);
    ExchangeResult fetchMidiOut (juce::MidiBuffer& midiOut, const ExchangeWait&, juce::int64 deadline);

    SharedAudioRegion region;
    juce::uint32 sequence = 0;
    bool awaiting = false, midiParts = false, latencyServed = false, parameterChanges = false, tellProcessor = true, tellSleep = true;
    int latencyAfterBlock = -1;

    JUCE_DECLARE_NON_COPYABLE (SharedAudioClient)
};

} // namespace qarn
