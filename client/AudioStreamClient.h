#pragma once

#include "AudioPipeClient.h"
#include "ControlConnection.h"
#include "SharedAudioClient.h"

#include <optional>

namespace qarn
{

/** A peer's audio stream to Hostling on whichever transport Hostling grants:
    sends "prepareToPlay" with the request for the shared audio region (and,
    when wanted, real-time scheduling of Hostling's audio thread), then opens
    the region named in the reply or, when Hostling keeps the pipes, the
    audio pipe pair. Blocks then go through `process` either way.

    The request is three attributes of "prepareToPlay" that a peer which does
    not know them never sends: "audioTransport" ("sharedMemory" or "pipes"),
    "realtimePriority" (1) and "midiBytesPerBlock" (the most MIDI the peer
    may send in one block), each answered only when asked. Hostling answers, after "latencySamples",
    with "audioTransport" (what it granted), for shared memory
    "sharedMemoryName" and "sharedMemorySize", and "realtimePriority" (1 when
    the thread runs with real-time scheduling, else 0).

    With Transport::pipes and neither real-time nor large MIDI asked for,
    "prepareToPlay" goes out exactly as ControlConnection::prepareToPlay
    sends it.
*/
class AudioStreamClient
{
public:
    enum class Transport { sharedMemory, pipes };

    struct Options
    {
        Transport transport = Transport::sharedMemory;
        bool realtimePriority = true;

        /** Asks Hostling ("midiBytesPerBlock") how much MIDI one block may
            carry on the pipes; without the question, or from a Hostling that
            does not answer it, 64 KiB (what every Hostling takes). */
        bool largeMidi = true;
    };

    AudioStreamClient() = default;
    explicit AudioStreamClient (Options optionsToUse) : options (optionsToUse) {}

    /** Prepares Hostling for the block size and channels on the transport
        asked for, and opens what it granted. Returns "latencySamples", or an
        empty optional when there was no reply or the granted transport
        cannot be opened. The pipe pair, once open, stays open from one
        preparation to the next, as a bridge plug-in keeps it. */
    std::optional<int> prepare (ControlConnection& connection, int pluginIndex,
                                double sampleRate, int samplesPerBlock, int numChans,
                                int timeoutMs = 30000);

    bool process (const juce::AudioBuffer<float>& input, int numChans, int numSamples,
                  const juce::AudioPlayHead::CurrentPositionInfo& position,
                  const juce::MidiBuffer& midiIn,
                  juce::AudioBuffer<float>& output, juce::MidiBuffer& midiOut);

    /** One block on the granted transport, waiting as `wait` allows (see
        ExchangeResult: a late block leaves the stream in step). */
    ExchangeResult exchange (const float* const* input, int numChans, int numSamples,
                             const juce::AudioPlayHead::CurrentPositionInfo& position,
                             const juce::MidiBuffer& midiIn,
                             float* const* output, juce::MidiBuffer& midiOut,
                             const ExchangeWait& wait);

    /** Whether the granted transport carries parameter changes with the
        blocks (the shared region of a Hostling that takes them). */
    bool carriesParameterChanges() const noexcept
    {
        return granted == Transport::sharedMemory && shared.takesParameterChanges();
    }

    /** Parameter changes to be applied before the next block; see
        SharedAudioClient::sendParameterChanges. */
    ExchangeResult sendParameterChanges (const juce::uint8* changes, int count, const ExchangeWait& wait)
    {
        return carriesParameterChanges() ? shared.sendParameterChanges (changes, count, wait) : ExchangeResult::failed;
    }

    /** Takes a late block's answer if it has come within the wait (throwing
        it away); `answered` when none is awaited any more. */
    ExchangeResult finishLateAnswer (const ExchangeWait& wait);

    /** Whether a late block's answer is still awaited on the granted transport. */
    bool isAwaitingLateAnswer() const noexcept;

    /** The plug-in's latency after the last answered block where the
        transport carries it (the shared region of a Hostling that writes
        it), else -1. */
    int latencyAfterLastBlock() const noexcept
    {
        return granted == Transport::sharedMemory ? shared.getLatencyAfterLastBlock() : -1;
    }

    void close();

    /** What the last preparation granted. */
    Transport getTransport() const noexcept         { return granted; }
    bool isRealtime() const noexcept                { return realtimeGranted; }

    /** "shared memory /QARNAudioRegion<index>" or "audio pipes AudioPipe<index>". */
    juce::String describe() const;

    /** Time-out of each block's wait, for either transport. */
    void setTimeoutMs (int timeoutMs);

    Options options;
    AudioPipeClient pipes;
    SharedAudioClient shared;

private:
    Transport granted = Transport::pipes;
    bool realtimeGranted = false;
    int pluginIndex = 0;
};

} // namespace qarn
