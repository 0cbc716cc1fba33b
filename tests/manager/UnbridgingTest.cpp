/*
 * Tests removing bridged copies of plug-ins: by selection, all at once, and by uninstall. The
 * fixture builds on BridgingFixture. SetUp lists three plug-ins, bridges two of them and gives
 * each copy a settings file, then clears alerts so that each test sees only its own. Each test
 * calls the model, then checks the files on disk, the bridged list, the saved settings and the
 * alerts captured by lookAndFeel. UndeletableFile forces a removal to fail, and a test is skipped
 * where that cannot be arranged.
 */
#include <gtest/gtest.h>

#include "BridgedCopyNames.h"
#include "BridgingFixture.h"
#include "Folders.h"

using namespace qarn;
using namespace qarn::test;
using juce::File;

namespace
{
    /** Three listed plug-ins, Amp and Echo of them bridged, each with a file of
        the bridge plug-in's own in BridgeSettings. */
    struct Unbridging : BridgingFixture
    {
        // Verb is listed but never bridged, so selecting it must change nothing.
        juce::PluginDescription amp = makePlugin ("Amp"), echo = makePlugin ("Echo"), verb = makePlugin ("Verb");

        void SetUp() override
        {
            BridgingFixture::SetUp();
            addKnown ({ amp, echo, verb });
            ASSERT_TRUE (bridge ({ amp, echo }));

            for (auto& plugin : { amp, echo })
                bridgeSettingsFile (plugin).create();

            settle();
            lookAndFeel.alerts.clear();
        }

        static File copyOf (const juce::PluginDescription& plugin)              { return BridgedCopyNames (plugin).bridgedCopy; }
        static File informationFileOf (const juce::PluginDescription& plugin)   { return BridgedCopyNames (plugin).informationFile; }
        static File bridgeSettingsFile (const juce::PluginDescription& plugin)
        {
            // The settings file's place is derived from the copy's path.
            return BridgedCopyNames::bridgeSettingsFileFor (copyOf (plugin));
        }

        // Builds a row selection in which each name adds the half-open range [row, row+1), that
        // is, its single row; a repeated name merges into the same range.
        juce::SparseSet<int> rows (std::initializer_list<juce::String> names)
        {
            juce::SparseSet<int> set;

            for (auto& name : names)
                set.addRange ({ rowOf (name), rowOf (name) + 1 });

            return set;
        }
    };
}

TEST_F (Unbridging, ASelectionRemovesOnlyTheBridgedRowsWithTheirFiles)
{
    // Amp is bridged and Verb is not, so only Amp's copy, settings file and information file are
    // removed.
    model().unbridgeRows (rows ({ "Amp", "Verb" }));
    settle();

    EXPECT_FALSE (copyOf (amp).exists());
    EXPECT_FALSE (bridgeSettingsFile (amp).exists());
    EXPECT_FALSE (informationFileOf (amp).exists());
    EXPECT_EQ (bridgedNames(), juce::StringArray ("Echo(QARNBridge)"));
    EXPECT_FALSE (model().isBridged (rowOf ("Amp")));

    // Echo keeps everything, so BridgeSettings is not empty and stays.
    EXPECT_TRUE (copyOf (echo).isDirectory());
    EXPECT_TRUE (bridgeSettingsFile (echo).existsAsFile());
    EXPECT_TRUE (informationFileOf (echo).existsAsFile());
    EXPECT_TRUE (lookAndFeel.alerts.isEmpty());

    juce::KnownPluginList saved;
    saved.recreateFromXml (*readSettings()->getXmlValue ("wrappedPluginList"));
    // The saved list shrinks to Echo alone, so the removal is also written to the settings.
    EXPECT_EQ (saved.getNumTypes(), 1);

    // The last one goes with the emptied BridgeSettings folder.
    model().unbridgeRows (rows ({ "Echo" }));
    EXPECT_EQ (bridged().getNumTypes(), 0);
    EXPECT_FALSE (qarn::Folders::bridgeSettingsFolder().exists());
    EXPECT_TRUE (lookAndFeel.alerts.isEmpty());
}

TEST_F (Unbridging, ACopyDeletedByHandIsUnbridgedWithoutAMessage)
{
    copyOf (echo).deleteRecursively();
    bridgeSettingsFile (echo).deleteFile();

    // The copy and its settings file are already gone; missing files count as removed, so the
    // entry goes with no alert.
    model().unbridgeRows (rows ({ "Echo" }));

    EXPECT_EQ (bridgedNames(), juce::StringArray ("Amp(QARNBridge)"));
    EXPECT_TRUE (lookAndFeel.alerts.isEmpty());
}

