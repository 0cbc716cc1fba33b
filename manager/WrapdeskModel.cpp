/*
 * Holds what the window and the command line both work on: a per-user settings file, the known
 * plug-in list and the bridged list, whose names are the known names plus bridgedNameSuffix. The
 * constructor restores both lists, applies the dead man's pedal, re-bridges after an update when
 * one is due, and sorts the known list; after that, changeListenerCallback saves every change to
 * either list. Bridging makes copies through BridgedCopyMaker and then records them. Un-bridging
 * deletes each copy and its settings, then removes the entries and any information file that no
 * remaining entry uses. Outcomes reach the listeners as Reports.
 */
#include "WrapdeskModel.h"
#include "AudioUnitPluginFormatWithDirs.h"
#include "BridgedCopyMaker.h"
#include "BridgedCopyNames.h"
#include "DiagnosticLog.h"
#include "Folders.h"
#include "ScannerMasterProcess.h"

#include <cerrno>
#include <cstring>

namespace qarn
{

// Per-user XML settings, saved at most three seconds after a change, with no process lock.
juce::PropertiesFile::Options WrapdeskModel::createStorageOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "Wrapdesk";
    options.filenameSuffix = "settings";
    options.folderName = "QARN";
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;
    return options;
}

WrapdeskModel::WrapdeskModel (const juce::File& bundleFolder, Listener* firstListener)
    : bridgeBundleFolder (bundleFolder)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (firstListener != nullptr)
        listeners.add (firstListener);

    formatManager.addFormat (new juce::VSTPluginFormat());
    formatManager.addFormat (new AudioUnitPluginFormatWithDirs());

    settingsFile.setStorageParameters (createStorageOptions());
    auto& settings = *settingsFile.getUserSettings();

    // Written only when absent, so a choice that was already saved survives.
    if (! settings.containsKey (writeBridgeLogsKey))
        settings.setValue (writeBridgeLogsKey, false);

    deadMansPedalFile = Folders::crashedPluginsFile();

    // The bridged list is read only if the known list could be read; otherwise both start empty
    // and noSavedPluginList stays true.
    noSavedPluginList = ! restoreList (knownList, pluginListKey);

    if (! noSavedPluginList)
        restoreList (bridgedList, bridgedPluginListKey);

    knownList.addChangeListener (this);
    bridgedList.addChangeListener (this);

    applyDeadMansPedal();
    // Defaults to on when never saved, the same default the command line's scan reads.
    useCustomScanner = settings.getBoolValue (useCustomScannerKey, true);
    writeToLogFile ("successfully applied!");

    rebridgeAfterUpdateIfDue();

    // Sorted after the bridging again, which goes through the list in its
    // saved order: by name, as the window's table first shows it, so that the
    // command line's rows are the window's.
    knownList.sort (juce::KnownPluginList::sortAlphabetically, true);
}

// Change listeners are removed first; after a completed uninstall, nothing is written back.
WrapdeskModel::~WrapdeskModel()
{
    knownList.removeChangeListener (this);
    bridgedList.removeChangeListener (this);

    if (! uninstalled)
    {
        settingsFile.getUserSettings()->setValue (lastUsedVersionKey, runningVersion);
        settingsFile.saveIfNeeded();
    }
}

juce::PropertiesFile* WrapdeskModel::getSettings()
{
    // Null once uninstall has closed the files, so callers check before use.
    return settingsReleased ? nullptr : settingsFile.getUserSettings();
}

bool WrapdeskModel::restoreList (juce::KnownPluginList& list, const juce::String& key)
{
    auto& settings = *settingsFile.getUserSettings();

    // A missing key and unreadable XML both give false and leave the list unchanged; only the
    // unreadable case is logged.
    if (! settings.containsKey (key))
        return false;

    auto xml = settings.getXmlValue (key);

    if (xml == nullptr || ! xml->hasTagName ("KNOWNPLUGINS"))
    {
        writeToLogFile ("saved list \"" + key + "\" could not be read, starting with an empty list");
        return false;
    }

    list.recreateFromXml (*xml);
    return true;
}

void WrapdeskModel::saveList (juce::KnownPluginList& list, const juce::String& key)
{
    // A list that produces no XML leaves the stored value as it was.
    if (auto xml = list.createXml())
    {
        settingsFile.getUserSettings()->setValue (key, xml.get());
        settingsFile.saveIfNeeded();
    }
}

