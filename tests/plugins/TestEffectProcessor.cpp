/*
 * Implements the test effect: main audio scaled by a gain, MIDI notes moved up an octave, eight
 * host parameters, three programs and an XML state. The constructor registers the parameters and
 * listens to latency and trigger. parameterValueChanged reports a latency change at once. An
 * off-to-on trigger is handed to the message thread through the AsyncUpdater, where
 * handleAsyncUpdate moves macro and motion inside gestures. While setStateInformation restores
 * parameters it sets restoringState, so a restored trigger never fires.
 */
#include "TestEffectProcessor.h"
#include "TestEffectEditor.h"

namespace qarn::test
{

namespace
{
    // The values a program sets. tone and macro are normalised values; mode is a choice index,
    // which setCurrentProgram converts.
    struct ProgramValues
    {
        float tone;
        int mode;
        float macro;
    };

    // Indexed by the same program index as programNames (Init, Bright, Dark). setCurrentProgram
    // checks the index only against programNames, so both lists must keep the same length and
    // order.
    constexpr ProgramValues programValues[] { { 0.5f, 0, 0.25f },
                                              { 0.9f, 1, 0.5f },
                                              { 0.1f, 2, 0.75f } };

    // The normalised value that a trigger gives to both macro and motion.
    constexpr float movedValue = 0.75f;
    // Semitones added to every note-on and note-off; 12 is one octave, so note 60 comes out as 72.
    constexpr int transposition = 12;

    // The begin, set and end calls are bracketed in this order, so a listening host records
    // "begin", "change", "end" for each parameter.
    void moveWithGesture (juce::RangedAudioParameter& parameter, float newValue)
    {
        parameter.beginChangeGesture();
        parameter.setValueNotifyingHost (newValue);
        parameter.endChangeGesture();
    }
}

TestEffectProcessor::TestEffectProcessor()
    : TestProcessorBase ("Qarn Test Effect",
                         BusesProperties().withInput  ("Input",     juce::AudioChannelSet::stereo(), true)
                                          .withOutput ("Output",    juce::AudioChannelSet::stereo(), true)
                                          .withInput  ("Sidechain", juce::AudioChannelSet::stereo(), true))
{
    using namespace juce;

    // Each ID carries version hint 1. The lambda produces the text that hosts and the tests read;
    // for example, a gain of 0.5 becomes "0.50".
    addParameter (gain = new AudioParameterFloat ({ "gain", 1 }, "Gain", NormalisableRange<float> (0.0f, 1.0f), 1.0f,
                                                  AudioParameterFloatAttributes().withStringFromValueFunction (
                                                      [] (float value, int) { return String (value, 2); })));

    // The text rounds value times 100, so the default 0.5 becomes "50 %" and 0.123 becomes "12 %".
    addParameter (tone = new AudioParameterFloat ({ "tone", 1 }, "Tone", NormalisableRange<float> (0.0f, 1.0f), 0.5f,
                                                  AudioParameterFloatAttributes().withStringFromValueFunction (
                                                      [] (float value, int) { return String (roundToInt (value * 100.0f)) + " %"; })));

    // Choice index 0, "Clean", is the default; three choices map to the normalised values 0, 0.5
    // and 1.
    addParameter (mode = new AudioParameterChoice ({ "mode", 1 }, "Mode", StringArray { "Clean", "Warm", "Fuzz" }, 0));

    addParameter (macro = new AudioParameterFloat ({ "macro", 1 }, "Macro", NormalisableRange<float> (0.0f, 1.0f), 0.25f,
                                                   AudioParameterFloatAttributes()
                                                       .withMeta (true)
                                                       .withStringFromValueFunction (
                                                           [] (float value, int) { return String (roundToInt (value * 100.0f)) + " of 100"; })));

    // Not automatable, so hosts that respect the flag do not record automation for it.
    addParameter (lock = new AudioParameterBool ({ "lock", 1 }, "Lock", false,
                                                 AudioParameterBoolAttributes()
                                                     .withAutomatable (false)
                                                     .withStringFromValueFunction (
                                                         [] (bool value, int) { return String (value ? "Locked" : "Unlocked"); })));

    addParameter (motion = new AudioParameterFloat ({ "motion", 1 }, "Motion", NormalisableRange<float> (0.0f, 1.0f), 0.0f,
                                                    AudioParameterFloatAttributes().withStringFromValueFunction (
                                                        [] (float value, int) { return String (value, 3); })));

    // The integer range 0 to 4096 maps linearly to 0 to 1, so a normalised value of 128/4096
    // selects 128 samples.
    addParameter (latency = new AudioParameterInt ({ "latency", 1 }, "Latency", 0, 4096, 0,
                                                   AudioParameterIntAttributes().withStringFromValueFunction (
                                                       [] (int value, int) { return String (value) + " samples"; })));

    addParameter (trigger = new AudioParameterBool ({ "trigger", 1 }, "Trigger", false,
                                                    AudioParameterBoolAttributes().withStringFromValueFunction (
                                                        [] (bool value, int) { return String (value ? "Fire" : "Idle"); })));

    // Only latency and trigger need a reaction, so only those two are listened to; the destructor
    // removes both.
    latency->addListener (this);
    trigger->addListener (this);
}

TestEffectProcessor::~TestEffectProcessor()
{
    latency->removeListener (this);
    trigger->removeListener (this);
    // Drops a trigger move that is still queued, so handleAsyncUpdate cannot run on a destroyed
    // processor.
    cancelPendingUpdate();
}

void TestEffectProcessor::prepareToPlay (double, int)
{
    // Reserves 4096 bytes of event storage up front, so filling the buffer in processBlock needs
    // fewer allocations on the audio thread.
    transposedMidi.ensureSize (4096);
}

void TestEffectProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;

