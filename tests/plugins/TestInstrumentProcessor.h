#pragma once

#include "TestProcessorBase.h"

namespace qarn::test
{

/** "Qarn Test Instrument": an instrument with no audio input, a stereo output
    and MIDI input. Every held note sounds as a sine at its pitch, at the
    level of parameter 0 ("level", Level, 0 to 1, default 0.5) times 0.25 per
    note. Up to 16 notes sound at once; later ones are ignored.
*/
class TestInstrumentProcessor  : public TestProcessorBase
{
public:
    TestInstrumentProcessor();

    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using AudioProcessor::processBlock;

    bool isBusesLayoutSupported (const BusesLayout&) const override;
    bool acceptsMidi() const override       { return true; }

private:
    struct Voice
    {
        int note = -1;
        double phase = 0.0;
        double phaseStep = 0.0;
    };

    void handleMidi (const juce::MidiMessage&);
    void render (juce::AudioBuffer<float>&, int startSample, int numSamples);

    juce::AudioParameterFloat* level;
    std::array<Voice, 16> voices;
    double currentSampleRate = 44100.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TestInstrumentProcessor)
};

} // namespace qarn::test
