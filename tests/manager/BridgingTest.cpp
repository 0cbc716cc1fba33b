/*
 * Tests the making of bridged plug-in copies at three levels: the name and path rules of
 * BridgedCopyNames, the Info.plist rewriting of BridgedInfoPlist, and whole runs of
 * BridgedCopyMaker. Those runs are started from the plug-in table, called directly, or started as
 * a rewrap after an update. The helpers below build the exact paths and file texts that a finished
 * copy is compared with. Name tests only need a TemporaryHome, so every user folder resolves
 * inside a throwaway home. The Bridging fixture adds installed bridge bundles, the model and its
 * settings, and a look-and-feel whose alerts array the tests read as the message boxes that were
 * shown.
 */
#include <gtest/gtest.h>

#include "BridgedCopyMaker.h"
#include "BridgedCopyNames.h"
#include "BridgedInfoPlist.h"
#include "BridgingFixture.h"
#include "Folders.h"

#include <juce_cryptography/juce_cryptography.h>

using namespace qarn;
using namespace qarn::test;
using juce::File;

namespace
{
    // A copy is a bundle folder: its executable and Info.plist sit under Contents.
    File contentsOf (const File& copy)          { return copy.getChildFile ("Contents"); }
    File infoPlistOf (const File& copy)         { return contentsOf (copy).getChildFile ("Info.plist"); }
    // Goes through Folders::fileInFolder, the same helper the name tests compare against, so the
    // expected path is built the way the code under test builds it.
    File vstCopy (const juce::String& name)     { return qarn::Folders::fileInFolder (qarn::Folders::userVstFolder(), name); }
    File informationFile (const juce::String& name)
    {
        return qarn::Folders::fileInFolder (qarn::Folders::informationFolder(), name);
    }

    /** The Info.plist a bridged copy should end up with, written with CR LF. */
    juce::String expectedPlist (const juce::String& baseName, const juce::String& copyName,
                                const juce::String& maker, const juce::String& code)
    {
        // The order of the replacements matters. Replacing the base name everywhere also turns the
        // factory entry "BaseAUFactory" into "OrganQARNBridgeAUFactory", and the second replace
        // turns it back into "BaseAUFactory". After that come the maker prefix, the code
        // placeholder and the line endings, so the result matches byte for byte.
        return InstalledBridgeBundles::infoPlistText (baseName)
                   .replace (baseName, copyName)
                   .replace (copyName + "AUFactory", baseName + "AUFactory")
                   .replace ("QARN:", maker + ":")
                   .replace ("Ziza", code)
                   .replace ("\n", "\r\n");
    }

    /** The information file as the framework writes a description. */
    juce::String expectedInformation (const juce::PluginDescription& plugin)
    {
        // The copy's information file is compared as a whole string, so any change in how the
        // description is written to XML shows up as a failure.
        return plugin.createXml()->toString();
    }
}

