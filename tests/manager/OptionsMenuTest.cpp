/*
 * Tests the plug-in list's options menu through BridgingFixture: the set of items, which items are
 * enabled for a selection, and the commands behind them. choose() calls the static menu callback
 * directly with an item id, as if the user had picked that item. Confirmation boxes are answered
 * with answerNextBox, or with waitForModalWindow and clickButton, while lookAndFeel records each
 * alert for later checks.
 */
#include <gtest/gtest.h>

#include "BridgedCopyNames.h"
#include "BridgingFixture.h"
#include "Folders.h"
#include "ModalWindows.h"
#include "VEXOMasterWrapperApplication.h"

using namespace qarn;
using namespace qarn::test;
using juce::File;

namespace
{
    // A flattened menu entry, so whole menus can be compared with EXPECT_EQ; operator<< prints one
    // readably when a comparison fails.
    struct Item
    {
        int id;
        juce::String text;
        bool enabled;

        bool operator== (const Item& other) const
        {
            return id == other.id && text == other.text && enabled == other.enabled;
        }
    };

    std::ostream& operator<< (std::ostream& out, const Item& item)
    {
        return out << item.id << " \"" << item.text << "\" " << (item.enabled ? "on" : "off");
    }

    struct OptionsMenu : BridgingFixture
    {
        const File fixtureFolder = sourceFile ("tests/fixtures/manager/ScanFolder");

        /** The menu's items in order; a separator is id 0. */
        std::vector<Item> menuItems()
        {
            std::vector<Item> items;
            auto menu = plugins().createOptionsMenu();

            // Every item must be unticked.
            for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
            {
                auto& item = it.getItem();
                EXPECT_FALSE (item.isTicked) << item.text;
                // Separators are reported as id 0 whatever their own id is.
                items.push_back ({ item.isSeparator ? 0 : item.itemID, item.text, item.isEnabled });
            }

            return items;
        }

        Item item (int id)
        {
            for (auto& i : menuItems())
                if (i.id == id)
                    return i;

            // When the id is absent, the result is id -1 with empty text and disabled, so
            // comparisons fail instead of crashing.
            return { -1, {}, false };
        }

        void choose (int id)
        {
            CustomPluginListComponent::optionsMenuCallback (id, &plugins());
        }

        juce::TableListBox& table()     { return plugins().getTableListBox(); }

        void select (std::initializer_list<juce::String> names)
        {
            // The arguments (false, false) scroll to the row and keep the existing selection, so
            // the names add up to one multi-row selection.
            table().deselectAllRows();

            for (auto& name : names)
                table().selectRow (rowOf (name), false, false);
        }

        /** Presses a button of the next alert box once it is shown, from the message loop. */
        void answerNextBox (const juce::String& title, const juce::String& button)
        {
            // Queued before the command that raises the box, so the waiter runs from the message
            // loop while that command waits for an answer.
            juce::MessageManager::callAsync ([title, button]
            {
                if (auto* box = waitForModalWindow (title, 10000))
                    clickButton (*box, button);
            });
        }

        // Counts log lines that record a request to the scanner worker, which shows whether a
        // dropped file was scanned out of process.
        int slaveRequests()
        {
            int count = 0;

            for (auto& message : readLogMessages (qarn::Folders::pontivexLogFile()))
                if (message.startsWith ("send message to slave, scanning for "))
                    ++count;

            return count;
        }
    };
}

TEST_F (OptionsMenu, ItemsAndTheirEnablingFollowTheSelection)
{
    auto echo = makePlugin ("Echo");
    echo.fileOrIdentifier = fixtureFolder.getChildFile ("notes.txt").getFullPathName();   // a file that exists
    addKnown ({ echo, makePlugin ("Verb") });
    ASSERT_TRUE (bridge ({ echo }));

    // The ids are not in display order: Reset (8) comes before Uninstall (6), and after the
    // separator come the VST scan (10) and the AudioUnit scan (11). With nothing selected, items
    // 2, 3 and 7 are disabled.
    std::vector<Item> expected { { 1, "Clear list", true },
                                 { 2, "Remove selected plug-in from list", false },
                                 { 3, "Show folder containing selected plug-in", false },
                                 { 4, "Remove any plug-ins whose files no longer exist", true },
                                 { 7, "Un-bridge selected plugins...", false },
                                 { 8, "Reset", true },
                                 { 6, "Uninstall...", true },
                                 { 9, "Switch off background scanning", true },
                                 { 0, {}, true },
                                 { 10, "Scan for new or updated VST plug-ins", true },
                                 { 11, "Scan for new or updated AudioUnit plug-ins", true } };
    EXPECT_EQ (menuItems(), expected);

    struct Case { std::initializer_list<juce::String> selected; bool remove, showFolder, unbridge; };

    // Only the lowest selected row counts for the folder; any bridged row for un-bridging.
    for (auto& c : { Case { { "Verb" }, true, false, false },
                     Case { { "Echo" }, true, true, true },
                     Case { { "Echo", "Verb" }, true, true, true } })
    {
        select (c.selected);
        EXPECT_EQ (item (2).enabled, c.remove);
        EXPECT_EQ (item (3).enabled, c.showFolder);
        EXPECT_EQ (item (7).enabled, c.unbridge);
    }

    // A result that arrives after the component has gone is ignored.
    CustomPluginListComponent::optionsMenuCallback (1, nullptr);
    // Clear list (id 1) sent with a null component must leave both known plugins in place.
    EXPECT_EQ (known().getNumTypes(), 2);
}

