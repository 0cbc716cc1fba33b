#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include "CustomPluginListComponent.h"
#include "WrapdeskModel.h"

namespace qarn
{

/** The main window's content: the manager's model and the plug-in table that
    shows it, laid out below a thin black band. It shows what the model's
    operations report in message boxes, and ends the message loop when an
    uninstall has ended.

    Owned by the main window, or for the length of a command word by the
    window's constructor.
*/
class MainContentComponent   : public juce::Component,
                               private WrapdeskModel::Listener
{
public:
    /** The folder of installed bridge bundles is lent to the model, and must
        outlive this component. */
    explicit MainContentComponent (const juce::File& bridgeBundleFolder);
    ~MainContentComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    WrapdeskModel& getModel() noexcept                                  { return model; }
    CustomPluginListComponent& getPluginListComponent() noexcept        { return *pluginListComponent; }

    /** Starts a scan of all formats when no plug-in list was saved. The
        application calls it once, when the main window has been shown. */
    void startFirstScanIfDue();

private:
    void modelReported (const WrapdeskModel::Report&) override;
    void uninstallEnded() override;

    WrapdeskModel model;
    std::unique_ptr<CustomPluginListComponent> pluginListComponent;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainContentComponent)
};

} // namespace qarn
