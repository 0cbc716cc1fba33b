#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include "ProgramVersion.h"
#include "WrapdeskSettingsFile.h"

#include <functional>

namespace qarn
{

/** The manager's model: the known plug-in list, the list of bridged plug-ins,
    the formats the manager scans and the settings file, and what is done to
    them: bridging, un-bridging, bridging everything again, resetting and
    uninstalling.

    It restores both lists from the settings and saves each one whenever it
    changes, blacklists the plug-ins that crashed a scan, bridges everything
    again after an update from an older version, and records the running
    version when it goes. Whenever the bridged list changes it sends a change
    message, so that a view tinting the bridged plug-ins can follow.

    It makes no window and leaves the message loop alone: its operations tell
    their failures and outcomes to its listeners, worded for a message box,
    and an uninstall says when it has ended; the window shows those boxes and
    ends its loop, the command line prints them. The known list starts sorted
    by name, the order the window's table first shows. Used on the message
    thread only.

    Owned by the main window's content, or by a run of the command line.
*/
class WrapdeskModel   : public juce::ChangeBroadcaster,
                        private juce::ChangeListener
{
public:
    /** Something an operation has to tell the person: a failure or an
        outcome, worded for a message box. */
    struct Report
    {
        enum class Kind { information, warning };

        Kind kind;
        juce::String title, text;

        /** The text of the box's button; empty for the usual "OK". */
        juce::String buttonText;
    };

    /** Hears what the model's operations have to tell. */
    class Listener
    {
    public:
        virtual ~Listener() = default;

        /** An operation has a failure or an outcome to tell, at the moment it
            happens; several may follow one another. */
        virtual void modelReported (const Report&) = 0;

        /** An uninstall has ended (after its reports), whatever it removed:
            there is nothing left for the manager to do. */
        virtual void uninstallEnded() = 0;
    };

    /** The folder of installed bridge bundles is lent, and must outlive the
        model. The first listener, when given, is added before the model
        starts, so that it hears what the constructor's bridging again after
        an update tells. */
    explicit WrapdeskModel (const juce::File& bridgeBundleFolder, Listener* firstListener = nullptr);
    ~WrapdeskModel() override;

    void addListener (Listener* listener)                               { listeners.add (listener); }
    void removeListener (Listener* listener)                            { listeners.remove (listener); }

    juce::KnownPluginList& getKnownList() noexcept                      { return knownList; }
    juce::KnownPluginList& getBridgedList() noexcept                    { return bridgedList; }
    juce::AudioPluginFormatManager& getFormatManager() noexcept         { return formatManager; }
    const juce::File& getDeadMansPedalFile() const noexcept             { return deadMansPedalFile; }
    const juce::File& getBridgeBundleFolder() const noexcept            { return bridgeBundleFolder; }
    bool hasNoSavedPluginList() const noexcept                          { return noSavedPluginList; }

    /** The settings file, or null once an uninstall has let go of it. */
    juce::PropertiesFile* getSettings();

    /** Whether the plug-in in a row of the known list is bridged: the bridged
        list holds an entry named after it with "(QARNBridge)" appended, of the
        same format. */
    bool isBridged (int row) const;

    /** The index in the bridged list of the first entry that makes a row of
        the known list bridged, or -1. */
    int findBridgedIndex (int row) const;

    /** Bridges the given plug-ins and records them as bridged; true when all
        of them were bridged. The progress function, when given, hears the
        share of the plug-ins done so far. */
    bool bridgePlugins (juce::Array<juce::PluginDescription> plugins,
                        std::function<void (double)> progress = {});

    /** Records newly bridged plug-ins (as changed by the bridging, their file
        being the bridged copy) in the bridged list under their bridged names,
        and says how many there were. A plug-in bridged again replaces its
        entry in place. */
    void addBridgedPlugins (juce::Array<juce::PluginDescription> plugins);

    /** Bridges every bridged plug-in again, after removing all bridged copies;
        true when all of them succeeded. */
    bool rebridgeAllPlugins();

    /** Deletes the bridged copy of an entry of the bridged list with its
        settings file; true when both are gone. A failure is reported as
        "Delete wrapped plugin failed". The entry itself stays. */
    bool removeBridgedCopy (int bridgedIndex);

    /** Un-bridges the plug-ins in the given rows of the known list; rows that
        are not bridged are skipped. */
    void unbridgeRows (juce::SparseSet<int> rows);

    /** Un-bridges every entry of the bridged list. */
    void unbridgeAllPlugins();

    /** Un-bridges every plug-in and clears every setting. */
    void reset();

    /** Saves both lists at once, without waiting for their change messages
        (a run of the command line ends before those arrive). */
    void saveListsNow();

    /** Removes everything the manager put on the user's disk (bridged copies,
        settings file, crashed-plug-ins file and information files), reports
        the outcome (a success only when asked to) and tells its listeners
        that the uninstall has ended. */
    void uninstall (bool showSuccessMessage);

    /** Whether scans load each plug-in in the scanner worker. */
    bool isUsingCustomScanner() const noexcept                          { return useCustomScanner; }

    /** Turns background scanning on or off, stores the choice in the settings
        at once, and gives the known list a scanner worker or takes it away. */
    void switchBackgroundScanning();

    static constexpr int runningVersion = ProgramVersion::number;
    static constexpr int lastVersionBeforeRebridge = (1 << 16) + (1 << 8) + 8;

    static constexpr const char* pluginListKey = "pluginList";
    static constexpr const char* bridgedPluginListKey = "wrappedPluginList";
    static constexpr const char* lastUsedVersionKey = "lastUsedVersion";
    static constexpr const char* writeBridgeLogsKey = "writeBridgeLogs";
    static constexpr const char* useCustomScannerKey = "useCustomScanner";
    static constexpr const char* bridgedNameSuffix = "(QARNBridge)";

    /** The storage options of the settings file. */
    static juce::PropertiesFile::Options createStorageOptions();

private:
    void changeListenerCallback (juce::ChangeBroadcaster*) override;

    bool restoreList (juce::KnownPluginList& list, const juce::String& key);
    void saveList (juce::KnownPluginList& list, const juce::String& key);
    void applyDeadMansPedal();
    void rebridgeAfterUpdateIfDue();
    void removeUnusedInformationFiles (const juce::Array<juce::PluginDescription>& removedEntries);
    void removeBridgedEntries (const juce::Array<juce::PluginDescription>& entries);
    void report (Report::Kind, const juce::String& title, const juce::String& text,
                 const juce::String& buttonText = {});
    void reportDeleteFailed (const juce::String& failureText, int error);
    std::function<void (const juce::String&)> reportBridgingFailures();

    const juce::File& bridgeBundleFolder;
    juce::ListenerList<Listener> listeners;
    juce::KnownPluginList knownList, bridgedList;
    juce::AudioPluginFormatManager formatManager;
    WrapdeskSettingsFile settingsFile;
    juce::File deadMansPedalFile;
    bool noSavedPluginList = true;
    bool useCustomScanner = true;

    // Set when an uninstall lets go of the settings file, which is being removed.
    bool settingsReleased = false;

    // After an uninstall that removed everything, the destructor leaves the
    // settings file deleted instead of recording the version in a new one.
    bool uninstalled = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WrapdeskModel)
};

} // namespace qarn
