#include "PluginWindow.h"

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

void PluginWindow::releaseEditor()
{
    if (editor != nullptr && getContentComponent() == editor)
    {
        setContentNonOwned (editor, false);
        clearContentComponent();
    }

    editor = nullptr;
}
