/*
 * Implements the slow test effects: a stereo half-gain effect whose "slow" flag makes each block
 * sleep, a variant whose constructor waits on a hold file, and a bus-less MIDI echo. The flag is
 * saved and restored as one byte.
 */
#include "SlowEffectProcessor.h"

namespace qarn::test
{

SlowEffectProcessor::SlowEffectProcessor()
    : SlowEffectProcessor ("Qarn Slow Effect")
{
}

SlowEffectProcessor::SlowEffectProcessor (const juce::String& name)
    : TestProcessorBase (name,
                         BusesProperties().withInput  ("Input",  juce::AudioChannelSet::stereo(), true)
                                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    // The pointer is kept so processBlock and the state methods can read the flag.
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
    // Null or empty data leaves the flag unchanged; any non-zero first byte turns it on.
    if (data != nullptr && size >= 1)
        *slow = static_cast<const char*> (data)[0] != 0;
}

SlowLoadProcessor::SlowLoadProcessor()
    : SlowEffectProcessor ("Qarn Slow Load")
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    const auto hold = home.getChildFile (holdFileName);

    // Without the hold file the constructor returns at once and no waiting file is made.
    if (! hold.exists())
        return;

    const auto waiting = home.getChildFile (waitingFileName);
    waiting.create();
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) longestHoldMs;

    // The wait ends when the hold file is removed or after longestHoldMs (60000 ms); the waiting
    // file is deleted either way.
    while (hold.exists() && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (10);

    waiting.deleteFile();
}

MidiEchoProcessor::MidiEchoProcessor()
    : TestProcessorBase ("Qarn Midi Echo", BusesProperties())
{
}

} // namespace qarn::test
