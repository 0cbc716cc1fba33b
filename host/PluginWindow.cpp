#include "PluginWindow.h"

namespace qarn
{

PluginWindow::PluginWindow (const juce::String& title)
    : juce::DocumentWindow (title, juce::Colours::lightgrey, juce::DocumentWindow::closeButton, true)
{
}

PluginWindow::~PluginWindow()
{
    clearContentComponent();
}

void PluginWindow::closeButtonPressed()
{
    // The peer decides when the editor goes away; the close button does nothing.
}

void PluginWindow::visibilityChanged()
{
    // The framework's top-level windows take the keyboard focus whenever they
    // are shown, which on X11 takes it from whichever program has it.
}

void PluginWindow::setEditor (std::unique_ptr<juce::AudioProcessorEditor> newEditor)
{
    JUCE_ASSERT_MESSAGE_THREAD

    editor = newEditor.get();
    editor->setVisible (true);
    setContentOwned (newEditor.release(), true);
}

void PluginWindow::clearEditor()
{
    JUCE_ASSERT_MESSAGE_THREAD

    clearContentComponent();
    editor = nullptr;
}

} // namespace qarn
