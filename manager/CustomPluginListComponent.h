#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include "FolderOpener.h"

class MainContentComponent;

/** The manager's plug-in table: every plug-in of the known list, sortable, with
    the bridged ones tinted, and the "Options...", "Scan" and "Bridge" buttons
    below it.

    It also owns the scan runs: the queue of formats still to scan and the
    Scanner of the format being scanned. A scan adds to a list of its own and
    its results are merged into the known list on the message thread when it
    ends.

    Owned by MainContentComponent, which outlives it and owns the lists, the
    formats and the settings it refers to.
*/
class CustomPluginListComponent   : public juce::Component,
                                    public juce::FileDragAndDropTarget,
                                    public juce::ChangeListener,
                                    public juce::Button::Listener
{
public:
    CustomPluginListComponent (juce::AudioPluginFormatManager& formatManager,
                               juce::KnownPluginList& listToShow,
                               const juce::File& deadMansPedalFile,
                               juce::PropertiesFile* propertiesToUse,
                               MainContentComponent& owner);
    ~CustomPluginListComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;
    void buttonClicked (juce::Button*) override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;

    /** Why the scan of a format ended without results. */
    enum class ScanResult
    {
        neverStarted    /**< the folder choice was cancelled, or a warned-about folder declined */
    };

    /** Starts the scan of one format, replacing any scan that exists. */
    void scanFor (juce::AudioPluginFormat& format);

    /** Queues the formats to scan and starts the first: all of them when
        scanAllWithoutAsking is true (or there is only one), otherwise those
        the user picks. */
    void scanAllFormats (bool scanAllWithoutAsking);

    /** Drops the finished queue item and starts the next one. */
    void scanNextQueuedFormat();

    /** Called when the scan of a format ended before any file was looked at:
        the run goes on with the next queued format, without a message. */
    void scanFailed (juce::AudioPluginFormat& format, ScanResult reason);

    /** Removes the selected rows' plug-ins from the known list. */
    void removeSelectedPlugins();

    /** Bridges the selected plug-ins, after checking that there are some. */
    void bridgeSelectedPlugins();

    /** Bridges the given plug-ins and records them as bridged; true when all
        of them were bridged. The Bridge button and the command line both
        bridge through here. */
    bool bridgePlugins (juce::Array<juce::PluginDescription> descriptions);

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

    /** Turns background scanning on or off, stores the choice in the settings
        at once, and gives the known list a scanner worker or takes it away. */
    void switchBackgroundScanning();

    /** Lets go of the settings file, which is being removed. */
    void forgetSettings() noexcept                               { propertiesToUse = nullptr; }

    MainContentComponent& getOwner() const noexcept              { return *owner; }

    juce::TableListBox& getTableListBox() noexcept                { return table; }

    /** The format of the scan run's current queue item, or null. */
    juce::AudioPluginFormat* getFormatBeingScanned() const noexcept;

    bool isScanning() const noexcept                             { return currentScanner != nullptr; }
    bool isUsingCustomScanner() const noexcept                   { return useCustomScanner; }

    /** Blacklists every file recorded in the dead man's pedal file, then deletes it. */
    void applyDeadMansPedal();

    static constexpr const char* useCustomScannerKey = "useCustomScanner";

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
    class ScanFinishedCallback;
    class ResetConfirmCallback;

    /** One format waiting in a scan run. */
    struct ScanQueueItem
    {
        CustomPluginListComponent& owner;
        juce::AudioPluginFormat& format;
    };

private:
    juce::AudioPluginFormatManager& formatManager;
    juce::KnownPluginList& list;
    juce::File deadMansPedalFile;
    juce::TableListBox table;
    juce::TextButton optionsButton { "Options..." }, scanButton { "Scan" }, bridgeButton { "Bridge" };
    juce::PropertiesFile* propertiesToUse;
    bool allowAsync = true;
    int numThreads = 1;
    std::unique_ptr<TableModel> tableModel;
    std::unique_ptr<Scanner> currentScanner;
    MainContentComponent* owner;
    juce::OwnedArray<ScanQueueItem> scanQueue;
    ScanQueueItem* currentScanItem = nullptr;
    bool useCustomScanner = true;
    FolderOpener folderOpener;

    juce::Array<int> chooseFormats (bool scanAllWithoutAsking);
    void showOptionsMenu();
    void confirmUninstall();
    void confirmReset();
    bool isAnySelectedRowBridged() const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CustomPluginListComponent)
};

//==============================================================================
/** Goes on with the scan run when the "Scan complete" box of a format closes,
    whatever button closed it. Owned by the modal component manager; does
    nothing when the list component has gone meanwhile.
*/
class CustomPluginListComponent::ScanFinishedCallback   : public juce::ModalComponentManager::Callback
{
public:
    explicit ScanFinishedCallback (CustomPluginListComponent& listComponent)
        : owner (&listComponent) {}

    void modalStateFinished (int) override
    {
        if (owner != nullptr)
            owner->scanNextQueuedFormat();
    }

private:
    juce::Component::SafePointer<CustomPluginListComponent> owner;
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
    explicit ResetConfirmCallback (CustomPluginListComponent& listComponent)
        : owner (&listComponent) {}

    void modalStateFinished (int result) override;

private:
    juce::Component::SafePointer<CustomPluginListComponent> owner;
};
