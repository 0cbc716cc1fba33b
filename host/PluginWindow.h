#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace qarn
{

/** Hostling's own window around a hosted plug-in's editor: light grey, no
    visible title bar, always on top. Owned by its EditorHost; owns the
    editor it shows.
*/
class PluginWindow : public juce::DocumentWindow
{
public:
    explicit PluginWindow (const juce::String& title);
    ~PluginWindow() override;

    void closeButtonPressed() override;

    /** Showing the window does not take the keyboard focus: its EditorHost
        brings it to the front, and leaves the focus with the workstation
        unless Hostling has it already. */
    void visibilityChanged() override;

    /** Shows `newEditor` as the window's content, owning it from then on.
        Message thread. */
    void setEditor (std::unique_ptr<juce::AudioProcessorEditor> newEditor);

    /** Deletes the editor, leaving the window empty. Message thread. */
    void clearEditor();

    /** The editor the window shows and owns, or null. */
    juce::AudioProcessorEditor* getEditor() const noexcept     { return editor; }

private:
    juce::AudioProcessorEditor* editor = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginWindow)
};

} // namespace qarn
