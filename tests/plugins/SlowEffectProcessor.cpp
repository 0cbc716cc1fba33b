#include "SlowEffectProcessor.h"

namespace qarn::test
{

SlowEffectProcessor::SlowEffectProcessor()
    : TestProcessorBase ("Qarn Slow Effect",
                         BusesProperties().withInput  ("Input",  juce::AudioChannelSet::stereo(), true)
                                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    addParameter (slow = new juce::AudioParameterBool ({ "slow", 1 }, "Slow", false));
}

void SlowEffectProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    if (slow->get())
        juce::Thread::sleep (slowBlockMs);

    buffer.applyGain (0.5f);
}

void SlowEffectProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    destData.setSize (1);
    static_cast<char*> (destData.getData())[0] = slow->get() ? 1 : 0;
}

void SlowEffectProcessor::setStateInformation (const void* data, int size)
{
    if (data != nullptr && size >= 1)
        *slow = static_cast<const char*> (data)[0] != 0;
}

MidiEchoProcessor::MidiEchoProcessor()
    : TestProcessorBase ("Qarn Midi Echo", BusesProperties())
{
}

} // namespace qarn::test
