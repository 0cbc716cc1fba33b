#include "MainContentComponent.h"
#include "AudioUnitPluginFormatWithDirs.h"
#include "BridgedCopyMaker.h"
#include "BridgedCopyNames.h"
#include "DiagnosticLog.h"
#include "Folders.h"

#include <atomic>
#include <cerrno>
#include <cstring>

juce::PropertiesFile::Options MainContentComponent::createStorageOptions()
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

MainContentComponent::MainContentComponent (juce::File& bundleFolder)
    : bridgeBundleFolder (bundleFolder)
{
    formatManager.addFormat (new juce::VSTPluginFormat());
    formatManager.addFormat (new AudioUnitPluginFormatWithDirs());

    appProperties = std::make_unique<WrapdeskSettingsFile>();
    appProperties->setStorageParameters (createStorageOptions());

    auto& settings = getUserSettings();

    if (! settings.containsKey (writeBridgeLogsKey))
        settings.setValue (writeBridgeLogsKey, false);

    deadMansPedalFile = qarn::Folders::crashedPluginsFile();

    noSavedPluginList = ! restoreList (knownList, pluginListKey);

    if (! noSavedPluginList)
        restoreList (wrappedList, wrappedPluginListKey);

    knownList.addChangeListener (this);
    wrappedList.addChangeListener (this);

    pluginListComponent = std::make_unique<CustomPluginListComponent> (formatManager, knownList, deadMansPedalFile,
                                                                       &settings, *this);
    addAndMakeVisible (*pluginListComponent);
    writeToLogFile ("successfully applied!");

    setSize (800, 600);

    rewrapAfterUpdateIfDue();
}

MainContentComponent::~MainContentComponent()
{
    knownList.removeChangeListener (this);
    wrappedList.removeChangeListener (this);

    if (! uninstalled)
    {
        getUserSettings().setValue (lastUsedVersionKey, runningVersion);
        appProperties->saveIfNeeded();
    }

    pluginListComponent.reset();
    appProperties.reset();
}

bool MainContentComponent::restoreList (juce::KnownPluginList& list, const juce::String& key)
{
    auto& settings = getUserSettings();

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

void MainContentComponent::saveList (juce::KnownPluginList& list, const juce::String& key)
{
    if (auto xml = list.createXml())
    {
        getUserSettings().setValue (key, xml.get());
        appProperties->saveIfNeeded();
    }
}

void MainContentComponent::saveListsNow()
{
    // A run that found no saved list and added nothing leaves none saved, so
    // that the window still starts its first scan.
    if (noSavedPluginList && knownList.getNumTypes() == 0 && wrappedList.getNumTypes() == 0)
        return;

    saveList (knownList, pluginListKey);
    saveList (wrappedList, wrappedPluginListKey);
}

void MainContentComponent::rewrapAfterUpdateIfDue()
{
    if (getUserSettings().getIntValue (lastUsedVersionKey, 0) > lastVersionBeforeRewrap
         || wrappedList.getNumTypes() == 0)
        return;

    if (rewrapAllPlugins())
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::InfoIcon, "Update completed",
                                                "All wrapped plugins have been re-wrapped...");
    else
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::InfoIcon, "Automatic update failed!",
                                                "Please re-wrap your wrapped plugins manually...");
}

bool MainContentComponent::isBridged (int row) const
{
    return findBridgedIndex (row) >= 0;
}

int MainContentComponent::findBridgedIndex (int row) const
{
    auto known = knownList.getTypes();

    if (! juce::isPositiveAndBelow (row, known.size()))
        return -1;

    auto& plugin = known.getReference (row);
    auto bridgedName = plugin.name + bridgedNameSuffix;
    auto wrapped = wrappedList.getTypes();

    for (int i = 0; i < wrapped.size(); ++i)
        if (wrapped.getReference (i).name == bridgedName
             && wrapped.getReference (i).pluginFormatName == plugin.pluginFormatName)
            return i;

    return -1;
}