    // Only the main output bus is scaled, in place. Its channels are the main input's channels, so
    // the output is the input times the gain; side-chain channels 2 and 3 are left as they are.
    getBusBuffer (buffer, false, 0).applyGain (gain->get());

    // Cleared at the start of each block so that events from the previous block are not emitted
    // again.
    transposedMidi.clear();

    for (const auto event : midi)
    {
        auto message = event.getMessage();

        if (message.isNoteOnOrOff())
        {
            // For example, 100 becomes 112, which is kept; 116 would become 128 and is skipped
            // below.
            const auto note = message.getNoteNumber() + transposition;

            // An out-of-range note is dropped entirely, not clamped: the event is never added.
            if (note > 127)
                continue;

            message.setNoteNumber (note);
        }

        transposedMidi.addEvent (message, event.samplePosition);
    }

    // The swap returns the transposed events to the host in midi, and the old buffer becomes the
    // scratch space for the next block, with no copy.
    midi.swapWith (transposedMidi);
}

bool TestEffectProcessor::isBusesLayoutSupported (const BusesLayout& layout) const
{
    const auto mainIn  = layout.getMainInputChannelSet();
    const auto mainOut = layout.getMainOutputChannelSet();
    // When the host offers only one input bus, the side-chain counts as disabled, so such a layout
    // is judged on its main buses alone.
    const auto sideChain = layout.inputBuses.size() > 1 ? layout.getChannelSet (true, 1)
                                                        : juce::AudioChannelSet::disabled();

    // Main input and output must match and be mono or stereo; stereo in with mono out is refused.
    const auto mainIsSupported = mainIn == mainOut
                                 && (mainOut == juce::AudioChannelSet::mono() || mainOut == juce::AudioChannelSet::stereo());

    const auto sideChainIsSupported = sideChain.isDisabled() || sideChain == juce::AudioChannelSet::stereo();

    return mainIsSupported && sideChainIsSupported;
}

juce::AudioProcessorEditor* TestEffectProcessor::createEditor()
{
    return new TestEffectEditor (*this);
}

