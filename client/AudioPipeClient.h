#pragma once

#include "FifoStream.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace qarn
{

/** The bridge plug-in's side of an audio pipe pair: opens the pair
    "AudioPipe" followed by the plug-in index as an existing pipe, so it writes
    to "_in" and reads from "_out", and exchanges one block frame per call in
    the interleaved order: header, position record, each input channel
    followed by reading its acknowledgement, MIDI; then each output channel
    followed by writing an acknowledgement, and the MIDI that comes back.

    Blocking, one block at a time, from one thread. Every read and write gives
    up after `timeoutMs`.
*/
class AudioPipeClient
{
public:
    static constexpr int defaultTimeoutMs = 2000;

    /** MIDI answers larger than this are refused (the stream is then out of step). */
    static constexpr int maxMidiBytes = 1 << 20;

    AudioPipeClient() = default;
    ~AudioPipeClient();

    bool open (int pluginIndex);
    void close();
    bool isOpen() const;

    /** One block: sends the first `numChans` channels of `input` (`numSamples`
        samples each), the position and the MIDI, and reads the answer into
        the first `numChans` channels of `output` (which must be large enough)
        and `midiOut`. False when any read or write failed. */
    bool process (const juce::AudioBuffer<float>& input, int numChans, int numSamples,
                  const juce::AudioPlayHead::CurrentPositionInfo& position,
                  const juce::MidiBuffer& midiIn,
                  juce::AudioBuffer<float>& output, juce::MidiBuffer& midiOut);

    /** The raw stream, for frames that a well-behaved peer never sends. */
    bool writeRaw (const void* data, int numBytes);
    bool readRaw (void* destination, int numBytes);
    bool writeHeader (juce::uint32 numChans, juce::int32 numSamples);

    /** Writes the position record (75 bytes). */
    bool writePosition (const juce::AudioPlayHead::CurrentPositionInfo& position);

    int timeoutMs = defaultTimeoutMs;

private:
    FifoStream toHostling, fromHostling;

    JUCE_DECLARE_NON_COPYABLE (AudioPipeClient)
};

} // namespace qarn