void MainContentComponent::addBridgedPlugins (juce::Array<juce::PluginDescription> plugins)
{
    juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::InfoIcon, "Success",
                                            "You've bridged " + juce::String (plugins.size()) + " plugins");

    for (auto plugin : plugins)
    {
        plugin.name << bridgedNameSuffix;
        wrappedList.addType (plugin);
    }

    pluginListComponent->repaint();
}

bool MainContentComponent::rewrapAllPlugins()
{
    juce::Array<juce::PluginDescription> bridged;

    for (int row = 0; row < knownList.getNumTypes(); ++row)
        if (isBridged (row))
            bridged.add (knownList.getTypes()[row]);

    unbridgeAllPlugins();

    // Each plug-in is bridged again on its own, so that one that fails (its
    // bridge bundle gone, say) neither stops the others nor keeps the copies
    // that were made out of the wrapped list: every copy made is recorded,
    // and the plug-ins that failed are named.
    juce::Array<juce::PluginDescription> rewrapped;
    juce::StringArray failed;

    for (const auto& plugin : bridged)
    {
        juce::Array<juce::PluginDescription> one { plugin };

        if (BridgedCopyMaker::createBridgedCopies (*pluginListComponent, one))
        {
            rewrapped.addArray (one);
        }
        else
        {
            writeToLogFile ("re-wrap failed for " + plugin.name);
            failed.add (plugin.name);
        }
    }

    if (! rewrapped.isEmpty() || failed.isEmpty())
        addBridgedPlugins (rewrapped);

    if (failed.isEmpty())
        return true;

    juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, "Wrapping failed",
                                            "These plugins could not be bridged again:\n\n"
                                              + failed.joinIntoString ("\n"));
    return false;
}

//==============================================================================
bool MainContentComponent::removeBridgedCopy (int wrappedIndex)
{
    auto wrapped = wrappedList.getTypes();

    if (! juce::isPositiveAndBelow (wrappedIndex, wrapped.size()))
        return false;

    auto path = wrapped.getReference (wrappedIndex).fileOrIdentifier;

    // The path comes from the settings file. Deleting a folder with everything
    // in it is only ever done where bridging puts its copies.
    if (! BridgedCopyNames::isBridgedCopyPath (path))
    {
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, "Delete wrapped plugin failed",
                                                "Unable to remove plugin!\n\n" + path
                                                  + " is not a bridged copy in the user plug-in folders,"
                                                    " so it was left alone.");
        return false;
    }

    const juce::File copy (path);
    errno = 0;

    if (! copy.deleteRecursively())
    {
        showDeleteFailed ("Unable to remove plugin!", errno);
        return false;
    }

    const auto settingsFile = BridgedCopyNames::bridgeSettingsFileFor (copy);
    errno = 0;

    if (! settingsFile.deleteFile())
    {
        showDeleteFailed ("Unable to remove plugin settings!", errno);
        return false;
    }

    const auto settingsFolder = settingsFile.getParentDirectory();
    errno = 0;

    if (settingsFolder.getNumberOfChildFiles (juce::File::findFilesAndDirectories) == 0
         && ! settingsFolder.deleteFile())
    {
        showDeleteFailed ("Unable to remove settings folder!", errno);
        return false;
    }

    return true;
}

void MainContentComponent::showDeleteFailed (const juce::String& failureText, int error)
{
    juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, "Delete wrapped plugin failed",
                                            failureText + "\n\n" + juce::String (std::strerror (error)));
}

void MainContentComponent::unbridgeSelected (juce::SparseSet<int> rows)
{
    juce::Array<int> unbridgedRows;

    for (int i = 0; i < rows.size(); ++i)
    {
        auto row = rows[i];
        auto index = findBridgedIndex (row);

        if (index >= 0 && removeBridgedCopy (index))
            unbridgedRows.add (row);
    }

    juce::Array<juce::PluginDescription> entries;

    for (int i = unbridgedRows.size(); --i >= 0;)
        if (auto index = findBridgedIndex (unbridgedRows[i]); index >= 0)
            entries.add (wrappedList.getTypes()[index]);

    removeWrappedEntries (entries);
}