//==============================================================================
TEST (BridgedCopyNames, FollowFromTheNameFormatAndKind)
{
    // Redirects the user folders into a temporary home for the length of the test.
    TemporaryHome home;
    auto vst = qarn::Folders::userVstFolder();
    auto components = qarn::Folders::userComponentsFolder();
    auto settings = qarn::Folders::informationFolder();

    // One row per plug-in: its name, format and kind, and the base bundle, copy folder, executable
    // name and information file that must follow from them.
    struct Case { const char* name; const char* format; bool instrument;
                  const char* base; File copy; const char* executable; File information; };

    // A "/" in a name becomes "-". VST copies go to the VST folder as .vst. AudioUnit and VST3
    // copies go to the components folder as .component. Instruments use the instrument base
    // bundle, and every executable is the copy name plus ".so".
    for (auto& c : { Case { "Echo/Delay", "VST", false, "Ferrolink", vst.getChildFile ("Echo-DelayQARNBridge.vst"),
                            "Echo-DelayQARNBridge.so", settings.getChildFile ("Echo-DelayQARNBridge_vst.xml") },
                     Case { "Filter 1.5", "VST", false, "Ferrolink", vst.getChildFile ("Filter 1.5QARNBridge.vst"),
                            "Filter 1.5QARNBridge.so", settings.getChildFile ("Filter 1.xml") },
                     Case { "Organ", "AudioUnit", true, "FerrolinkInstrument", components.getChildFile ("OrganQARNBridge.component"),
                            "OrganQARNBridge.so", settings.getChildFile ("OrganQARNBridge_component.xml") },
                     Case { "Piano", "VST", true, "FerrolinkInstrument", vst.getChildFile ("PianoQARNBridge.vst"),
                            "PianoQARNBridge.so", settings.getChildFile ("PianoQARNBridge_vst.xml") },
                     Case { "Amp", "VST3", false, "Ferrolink", components.getChildFile ("AmpQARNBridge.component"),
                            "AmpQARNBridge.so", settings.getChildFile ("AmpQARNBridge_component.xml") } })
    {
        // All names are derived from the description alone; nothing is read from disk.
        const BridgedCopyNames names (makePlugin (c.name, c.format, c.instrument));

        EXPECT_EQ (names.baseName, c.base) << c.name;
        EXPECT_EQ (names.bridgedCopy, c.copy) << c.name;
        EXPECT_EQ (names.copyExecutableName, c.executable) << c.name;
        EXPECT_EQ (names.informationFile, c.information) << c.name;
        // getBridgeBundle joins the base name and the copy extension inside whatever folder it is
        // given.
        EXPECT_EQ (names.getBridgeBundle (File ("/opt/QARN")),
                   File ("/opt/QARN").getChildFile (juce::String (c.base) + names.copyExtension)) << c.name;
    }

    // The code for "abc" is pinned to a fixed value, so any change to how codes are made is
    // caught.
    EXPECT_EQ (BridgedCopyNames::makeFourCharacterCode ("abc"), "7cda");
    // For other names the code is the first four hex digits of the MD5 of the name as UTF-32, so
    // it differs whenever the name differs.
    EXPECT_EQ (BridgedCopyNames::makeFourCharacterCode ("Echo-Delay"),
               juce::MD5::fromUTF32 ("Echo-Delay").toHexString().substring (0, 4));
    // The settings file takes the copy's file name with its extension folded in:
    // "Echo-DelayQARNBridge.vst" gives "Echo-DelayQARNBridge_vst.xml", kept in the bridge settings
    // folder.
    EXPECT_EQ (BridgedCopyNames::bridgeSettingsFileFor (vst.getChildFile ("Echo-DelayQARNBridge.vst")),
               qarn::Folders::bridgeSettingsFolder().getChildFile ("Echo-DelayQARNBridge_vst.xml"));
}

TEST (BridgedCopyNames, NoNameLeavesItsFolder)
{
    TemporaryHome home;

    // Names that a path lookup would read as the home folder, a user's home,
    // the parent folder or a path.
    for (auto name : { "..", ".", "~", "~root", "~/x", "../../x", "a/../../b", "/etc", "", ".hidden", "a\\b" })
    {
        // makePlugin with only a name gives a VST effect, which is why the VST folder is expected
        // below.
        const BridgedCopyNames names (makePlugin (name));

        EXPECT_EQ (names.bridgedCopy.getParentDirectory(), qarn::Folders::userVstFolder()) << name;
        // The check is against safeName rather than the raw name, so it holds however the name was
        // made file-safe.
        EXPECT_EQ (names.bridgedCopy.getFileName(), names.safeName + "QARNBridge.vst") << name;
        EXPECT_EQ (names.informationFile.getParentDirectory(), qarn::Folders::informationFolder()) << name;
        EXPECT_TRUE (names.informationFile.getFileName().endsWith (".xml")) << name;
        EXPECT_EQ (BridgedCopyNames::bridgeSettingsFileFor (names.bridgedCopy).getParentDirectory(),
                   qarn::Folders::bridgeSettingsFolder()) << name;
        // Every copy path these names produce must also pass the path check used to recognise
        // copies.
        EXPECT_TRUE (BridgedCopyNames::isBridgedCopyPath (names.bridgedCopy.getFullPathName())) << name;
    }
}

