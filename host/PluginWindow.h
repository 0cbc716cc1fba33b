#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** Hostling's own window around a hosted plug-in's editor: light grey, no
    visible title bar, always on top. Owned by its HostlingConnection; owns the
    editor it shows until that editor is released to someone else.
*/
class PluginWindow : public juce::DocumentWindow
{
public:
    explicit PluginWindow (const juce::String& title);
    ~PluginWindow() override;

    void closeButtonPressed() override;

    /** Gives up the editor without deleting it, once another window or the
        peer's window shows it. */
    void releaseEditor();

    juce::AudioProcessor* plugin = nullptr;
    juce::AudioProcessorEditor* editor = nullptr;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginWindow)
};
