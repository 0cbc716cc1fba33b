#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace qarn
{

class FerrolinkProcessor;

/** The bridge's editor inside the workstation's window.

    While the bridged plug-in runs, its own editor (shown by Hostling) is
    placed into this editor's X window with "transmitWindowHandle", and this
    editor takes the size that "getEditorSize" reports, following it when the
    plug-in changes it. Otherwise it says plainly what is wrong and how to fix
    it, with a button that starts the plug-in again when that may help.
*/
class FerrolinkEditor  : public juce::AudioProcessorEditor,
                         private juce::Timer
{
public:
    explicit FerrolinkEditor (FerrolinkProcessor&);
    ~FerrolinkEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    void timerCallback() override;
    void attach();
    void followSize();
    void detach();
    void showProblem (const juce::String& problem, bool canRestart);

    FerrolinkProcessor& bridge;
    juce::TextButton restartButton { "Start again" };
    juce::String shownProblem;
    int attachedProcessId = 0;
    juce::uint32 attachedWindow = 0;
    int ticks = 0;

    static constexpr int problemWidth = 520, problemHeight = 220;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FerrolinkEditor)
};

} // namespace qarn