TEST_F (Unbridging, AnInformationFileSharedWithAnotherBridgedCopyStays)
{
    // "Filter 1.5" and "Filter 1.6" both have the information file "Filter 1.xml".
    auto first = makePlugin ("Filter 1.5"), second = makePlugin ("Filter 1.6");
    addKnown ({ first, second });
    ASSERT_TRUE (bridge ({ first, second }));
    // Both names map to one information file, which must outlive the first removal.
    ASSERT_EQ (informationFileOf (first), informationFileOf (second));

    model().unbridgeRows (rows ({ "Filter 1.5" }));
    EXPECT_TRUE (informationFileOf (second).existsAsFile());

    model().unbridgeRows (rows ({ "Filter 1.6" }));
    EXPECT_FALSE (informationFileOf (second).exists());
}

TEST_F (Unbridging, FailuresKeepTheEntryAndNameWhatCouldNotBeRemoved)
{
    // protect returns the path to make undeletable; copyGone says whether the copy was already
    // removed when the failure stopped the unbridging.
    struct Case { std::function<File()> protect; const char* message; bool copyGone; };

    const auto settingsFolder = qarn::Folders::bridgeSettingsFolder();

    // The cases follow the removal order. A locked file inside the copy fails first, and the copy
    // is kept. A locked settings file fails after the copy is gone. With both settings files
    // deleted beforehand, removing the emptied folder is the step that fails.
    for (auto& c : { Case { [this] { return copyOf (echo).getChildFile ("Contents/Info.plist"); },
                            "Unable to remove plugin!\n\nDirectory not empty", false },
                     Case { [this] { return bridgeSettingsFile (echo); },
                            "Unable to remove plugin settings!\n\nOperation not permitted", true },
                     Case { [&] { bridgeSettingsFile (amp).deleteFile(); bridgeSettingsFile (echo).deleteFile(); return settingsFolder; },
                            "Unable to remove settings folder!\n\nOperation not permitted", true } })
    {
        // Alerts from the previous case are dropped, so each case expects exactly one.
        lookAndFeel.alerts.clear();
        UndeletableFile undeletable (c.protect());

        if (! undeletable.isInPlace())
            GTEST_SKIP() << "files cannot be made undeletable here";

        model().unbridgeRows (rows ({ "Echo" }));

        ASSERT_EQ (lookAndFeel.alerts.size(), 1) << c.message;
        EXPECT_EQ (lookAndFeel.alerts[0].title, "Delete wrapped plugin failed");
        EXPECT_EQ (lookAndFeel.alerts[0].message, c.message);
        EXPECT_EQ (lookAndFeel.alerts[0].icon, juce::MessageBoxIconType::WarningIcon);
        // Echo stays listed in every case, and Amp is untouched.
        EXPECT_EQ (bridgedNames(), juce::StringArray ({ "Echo(QARNBridge)", "Amp(QARNBridge)" })) << c.message;
        EXPECT_EQ (! copyOf (echo).exists(), c.copyGone) << c.message;
    }
}

TEST_F (Unbridging, AnEntryThatNamesNoBridgedCopyIsNeverDeleted)
{
    // A settings file edited by hand, or from elsewhere, may name any folder.
    auto precious = home.getFolder().getChildFile ("Documents");
    precious.createDirectory();
    precious.getChildFile ("song.txt").replaceWithText ("keep me");

    // The name carries the bridged suffix and the path names one of the user's own folders, so
    // only the location check keeps that folder from being deleted.
    auto stray = makePlugin ("Stray");
    stray.name = "Stray(QARNBridge)";
    stray.fileOrIdentifier = precious.getFullPathName();
    bridged().addType (stray);
    // A plain listed Stray gives rowOf a row to select.
    addKnown ({ makePlugin ("Stray") });

    model().unbridgeRows (rows ({ "Stray" }));

    EXPECT_EQ (precious.getChildFile ("song.txt").loadFileAsString(), "keep me");
    ASSERT_EQ (lookAndFeel.alerts.size(), 1);
    EXPECT_EQ (lookAndFeel.alerts[0].title, "Delete wrapped plugin failed");
    EXPECT_EQ (lookAndFeel.alerts[0].message, "Unable to remove plugin!\n\n" + precious.getFullPathName()
                                                + " is not a bridged copy in the user plug-in folders, so it was left alone.");
    // The entry is kept after the refusal.
    EXPECT_TRUE (model().isBridged (rowOf ("Stray")));
}