TEST_F (OptionsMenu, ShowFolderOpensTheLowestSelectedRowsFolderWithoutAShell)
{
    // A folder opener of our own that writes down what it was given.
    auto bin = home.getFolder().getChildFile ("bin");
    // The stub, placed first on PATH, writes its arguments one per line to a temporary file and
    // then renames it, so the test never reads a half-written file.
    auto opener = bin.getChildFile ("xdg-open");
    bin.createDirectory();
    opener.replaceWithText ("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/opened.tmp\" && mv \"$HOME/opened.tmp\" \"$HOME/opened\"\n", false, false, "\n");
    opener.setExecutePermission (true);
    auto previousPath = juce::SystemStats::getEnvironmentVariable ("PATH", {});
    setenv ("PATH", (bin.getFullPathName() + ":" + previousPath).toRawUTF8(), 1);

    // A folder name full of shell separators and substitutions; if any shell parsed the path,
    // touch would create the pwned files in the working directory.
    auto hostileFolder = home.getFolder().getChildFile ("a;touch pwned;b $(touch pwned2) & c");
    auto otherFolder = home.getFolder().getChildFile ("other");
    hostileFolder.getChildFile ("Amp.so").create();
    otherFolder.getChildFile ("Verb.so").create();

    auto amp = makePlugin ("Amp"), verb = makePlugin ("Verb");
    amp.fileOrIdentifier = hostileFolder.getChildFile ("Amp.so").getFullPathName();
    verb.fileOrIdentifier = otherFolder.getChildFile ("Verb.so").getFullPathName();
    addKnown ({ amp, verb });

    // Verb is selected first, yet the selected file is Amp's, so the result follows row order, not
    // the order of selection.
    select ({ "Verb", "Amp" });
    EXPECT_EQ (plugins().getSelectedPluginFile().getFullPathName(), amp.fileOrIdentifier);
    choose (CustomPluginListComponent::showFolderItem);

    auto opened = home.getFolder().getChildFile ("opened");
    const bool wasOpened = runMessageLoopUntil ([&] { return opened.existsAsFile(); }, 30000);
    // PATH is restored before any assertion can end the test early.
    setenv ("PATH", previousPath.toRawUTF8(), 1);

    ASSERT_TRUE (wasOpened);
    // The opener received exactly one argument: the whole folder path, unchanged.
    EXPECT_EQ (opened.loadFileAsString(), hostileFolder.getFullPathName() + "\n");
    EXPECT_FALSE (File::getCurrentWorkingDirectory().getChildFile ("pwned").exists());
    EXPECT_FALSE (File::getCurrentWorkingDirectory().getChildFile ("pwned2").exists());
}