void WrapdeskModel::saveListsNow()
{
    JUCE_ASSERT_MESSAGE_THREAD

    // A run that found no saved list and added nothing leaves none saved, so
    // that the window still starts its first scan.
    if (noSavedPluginList && knownList.getNumTypes() == 0 && bridgedList.getNumTypes() == 0)
        return;

    // Otherwise both lists are written, and each write saves the file at once.
    saveList (knownList, pluginListKey);
    saveList (bridgedList, bridgedPluginListKey);
}

void WrapdeskModel::applyDeadMansPedal()
{
    // Files named in the pedal file, left by a scan that crashed, are blacklisted; the file is
    // then deleted so they are not applied twice.
    juce::PluginDirectoryScanner::applyBlacklistingsFromDeadMansPedal (knownList, deadMansPedalFile);
    deadMansPedalFile.deleteFile();
}

void WrapdeskModel::rebridgeAfterUpdateIfDue()
{
    // A missing version reads as 0, so a settings file that never recorded one re-bridges any
    // bridged plug-ins; an empty bridged list, or a last version above lastVersionBeforeRebridge,
    // skips this.
    if (settingsFile.getUserSettings()->getIntValue (lastUsedVersionKey, 0) > lastVersionBeforeRebridge
         || bridgedList.getNumTypes() == 0)
        return;

    if (rebridgeAllPlugins())
        report (Report::Kind::information, "Update completed", "All wrapped plugins have been re-wrapped...");
    else
        report (Report::Kind::information, "Automatic update failed!", "Please re-wrap your wrapped plugins manually...");
}

void WrapdeskModel::report (Report::Kind kind, const juce::String& title, const juce::String& text,
                            const juce::String& buttonText)
{
    const Report r { kind, title, text, buttonText };
    listeners.call ([&r] (Listener& listener) { listener.modelReported (r); });
}

std::function<void (const juce::String&)> WrapdeskModel::reportBridgingFailures()
{
    // The returned function refers to this model and turns each failure text into a warning with
    // the maker's title and button.
    return [this] (const juce::String& text)
    {
        report (Report::Kind::warning, BridgedCopyMaker::failureTitle, text, BridgedCopyMaker::failureButton);
    };
}

void WrapdeskModel::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    // Known-list changes are only saved; bridged-list changes are saved and also passed on to the
    // model's own change listeners.
    if (source == &knownList)
    {
        saveList (knownList, pluginListKey);
    }
    else if (source == &bridgedList)
    {
        saveList (bridgedList, bridgedPluginListKey);
        sendChangeMessage();
    }
}

//==============================================================================
bool WrapdeskModel::isBridged (int row) const
{
    return findBridgedIndex (row) >= 0;
}

// Gives the first bridged entry named as the row's name plus the suffix in the same format, so a
// "Foo" VST row ignores an Audio Unit "Foo" entry; gives -1 for a row out of range or not bridged.
int WrapdeskModel::findBridgedIndex (int row) const
{
    auto known = knownList.getTypes();

    if (! juce::isPositiveAndBelow (row, known.size()))
        return -1;

    auto& plugin = known.getReference (row);
    auto bridgedName = plugin.name + bridgedNameSuffix;
    auto bridged = bridgedList.getTypes();

    for (int i = 0; i < bridged.size(); ++i)
        if (bridged.getReference (i).name == bridgedName
             && bridged.getReference (i).pluginFormatName == plugin.pluginFormatName)
            return i;

    return -1;
}

bool WrapdeskModel::bridgePlugins (juce::Array<juce::PluginDescription> plugins,
                                   std::function<void (double)> progress)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (! BridgedCopyMaker::createBridgedCopies (bridgeBundleFolder, plugins, progress, reportBridgingFailures()))
        return false;

    addBridgedPlugins (plugins);
    return true;
}

void WrapdeskModel::addBridgedPlugins (juce::Array<juce::PluginDescription> plugins)
{
    JUCE_ASSERT_MESSAGE_THREAD

    report (Report::Kind::information, "Success", "You've bridged " + juce::String (plugins.size()) + " plugins");

    // Each description is copied before the suffix is added, so the caller's names stay unchanged.
    for (auto plugin : plugins)
    {
        plugin.name << bridgedNameSuffix;
        bridgedList.addType (plugin);
    }

    sendChangeMessage();
}

