/*
 * Negotiates the audio transport with Hostling through a prepareToPlay request, then routes each
 * block call to whichever client was granted. `prepare` records the grant in `granted`, and
 * `process`, `exchange`, `finishLateAnswer`, `isAwaitingLateAnswer` and `describe` all branch on
 * it, so a new preparation moves later calls to the other client. Timeouts and closing apply to
 * both clients at once.
 */
#include "AudioStreamClient.h"
#include "ProtocolCatalogue.h"
#include "AudioPipeFiles.h"

namespace qarn
{
namespace attr = protocol::attribute;

std::optional<int> AudioStreamClient::prepare (ControlConnection& connection, int index,
                                               double sampleRate, int samplesPerBlock, int numChans, int timeoutMs)
{
    pluginIndex = index;
    // Reset so a failed preparation does not report the previous grant.
    realtimeGranted = false;

    // The region of an earlier preparation is gone once Hostling answers.
    shared.close();

    // Optional attributes are added only when asked for, so without them the request is the plain
    // prepareToPlay.
    auto element = connection.makePrepareToPlay (sampleRate, samplesPerBlock, numChans);

    if (options.transport == Transport::sharedMemory)
        element.setAttribute (attr::audioTransport, protocol::transport::sharedMemory);

    if (options.realtimePriority)
        element.setAttribute (attr::realtimePriority, 1);

    if (options.largeMidi)
        element.setAttribute (attr::midiBytesPerBlock, AudioPipeClient::maxMidiBytes);

    auto reply = connection.request (element, timeoutMs);

    // A reply without latencySamples counts as no reply at all.
    if (reply == nullptr || ! reply->hasAttribute (attr::latencySamples))
        return std::nullopt;

    // Reads false when Hostling leaves the attribute out.
    realtimeGranted = reply->getBoolAttribute (attr::realtimePriority);

    if (reply->getStringAttribute (attr::audioTransport) == protocol::transport::sharedMemory)
    {
        granted = Transport::sharedMemory;

        // The region is opened by the name Hostling returns.
        if (! shared.open (reply->getStringAttribute (attr::sharedMemoryName)))
            return std::nullopt;
    }
    else
    {
        granted = Transport::pipes;

        // An already open pipe pair is kept across preparations.
        if (! pipes.isOpen() && ! pipes.open (pluginIndex))
            return std::nullopt;

        // Hostling's audio thread started afresh: whatever it wrote before
        // belongs to a frame that is over.
        pipes.discardStaleAnswer();
        // Hostling's figure is clamped between 64 KiB and maxMidiBytes, with 64 KiB when absent;
        // e.g. 1000 becomes 65536 and 32 MiB becomes 16 MiB.
        pipes.midiBytesAccepted = juce::jlimit (AudioPipeClient::everyHostlingsMidiBytes, AudioPipeClient::maxMidiBytes,
                                                reply->getIntAttribute (attr::midiBytesPerBlock, AudioPipeClient::everyHostlingsMidiBytes));
        // 64 KiB of MIDI each way is reserved up front; larger blocks grow the buffers on demand.
        pipes.reserve (numChans, samplesPerBlock, 65536);
    }

    // Known to be present from the check above.
    return reply->getIntAttribute (attr::latencySamples);
}

bool AudioStreamClient::process (const juce::AudioBuffer<float>& input, int numChans, int numSamples,
                                 const juce::AudioPlayHead::CurrentPositionInfo& position,
                                 const juce::MidiBuffer& midiIn,
                                 juce::AudioBuffer<float>& output, juce::MidiBuffer& midiOut)
{
    if (granted == Transport::sharedMemory)
        return shared.process (input, numChans, numSamples, position, midiIn, output, midiOut);

    return pipes.process (input, numChans, numSamples, position, midiIn, output, midiOut);
}

ExchangeResult AudioStreamClient::exchange (const float* const* input, int numChans, int numSamples,
                                            const juce::AudioPlayHead::CurrentPositionInfo& position,
                                            const juce::MidiBuffer& midiIn,
                                            float* const* output, juce::MidiBuffer& midiOut,
                                            const ExchangeWait& wait)
{
    if (granted == Transport::sharedMemory)
        return shared.exchange (input, numChans, numSamples, position, midiIn, output, midiOut, wait);

    return pipes.exchange (input, numChans, numSamples, position, midiIn, output, midiOut, wait);
}

ExchangeResult AudioStreamClient::finishLateAnswer (const ExchangeWait& wait)
{
    return granted == Transport::sharedMemory ? shared.finishLateAnswer (wait) : pipes.finishLateAnswer (wait);
}

bool AudioStreamClient::isAwaitingLateAnswer() const noexcept
{
    return granted == Transport::sharedMemory ? shared.isAwaitingLateAnswer() : pipes.isAwaitingLateAnswer();
}

void AudioStreamClient::close()
{
    shared.close();
    pipes.close();
}

void AudioStreamClient::setTimeoutMs (int timeoutMs)
{
    // Both clients get the value, so a later change of transport keeps it.
    pipes.timeoutMs = timeoutMs;
    shared.timeoutMs = timeoutMs;
}

juce::String AudioStreamClient::describe() const
{
    // Named after the last granted transport, whether or not it is open.
    if (granted == Transport::sharedMemory)
        return "shared memory " + SharedAudioLayout::regionName (pluginIndex);

    return "audio pipes " + AudioPipeFiles::pipeName (pluginIndex);
}

} // namespace qarn