TEST_F (OptionsMenu, ListCommandsClearRemoveAndPrune)
{
    auto tremolo = makePlugin ("Tremolo", "AudioUnit");
    tremolo.fileOrIdentifier = fixtureFolder.getChildFile ("Tremolo.component").getFullPathName();
    auto gone = makePlugin ("Gone", "AudioUnit");
    auto foreign = makePlugin ("Foreign", "LADSPA");
    foreign.fileOrIdentifier = tremolo.fileOrIdentifier;
    addKnown ({ tremolo, gone, foreign, makePlugin ("Verb") });

    // Gone, Verb and Foreign are removed. Foreign shares Tremolo's existing file, so an existing
    // file alone does not keep an entry in a format the manager lacks.
    choose (CustomPluginListComponent::removeMissingItem);
    settle();
    EXPECT_EQ (known().getNumTypes(), 1);
    EXPECT_EQ (known().getTypes()[0].name, "Tremolo");

    addKnown ({ makePlugin ("Verb"), makePlugin ("Amp") });
    select ({ "Verb", "Amp" });
    // Two selected rows are removed together, leaving Tremolo.
    choose (CustomPluginListComponent::removeSelectedItem);
    settle();
    EXPECT_EQ (known().getNumTypes(), 1);

    // Clearing keeps the blacklist, and the next scan still skips what it names.
    auto organ = fixtureFolder.getChildFile ("Organ.component").getFullPathName();
    known().addToBlacklist (organ);
    choose (CustomPluginListComponent::clearListItem);
    settle();
    EXPECT_EQ (known().getNumTypes(), 0);
    EXPECT_EQ (known().getBlacklistedFiles(), juce::StringArray (organ));

    // The item after the VST scan is the AudioUnit scan, as the title of the chooser below
    // confirms.
    choose (CustomPluginListComponent::firstScanItem + 1);
    auto* chooser = waitForModalWindow ("Select folders to scan for AudioUnit plug-ins ...");
    ASSERT_NE (chooser, nullptr);
    findChildOfType<juce::FileSearchPathListComponent> (*chooser)->setPath (juce::FileSearchPath (fixtureFolder.getFullPathName()));
    clickButton (*chooser, "Scan");

    ASSERT_TRUE (runMessageLoopUntil ([this] { return ! lookAndFeel.alertsTitled ("Scan complete of AudioUnit plug-ins").isEmpty()
                                                         && ! plugins().isScanning(); }, 120000));
    juce::StringArray names;

    for (auto& d : known().getTypes())
        names.add (d.name);

    // Chorus comes from the nested folder; Organ is skipped because it is still blacklisted.
    names.sort (false);
    EXPECT_EQ (names, juce::StringArray ({ "Chorus", "Tremolo" }));
}

TEST_F (OptionsMenu, TheBackgroundScanningSwitchSavesAtOnceAndSetsTheListsScanner)
{
    EXPECT_TRUE (model().isUsingCustomScanner());
    EXPECT_EQ (item (9).text, "Switch off background scanning");

    // After a start the known list has no worker, whatever the stored value.
    plugins().filesDropped ({ fixtureFolder.getChildFile ("Tremolo.component").getFullPathName() }, 0, 0);
    EXPECT_EQ (slaveRequests(), 0);

    choose (CustomPluginListComponent::backgroundScanningItem);
    // Each toggle writes useCustomScanner to disk at once and flips the text of item 9.
    EXPECT_EQ (readSettings()->getValue ("useCustomScanner"), "0");
    EXPECT_EQ (item (9).text, "Switch on background scanning");

    choose (CustomPluginListComponent::backgroundScanningItem);
    EXPECT_EQ (readSettings()->getValue ("useCustomScanner"), "1");
    EXPECT_EQ (item (9).text, "Switch off background scanning");

    plugins().filesDropped ({ fixtureFolder.getChildFile ("Organ.component").getFullPathName() }, 0, 0);
    // With background scanning back on, the drop sends exactly one worker request.
    EXPECT_EQ (slaveRequests(), 1);

    choose (CustomPluginListComponent::backgroundScanningItem);
    // Switched off again, the drop is scanned in process: the count stays at 1 and Tremolo, Organ
    // and Chorus are all known.
    plugins().filesDropped ({ fixtureFolder.getChildFile ("nested/Chorus.component").getFullPathName() }, 0, 0);
    EXPECT_EQ (slaveRequests(), 1);
    EXPECT_EQ (known().getNumTypes(), 3);

    // A restart reads the stored value for the menu text.
    startModel();
    EXPECT_EQ (item (9).text, "Switch on background scanning");
}

TEST_F (OptionsMenu, UnbridgeSelectedRemovesTheSelectedBridgedPlugins)
{
    auto amp = makePlugin ("Amp"), echo = makePlugin ("Echo");
    addKnown ({ amp, echo });
    ASSERT_TRUE (bridge ({ amp, echo }));

    select ({ "Amp" });
    // Only Amp's bridged entry and its copy on disk go; Echo's stay.
    choose (CustomPluginListComponent::unbridgeSelectedItem);

    EXPECT_EQ (bridgedNames(), juce::StringArray ("Echo(QARNBridge)"));
    EXPECT_FALSE (BridgedCopyNames (amp).bridgedCopy.exists());
}

