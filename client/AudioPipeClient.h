#pragma once

#include "AudioExchange.h"
#include "FifoStream.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <vector>

namespace qarn
{

/** The bridge plug-in's side of an audio pipe pair: opens the pair
    "AudioPipe" followed by the plug-in index as an existing pipe, so it writes
    to "_in" and reads from "_out", and exchanges one block frame per call in
    the interleaved order: header, position record, each input channel
    followed by reading its acknowledgement, MIDI; then each output channel
    followed by writing an acknowledgement, and the MIDI that comes back.

    A frame is a list of steps, each a byte count to send or receive, and the
    client keeps its place in that list: a block whose answer is late leaves
    its frame where it stopped, and the next exchange finishes it first
    (throwing its answer away) before it sends its own block. So the pipes
    stay in step by themselves, without any preparation, whatever part of a
    frame a wait ended in. The frame's input is copied first, so the caller's
    buffers are free once the call returns.

    Blocking, one block at a time, from one thread. After `reserve`, nothing
    allocates unless a block's MIDI is larger than the room reserved.
*/
class AudioPipeClient
{
public:
    static constexpr int defaultTimeoutMs = 2000;

    /** MIDI in a block, either way, is bounded by this (larger answers are
        out of step). */
    static constexpr int maxMidiBytes = 16 * 1024 * 1024;

    /** What every Hostling takes in one block, and what this Hostling takes
        (AudioStreamClient sets it from the "prepareToPlay" reply). A block
        with more MIDI sends the complete events that fit. */
    static constexpr int everyHostlingsMidiBytes = 65536;
    int midiBytesAccepted = maxMidiBytes;

    AudioPipeClient();
    ~AudioPipeClient();

    bool open (int pluginIndex);
    void close();
    bool isOpen() const;

    /** Makes room for blocks of up to this size and MIDI bytes, so that an
        exchange allocates nothing. */
    void reserve (int maxChannels, int maxSamples, int midiBytes);

    /** One block (see ExchangeResult): sends `numChans` channels of
        `numSamples` samples, the position and the MIDI; on `answered` the
        answer is in `output` (which may be the input's own memory) and
        `midiOut`. */
    ExchangeResult exchange (const float* const* input, int numChans, int numSamples,
                             const juce::AudioPlayHead::CurrentPositionInfo& position,
                             const juce::MidiBuffer& midiIn,
                             float* const* output, juce::MidiBuffer& midiOut,
                             const ExchangeWait& wait);

    /** One block with the buffers of a caller that waits `timeoutMs`; true
        when answered. */
    bool process (const juce::AudioBuffer<float>& input, int numChans, int numSamples,
                  const juce::AudioPlayHead::CurrentPositionInfo& position,
                  const juce::MidiBuffer& midiIn,
                  juce::AudioBuffer<float>& output, juce::MidiBuffer& midiOut);

    /** Finishes a late block's frame as far as the wait allows (throwing its
        answer away); `answered` when none is unfinished any more. */
    ExchangeResult finishLateAnswer (const ExchangeWait& wait);

    /** Whether a late block's frame is still unfinished. */
    bool isAwaitingLateAnswer() const noexcept      { return pending; }

    /** After Hostling has been prepared again (its audio thread started
        afresh): forgets an unfinished frame and throws away what Hostling
        wrote before. */
    void discardStaleAnswer();

    /** The raw stream, for frames that a well-behaved peer never sends. */
    bool writeRaw (const void* data, int numBytes);
    bool readRaw (void* destination, int numBytes);
    bool writeHeader (juce::uint32 numChans, juce::int32 numSamples);

    /** Writes the position record (75 bytes). */
    bool writePosition (const juce::AudioPlayHead::CurrentPositionInfo& position);

    int timeoutMs = defaultTimeoutMs;

    /** A frame that makes no progress through this many exchanges in a row
        is taken to be out of step for good (Hostling dropped it). */
    static constexpr int maxStalledExchanges = 1000;

private:
    struct Step
    {
        bool send;
        juce::uint8* data;
        int size;
    };

    void buildFrame (const float* const* input, int numChans, int numSamples,
                     const juce::AudioPlayHead::CurrentPositionInfo& position, const juce::MidiBuffer& midiIn, int midiSize);
    ExchangeResult advance (const ExchangeWait& wait, juce::int64 deadline);

    FifoStream toHostling, fromHostling;

    std::vector<Step> steps;
    size_t stepIndex = 0;
    int stepDone = 0, stalledExchanges = 0, frameChans = 0, frameSamples = 0;
    bool pending = false;
    size_t midiOutSizeStep = 0;

    juce::uint8 frameHead[8 + 75] = {};
    juce::uint8 acknowledgementIn = 0, acknowledgementOut = 1;
    juce::uint32 midiInSize = 0;
    juce::int32 midiOutSize = 0;
    juce::HeapBlock<float> inputCopy, outputCopy;
    size_t audioCapacity = 0;
    juce::HeapBlock<juce::uint8> midiInCopy, midiOutCopy;
    int midiInCapacity = 0, midiOutCapacity = 0;

    JUCE_DECLARE_NON_COPYABLE (AudioPipeClient)
};

} // namespace qarn