void MainContentComponent::unbridgeAllPlugins()
{
    const auto count = wrappedList.getNumTypes();
    juce::Array<bool> removed;

    for (int i = 0; i < count; ++i)
        removed.add (removeBridgedCopy (i));

    juce::Array<juce::PluginDescription> entries;
    auto wrapped = wrappedList.getTypes();

    for (int i = count; --i >= 0;)
        if (removed[i] && juce::isPositiveAndBelow (i, wrapped.size()))
            entries.add (wrapped.getReference (i));

    removeWrappedEntries (entries);
}

void MainContentComponent::removeWrappedEntries (const juce::Array<juce::PluginDescription>& entries)
{
    for (auto& entry : entries)
        wrappedList.removeType (entry);

    removeUnusedInformationFiles (entries);
    pluginListComponent->repaint();
}

void MainContentComponent::removeUnusedInformationFiles (const juce::Array<juce::PluginDescription>& removedEntries)
{
    // Plug-ins whose names differ only after a "." share an information file;
    // it stays while another bridged copy still reads it.
    juce::Array<juce::File> stillUsed;

    for (auto& entry : wrappedList.getTypes())
        if (BridgedCopyNames::isBridgedCopyPath (entry.fileOrIdentifier))
            stillUsed.addIfNotAlreadyThere (BridgedCopyNames::informationFileFor (juce::File (entry.fileOrIdentifier)));

    for (auto& entry : removedEntries)
    {
        const auto informationFile = BridgedCopyNames::informationFileFor (juce::File (entry.fileOrIdentifier));
        errno = 0;

        if (! stillUsed.contains (informationFile) && ! informationFile.deleteFile())
            showDeleteFailed ("Unable to remove plugin settings!", errno);
    }
}

void MainContentComponent::uninstall (bool showSuccessMessage)
{
    const auto settingsFile = appProperties->getFile();
    const auto informationFolder = qarn::Folders::informationFolder();

    appProperties->closeFiles();
    pluginListComponent->forgetSettings();

    knownList.removeChangeListener (this);
    wrappedList.removeChangeListener (this);

    unbridgeAllPlugins();

    const bool removedEverything = wrappedList.getNumTypes() == 0
                                    && settingsFile.deleteFile()
                                    && deadMansPedalFile.deleteFile()
                                    && (! informationFolder.exists() || informationFolder.deleteRecursively());

    if (removedEverything)
    {
        uninstalled = true;

        if (showSuccessMessage)
        {
            pluginListComponent->repaint();
            juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, "Success",
                                                    "Uninstall removed all unnecessary files from your disk. To finish: \n\n"
                                                    "OSX: move Wrapdesk.app to the trash to finish uninstalling.\n"
                                                    "Win: run uninstaller.exe from the installation directory.");
        }
    }
    else
    {
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, "Failure",
                                                "Uninstall couldn't delete everything. Some leftover files still exists!");
    }

    juce::MessageManager::getInstance()->stopDispatchLoop();
}

void MainContentComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black);

    // The first scan starts once per run, on the first paint, when no list was saved.
    static std::atomic<bool> firstPaintDone { false };

    if (! firstPaintDone.exchange (true) && noSavedPluginList)
        pluginListComponent->scanAllFormats (true);
}

void MainContentComponent::resized()
{
    pluginListComponent->setBounds (0, 10, juce::jmax (0, getWidth() - 5), juce::jmax (0, getHeight() - 10));
}

void MainContentComponent::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source == &knownList)
        saveList (knownList, pluginListKey);
    else if (source == &wrappedList)
    {
        saveList (wrappedList, wrappedPluginListKey);

        // The table tints bridged plug-ins, so it is painted again.
        pluginListComponent->repaint();
    }
}
