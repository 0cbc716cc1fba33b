#include "SharedAudioClient.h"
#include "AudioBlockFrame.h"

namespace qarn
{

SharedAudioClient::~SharedAudioClient()
{
    close();
}

bool SharedAudioClient::open (const juce::String& regionName)
{
    juce::String error;

    if (! region.open (regionName, error))
        return false;

    sequence = SharedAudioSignal::load (region.getBase() + SharedAudioLayout::blockSequenceOffset);
    return true;
}

void SharedAudioClient::close()
{
    region.close();
}

bool SharedAudioClient::signalAndWait()
{
    if (! region.isOpen())
        return false;

    auto* base = region.getBase();
    auto* answerWord = base + SharedAudioLayout::answerSequenceOffset;
    const auto posted = ++sequence;

    SharedAudioSignal::post (base + SharedAudioLayout::blockSequenceOffset, posted);

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, timeoutMs);

    for (;;)
    {
        const auto answer = SharedAudioSignal::load (answerWord);

        if (answer == posted)
            return true;

        const auto now = juce::Time::getMillisecondCounter();

        if (now >= deadline)
            return false;

        SharedAudioSignal::waitWhileEqual (answerWord, answer, (int) (deadline - now));
    }
}

bool SharedAudioClient::process (const juce::AudioBuffer<float>& input, int numChans, int numSamples,
                                 const juce::AudioPlayHead::CurrentPositionInfo& position,
                                 const juce::MidiBuffer& midiIn,
                                 juce::AudioBuffer<float>& output, juce::MidiBuffer& midiOut)
{
    midiOut.clear();
    const auto& layout = region.getLayout();

    if (! region.isOpen() || numChans < 0 || numChans > layout.channels || numSamples < 0 || numSamples > layout.samples
         || numChans > input.getNumChannels() || numChans > output.getNumChannels()
         || numSamples > input.getNumSamples() || numSamples > output.getNumSamples()
         || midiIn.data.size() > SharedAudioLayout::midiCapacity)
        return false;

    auto* base = region.getBase();
    SharedAudioSignal::setField (base, SharedAudioLayout::numChansOffset, (juce::uint32) numChans);
    SharedAudioSignal::setField (base, SharedAudioLayout::numSamplesOffset, (juce::uint32) numSamples);
    AudioBlockFrame::writePosition (position, base + SharedAudioLayout::positionOffset);

    const auto channelBytes = (size_t) numSamples * sizeof (float);

    for (int channel = 0; channel < numChans; ++channel)
        std::memcpy (base + layout.channelOffset (channel), input.getReadPointer (channel), channelBytes);

    const auto midiSize = midiIn.data.size();

    if (midiSize > 0)
        std::memcpy (base + SharedAudioLayout::midiInOffset, midiIn.data.begin(), (size_t) midiSize);

    SharedAudioSignal::setField (base, SharedAudioLayout::midiInBytesOffset, (juce::uint32) midiSize);

    if (! signalAndWait())
        return false;

    for (int channel = 0; channel < numChans; ++channel)
        std::memcpy (output.getWritePointer (channel), base + layout.channelOffset (channel), channelBytes);

    SharedAudioRegion::copyMidiOut (base, layout, midiOut);
    return true;
}

} // namespace qarn
