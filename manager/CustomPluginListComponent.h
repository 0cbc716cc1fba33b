#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include "FolderOpener.h"

namespace qarn
{

class WrapdeskModel;

/** The manager's plug-in table: every plug-in of the known list, sortable, with
    the bridged ones tinted, and the "Options...", "Scan" and "Bridge" buttons
    below it. It follows the known list and the model's bridged list, and
    carries out its buttons and its options menu through the model.

    It also owns the scan runs: the queue of formats still to scan and the
    Scanner of the format being scanned. A scan adds to a list of its own and
    its results are merged into the known list on the message thread when it
    ends.

    Owned by MainContentComponent, whose model outlives it.
*/
class CustomPluginListComponent   : public juce::Component,
                                    public juce::FileDragAndDropTarget,
                                    public juce::ChangeListener,
                                    public juce::Button::Listener
{
public:
    explicit CustomPluginListComponent (WrapdeskModel& model);
    ~CustomPluginListComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;
    void buttonClicked (juce::Button*) override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;

    /** Starts the scan of one format, replacing any scan that exists. */
    void scanFor (juce::AudioPluginFormat& format);

    /** Queues the formats to scan and starts the first: all of them when
        scanAllWithoutAsking is true (or there is only one), otherwise those
        the user picks. */
    void scanAllFormats (bool scanAllWithoutAsking);

    /** Drops the finished queue item and starts the next one. */
    void scanNextQueuedFormat();

    /** Removes the selected rows' plug-ins from the known list. */
    void removeSelectedPlugins();

    /** Bridges the selected plug-ins, after checking that there are some. */
    void bridgeSelectedPlugins();

    /** The "Options..." menu for the current selection and list. */
    juce::PopupMenu createOptionsMenu();

    /** Carries out the options menu item with the given id (0: the menu was
        dismissed). Does nothing when the component has gone meanwhile. */
    static void optionsMenuCallback (int result, CustomPluginListComponent* component);

    /** Removes every plug-in whose format no longer finds it. */
    void removeMissingPlugins();

    /** Shows the folder that holds the lowest selected row's plug-in. */
    void showSelectedFolder();

    /** The file of the lowest selected row's plug-in when it is a path that
        exists, else an invalid File. */
    juce::File getSelectedPluginFile() const;

    juce::TableListBox& getTableListBox() noexcept                { return table; }

    /** The format of the scan run's current queue item, or null. */
    juce::AudioPluginFormat* getFormatBeingScanned() const noexcept;

    bool isScanning() const noexcept                             { return currentScanner != nullptr; }

    /** The ids of the options menu's items; scan items follow from firstScanItem on. */
    enum OptionsMenuItem
    {
        clearListItem = 1,
        removeSelectedItem = 2,
        showFolderItem = 3,
        removeMissingItem = 4,
        uninstallItem = 6,
        unbridgeSelectedItem = 7,
        resetItem = 8,
        backgroundScanningItem = 9,
        firstScanItem = 10
    };

    class TableModel;
    class Scanner;
    class ResetConfirmCallback;

    /** One format waiting in a scan run. */
    struct ScanQueueItem
    {
        juce::AudioPluginFormat& format;
    };

private:
    WrapdeskModel& model;
    juce::AudioPluginFormatManager& formatManager;
    juce::KnownPluginList& list;
    juce::TableListBox table;
    juce::TextButton optionsButton { "Options..." }, scanButton { "Scan" }, bridgeButton { "Bridge" };
    bool allowAsync = true;
    int numThreads = 1;
    std::unique_ptr<TableModel> tableModel;
    std::unique_ptr<Scanner> currentScanner;
    juce::OwnedArray<ScanQueueItem> scanQueue;
    ScanQueueItem* currentScanItem = nullptr;
    FolderOpener folderOpener;

    juce::Array<int> chooseFormats (bool scanAllWithoutAsking);
    void showOptionsMenu();
    void confirmUninstall();
    void confirmReset();
    bool isAnySelectedRowBridged() const;
    void scanEnded (Scanner&);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CustomPluginListComponent)
};

//==============================================================================
/** Carries out the reset when its "Confirm" box is answered "Yes": every
    bridged copy is removed, every setting is cleared and the application is
    asked to quit. Any other answer does nothing. Owned by the modal component
    manager; does nothing when the list component has gone meanwhile.
*/
class CustomPluginListComponent::ResetConfirmCallback   : public juce::ModalComponentManager::Callback
{
public:
    explicit ResetConfirmCallback (CustomPluginListComponent& component)
        : listComponent (&component) {}

    void modalStateFinished (int result) override;

private:
    juce::Component::SafePointer<CustomPluginListComponent> listComponent;
};

} // namespace qarn