// isBridgedCopyPath accepts only a file with the bridge suffix and the extension that matches its
// folder, sitting directly in the user VST or components folder.
TEST (BridgedCopyNames, OnlyPlacesWhereBridgingPutsCopiesCountAsCopies)
{
    TemporaryHome home;
    auto vst = qarn::Folders::userVstFolder().getFullPathName();
    auto components = qarn::Folders::userComponentsFolder().getFullPathName();

    struct Case { juce::String path; bool isCopy; };

    // The rejected cases: a mismatched extension, a missing suffix, a subfolder, a ".." walk that
    // ends on a matching name, the folders themselves, a relative path, an unexpanded "~", and an
    // empty path.
    for (auto& c : { Case { vst + "/EchoQARNBridge.vst", true },
                     Case { components + "/EchoQARNBridge.component", true },
                     Case { vst + "/EchoQARNBridge.component", false },
                     Case { vst + "/Echo.vst", false },
                     Case { vst + "/sub/EchoQARNBridge.vst", false },
                     Case { vst + "/../../../../EchoQARNBridge.vst", false },
                     Case { vst, false },
                     Case { home.getFolder().getFullPathName(), false },
                     Case { "/", false },
                     Case { "EchoQARNBridge.vst", false },
                     Case { "~/.vst/EchoQARNBridge.vst", false },
                     Case { "", false } })
        EXPECT_EQ (BridgedCopyNames::isBridgedCopyPath (c.path), c.isCopy) << c.path;
}

TEST (BridgedInfoPlist, ReplacesInOrderAndEscapesOutsideText)
{
    // The installed instrument plist is edited to take a copy name, a maker and a four-character
    // code.
    auto edited = BridgedInfoPlist::edit (InstalledBridgeBundles::infoPlistText ("FerrolinkInstrument"),
                                          "FerrolinkInstrument", "Organ", "Tinkerworks", "1a2b");

    EXPECT_TRUE (edited.contains ("<string>OrganQARNBridge</string>"));
    EXPECT_TRUE (edited.contains ("<string>FerrolinkInstrumentAUFactory</string>"));
    EXPECT_TRUE (edited.contains ("<string>Tinkerworks: OrganQARNBridge</string>"));
    EXPECT_TRUE (edited.contains ("<string>1a2b</string>"));
    // Neither placeholder may survive the edit.
    EXPECT_FALSE (edited.contains ("QARN:"));
    EXPECT_FALSE (edited.contains ("Ziza"));

    // Names with markup characters still give a plist that reads back as the names.
    auto hostile = BridgedInfoPlist::edit (InstalledBridgeBundles::infoPlistText ("Ferrolink"), "Ferrolink",
                                           "Rock & <Roll> \"1\" 'x'", "R&D <Labs>", "0000");
    auto xml = juce::parseXML (hostile);
    ASSERT_NE (xml, nullptr) << hostile;

    juce::StringArray strings;

    // Collects the string values of the top dict in document order; the first holds the copy's
    // name.
    for (auto* e : xml->getChildByName ("dict")->getChildIterator())
        if (e->hasTagName ("string"))
            strings.add (e->getAllSubText());

    EXPECT_EQ (strings[0], "Rock & <Roll> \"1\" 'x'QARNBridge");

    // The first dict in the first array holds the component entry, checked in order: factory,
    // maker-prefixed name, code.
    auto* component = xml->getChildByName ("dict")->getChildByName ("array")->getChildByName ("dict");
    juce::StringArray componentStrings;

    for (auto* e : component->getChildIterator())
        if (e->hasTagName ("string"))
            componentStrings.add (e->getAllSubText());

    // The factory keeps the base name even when the copy name contains markup.
    EXPECT_EQ (componentStrings, juce::StringArray ({ "FerrolinkAUFactory", "R&D <Labs>: Rock & <Roll> \"1\" 'x'QARNBridge",
                                                      "0000" }));
}

//==============================================================================
using Bridging = BridgingFixture;

