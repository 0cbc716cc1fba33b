#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include "CustomPluginListComponent.h"
#include "WrapdeskSettingsFile.h"
#include "ProgramVersion.h"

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

    /** The index in the wrapped list of the first entry that makes a row of
        the known list bridged, or -1. */
    int findBridgedIndex (int row) const;

    /** Records newly bridged plug-ins (as changed by the bridging, their file
        being the bridged copy) in the wrapped list under their bridged names,
        and says how many there were. A plug-in bridged again replaces its
        entry in place. */
    void addBridgedPlugins (juce::Array<juce::PluginDescription> plugins);

    /** Bridges every bridged plug-in again, after removing all bridged copies;
        true when all of them succeeded. */
    bool rewrapAllPlugins();

    /** Deletes the bridged copy of an entry of the wrapped list with its
        settings file; true when both are gone. A failure is reported in a
        "Delete wrapped plugin failed" box. The entry itself stays. */
    bool removeBridgedCopy (int wrappedIndex);

    /** Un-bridges the plug-ins in the given rows of the known list; rows that
        are not bridged are skipped. */
    void unbridgeSelected (juce::SparseSet<int> rows);

    /** Un-bridges every entry of the wrapped list. */
    void unbridgeAllPlugins();

    /** Saves both lists at once, without waiting for their change messages
        (a run of the command line ends before those arrive). */
    void saveListsNow();

    /** Removes everything the manager put on the user's disk (bridged copies,
        settings file, crashed-plug-ins file and information files), reports
        the outcome and ends the application's message loop. */
    void uninstall (bool showSuccessMessage);

    static constexpr int runningVersion = qarn::ProgramVersion::number;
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
    void removeUnusedInformationFiles (const juce::Array<juce::PluginDescription>& removedEntries);
    void removeWrappedEntries (const juce::Array<juce::PluginDescription>& entries);
    static void showDeleteFailed (const juce::String& failureText, int error);

    juce::File& bridgeBundleFolder;
    std::unique_ptr<CustomPluginListComponent> pluginListComponent;
    juce::KnownPluginList knownList, wrappedList;
    juce::AudioPluginFormatManager formatManager;
    std::unique_ptr<WrapdeskSettingsFile> appProperties;
    juce::File deadMansPedalFile;
    bool noSavedPluginList = true;

    // After an uninstall that removed everything, the destructor leaves the
    // settings file deleted instead of recording the version in a new one.
    bool uninstalled = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainContentComponent)
};
