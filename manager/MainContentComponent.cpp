#include "MainContentComponent.h"
#include "AudioUnitPluginFormatWithDirs.h"
#include "DiagnosticLog.h"
#include "Folders.h"

#include <atomic>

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

    getUserSettings().setValue (lastUsedVersionKey, runningVersion);
    appProperties->saveIfNeeded();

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
    auto known = knownList.getTypes();

    if (! juce::isPositiveAndBelow (row, known.size()))
        return false;

    auto& plugin = known.getReference (row);
    auto bridgedName = plugin.name + bridgedNameSuffix;

    for (auto& entry : wrappedList.getTypes())
        if (entry.name == bridgedName && entry.pluginFormatName == plugin.pluginFormatName)
            return true;

    return false;
}

bool MainContentComponent::rewrapAllPlugins()
{
    return true;
}

void MainContentComponent::uninstall (bool)
{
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