TEST_F (Bridging, TheBridgeButtonBridgesTheSelectedPluginsAndRecordsThemNewestFirst)
{
    auto echo = makePlugin ("Echo/Delay");
    auto organ = makePlugin ("Organ", "AudioUnit", true, "Brassyard");
    // Verb stays unselected, so its later checks prove that only selected rows are bridged.
    addKnown ({ echo, organ, makePlugin ("Verb") });

    plugins().getTableListBox().selectRow (rowOf ("Echo/Delay"));
    // Passing false for deselectOthersFirst adds Organ to the selection instead of replacing
    // Echo/Delay.
    plugins().getTableListBox().selectRow (rowOf ("Organ"), false, false);
    plugins().bridgeSelectedPlugins();

    // The effect as a VST copy.
    auto echoCopy = vstCopy ("Echo-DelayQARNBridge.vst");
    // The base executable is renamed inside the copy, not placed beside the base name.
    EXPECT_TRUE (contentsOf (echoCopy).getChildFile ("MacOS/Echo-DelayQARNBridge.so").existsAsFile());
    EXPECT_FALSE (contentsOf (echoCopy).getChildFile ("MacOS/Ferrolink.so").exists());
    EXPECT_EQ (infoPlistOf (echoCopy).loadFileAsString(),
               expectedPlist ("Ferrolink", "Echo-DelayQARNBridge", "Tinkerworks",
                              BridgedCopyNames::makeFourCharacterCode ("Echo-Delay")));
    EXPECT_EQ (informationFile ("Echo-DelayQARNBridge_vst.xml").loadFileAsString(), expectedInformation (echo));

    // The instrument as an AudioUnit copy that keeps its factory's name.
    auto organCopy = qarn::Folders::userComponentsFolder().getChildFile ("OrganQARNBridge.component");
    EXPECT_TRUE (contentsOf (organCopy).getChildFile ("MacOS/OrganQARNBridge.so").existsAsFile());
    EXPECT_EQ (infoPlistOf (organCopy).loadFileAsString(),
               expectedPlist ("FerrolinkInstrument", "OrganQARNBridge", "Brassyard",
                              BridgedCopyNames::makeFourCharacterCode ("Organ")));
    // An AudioUnit copy keeps its base bundle's factory name so the bundle's code can still be
    // found.
    EXPECT_TRUE (infoPlistOf (organCopy).loadFileAsString().contains ("FerrolinkInstrumentAUFactory"));
    EXPECT_EQ (informationFile ("OrganQARNBridge_component.xml").loadFileAsString(), expectedInformation (organ));

    // Rows are bridged in ascending order (Echo/Delay, Organ); each goes to the front.
    EXPECT_EQ (bridgedNames(), juce::StringArray ({ "Organ(QARNBridge)", "Echo/Delay(QARNBridge)" }));
    // The bridged entry points at the copy, not at the original plug-in.
    EXPECT_EQ (bridged().getTypes()[1].fileOrIdentifier, echoCopy.getFullPathName());
    EXPECT_EQ (bridged().getTypes()[0].fileOrIdentifier, organCopy.getFullPathName());
    EXPECT_TRUE (model().isBridged (rowOf ("Echo/Delay")));
    EXPECT_TRUE (model().isBridged (rowOf ("Organ")));
    EXPECT_FALSE (model().isBridged (rowOf ("Verb")));
    EXPECT_EQ (model().findBridgedIndex (rowOf ("Organ")), 0);
    // findBridgedIndex gives -1 for a row with no bridged entry.
    EXPECT_EQ (model().findBridgedIndex (rowOf ("Verb")), -1);

    // A single summary alert covers the whole run rather than one alert per plug-in.
    ASSERT_EQ (lookAndFeel.alerts.size(), 1);
    EXPECT_EQ (lookAndFeel.alerts[0].title, "Success");
    EXPECT_EQ (lookAndFeel.alerts[0].message, "You've bridged 2 plugins");
    EXPECT_EQ (lookAndFeel.alerts[0].icon, juce::MessageBoxIconType::InfoIcon);

    // The progress bar has gone again, and the bridged list is saved.
    EXPECT_EQ (plugins().getNumChildComponents(), 4);
    settle();
    juce::KnownPluginList saved;
    // Reads the bridged list back from the saved settings under its key, after settle() has let
    // pending work finish.
    saved.recreateFromXml (*readSettings()->getXmlValue ("wrappedPluginList"));
    EXPECT_EQ (saved.getNumTypes(), 2);
}

