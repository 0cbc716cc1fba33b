/*
 * Tests how MainContentComponent reads, upgrades and writes back the settings file when it starts
 * and when it is destroyed. The Settings fixture gives each test a temporary home, installed
 * bridge bundles and a look-and-feel that records alert boxes instead of showing them. A test
 * prepares the file with writeSettings, constructs the component, and then checks three things:
 * the component's model, the recorded alerts, and the file read back with readSettings. Several
 * tests close an inner scope before reading the file, so the component has been destroyed by then.
 */
#include <gtest/gtest.h>

#include "AudioUnitPluginFormatWithDirs.h"
#include "BridgingFixture.h"
#include "Folders.h"
#include "MainContentComponent.h"
#include "RecordingLookAndFeel.h"
#include "TestSupport.h"

using namespace qarn;
using namespace qarn::test;
using juce::File;

namespace
{
    // Builds a minimal VST description, with uniqueId and deprecatedUid set to the same number;
    // the wrapped lists below reuse the uid of the plugin each entry wraps.
    juce::PluginDescription makeDescription (const juce::String& name, const juce::String& file, int uid)
    {
        juce::PluginDescription d;
        d.name = name;
        d.pluginFormatName = "VST";
        d.fileOrIdentifier = file;
        d.uniqueId = d.deprecatedUid = uid;
        return d;
    }

    // Serialises the descriptions through a KnownPluginList into single-line XML without a header,
    // which is the text the tests store under pluginList and wrappedPluginList.
    juce::String listXml (std::initializer_list<juce::PluginDescription> descriptions)
    {
        juce::KnownPluginList list;

        for (auto& d : descriptions)
            list.addType (d);

        return list.createXml()->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
    }

    // Members initialise in declaration order, so TemporaryHome and InstalledBridgeBundles are set
    // up before the Folders paths below are read.
    struct Settings : ::testing::Test
    {
        TemporaryHome home;
        InstalledBridgeBundles bundles;
        // Collects each alert box shown during a test in `alerts`, which alertTitles and
        // alertsTitled read.
        RecordingLookAndFeel lookAndFeel { false };
        File bridgeBundleFolder = qarn::Folders::bridgeBundleFolder();
        const juce::String vstFolder = qarn::Folders::userVstFolder().getFullPathName();

        const juce::String knownXml = listXml ({ makeDescription ("Echo", "/p/Echo.so", 1), makeDescription ("Verb", "/p/Verb.so", 2) });
        // Bridged entries point at folders in the user VST folder named after the plugin plus
        // QARNBridge; the rewrap test checks that exactly these folders exist afterwards.
        const juce::String wrappedXml = listXml ({ makeDescription ("Echo(QARNBridge)", vstFolder + "/EchoQARNBridge.vst", 1),
                                                   makeDescription ("Verb(QARNBridge)", vstFolder + "/VerbQARNBridge.vst", 2) });

        /** Writes a settings file holding the given keys. */
        void writeSettings (const juce::StringPairArray& values)
        {
            // Uses the model's own storage options, so the file written here has the format
            // MainContentComponent reads.
            juce::PropertiesFile file (qarn::Folders::settingsFile(), WrapdeskModel::createStorageOptions());

            for (auto& key : values.getAllKeys())
                file.setValue (key, values[key]);

            // An ASSERT inside a helper returns only from the helper; the test keeps running but
            // is marked as failed.
            ASSERT_TRUE (file.save());
        }

        // Opens a fresh PropertiesFile on each call, so the result reflects what is on disk at
        // that moment.
        std::unique_ptr<juce::PropertiesFile> readSettings()
        {
            return std::make_unique<juce::PropertiesFile> (qarn::Folders::settingsFile(),
                                                           WrapdeskModel::createStorageOptions());
        }

        juce::StringArray alertTitles() const
        {
            juce::StringArray titles;

            for (auto& alert : lookAndFeel.alerts)
                titles.add (alert.title);

            return titles;
        }
    };
}

