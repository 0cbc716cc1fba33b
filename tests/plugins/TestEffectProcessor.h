#pragma once

#include "TestProcessorBase.h"

namespace qarn::test
{

/** "Qarn Test Effect" (manufacturer "-"): the well-behaved effect through which
    the tests see everything a host asks of a plug-in.

    Buses: a stereo main input and output, and a stereo side-chain input that
    is on by default (4 input channels in all) and may be switched off. Mono
    main buses are accepted too. The main output is the main input times the
    gain; the side-chain is not heard.

    MIDI: every note-on and note-off comes out 12 semitones higher (one that
    would pass note 127 is dropped); every other event passes unchanged.

    Parameters, by index (ID, name, range, default, value text):
      0  "gain"     Gain     0 to 1, the factor itself     1.0   "0.50"       (0.5 halves the samples)
      1  "tone"     Tone     0 to 1                        0.5   "50 %"
      2  "mode"     Mode     Clean, Warm, Fuzz             Clean "Warm"
      3  "macro"    Macro    0 to 1, a meta parameter      0.25  "25 of 100"
      4  "lock"     Lock     off/on, not automatable       off   "Unlocked" / "Locked"
      5  "motion"   Motion   0 to 1, moved by the effect   0.0   "0.750"
      6  "latency"  Latency  0 to 4096 samples             0     "128 samples"
      7  "trigger"  Trigger  off/on                        off   "Idle" / "Fire"

    "latency" is the latency the effect reports (setLatencySamples, so the host
    hears of the change); the audio itself is not delayed.

    When "trigger" turns on, the effect moves parameters by itself on its
    message thread, at once one after the other: gesture begin on "macro",
    "macro" to 0.75, gesture end, then the same on "motion" (index 3, then 5).
    "trigger" stays on; it must be set off before it can fire again, and a
    restored state never fires it. The move
    happens on the message thread because a VST3 wrapper passes gestures to the
    host only from there.

    Programs: "Init", "Bright" and "Dark"; choosing one sets tone, mode and
    macro (Init 0.5/Clean/0.25, Bright 0.9/Warm/0.5, Dark 0.1/Fuzz/0.75) and
    leaves the gain alone. Program names can be changed.

    State: every parameter, the current program and the program names.
    Tail: 0.25 seconds. Editor: 300 x 200 pixels with a gain slider, a tone
    slider and a trigger button.
*/
class TestEffectProcessor  : public TestProcessorBase,
                             private juce::AudioProcessorParameter::Listener,
                             private juce::AsyncUpdater
{
public:
    TestEffectProcessor();
    ~TestEffectProcessor() override;

    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using AudioProcessor::processBlock;

    bool isBusesLayoutSupported (const BusesLayout&) const override;

    bool acceptsMidi() const override                           { return true; }
    bool producesMidi() const override                          { return true; }
    double getTailLengthSeconds() const override                { return 0.25; }

    bool hasEditor() const override                             { return true; }
    juce::AudioProcessorEditor* createEditor() override;

    int getNumPrograms() override                               { return programNames.size(); }
    int getCurrentProgram() override                            { return currentProgram; }
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override      { return programNames[index]; }
    void changeProgramName (int index, const juce::String& newName) override;

    void getStateInformation (juce::MemoryBlock&) override;
    void setStateInformation (const void* data, int size) override;

    juce::AudioParameterFloat& getGain() noexcept               { return *gain; }
    juce::AudioParameterFloat& getTone() noexcept               { return *tone; }
    juce::AudioParameterBool& getTrigger() noexcept             { return *trigger; }

private:
    void parameterValueChanged (int parameterIndex, float newValue) override;
    void parameterGestureChanged (int, bool) override           {}
    void handleAsyncUpdate() override;

    juce::AudioParameterFloat* gain;
    juce::AudioParameterFloat* tone;
    juce::AudioParameterChoice* mode;
    juce::AudioParameterFloat* macro;
    juce::AudioParameterBool* lock;
    juce::AudioParameterFloat* motion;
    juce::AudioParameterInt* latency;
    juce::AudioParameterBool* trigger;

    juce::StringArray programNames { "Init", "Bright", "Dark" };
    int currentProgram = 0;

    std::atomic<bool> triggerIsOn { false };
    bool restoringState = false;
    juce::MidiBuffer transposedMidi;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TestEffectProcessor)
};

} // namespace qarn::test