TEST_F (Bridging, BridgingAgainReplacesTheCopyTheInformationFileAndTheEntryInPlace)
{
    auto echo = makePlugin ("Echo");
    auto verb = makePlugin ("Verb");
    addKnown ({ echo, verb });
    ASSERT_TRUE (bridge ({ echo }));
    ASSERT_TRUE (bridge ({ verb }));
    ASSERT_EQ (bridgedNames(), juce::StringArray ({ "Verb(QARNBridge)", "Echo(QARNBridge)" }));

    auto copy = vstCopy ("EchoQARNBridge.vst");
    // A stray file inside the old copy proves that bridging again replaces the copy instead of
    // merging into it.
    contentsOf (copy).getChildFile ("left-over").replaceWithText ("from the earlier copy");
    informationFile ("EchoQARNBridge_vst.xml").replaceWithText ("stale");

    // A new version proves that the bridged entry itself is updated.
    echo.version = "2.0";
    lookAndFeel.alerts.clear();
    ASSERT_TRUE (bridge ({ echo }));

    EXPECT_FALSE (contentsOf (copy).getChildFile ("left-over").exists());
    EXPECT_TRUE (contentsOf (copy).getChildFile ("MacOS/EchoQARNBridge.so").existsAsFile());
    EXPECT_EQ (informationFile ("EchoQARNBridge_vst.xml").loadFileAsString(), expectedInformation (echo));
    // The entry keeps its place rather than moving to the front as a new one would.
    EXPECT_EQ (bridgedNames(), juce::StringArray ({ "Verb(QARNBridge)", "Echo(QARNBridge)" }));
    EXPECT_EQ (bridged().getTypes()[1].version, "2.0");
    // The count covers only this run.
    EXPECT_EQ (lookAndFeel.alerts[0].message, "You've bridged 1 plugins");
}

TEST_F (Bridging, AMissingBundleStopsAtThatPluginNamingOnlyTheBaseName)
{
    // Only the effect VST base bundle is removed, so Amp (AudioUnit) can still be bridged and Echo
    // (VST) cannot.
    bundles.getFolder().getChildFile ("Ferrolink.vst").deleteRecursively();

    juce::Array<juce::PluginDescription> chosen { makePlugin ("Amp", "AudioUnit"), makePlugin ("Echo"),
                                                  makePlugin ("Verb", "AudioUnit") };
    // Kept so the entries after the failure can be compared with what they were before.
    auto original = chosen;

    EXPECT_FALSE (BridgedCopyMaker::createBridgedCopies (bridgeBundleFolder, chosen));

    ASSERT_EQ (lookAndFeel.alerts.size(), 1);
    EXPECT_EQ (lookAndFeel.alerts[0].title, "Wrapping failed");
    // The message names the missing base bundle and ends with the system's error text.
    EXPECT_EQ (lookAndFeel.alerts[0].message, "Couldn't copy bridge plugin.\nEither Ferrolink is missing or you need "
                                              "to run this program with admin rights...\n\nNo such file or directory");
    EXPECT_EQ (lookAndFeel.alerts[0].icon, juce::MessageBoxIconType::WarningIcon);
    EXPECT_EQ (lookAndFeel.alerts[0].buttons, juce::StringArray ("Okay"));

    // The first was bridged and changed in place; the rest were not touched.
    auto ampCopy = qarn::Folders::userComponentsFolder().getChildFile ("AmpQARNBridge.component");
    EXPECT_TRUE (ampCopy.isDirectory());
    // A successful copy rewrites its entry in the caller's array in place, pointing at the copy.
    EXPECT_EQ (chosen[0].fileOrIdentifier, ampCopy.getFullPathName());
    // The run stops at the first failure, so Echo and every plug-in after it are left as they
    // were.
    EXPECT_EQ (chosen[1].fileOrIdentifier, original[1].fileOrIdentifier);
    EXPECT_EQ (chosen[2].fileOrIdentifier, original[2].fileOrIdentifier);
    EXPECT_FALSE (vstCopy ("EchoQARNBridge.vst").exists());
    EXPECT_FALSE (qarn::Folders::userComponentsFolder().getChildFile ("VerbQARNBridge.component").exists());
    // The progress bar is removed on failure as well.
    EXPECT_EQ (plugins().getNumChildComponents(), 4);
}

