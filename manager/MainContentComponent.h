#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include "CustomPluginListComponent.h"
#include "WrapdeskSettingsFile.h"

/** The main window's content and the manager's model: the known plug-in list,
    the list of bridged plug-ins, the formats the manager scans and the settings
    file. It restores both lists from the settings and saves each one whenever
    it changes, starts a first scan when no list was saved, re-creates the
    bridged plug-ins after an update from an older version, and records the
    running version when it goes.

    Owned by the main window, or for the length of a command word by the
    window's constructor.
*/
class MainContentComponent   : public juce::Component,
                               public juce::Button::Listener,
                               public juce::ChangeListener
{
public:
    explicit MainContentComponent (juce::File& bridgeBundleFolder);
    ~MainContentComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void buttonClicked (juce::Button*) override {}
    void changeListenerCallback (juce::ChangeBroadcaster*) override;

    juce::KnownPluginList& getKnownList() noexcept                      { return knownList; }
    juce::KnownPluginList& getWrappedList() noexcept                    { return wrappedList; }
    juce::AudioPluginFormatManager& getFormatManager() noexcept         { return formatManager; }
    juce::PropertiesFile& getUserSettings()                             { return *appProperties->getUserSettings(); }
    WrapdeskSettingsFile& getAppProperties() noexcept                   { return *appProperties; }
    const juce::File& getDeadMansPedalFile() const noexcept             { return deadMansPedalFile; }
    CustomPluginListComponent& getPluginListComponent() noexcept        { return *pluginListComponent; }
    juce::File& getBridgeBundleFolder() noexcept                        { return bridgeBundleFolder; }
    bool hasNoSavedPluginList() const noexcept                          { return noSavedPluginList; }

    /** Whether the plug-in in a row of the known list is bridged: the wrapped
        list holds an entry named after it with "(QARNBridge)" appended, of the
        same format. */
    bool isBridged (int row) const;

    /** Bridges every bridged plug-in again; true when all of them succeeded.
        For now no plug-in is bridged again and the answer is true. */
    bool rewrapAllPlugins();

    /** Ends the application after removing what the manager put on the disk;
        for now it only ends the application. */
    void uninstall (bool showSuccessMessage);

    static constexpr int runningVersion = (1 << 16) + (1 << 8) + 9;
    static constexpr int lastVersionBeforeRewrap = (1 << 16) + (1 << 8) + 8;

    static constexpr const char* pluginListKey = "pluginList";
    static constexpr const char* wrappedPluginListKey = "wrappedPluginList";
    static constexpr const char* lastUsedVersionKey = "lastUsedVersion";
    static constexpr const char* writeBridgeLogsKey = "writeBridgeLogs";
    static constexpr const char* bridgedNameSuffix = "(QARNBridge)";

    /** The storage options of the settings file. */
    static juce::PropertiesFile::Options createStorageOptions();

private:
    bool restoreList (juce::KnownPluginList& list, const juce::String& key);
    void saveList (juce::KnownPluginList& list, const juce::String& key);
    void rewrapAfterUpdateIfDue();

    juce::File& bridgeBundleFolder;
    std::unique_ptr<CustomPluginListComponent> pluginListComponent;
    juce::KnownPluginList knownList, wrappedList;
    juce::AudioPluginFormatManager formatManager;
    std::unique_ptr<WrapdeskSettingsFile> appProperties;
    juce::File deadMansPedalFile;
    bool noSavedPluginList = true;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainContentComponent)
};