bool WrapdeskModel::rebridgeAllPlugins()
{
    JUCE_ASSERT_MESSAGE_THREAD

    juce::Array<juce::PluginDescription> bridged;

    // Collected before unbridging, because isBridged reads the bridged list that
    // unbridgeAllPlugins empties.
    for (int row = 0; row < knownList.getNumTypes(); ++row)
        if (isBridged (row))
            bridged.add (knownList.getTypes()[row]);

    unbridgeAllPlugins();

    // Each plug-in is bridged again on its own, so that one that fails (its
    // bridge bundle gone, say) neither stops the others nor keeps the copies
    // that were made out of the bridged list: every copy made is recorded,
    // and the plug-ins that failed are named.
    juce::Array<juce::PluginDescription> rebridged;
    juce::StringArray failed;

    for (const auto& plugin : bridged)
    {
        juce::Array<juce::PluginDescription> one { plugin };

        if (BridgedCopyMaker::createBridgedCopies (bridgeBundleFolder, one, {}, reportBridgingFailures()))
        {
            rebridged.addArray (one);
        }
        else
        {
            writeToLogFile ("re-wrap failed for " + plugin.name);
            failed.add (plugin.name);
        }
    }

    // With three bridged and one failing, two entries are added and reported, then a warning names
    // the third and the result is false; if all fail, nothing is added.
    if (! rebridged.isEmpty() || failed.isEmpty())
        addBridgedPlugins (rebridged);

    if (failed.isEmpty())
        return true;

    report (Report::Kind::warning, "Wrapping failed",
            "These plugins could not be bridged again:\n\n" + failed.joinIntoString ("\n"));
    return false;
}

//==============================================================================
bool WrapdeskModel::removeBridgedCopy (int bridgedIndex)
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto bridged = bridgedList.getTypes();

    // An index out of range gives false without a report.
    if (! juce::isPositiveAndBelow (bridgedIndex, bridged.size()))
        return false;

    auto path = bridged.getReference (bridgedIndex).fileOrIdentifier;

    // The path comes from the settings file. Deleting a folder with everything
    // in it is only ever done where bridging puts its copies.
    if (! BridgedCopyNames::isBridgedCopyPath (path))
    {
        report (Report::Kind::warning, "Delete wrapped plugin failed",
                "Unable to remove plugin!\n\n" + path
                  + " is not a bridged copy in the user plug-in folders, so it was left alone.");
        return false;
    }

    const juce::File copy (path);
    // errno is cleared before each deletion so the report describes that step; the first failure
    // stops the remaining steps.
    errno = 0;

    if (! copy.deleteRecursively())
    {
        reportDeleteFailed ("Unable to remove plugin!", errno);
        return false;
    }

    const auto copySettingsFile = BridgedCopyNames::bridgeSettingsFileFor (copy);
    errno = 0;

    if (! copySettingsFile.deleteFile())
    {
        reportDeleteFailed ("Unable to remove plugin settings!", errno);
        return false;
    }

    const auto settingsFolder = copySettingsFile.getParentDirectory();
    errno = 0;

    // The settings folder is removed only once it is empty.
    if (settingsFolder.getNumberOfChildFiles (juce::File::findFilesAndDirectories) == 0
         && ! settingsFolder.deleteFile())
    {
        reportDeleteFailed ("Unable to remove settings folder!", errno);
        return false;
    }

    return true;
}

void WrapdeskModel::reportDeleteFailed (const juce::String& failureText, int error)
{
    report (Report::Kind::warning, "Delete wrapped plugin failed",
            failureText + "\n\n" + juce::String (std::strerror (error)));
}

void WrapdeskModel::unbridgeRows (juce::SparseSet<int> rows)
{
    JUCE_ASSERT_MESSAGE_THREAD

    juce::Array<int> unbridgedRows;

    // The first pass only deletes copies; the bridged list is unchanged, so the indices stay
    // valid.
    for (int i = 0; i < rows.size(); ++i)
    {
        auto row = rows[i];
        auto index = findBridgedIndex (row);

        if (index >= 0 && removeBridgedCopy (index))
            unbridgedRows.add (row);
    }

    juce::Array<juce::PluginDescription> entries;

    // Entries are collected only for rows whose copy was removed; rows whose removal failed keep
    // their entry.
    for (int i = unbridgedRows.size(); --i >= 0;)
        if (auto index = findBridgedIndex (unbridgedRows[i]); index >= 0)
            entries.add (bridgedList.getTypes()[index]);

    removeBridgedEntries (entries);
}