TEST_F (Bridging, AnEmptyArrayIsDoneAtOnceWithoutAMessage)
{
    juce::Array<juce::PluginDescription> none;
    // An empty selection returns true at once: no alert, no progress bar and no folders are made.
    EXPECT_TRUE (BridgedCopyMaker::createBridgedCopies (bridgeBundleFolder, none));
    EXPECT_TRUE (lookAndFeel.alerts.isEmpty());
    EXPECT_EQ (plugins().getNumChildComponents(), 4);
    EXPECT_FALSE (qarn::Folders::userPlugInsFolder().exists());
}

// Each case puts a file where a needed folder should be and lists the alerts expected, in order.
TEST_F (Bridging, FoldersThatCannotBeMadeAreReported)
{
    struct Case { const char* blocked; const char* format; juce::StringArray messages; };

    // A plain file where a folder belongs makes that folder impossible to create.
    for (auto& c : { Case { "Library/Audio", "AudioUnit", { "Couldn't create user plug-in folder", "Couldn't create user AU folder",
                                                            "Couldn't copy bridge plugin.\nEither Ferrolink is missing or you need to run "
                                                            "this program with admin rights...\n\nFile exists" } },
                     Case { ".vst", "VST", { "Couldn't create user VST folder",
                                             "Couldn't copy bridge plugin.\nEither Ferrolink is missing or you "
                                             "need to run this program with admin rights...\n\nFile exists" } },
                     Case { "Library/Application Support/QARN/Settings", "VST", { "Couldn't create plug-in settings folder" } },
                     Case { "Library/Application Support/QARN/Settings/EchoQARNBridge_vst.xml/", "VST", { "Couldn't create plug-in info file" } } })
    {
        // Clears the copies, information files and blockers left by the previous case.
        lookAndFeel.alerts.clear();
        qarn::Folders::userLibraryFolder().getChildFile ("Audio").deleteRecursively();
        qarn::Folders::userVstFolder().deleteRecursively();
        qarn::Folders::informationFolder().deleteRecursively();

        auto blocked = home.getFolder().getChildFile (c.blocked);

        // A trailing "/" means the information file's own path is taken by a folder that is not
        // empty, so it cannot be replaced by a file.
        if (juce::String (c.blocked).endsWith ("/"))
            blocked.getChildFile ("inside").create();      // a folder, not empty, where the information file belongs
        else
            ASSERT_TRUE (blocked.create().wasOk()) << c.blocked;

        juce::Array<juce::PluginDescription> chosen { makePlugin ("Echo", c.format) };
        EXPECT_FALSE (BridgedCopyMaker::createBridgedCopies (bridgeBundleFolder, chosen)) << c.blocked;

        juce::StringArray messages;

        for (auto& alert : lookAndFeel.alerts)
        {
            EXPECT_EQ (alert.title, "Wrapping failed");
            EXPECT_EQ (alert.buttons, juce::StringArray ("Okay"));
            messages.add (alert.message);
        }

        EXPECT_EQ (messages.joinIntoString ("|"), c.messages.joinIntoString ("|")) << c.blocked;
        // In every case the failed plug-in's description keeps its original path.
        EXPECT_EQ (chosen[0].fileOrIdentifier, makePlugin ("Echo", c.format).fileOrIdentifier) << c.blocked;
        // Removes the blocker so it cannot affect the next case.
        blocked.deleteRecursively();
    }
}