TEST_F (Unbridging, AllPluginsAreUnbridgedAndAnEmptyListOnlyRepaints)
{
    model().unbridgeAllPlugins();

    EXPECT_EQ (bridged().getNumTypes(), 0);
    EXPECT_FALSE (copyOf (amp).exists());
    EXPECT_FALSE (copyOf (echo).exists());
    EXPECT_FALSE (qarn::Folders::bridgeSettingsFolder().exists());
    EXPECT_EQ (qarn::Folders::informationFolder().getNumberOfChildFiles (File::findFilesAndDirectories), 0);

    // A second call on an empty bridged list must raise no alert.
    model().unbridgeAllPlugins();
    EXPECT_EQ (bridged().getNumTypes(), 0);
    EXPECT_TRUE (lookAndFeel.alerts.isEmpty());
}

//==============================================================================
TEST_F (Unbridging, UninstallRemovesEverythingItPutOnTheDiskAndEndsTheLoop)
{
    // The second round needs a new model and a freshly bridged Amp, because the first uninstall
    // removed everything and stopped the loop.
    for (bool showSuccessMessage : { true, false })
    {
        SCOPED_TRACE (showSuccessMessage ? "with message" : "without message");

        if (! showSuccessMessage)
        {
            content.reset();
            startModel();
            ASSERT_TRUE (bridge ({ amp }));
            lookAndFeel.alerts.clear();
        }

        // A crashed-plug-ins file is written so that its removal can be checked.
        qarn::Folders::crashedPluginsFile().replaceWithText ("/p/Crashed.so\n");
        // With or without the message, uninstall removes the copies, the settings, the crashed
        // list and the information folder, and sends the message loop's stop message.
        model().uninstall (showSuccessMessage);

        EXPECT_TRUE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());
        EXPECT_EQ (bridged().getNumTypes(), 0);
        EXPECT_FALSE (copyOf (amp).exists());
        EXPECT_FALSE (qarn::Folders::settingsFile().exists());
        EXPECT_FALSE (qarn::Folders::crashedPluginsFile().exists());
        EXPECT_FALSE (qarn::Folders::informationFolder().exists());

        if (showSuccessMessage)
        {
            ASSERT_EQ (lookAndFeel.alerts.size(), 1);
            EXPECT_EQ (lookAndFeel.alerts[0].title, "Success");
            // Even the success message uses the warning icon.
            EXPECT_EQ (lookAndFeel.alerts[0].icon, juce::MessageBoxIconType::WarningIcon);
            EXPECT_EQ (lookAndFeel.alerts[0].message,
                       "Uninstall removed all unnecessary files from your disk. To finish: \n\n"
                       "OSX: move Wrapdesk.app to the trash to finish uninstalling.\n"
                       "Win: run uninstaller.exe from the installation directory.");
        }
        else
        {
            EXPECT_TRUE (lookAndFeel.alerts.isEmpty());
        }

        // The version is not recorded in a new settings file afterwards.
        content.reset();
        EXPECT_FALSE (qarn::Folders::settingsFile().exists());
    }
}

TEST_F (Unbridging, UninstallStopsWhenACopyCannotBeRemoved)
{
    qarn::Folders::crashedPluginsFile().replaceWithText ("/p/Crashed.so\n");
    // One file inside Echo's copy is locked, so removing that copy fails partway.
    UndeletableFile undeletable (copyOf (echo).getChildFile ("Contents/Info.plist"));

    if (! undeletable.isInPlace())
        GTEST_SKIP() << "files cannot be made undeletable here";

    model().uninstall (false);

    EXPECT_TRUE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());
    // The removal failure is reported first, then the overall uninstall failure.
    EXPECT_EQ (alertTitles(), juce::StringArray ({ "Delete wrapped plugin failed", "Failure" }));
    EXPECT_EQ (lookAndFeel.alerts[1].message, "Uninstall couldn't delete everything. Some leftover files still exists!");
    EXPECT_EQ (lookAndFeel.alerts[1].icon, juce::MessageBoxIconType::WarningIcon);
    // Amp is gone from the in-memory list; Echo, which could not be removed, stays.
    EXPECT_EQ (bridgedNames(), juce::StringArray ("Echo(QARNBridge)"));

    // The settings file still holds the bridged list as it was; nothing after it was tried.
    juce::KnownPluginList saved;
    saved.recreateFromXml (*readSettings()->getXmlValue ("wrappedPluginList"));
    EXPECT_EQ (saved.getNumTypes(), 2);
    EXPECT_TRUE (qarn::Folders::crashedPluginsFile().existsAsFile());
    EXPECT_TRUE (qarn::Folders::informationFolder().isDirectory());
}