void WrapdeskModel::unbridgeAllPlugins()
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto count = bridgedList.getNumTypes();
    juce::Array<bool> removed;

    // removed[i] tells whether the copy at index i was deleted; the list is unchanged until
    // removeBridgedEntries, so i still names the same entry.
    for (int i = 0; i < count; ++i)
        removed.add (removeBridgedCopy (i));

    juce::Array<juce::PluginDescription> entries;
    auto bridged = bridgedList.getTypes();

    for (int i = count; --i >= 0;)
        if (removed[i] && juce::isPositiveAndBelow (i, bridged.size()))
            entries.add (bridged.getReference (i));

    removeBridgedEntries (entries);
}

void WrapdeskModel::removeBridgedEntries (const juce::Array<juce::PluginDescription>& entries)
{
    // Each removeType raises the list's change message, so the shortened list gets saved.
    for (auto& entry : entries)
        bridgedList.removeType (entry);

    removeUnusedInformationFiles (entries);
    sendChangeMessage();
}

void WrapdeskModel::removeUnusedInformationFiles (const juce::Array<juce::PluginDescription>& removedEntries)
{
    // Plug-ins whose names differ only after a "." share an information file;
    // it stays while another bridged copy still reads it.
    juce::Array<juce::File> stillUsed;

    // Uses are counted among the entries left after removal, and only for entries that are
    // bridged-copy paths.
    for (auto& entry : bridgedList.getTypes())
        if (BridgedCopyNames::isBridgedCopyPath (entry.fileOrIdentifier))
            stillUsed.addIfNotAlreadyThere (BridgedCopyNames::informationFileFor (juce::File (entry.fileOrIdentifier)));

    for (auto& entry : removedEntries)
    {
        const auto informationFile = BridgedCopyNames::informationFileFor (juce::File (entry.fileOrIdentifier));
        errno = 0;

        // A file still in use is kept without a report; an unused one that cannot be deleted is
        // reported, and the next file is still tried.
        if (! stillUsed.contains (informationFile) && ! informationFile.deleteFile())
            reportDeleteFailed ("Unable to remove plugin settings!", errno);
    }
}

void WrapdeskModel::reset()
{
    JUCE_ASSERT_MESSAGE_THREAD

    unbridgeAllPlugins();

    // The bridged list's change is saved now, before the settings are cleared,
    // so that it cannot put its key back into the emptied settings afterwards.
    bridgedList.dispatchPendingMessages();

    // Null after uninstall, in which case nothing is cleared.
    if (auto* settings = getSettings())
    {
        const juce::ScopedLock lock (settings->getLock());
        settings->clear();
    }
}

void WrapdeskModel::uninstall (bool showSuccessMessage)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto settings = settingsFile.getFile();
    const auto informationFolder = Folders::informationFolder();

    settingsFile.closeFiles();
    settingsReleased = true;

    knownList.removeChangeListener (this);
    bridgedList.removeChangeListener (this);

    unbridgeAllPlugins();

    // If any entry is left, no file is deleted; otherwise the settings file, the pedal file and
    // the information folder go in that order, each only after the one before succeeded.
    const bool removedEverything = bridgedList.getNumTypes() == 0
                                    && settings.deleteFile()
                                    && deadMansPedalFile.deleteFile()
                                    && (! informationFolder.exists() || informationFolder.deleteRecursively());

    if (removedEverything)
    {
        uninstalled = true;

        // Told as a warning: the program itself is still to be removed.
        if (showSuccessMessage)
            report (Report::Kind::warning, "Success",
                    "Uninstall removed all unnecessary files from your disk. To finish: \n\n"
                    "OSX: move Wrapdesk.app to the trash to finish uninstalling.\n"
                    "Win: run uninstaller.exe from the installation directory.");
    }
    else
    {
        report (Report::Kind::warning, "Failure", "Uninstall couldn't delete everything. Some leftover files still exists!");
    }

    // Told whether or not everything was removed.
    listeners.call ([] (Listener& listener) { listener.uninstallEnded(); });
}

//==============================================================================
void WrapdeskModel::switchBackgroundScanning()
{
    JUCE_ASSERT_MESSAGE_THREAD

    useCustomScanner = ! useCustomScanner;

    if (auto* settings = getSettings())
    {
        const juce::ScopedLock lock (settings->getLock());
        settings->setValue (useCustomScannerKey, useCustomScanner);
        settings->saveIfNeeded();
    }

    if (useCustomScanner)
        knownList.setCustomScanner (std::make_unique<ScannerMasterProcess>());
    else
        knownList.setCustomScanner (nullptr);
}

} // namespace qarn