TEST_F (Bridging, HostileNamesStayInsideTheirFolders)
{
    // The working folder is where a name read as a relative path would land.
    auto workingFolder = home.getFolder().getChildFile ("cwd");
    workingFolder.createDirectory();
    auto previousWorkingFolder = File::getCurrentWorkingDirectory();
    workingFolder.setAsCurrentWorkingDirectory();

    juce::Array<juce::PluginDescription> chosen;

    for (auto name : { "..", "~", "~root", "../../../x", "<Rock & Roll>" })
        chosen.add (makePlugin (name));

    // The user VST folder is where the copies belong (on Linux it sits in HOME).
    qarn::Folders::userVstFolder().createDirectory();
    // A snapshot of the home's top-level entries; the run may add nothing next to them.
    auto homeBefore = home.getFolder().findChildFiles (File::findFilesAndDirectories, false);
    auto copies = chosen;
    const bool allBridged = bridge (copies);
    // The working folder is restored before the ASSERT, because a failing ASSERT returns from the
    // test early.
    previousWorkingFolder.setAsCurrentWorkingDirectory();
    ASSERT_TRUE (allBridged);

    EXPECT_EQ (workingFolder.getNumberOfChildFiles (File::findFilesAndDirectories), 0);
    EXPECT_EQ (home.getFolder().findChildFiles (File::findFilesAndDirectories, false), homeBefore);

    for (auto& plugin : chosen)
    {
        const BridgedCopyNames names (plugin);
        EXPECT_TRUE (names.bridgedCopy.isDirectory()) << plugin.name;
        // Looks up the executable with the same fileInFolder rule, since the copy name may contain
        // characters that getChildFile would treat as a path.
        EXPECT_TRUE (qarn::Folders::fileInFolder (contentsOf (names.bridgedCopy).getChildFile ("MacOS"),
                                                  names.copyExecutableName).existsAsFile()) << plugin.name;
        EXPECT_NE (juce::parseXML (infoPlistOf (names.bridgedCopy)), nullptr) << plugin.name;
        EXPECT_TRUE (names.informationFile.existsAsFile()) << plugin.name;
    }

    // Five names give five distinct copies and entries: no two hostile names collide.
    EXPECT_EQ (qarn::Folders::userVstFolder().getNumberOfChildFiles (File::findFilesAndDirectories), 5);
    EXPECT_EQ (bridged().getNumTypes(), 5);
}

TEST_F (Bridging, TheRewrapAfterAnUpdateAndTheUpdateWordMakeEveryBridgedCopyAnew)
{
    auto echo = makePlugin ("Echo"), organ = makePlugin ("Organ", "AudioUnit", true);
    addKnown ({ echo, organ, makePlugin ("Verb") });
    ASSERT_TRUE (bridge ({ echo, organ }));
    // Bridges two of the three, saves, then drops the window content so each way of rewrapping
    // starts from the saved settings alone.
    settle();
    content.reset();

    // The same checks are run for the automatic rewrap after an update and for the program started
    // with the "/update" argument.
    for (juce::String how : { "after an update from 1.1.8", "/update" })
    {
        SCOPED_TRACE (how);
        lookAndFeel.alerts.clear();

        for (auto& plugin : { echo, organ })
        {
            // A stray file and a stale information file for each copy prove that both ways rebuild
            // them from scratch.
            contentsOf (BridgedCopyNames (plugin).bridgedCopy).getChildFile ("left-over").create();
            BridgedCopyNames (plugin).informationFile.replaceWithText ("stale");
        }

        if (how == "/update")
        {
            // The built program is started as a child process and given 60 seconds to exit with
            // status 0.
            ChildProgram wrapdesk;
            ASSERT_TRUE (wrapdesk.start ({ builtProgram ("Wrapdesk").getFullPathName(), how }));
            ASSERT_TRUE (wrapdesk.waitForExit (60000));
            EXPECT_EQ (wrapdesk.getExitStatus(), 0);
        }
        else
        {
            // A stored version lower than the running one makes startModel treat this start as the
            // first after an update, which rebridges every saved copy.
            readSettings()->setValue ("lastUsedVersion", 65800);
            startModel();
            EXPECT_EQ (alertTitles(), juce::StringArray ({ "Success", "Update completed" }));
            EXPECT_EQ (lookAndFeel.alerts[0].message, "You've bridged 2 plugins");
            content.reset();
        }

        for (auto& plugin : { echo, organ })
        {
            const BridgedCopyNames names (plugin);
            EXPECT_FALSE (contentsOf (names.bridgedCopy).getChildFile ("left-over").exists()) << plugin.name;
            EXPECT_TRUE (contentsOf (names.bridgedCopy).getChildFile ("MacOS").getChildFile (names.copyExecutableName)
                             .existsAsFile()) << plugin.name;
            EXPECT_EQ (names.informationFile.loadFileAsString(), expectedInformation (plugin)) << plugin.name;
        }

        auto settings = readSettings();
        juce::KnownPluginList saved;
        saved.recreateFromXml (*settings->getXmlValue ("wrappedPluginList"));
        EXPECT_EQ (saved.getNumTypes(), 2);
        // Both ways store the running version, so the next start does not rewrap again.
        EXPECT_EQ (settings->getIntValue ("lastUsedVersion"), 65801);
    }
}