TEST_F (Settings, WithoutAFileTheListsAreEmptyAndTheFirstScanCoversAllFormats)
{
    {
        MainContentComponent content (bridgeBundleFolder);

        EXPECT_EQ (content.getModel().getKnownList().getNumTypes(), 0);
        EXPECT_EQ (content.getModel().getBridgedList().getNumTypes(), 0);
        EXPECT_TRUE (content.getModel().hasNoSavedPluginList());
        EXPECT_EQ (content.getModel().getDeadMansPedalFile(), qarn::Folders::crashedPluginsFile());
        // Comparing addresses checks that the model refers to the fixture's File object itself,
        // not to an equal copy.
        EXPECT_EQ (&content.getModel().getBridgeBundleFolder(), &bridgeBundleFolder);

        auto& formats = content.getModel().getFormatManager();
        ASSERT_EQ (formats.getNumFormats(), 2);
        EXPECT_EQ (formats.getFormat (0)->getName(), "VST");
        EXPECT_NE (dynamic_cast<AudioUnitPluginFormatWithDirs*> (formats.getFormat (1)), nullptr);

        EXPECT_EQ (content.getWidth(), 800);
        // The list is inset by 10 at the top and 5 at the right of the 800-wide component.
        EXPECT_EQ (content.getPluginListComponent().getBounds(), juce::Rectangle<int> (0, 10, 795, 590));

        // Painting starts nothing; the first scan is started by the application.
        content.createComponentSnapshot (content.getLocalBounds());
        EXPECT_EQ (content.getPluginListComponent().getFormatBeingScanned(), nullptr);
        content.startFirstScanIfDue();
        // The first scan starts with format 0, which is VST.
        EXPECT_EQ (content.getPluginListComponent().getFormatBeingScanned(), formats.getFormat (0));
        EXPECT_TRUE (lookAndFeel.alerts.isEmpty());
    }

    auto settings = readSettings();
    // After destruction the file holds exactly two keys: writeBridgeLogs with the default "0" and
    // lastUsedVersion with the running version 65801; the empty lists add no keys.
    EXPECT_EQ (settings->getAllProperties().getAllKeys(), juce::StringArray ({ "writeBridgeLogs", "lastUsedVersion" }));
    EXPECT_EQ (settings->getValue ("writeBridgeLogs"), "0");
    EXPECT_EQ (settings->getIntValue ("lastUsedVersion"), 65801);
}

// A stored version of 65800 or lower, or no version at all, triggers a rewrap when a bridged list
// exists; 65801 does not. Each case deletes the file and clears the alerts, so no case sees
// another's results.
TEST_F (Settings, TheRewrapAfterAnUpdateRunsUpToVersion65800WithBridgedPlugins)
{
    struct Case { const char* lastUsedVersion; bool rewraps; };

    // For example, "65536" is below 65800 and rewraps, and a missing key rewraps as an old version
    // would.
    for (auto c : { Case { "65800", true }, Case { "65801", false }, Case { nullptr, true }, Case { "65536", true } })
    {
        qarn::Folders::settingsFile().deleteFile();
        lookAndFeel.alerts.clear();

        juce::StringPairArray values;
        values.set ("pluginList", knownXml);
        values.set ("wrappedPluginList", wrappedXml);

        if (c.lastUsedVersion != nullptr)
            values.set ("lastUsedVersion", c.lastUsedVersion);

        writeSettings (values);

        {
            MainContentComponent content (bridgeBundleFolder);
            EXPECT_EQ (content.getModel().getKnownList().getNumTypes(), 2);
            EXPECT_EQ (content.getModel().getBridgedList().getNumTypes(), 2);
            EXPECT_FALSE (content.getModel().hasNoSavedPluginList());

            // With a saved list there is no first scan.
            content.startFirstScanIfDue();
            EXPECT_EQ (content.getPluginListComponent().getFormatBeingScanned(), nullptr);
        }

        // Labels each failure message with the case that produced it.
        auto version = c.lastUsedVersion != nullptr ? c.lastUsedVersion : "absent";

        if (c.rewraps)
        {
            auto completed = lookAndFeel.alertsTitled ("Update completed");
            ASSERT_EQ (completed.size(), 1) << version;
            EXPECT_EQ (completed[0].message, "All wrapped plugins have been re-wrapped...");
            EXPECT_EQ (completed[0].icon, juce::MessageBoxIconType::InfoIcon);
            EXPECT_TRUE (File (vstFolder + "/EchoQARNBridge.vst").isDirectory()) << version;
            EXPECT_TRUE (File (vstFolder + "/VerbQARNBridge.vst").isDirectory()) << version;
        }
        else
        {
            EXPECT_TRUE (lookAndFeel.alerts.isEmpty()) << version;
        }

        // Whatever was stored, the version is raised to 65801.
        EXPECT_EQ (readSettings()->getIntValue ("lastUsedVersion"), 65801);
    }
}

// A rewrap needs a bridged list; with only pluginList and an old version, no alert appears.
TEST_F (Settings, AnOldVersionWithoutBridgedPluginsRewrapsNothing)
{
    juce::StringPairArray values;
    values.set ("pluginList", knownXml);
    values.set ("lastUsedVersion", "65800");
    writeSettings (values);

    MainContentComponent content (bridgeBundleFolder);
    EXPECT_TRUE (lookAndFeel.alerts.isEmpty());
}

// wrappedPluginList on its own is ignored: the model still reports no saved list and the bridged
// list stays empty.
TEST_F (Settings, AWrappedListWithoutAPluginListIsNotRead)
{
    juce::StringPairArray values;
    values.set ("wrappedPluginList", wrappedXml);
    values.set ("lastUsedVersion", "65800");
    writeSettings (values);

    MainContentComponent content (bridgeBundleFolder);

    EXPECT_TRUE (content.getModel().hasNoSavedPluginList());
    EXPECT_EQ (content.getModel().getBridgedList().getNumTypes(), 0);
    EXPECT_TRUE (lookAndFeel.alerts.isEmpty());
}

