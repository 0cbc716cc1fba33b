/*
 * Gives the test plug-ins a shared juce::AudioProcessor base that answers every host query with a
 * fixed value: the name passed in, one program called "Default", no MIDI in or out, no tail, no
 * editor, and state that is neither saved nor restored. Subclasses still supply processBlock and
 * override only the answers they need to change.
 */
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace qarn::test
{

/** What every test plug-in has in common: a fixed name, one program, no
    editor, no state and no tail. Each plug-in overrides what it does
    differently.
*/
class TestProcessorBase  : public juce::AudioProcessor
{
public:
    // The buses go straight to AudioProcessor, so each subclass fixes its channel layout at
    // construction.
    TestProcessorBase (const juce::String& pluginName, const BusesProperties& buses)
        : AudioProcessor (buses), name (pluginName)
    {
    }

    const juce::String getName() const override                        { return name; }

    void prepareToPlay (double, int) override                           {}
    void releaseResources() override                                    {}

    bool acceptsMidi() const override                                   { return false; }
    bool producesMidi() const override                                  { return false; }
    double getTailLengthSeconds() const override                        { return 0.0; }

    bool hasEditor() const override                                     { return false; }
    // Returns nullptr, in line with hasEditor answering false.
    juce::AudioProcessorEditor* createEditor() override                 { return nullptr; }

    int getNumPrograms() override                                       { return 1; }
    int getCurrentProgram() override                                    { return 0; }
    void setCurrentProgram (int) override                               {}
    const juce::String getProgramName (int) override                    { return "Default"; }
    void changeProgramName (int, const juce::String&) override          {}

    // Writes nothing into the block, so the saved state is always empty, and setStateInformation
    // ignores whatever it is given.
    void getStateInformation (juce::MemoryBlock&) override              {}
    void setStateInformation (const void*, int) override                {}

private:
    const juce::String name;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TestProcessorBase)
};

} // namespace qarn::test