TEST_F (Bridging, ARewrapThatFailsForOnePluginKeepsEveryOtherCopyAndNamesTheFailure)
{
    auto echo = makePlugin ("Echo"), organ = makePlugin ("Organ", "AudioUnit", true), verb = makePlugin ("Verb");
    addKnown ({ echo, organ, verb });
    ASSERT_TRUE (bridge ({ echo, organ, verb }));
    settle();
    content.reset();

    // The instrument bundle is gone: only the organ cannot be bridged again.
    ASSERT_TRUE (bundles.getFolder().getChildFile ("FerrolinkInstrument.component").deleteRecursively());
    lookAndFeel.alerts.clear();
    readSettings()->setValue ("lastUsedVersion", 65800);
    startModel();

    // The alerts come in this order: Organ's failure, the success for the other two, a summary
    // naming the failed plug-ins, then the update failure.
    EXPECT_EQ (alertTitles(), juce::StringArray ({ "Wrapping failed", "Success", "Wrapping failed", "Automatic update failed!" }));
    EXPECT_EQ (lookAndFeel.alerts[1].message, "You've bridged 2 plugins");
    EXPECT_EQ (lookAndFeel.alerts[2].message, "These plugins could not be bridged again:\n\nOrgan");

    for (auto& plugin : { echo, verb })
        EXPECT_TRUE (BridgedCopyNames (plugin).bridgedCopy.isDirectory()) << plugin.name;

    // Organ's old copy is removed rather than kept in a stale state.
    EXPECT_FALSE (BridgedCopyNames (organ).bridgedCopy.exists());
    settle();

    juce::KnownPluginList saved;
    saved.recreateFromXml (*readSettings()->getXmlValue ("wrappedPluginList"));
    juce::StringArray names;
    for (auto& type : saved.getTypes())
        names.add (type.name);
    // The saved list drops Organ and keeps the other two in their order.
    EXPECT_EQ (names, juce::StringArray ({ "Verb(QARNBridge)", "Echo(QARNBridge)" })) << names.joinIntoString (", ").toStdString();
}

TEST_F (Bridging, ACopyWhoseExecutableOrInfoPlistIsMissingFailsAndIsRemoved)
{
    // Each case moves one part of the effect base bundle aside.
    for (auto missing : { "MacOS/Ferrolink.so", "Info.plist" })
    {
        SCOPED_TRACE (missing);
        lookAndFeel.alerts.clear();
        auto part = bundles.getFolder().getChildFile ("Ferrolink.vst/Contents").getChildFile (missing);
        auto kept = part.getSiblingFile ("kept");
        ASSERT_TRUE (part.moveFileTo (kept));

        juce::Array<juce::PluginDescription> chosen { makePlugin ("Echo") };
        EXPECT_FALSE (BridgedCopyMaker::createBridgedCopies (bridgeBundleFolder, chosen));
        ASSERT_EQ (alertTitles(), juce::StringArray ("Wrapping failed"));
        EXPECT_EQ (lookAndFeel.alerts[0].message, "Couldn't copy bridge plugin.\nEither Ferrolink is missing or you need to run "
                                                  "this program with admin rights...\n\nNo such file or directory");
        // A copy missing a part is deleted, and no information file is left behind.
        EXPECT_FALSE (BridgedCopyNames (chosen[0]).bridgedCopy.exists());
        EXPECT_FALSE (BridgedCopyNames (chosen[0]).informationFile.exists());

        // Puts the part back so the next case starts with an intact bundle.
        ASSERT_TRUE (kept.moveFileTo (part));
    }
}