void TestEffectProcessor::setCurrentProgram (int index)
{
    // An out-of-range index, negative included, leaves the program and the parameters untouched.
    if (! juce::isPositiveAndBelow (index, programNames.size()))
        return;

    currentProgram = index;

    const auto& values = programValues[index];
    // Gain is left alone, and each set notifies the host like a user edit. For example, Dark sets
    // tone 0.1, mode Fuzz and macro 0.75.
    tone->setValueNotifyingHost (values.tone);
    // mode expects a normalised value: convertTo0to1 maps choice index 1 (Warm) of the range 0 to
    // 2 to 0.5.
    mode->setValueNotifyingHost (mode->convertTo0to1 ((float) values.mode));
    macro->setValueNotifyingHost (values.macro);
}

void TestEffectProcessor::changeProgramName (int index, const juce::String& newName)
{
    if (juce::isPositiveAndBelow (index, programNames.size()))
        programNames.set (index, newName);
}

void TestEffectProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // Layout: a root with the program index, one PROGRAM child per name in order, and one
    // PARAMETER child per ranged parameter with its ID and normalised value.
    juce::XmlElement state ("QarnTestEffect");
    state.setAttribute ("program", currentProgram);

    for (const auto& programName : programNames)
        state.createNewChildElement ("PROGRAM")->setAttribute ("name", programName);

    for (auto* parameter : getParameters())
    {
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
        {
            auto* element = state.createNewChildElement ("PARAMETER");
            element->setAttribute ("id", ranged->getParameterID());
            // The normalised value is stored, so it can be restored with setValueNotifyingHost
            // without any conversion.
            element->setAttribute ("value", (double) ranged->getValue());
        }
    }

    copyXmlToBinary (state, destData);
}

void TestEffectProcessor::setStateInformation (const void* data, int size)
{
    const auto state = getXmlFromBinary (data, size);

    // Data that does not parse, or that has a different root tag, is ignored and leaves the
    // current state unchanged.
    if (state == nullptr || ! state->hasTagName ("QarnTestEffect"))
        return;

    int programIndex = 0;

    // Names are applied by position. PROGRAM elements beyond the third fall outside
    // changeProgramName's bounds check and are ignored; if fewer are stored, the later names stay
    // as they are.
    for (auto* element : state->getChildWithTagNameIterator ("PROGRAM"))
        changeProgramName (programIndex++, element->getStringAttribute ("name"));

    // restoringState stays true only until this function returns, so trigger notifications caused
    // by the loop below update triggerIsOn but do not fire.
    const juce::ScopedValueSetter<bool> restoring (restoringState, true);

    // Each stored element is matched to a parameter by ID. IDs without a match are ignored, and
    // parameters missing from the data keep their values.
    for (auto* element : state->getChildWithTagNameIterator ("PARAMETER"))
        for (auto* parameter : getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
                if (ranged->getParameterID() == element->getStringAttribute ("id"))
                    ranged->setValueNotifyingHost ((float) element->getDoubleAttribute ("value"));

    // Assigned directly rather than through setCurrentProgram, so the program's values do not
    // overwrite the parameters just restored. A stored 7 clamps to 2, and a missing attribute
    // reads as 0.
    currentProgram = juce::jlimit (0, programNames.size() - 1, state->getIntAttribute ("program"));
}

void TestEffectProcessor::parameterValueChanged (int parameterIndex, float)
{
    // The host hears of the change through setLatencySamples; the audio itself is not delayed.
    if (parameterIndex == latency->getParameterIndex())
        setLatencySamples (latency->get());

    if (parameterIndex == trigger->getParameterIndex())
    {
        const auto isOn = trigger->get();

        // exchange returns the previous state, so only a change from off to on fires. Repeated
        // "on" notifications, turning off, and changes during a restore only update triggerIsOn.
        // The move itself runs later on the message thread.
        if (triggerIsOn.exchange (isOn) != isOn && isOn && ! restoringState)
            triggerAsyncUpdate();
    }
}

void TestEffectProcessor::handleAsyncUpdate()
{
    // Macro moves before motion, so a host sees the gestures for index 3 and then for index 5.
    moveWithGesture (*macro, movedValue);
    moveWithGesture (*motion, movedValue);
}

} // namespace qarn::test
