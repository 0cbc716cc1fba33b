/*
 * Holds the model and the plug-in table over a black background. It passes itself to the model, so
 * the model's reports appear as asynchronous message boxes and the end of an uninstall stops the
 * message loop. The first scan runs only when it is asked for and the model has no saved list.
 */
#include "MainContentComponent.h"

namespace qarn
{

MainContentComponent::MainContentComponent (const juce::File& bridgeBundleFolder)
    : model (bridgeBundleFolder, this)
{
    // Created in the body, after the model it refers to has been constructed.
    pluginListComponent = std::make_unique<CustomPluginListComponent> (model);
    addAndMakeVisible (*pluginListComponent);
    setSize (800, 600);
}

MainContentComponent::~MainContentComponent()
{
    // The table goes before the model it shows.
    pluginListComponent.reset();
}

void MainContentComponent::startFirstScanIfDue()
{
    // Scans every format without asking, because no saved list exists yet.
    if (model.hasNoSavedPluginList())
        pluginListComponent->scanAllFormats (true);
}

void MainContentComponent::modelReported (const WrapdeskModel::Report& report)
{
    juce::AlertWindow::showMessageBoxAsync (report.kind == WrapdeskModel::Report::Kind::warning
                                                ? juce::MessageBoxIconType::WarningIcon
                                                : juce::MessageBoxIconType::InfoIcon,
                                            report.title, report.text, report.buttonText);
}

void MainContentComponent::uninstallEnded()
{
    // Stopping the dispatch loop lets the application's main loop return.
    juce::MessageManager::getInstance()->stopDispatchLoop();
}

void MainContentComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black);
}

void MainContentComponent::resized()
{
    // Leaves 10 pixels at the top and 5 on the right, and never goes negative: an 800 by 600
    // window gives 795 by 590.
    pluginListComponent->setBounds (0, 10, juce::jmax (0, getWidth() - 5), juce::jmax (0, getHeight() - 10));
}

} // namespace qarn
