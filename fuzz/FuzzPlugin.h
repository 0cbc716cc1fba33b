/*
 * Gives the fuzz harnesses a plug-in instance whose callbacks touch nothing outside it.
 * Parameters, the program index and the state live in plain members. processBlock reads all its
 * inputs into a sum that is thrown away, then halves the audio. Each harness creates one instance,
 * points it at a play head before serving blocks, and clears the play head afterwards.
 */
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace qarn::fuzz
{

/** A small plug-in for the harnesses: one stereo bus each way, two
    parameters, three programs, a state, MIDI in and out. Its processBlock
    touches every sample of every channel, reads every MIDI event and the
    play head, so that anything malformed handed to it shows under the
    sanitizers.
*/
class FuzzPlugin : public juce::AudioPluginInstance
{
public:
    FuzzPlugin()
        : juce::AudioPluginInstance (BusesProperties()
                                         .withInput ("In", juce::AudioChannelSet::stereo())
                                         .withOutput ("Out", juce::AudioChannelSet::stereo()))
    {
        // Each default value is also the starting value: gain begins at 0.5 and mix at 1.0.
        addHostedParameter (std::make_unique<Parameter> ("gain", 0.5f));
        addHostedParameter (std::make_unique<Parameter> ("mix", 1.0f));
    }

    // Holds its value as a bare float with no range check, so whatever value is set is read back
    // unchanged.
    struct Parameter : public HostedParameter
    {
        Parameter (juce::String idToUse, float defaultToUse) : id (std::move (idToUse)), value (defaultToUse), defaultValue (defaultToUse) {}

        juce::String getParameterID() const override                   { return id; }
        float getValue() const override                                { return value; }
        void setValue (float newValue) override                        { value = newValue; }
        float getDefaultValue() const override                         { return defaultValue; }
        // Cuts the ID to the length asked for. A length past the end returns the whole ID.
        juce::String getName (int maximumLength) const override        { return id.substring (0, maximumLength); }
        juce::String getLabel() const override                         { return {}; }
        // Text that does not parse as a number gives 0, as getFloatValue does.
        float getValueForText (const juce::String& text) const override { return text.getFloatValue(); }

        juce::String id;
        float value, defaultValue;
    };

    void fillInPluginDescription (juce::PluginDescription& d) const override
    {
        d.name = getName();
        d.pluginFormatName = "Fuzz";
    }

    const juce::String getName() const override                { return "Fuzz Plugin"; }
    void prepareToPlay (double, int) override                  {}
    void releaseResources() override                           {}

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        float sum = 0.0f;

        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int s = 0; s < buffer.getNumSamples(); ++s)
                sum += buffer.getSample (c, s);

        for (const auto metadata : midi)
            for (int i = 0; i < metadata.numBytes; ++i)
                sum += (float) metadata.data[i];

        // The play head may be null (the harnesses clear it between inputs) or may report no
        // position. In either case the tempo adds nothing, falling back to 0.
        if (auto* head = getPlayHead())
            if (auto position = head->getPosition())
                sum += (float) position->getBpm().orFallback (0.0);

        juce::ignoreUnused (sum);
        // This is the only change made to the audio: every output sample is half its input.
        buffer.applyGain (0.5f);
    }

    double getTailLengthSeconds() const override               { return 0.25; }
    bool acceptsMidi() const override                          { return true; }
    bool producesMidi() const override                         { return true; }
    juce::AudioProcessorEditor* createEditor() override        { return nullptr; }
    bool hasEditor() const override                            { return false; }
    int getNumPrograms() override                              { return 3; }
    int getCurrentProgram() override                           { return program; }
    // Any index is held within the three programs, so -5 selects program 0 and 9 selects program
    // 2.
    void setCurrentProgram (int index) override                { program = juce::jlimit (0, 2, index); }
    // Names any index, including ones outside the three programs.
    const juce::String getProgramName (int index) override     { return "Program " + juce::String (index); }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock& d) override
    {
        // (The framework's copy of an empty block hands memcpy a null pointer.)
        d.setSize (state.getSize());
        if (state.getSize() > 0)
            d.copyFrom (state.getData(), 0, state.getSize());
    }

    void setStateInformation (const void* data, int size) override
    {
        // A negative size is treated as 0: the state becomes empty and no bytes are read from
        // data.
        state.setSize ((size_t) juce::jmax (0, size));
        if (size > 0)
            state.copyFrom (data, 0, (size_t) size);
    }

private:
    int program = 0;
    juce::MemoryBlock state;
};

} // namespace qarn::fuzz
