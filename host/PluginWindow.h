#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** Hostling's own window around a hosted plug-in's editor. Owned by its
    HostlingConnection; owns the editor it shows.
*/
class PluginWindow : public juce::DocumentWindow
{
public:
    explicit PluginWindow (const juce::String& title);
    ~PluginWindow() override;

    void closeButtonPressed() override;

    juce::AudioProcessor* plugin = nullptr;
    juce::AudioProcessorEditor* editor = nullptr;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginWindow)
};
