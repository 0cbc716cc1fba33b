#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class MainContentComponent;

/** The manager's plug-in list view and the owner of its scan runs.

    This first version keeps the list, the formats and the settings it is given,
    blacklists the plug-ins that crashed an earlier in-process scan, and keeps
    the queue of formats a scan run goes through. The table, the buttons and
    the scanning of each format are built on top of it.

    Owned by MainContentComponent, which outlives it.
*/
class CustomPluginListComponent   : public juce::Component
{
public:
    CustomPluginListComponent (juce::AudioPluginFormatManager& formatManager,
                               juce::KnownPluginList& listToShow,
                               const juce::File& deadMansPedalFile,
                               juce::PropertiesFile* propertiesToUse,
                               MainContentComponent& owner);
    ~CustomPluginListComponent() override;

    /** Queues the formats to scan and starts the first: all of them when
        scanAllWithoutAsking is true (or there is only one), otherwise those
        the user picks. */
    void scanAllFormats (bool scanAllWithoutAsking);

    /** Drops the finished queue item and starts the next one. */
    void scanNextQueuedFormat();

    /** Starts the scan of one format. */
    void scanFor (juce::AudioPluginFormat& format);

    /** The format of the scan run's current queue item, or null. */
    juce::AudioPluginFormat* getFormatBeingScanned() const noexcept;

    /** Blacklists every file recorded in the dead man's pedal file, then deletes it. */
    void applyDeadMansPedal();

    bool isUsingCustomScanner() const noexcept    { return useCustomScanner; }

    /** One format waiting in a scan run. */
    struct ScanQueueItem
    {
        CustomPluginListComponent& owner;
        juce::AudioPluginFormat& format;
    };

    static constexpr const char* useCustomScannerKey = "useCustomScanner";

private:
    juce::AudioPluginFormatManager& formatManager;
    juce::KnownPluginList& list;
    juce::File deadMansPedalFile;
    juce::PropertiesFile* propertiesToUse;
    MainContentComponent& owner;

    juce::OwnedArray<ScanQueueItem> scanQueue;
    ScanQueueItem* currentScanItem = nullptr;
    bool useCustomScanner = true;

    juce::Array<int> chooseFormats (bool scanAllWithoutAsking);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CustomPluginListComponent)
};