// A stored "1" is not replaced by the default "0" that the first test sees on a fresh file.
TEST_F (Settings, AnExistingWriteBridgeLogsKeepsItsValue)
{
    juce::StringPairArray values;
    values.set ("writeBridgeLogs", "1");
    writeSettings (values);

    {
        MainContentComponent content (bridgeBundleFolder);
    }

    EXPECT_TRUE (readSettings()->getBoolValue ("writeBridgeLogs", false));
}

// A truncated pluginList empties both lists, even though wrappedPluginList itself is valid. The
// stored "0" for useCustomScanner is still applied, and the unrelated keys, wrappedPluginList
// included, survive the next save.
TEST_F (Settings, MalformedListsStartEmptyAndTheOtherKeysStay)
{
    juce::StringPairArray values;
    values.set ("pluginList", "<KNOWNPLUGINS><PLUGIN name=\"broken");
    values.set ("wrappedPluginList", wrappedXml);
    values.set ("useCustomScanner", "0");
    values.set ("lastPluginScanPath_VST", "/a;/b");
    writeSettings (values);

    {
        MainContentComponent content (bridgeBundleFolder);
        EXPECT_TRUE (content.getModel().hasNoSavedPluginList());
        EXPECT_EQ (content.getModel().getKnownList().getNumTypes(), 0);
        EXPECT_EQ (content.getModel().getBridgedList().getNumTypes(), 0);
        EXPECT_FALSE (content.getModel().isUsingCustomScanner());
    }

    auto settings = readSettings();
    EXPECT_EQ (settings->getValue ("lastPluginScanPath_VST"), "/a;/b");
    EXPECT_EQ (settings->getValue ("useCustomScanner"), "0");
    EXPECT_TRUE (settings->containsKey ("wrappedPluginList"));

    auto messages = readLogMessages (qarn::Folders::pontivexLogFile());
    // The log names the key whose value failed to parse.
    EXPECT_GE (findMessage (messages, "saved list \"pluginList\" could not be read"), 0);
}

// When the file is not XML at all, its text is kept in unreadableSettingsFile, a new file is
// written holding the current version, and the log gives the copy's path.
TEST_F (Settings, AFileThatIsNotXmlIsKeptAsideAndTheListsStartEmpty)
{
    auto settingsFile = qarn::Folders::settingsFile();
    settingsFile.create();
    settingsFile.replaceWithText ("this is not a properties file <");

    {
        MainContentComponent content (bridgeBundleFolder);
        EXPECT_TRUE (content.getModel().hasNoSavedPluginList());
    }

    EXPECT_EQ (qarn::Folders::unreadableSettingsFile().loadFileAsString(), "this is not a properties file <");
    EXPECT_EQ (readSettings()->getIntValue ("lastUsedVersion"), 65801);

    auto messages = readLogMessages (qarn::Folders::pontivexLogFile());
    EXPECT_GE (findMessage (messages, "settings file could not be read, a copy is kept as "
                                        + qarn::Folders::unreadableSettingsFile().getFullPathName()), 0);
}

// Changes to either list are written while the component is still alive; the loop pumps messages
// in 50 ms slices for up to 10 s until both keys are on disk, so the save may happen
// asynchronously.
TEST_F (Settings, EveryListChangeIsSavedAtOnce)
{
    MainContentComponent content (bridgeBundleFolder);

    content.getModel().getKnownList().addType (makeDescription ("Echo", "/p/Echo.so", 1));
    content.getModel().getBridgedList().addType (makeDescription ("Echo(QARNBridge)", "/w/EchoQARNBridge.vst", 1));

    auto deadline = juce::Time::getMillisecondCounter() + 10000;
    std::unique_ptr<juce::PropertiesFile> saved;

    do
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
        saved = readSettings();
    }
    while ((! saved->containsKey ("pluginList") || ! saved->containsKey ("wrappedPluginList"))
             && juce::Time::getMillisecondCounter() < deadline);

    juce::KnownPluginList known, wrapped;
    known.recreateFromXml (*saved->getXmlValue ("pluginList"));
    wrapped.recreateFromXml (*saved->getXmlValue ("wrappedPluginList"));
    EXPECT_EQ (known.getTypes()[0].name, "Echo");
    EXPECT_EQ (wrapped.getTypes()[0].name, "Echo(QARNBridge)");
}

// The crashed-plugins file holds a path followed by a newline; at start-up that path joins the
// blacklist and the file is deleted.
TEST_F (Settings, PluginsThatCrashedAnEarlierScanAreBlacklisted)
{
    qarn::Folders::crashedPluginsFile().create();
    qarn::Folders::crashedPluginsFile().replaceWithText ("/p/Crashed.so\n");

    MainContentComponent content (bridgeBundleFolder);

    EXPECT_EQ (content.getModel().getKnownList().getBlacklistedFiles(), juce::StringArray ("/p/Crashed.so"));
    EXPECT_FALSE (qarn::Folders::crashedPluginsFile().exists());
}