TEST_F (OptionsMenu, UninstallAsksFirst)
{
    auto amp = makePlugin ("Amp");
    addKnown ({ amp });
    ASSERT_TRUE (bridge ({ amp }));
    lookAndFeel.alerts.clear();

    // Cancel is queued first, so the box is dismissed without uninstalling.
    answerNextBox ("Uninstall", "Cancel");
    choose (CustomPluginListComponent::uninstallItem);

    ASSERT_EQ (lookAndFeel.alerts.size(), 1);
    EXPECT_EQ (lookAndFeel.alerts[0].title, "Uninstall");
    EXPECT_EQ (lookAndFeel.alerts[0].message, "This action will unbridge all plugins and will remove all settings from "
                                              "your computer.\n\nDo you want to continue?");
    EXPECT_EQ (lookAndFeel.alerts[0].buttons, juce::StringArray ({ "Uninstall", "Cancel" }));
    EXPECT_EQ (lookAndFeel.alerts[0].icon, juce::MessageBoxIconType::InfoIcon);
    EXPECT_TRUE (BridgedCopyNames (amp).bridgedCopy.isDirectory());
    EXPECT_FALSE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());

    answerNextBox ("Uninstall", "Uninstall");
    choose (CustomPluginListComponent::uninstallItem);

    // Accepting shows a Success box after the second Uninstall box, removes the copies and the
    // settings file, and asks the application to quit.
    EXPECT_EQ (alertTitles(), juce::StringArray ({ "Uninstall", "Uninstall", "Success" }));
    EXPECT_FALSE (BridgedCopyNames (amp).bridgedCopy.exists());
    EXPECT_FALSE (qarn::Folders::settingsFile().exists());
    EXPECT_TRUE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());
}

TEST_F (OptionsMenu, ResetAnsweredNoChangesNothing)
{
    auto amp = makePlugin ("Amp");
    addKnown ({ amp });
    ASSERT_TRUE (bridge ({ amp }));
    settle();
    auto settingsBefore = qarn::Folders::settingsFile().loadFileAsString();

    choose (CustomPluginListComponent::resetItem);
    auto* box = waitForModalWindow ("Confirm");
    ASSERT_NE (box, nullptr);

    // The box just raised is the last alert recorded.
    auto& alert = lookAndFeel.alerts.getReference (lookAndFeel.alerts.size() - 1);
    EXPECT_EQ (alert.message, "Resetting will delete all wrapped plugins and erase your folder settings. This cannot be "
                              "undone. The app will be closed to complete the reset. \nDo you want to continue?");
    EXPECT_EQ (alert.buttons, juce::StringArray ({ "Yes", "No" }));
    EXPECT_EQ (alert.icon, juce::MessageBoxIconType::InfoIcon);

    clickButton (*box, "No");
    settle();
    settle();

    EXPECT_TRUE (BridgedCopyNames (amp).bridgedCopy.isDirectory());
    EXPECT_EQ (bridged().getNumTypes(), 1);
    // The settings file is unchanged byte for byte.
    EXPECT_EQ (qarn::Folders::settingsFile().loadFileAsString(), settingsBefore);
    EXPECT_FALSE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());
}

TEST_F (OptionsMenu, ResetAnsweredYesRemovesEveryCopyEmptiesTheSettingsAndQuits)
{
    // Only this test constructs an application object.
    VEXOMasterWrapperApplication application;

    // One VST and one AudioUnit plugin, so the reset must remove bridged copies in both formats.
    auto amp = makePlugin ("Amp"), echo = makePlugin ("Echo", "AudioUnit");
    addKnown ({ amp, echo });
    ASSERT_TRUE (bridge ({ amp, echo }));
    settle();

    choose (CustomPluginListComponent::resetItem);
    auto* box = waitForModalWindow ("Confirm");
    ASSERT_NE (box, nullptr);
    clickButton (*box, "Yes");

    // Waits, for up to the default 60 s, for the quit request that follows a confirmed reset.
    ASSERT_TRUE (runMessageLoopUntil ([] { return juce::MessageManager::getInstance()->hasStopMessageBeenSent(); }));
    EXPECT_FALSE (BridgedCopyNames (amp).bridgedCopy.exists());
    EXPECT_FALSE (BridgedCopyNames (echo).bridgedCopy.exists());
    EXPECT_EQ (bridged().getNumTypes(), 0);

    // Shutting down writes the emptied settings; only the running version is recorded again.
    content.reset();
    EXPECT_EQ (readSettings()->getAllProperties().getAllKeys(), juce::StringArray ("lastUsedVersion"));
}
