/*
 * Implements the test instrument: a 16-voice sine synthesiser whose loudness comes from one level
 * parameter. processBlock renders the sound up to each MIDI event's position before handleMidi
 * changes the voices, so notes start and stop at their exact samples. Each voice keeps its phase
 * from one block to the next; prepareToPlay silences them all and records the sample rate that
 * sets each voice's phase step.
 */
#include "TestInstrumentProcessor.h"

namespace qarn::test
{

TestInstrumentProcessor::TestInstrumentProcessor()
    : TestProcessorBase ("Qarn Test Instrument",
                         BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    addParameter (level = new juce::AudioParameterFloat ({ "level", 1 }, "Level",
                                                         juce::NormalisableRange<float> (0.0f, 1.0f), 0.5f));
}

void TestInstrumentProcessor::prepareToPlay (double sampleRate, int)
{
    // A rate of zero or less falls back to 44100, so the phase-step division in handleMidi never
    // divides by zero.
    currentSampleRate = sampleRate > 0.0 ? sampleRate : 44100.0;

    // Resetting each voice sets note to -1, which marks it free and silent.
    for (auto& voice : voices)
        voice = {};
}

bool TestInstrumentProcessor::isBusesLayoutSupported (const BusesLayout& layout) const
{
    return layout.inputBuses.isEmpty()
            && (layout.getMainOutputChannelSet() == juce::AudioChannelSet::stereo()
                 || layout.getMainOutputChannelSet() == juce::AudioChannelSet::mono());
}

void TestInstrumentProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    buffer.clear();

    int position = 0;

    for (const auto event : midi)
    {
        // Clamping keeps positions ascending and inside the block, so a late or out-of-order event
        // gives a render of zero length, never a negative one.
        const auto eventPosition = juce::jlimit (position, buffer.getNumSamples(), event.samplePosition);
        render (buffer, position, eventPosition - position);
        position = eventPosition;
        handleMidi (event.getMessage());
    }

    render (buffer, position, buffer.getNumSamples() - position);
}

void TestInstrumentProcessor::handleMidi (const juce::MidiMessage& message)
{
    if (message.isNoteOn())
    {
        for (auto& voice : voices)
        {
            // The first free voice takes the note. When all 16 are busy, the loop ends without a
            // match and the note is ignored.
            if (voice.note < 0)
            {
                voice.note = message.getNoteNumber();
                voice.phase = 0.0;
                // For example, note 69 is 440 Hz; at 44100 Hz the step is 2π·440/44100, about
                // 0.0627 radians per sample.
                voice.phaseStep = juce::MathConstants<double>::twoPi
                                    * juce::MidiMessage::getMidiNoteInHertz (voice.note) / currentSampleRate;
                return;
            }
        }
    }
    else if (message.isNoteOff())
    {
        // Frees every voice that holds this note number, whatever the MIDI channel.
        for (auto& voice : voices)
            if (voice.note == message.getNoteNumber())
                voice.note = -1;
    }
    else if (message.isAllNotesOff() || message.isAllSoundOff())
    {
        for (auto& voice : voices)
            voice.note = -1;
    }
}

void TestInstrumentProcessor::render (juce::AudioBuffer<float>& buffer, int startSample, int numSamples)
{
    // At the default level of 0.5 each voice peaks at 0.125. Voices add up, so many held notes can
    // together exceed 1.
    const auto amplitude = 0.25 * (double) level->get();

    for (auto& voice : voices)
    {
        if (voice.note < 0)
            continue;

        for (int i = 0; i < numSamples; ++i)
        {
            const auto sample = (float) (amplitude * std::sin (voice.phase));
            // fmod keeps the phase within one turn, so it does not grow without bound and lose
            // precision over a long note.
            voice.phase = std::fmod (voice.phase + voice.phaseStep, juce::MathConstants<double>::twoPi);

            // Each voice adds the same sample to every channel, so the output is identical on all
            // channels.
            for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
                buffer.addSample (channel, startSample + i, sample);
        }
    }
}

} // namespace qarn::test
