/*
 * Tests plug-in scanning in the manager from start to finish. Each test writes settings, builds
 * MainContentComponent under a temporary home, starts a scan through the plug-in list component,
 * and works the modal format choice, folder chooser and progress windows from the message loop.
 * Meanwhile the recording look-and-feel answers alert boxes. Outcomes are read from the known
 * list, the "Scan complete" box text, the saved settings and the log, where worker-process scans
 * leave countable messages. A separate death test runs an in-process scan in a child process until
 * a plug-in kills it, then checks that the next start blacklists that file.
 */
#include <gtest/gtest.h>

#include "CustomPluginListComponentScanner.h"
#include "Folders.h"
#include "MainContentComponent.h"
#include "ModalWindows.h"
#include "RecordingLookAndFeel.h"
#include "TestSupport.h"

#include <optional>
#include <sys/wait.h>
#include <unistd.h>

using namespace qarn;
using namespace qarn::test;
using juce::File;

namespace
{
    const juce::String zamPlugin = "/usr/lib/vst/ZamDelay-vst.so";

    // Rereads the whole log on each call and counts the lines that start with prefix.
    int countLogMessages (const juce::String& prefix)
    {
        int count = 0;

        for (auto& message : readLogMessages (qarn::Folders::pontivexLogFile()))
            if (message.startsWith (prefix))
                ++count;

        return count;
    }

    // useCustomScanner selects scanning through a worker process. Extra keys such as
    // lastPluginScanPath_VST preset the folders a chooser offers. An ASSERT failure here only
    // leaves this helper; the calling test goes on.
    void writeSettings (bool backgroundScanning, const juce::StringPairArray& more = {})
    {
        juce::PropertiesFile settings (qarn::Folders::settingsFile(), WrapdeskModel::createStorageOptions());
        settings.setValue ("pluginList", "<KNOWNPLUGINS/>");
        settings.setValue ("useCustomScanner", backgroundScanning);

        for (auto& key : more.getAllKeys())
            settings.setValue (key, more[key]);

        ASSERT_TRUE (settings.save());
    }

    juce::String chooserTitle (const juce::String& formatName)
    {
        return "Select folders to scan for " + formatName + " plug-ins ...";
    }

    /** Waits for the folder choice of a format, optionally puts other folders
        into it, and presses "Scan". Returns the folders it offered. */
    juce::String chooseFolders (const juce::String& formatName, const juce::String& folders = {})
    {
        auto* chooser = waitForModalWindow (chooserTitle (formatName));

        if (chooser == nullptr)
            return "(no folder choice)";

        auto* pathList = findChildOfType<juce::FileSearchPathListComponent> (*chooser);
        auto offered = pathList->getPath().toString();

        if (folders.isNotEmpty())
            pathList->setPath (juce::FileSearchPath (folders));

        clickButton (*chooser, "Scan");
        return offered;
    }

    /** An alert window's message, as it gives it to accessibility clients. */
    juce::String messageOf (juce::AlertWindow& window)
    {
        // Strips the "<name>. " prefix from the window's description. For the progress window this
        // leaves the "Testing:..." text.
        return window.getDescription().fromFirstOccurrenceOf (window.getName() + ". ", false, false);
    }

    bool makeLink (const juce::String& target, const File& link)
    {
        // POSIX symlink returns 0 on success. Links put existing plug-in binaries into test
        // folders without copying them.
        return symlink (target.toRawUTF8(), link.getFullPathName().toRawUTF8()) == 0;
    }

    /** A manager model with an empty saved list, as after an earlier run. */
    struct ScanDriver : ::testing::Test
    {
        TemporaryHome home;
        RecordingLookAndFeel lookAndFeel { true };
        File bridgeBundleFolder = qarn::Folders::bridgeBundleFolder();
        std::unique_ptr<MainContentComponent> content;
        // The tests expect this folder to yield Chorus, Organ and Tremolo as AudioUnits, with
        // Chorus one folder down.
        const File fixtureFolder = sourceFile ("tests/fixtures/manager/ScanFolder");

        void start (bool backgroundScanning, const juce::StringPairArray& settings = {})
        {
            // Settings are written before the component is made, so they are in place when it
            // starts and loads its list and scan paths.
            writeSettings (backgroundScanning, settings);
            content = std::make_unique<MainContentComponent> (bridgeBundleFolder);
        }

        CustomPluginListComponent& plugins()        { return content->getPluginListComponent(); }
        juce::KnownPluginList& known()              { return content->getModel().getKnownList(); }
        // Index 0 is VST and index 1 is AudioUnit, matching the order of the format choice
        // toggles.
        juce::AudioPluginFormat& vst()              { return *content->getModel().getFormatManager().getFormat (0); }
        juce::AudioPluginFormat& audioUnit()        { return *content->getModel().getFormatManager().getFormat (1); }

        /** Waits for the "Scan complete" box of a format and the end of the scan;
            returns the box's message. */
        juce::String waitForScanComplete (const juce::String& formatName)
        {
            auto title = "Scan complete of " + formatName + " plug-ins";
            // Waits for both the box and the end of isScanning, so the next step never overlaps a
            // running scan. The timeout is 120000 ms.
            runMessageLoopUntil ([&] { return ! lookAndFeel.alertsTitled (title).isEmpty() && ! plugins().isScanning(); },
                                 120000);

            // The last box with that title is used, so a repeated scan checks its own result.
            auto boxes = lookAndFeel.alertsTitled (title);

            if (boxes.isEmpty())
                return "(no box)";

            EXPECT_EQ (boxes.getLast().icon, juce::MessageBoxIconType::InfoIcon);
            EXPECT_EQ (boxes.getLast().buttons, juce::StringArray ("Okay"));
            return boxes.getLast().message;
        }

        juce::StringArray sortedNames()
        {
            juce::StringArray names;

            for (auto& d : known().getTypes())
                names.add (d.name);

            // Sorted separately so the check does not depend on the table's current sort column.
            names.sort (false);
            return names;
        }

        void scanTheFixtureFolderTwice (bool backgroundScanning)
        {
            start (backgroundScanning);

            // The second scan finds the same three files, but all are already known, so none are
            // new.
            for (auto expected : { "3 new plug-ins found of 3 plug-ins.", "0 new plug-ins found of 3 plug-ins." })
            {
                plugins().scanFor (audioUnit());
                chooseFolders ("AudioUnit", fixtureFolder.getFullPathName());
                EXPECT_EQ (waitForScanComplete ("AudioUnit"), expected);
            }

            // The bridge plug-in's bundle is never scanned; the others are found at any depth.
            EXPECT_EQ (sortedNames(), juce::StringArray ({ "Chorus", "Organ", "Tremolo" }));
            EXPECT_NE (known().getTypeForFile (fixtureFolder.getChildFile ("nested/Chorus.component")
                                                              .getFullPathName()), nullptr);

            // One worker per format scan, asked once per file.
            EXPECT_EQ (countLogMessages ("in slave mode"), backgroundScanning ? 2 : 0);
            EXPECT_EQ (countLogMessages ("send message to slave, scanning for "), backgroundScanning ? 6 : 0);
            EXPECT_EQ (countLogMessages ("send message to slave, scanning for FerrolinkQARNBridge"), 0);
            EXPECT_TRUE (known().getBlacklistedFiles().isEmpty());
        }
    };
}

TEST_F (ScanDriver, ScansAFolderThroughTheWorkerAndTheSecondScanFindsNothingNew)
{
    scanTheFixtureFolderTwice (true);
}

TEST_F (ScanDriver, ScansAFolderInTheManagerAndTheSecondScanFindsNothingNew)
{
    scanTheFixtureFolderTwice (false);
}

TEST_F (ScanDriver, TheFormatChoiceOffersEveryFormatAndScansTheChosenOnes)
{
    start (false);

    struct Case { bool scanVst, scanAudioUnit; const char* nextWindow; };

    // With neither format chosen nothing is scanned. AudioUnit alone opens its chooser. With both
    // chosen, VST's chooser comes first.
    for (auto c : { Case { false, false, nullptr }, Case { false, true, "AudioUnit" }, Case { true, true, "VST" } })
    {
        juce::StringArray texts;
        bool allOn = true;
        int width = 0;

        // Queued before scanAllFormats because the choice box runs modally inside that call. This
        // lambda runs from that modal loop, reads and sets the toggles, then presses Continue, so
        // the captured locals are filled when the call returns. An ASSERT failure here only leaves
        // the lambda.
        juce::MessageManager::callAsync ([&]
        {
            auto* window = foremostAlertWindow();
            ASSERT_NE (window, nullptr);
            EXPECT_EQ (window->getName(), "Choose what to scan");

            for (auto* child : window->getChildren())
            {
                if (auto* toggle = dynamic_cast<juce::ToggleButton*> (child))
                {
                    texts.add (toggle->getButtonText());
                    allOn = allOn && toggle->getToggleState();
                    width = toggle->getWidth();
                    toggle->setToggleState (toggle->getButtonText().contains ("VST") ? c.scanVst : c.scanAudioUnit,
                                            juce::dontSendNotification);
                }
            }

            clickButton (*window, "Continue");
        });

        plugins().scanAllFormats (false);

        EXPECT_EQ (texts, juce::StringArray ({ "Scan VST plugins", "Scan AudioUnit plugins" }));
        EXPECT_TRUE (allOn);
        // Each toggle is half the component's width, rounded.
        EXPECT_EQ (width, juce::roundToInt (plugins().getWidth() / 2.0));

        if (c.nextWindow == nullptr)
        {
            EXPECT_FALSE (plugins().isScanning());
            EXPECT_EQ (plugins().getFormatBeingScanned(), nullptr);
            continue;
        }

        auto* chooser = waitForModalWindow (chooserTitle (c.nextWindow));
        ASSERT_NE (chooser, nullptr) << c.nextWindow;
        // After cancelling VST's chooser with both formats chosen, the loop stops. The AudioUnit
        // chooser that follows is checked after the loop.
        clickButton (*chooser, "Cancel");

        if (c.scanVst)
            break;

        // The AudioUnit-only scan must end before the next case starts a new choice.
        ASSERT_TRUE (runMessageLoopUntil ([this] { return ! plugins().isScanning(); }));
    }

    // Cancelling the folder choice goes on to the next format without a message.
    EXPECT_NE (waitForModalWindow (chooserTitle ("AudioUnit")), nullptr);
    EXPECT_TRUE (lookAndFeel.alerts.isEmpty());
}

TEST_F (ScanDriver, MissingFoldersAreReportedAndTheOtherFoldersAreStillScanned)
{
    start (false);
    auto missing = home.getFolder().getChildFile ("missing");
    auto plainFile = home.getFolder().getChildFile ("plain.txt");
    plainFile.replaceWithText ("not a folder");

    plugins().scanFor (audioUnit());
    // The three folders are joined with ';'. The missing folder and the plain file each get their
    // own box, in the given order, and the fixture folder in between is still scanned.
    chooseFolders ("AudioUnit", missing.getFullPathName() + ";" + fixtureFolder.getFullPathName() + ";"
                                  + plainFile.getFullPathName());

    EXPECT_EQ (waitForScanComplete ("AudioUnit"), "3 new plug-ins found of 3 plug-ins.");

    auto boxes = lookAndFeel.alertsTitled ("Missing Folder");
    ASSERT_EQ (boxes.size(), 2);
    EXPECT_EQ (boxes[0].message, "Folder " + missing.getFullPathName() + " does not exist or is not a directory!");
    EXPECT_EQ (boxes[1].message, "Folder " + plainFile.getFullPathName() + " does not exist or is not a directory!");
    EXPECT_EQ (boxes[0].icon, juce::MessageBoxIconType::WarningIcon);
    EXPECT_EQ (boxes[0].buttons, juce::StringArray ("Okay"));
}

TEST_F (ScanDriver, FoldersThatHoldFarMoreThanPlugInsAreRecognised)
{
    auto homeFolder = home.getFolder();
    auto temporary = File::getSpecialLocation (File::tempDirectory);

    struct Case { juce::String folder; bool warned; };

    // Warned folders are the root, the home folder and certain folders inside it, the temp folder
    // and /usr. The home and Desktop cases pass in uppercase too, and are still warned. Deeper
    // folders below those, and plug-in folders, are not warned.
    for (auto& c : { Case { "/", true },
                     Case { homeFolder.getFullPathName(), true },
                     Case { homeFolder.getFullPathName().toUpperCase(), true },
                     Case { homeFolder.getChildFile ("DESKTOP").getFullPathName(), true },
                     Case { homeFolder.getChildFile ("Music").getFullPathName(), true },
                     Case { homeFolder.getChildFile ("Pictures").getFullPathName(), true },
                     Case { temporary.getFullPathName(), true },
                     Case { "/usr", true },
                     Case { homeFolder.getChildFile ("Music/Loops").getFullPathName(), false },
                     Case { homeFolder.getChildFile ("plugins").getFullPathName(), false },
                     Case { "/usr/lib/vst", false },
                     Case { fixtureFolder.getFullPathName(), false } })
        EXPECT_EQ (CustomPluginListComponent::Scanner::shouldNotBeScanned (File (c.folder)), c.warned) << c.folder;
}

TEST_F (ScanDriver, DecliningTheWarningMovesOnToTheNextFormatWithoutAMessage)
{
    juce::StringPairArray folders;
    // VST's saved folder is the home folder, which triggers the warning. AudioUnit's saved folder
    // is the fixture.
    folders.set ("lastPluginScanPath_VST", home.getFolder().getFullPathName());
    folders.set ("lastPluginScanPath_AudioUnit", fixtureFolder.getFullPathName());
    start (true, folders);
    // Declining the warning for VST skips that format's scan.
    lookAndFeel.answers.set ("Plug-in Scanning", "Cancel");

    plugins().scanAllFormats (true);
    EXPECT_EQ (chooseFolders ("VST"), home.getFolder().getFullPathName());

    EXPECT_EQ (chooseFolders ("AudioUnit"), fixtureFolder.getFullPathName());
    EXPECT_EQ (plugins().getFormatBeingScanned(), &audioUnit());
    EXPECT_EQ (waitForScanComplete ("AudioUnit"), "3 new plug-ins found of 3 plug-ins.");

    // Only two boxes appear: the warning and AudioUnit's completion. Declining produces no VST
    // completion box.
    ASSERT_EQ (lookAndFeel.alerts.size(), 2);
    auto& warning = lookAndFeel.alerts.getReference (0);
    EXPECT_EQ (warning.title, "Plug-in Scanning");
    EXPECT_EQ (warning.message, "If you choose to scan folders that contain non-plug-in files, then scanning may take "
                                "a long time, and can cause crashes when attempting to load unsuitable files.\r\n"
                                "Are you sure you want to scan the folder \"" + home.getFolder().getFullPathName() + "\"?");
    EXPECT_EQ (warning.buttons, juce::StringArray ({ "Scan", "Cancel" }));
    EXPECT_EQ (warning.icon, juce::MessageBoxIconType::WarningIcon);
    EXPECT_TRUE (lookAndFeel.alertsTitled ("Scan complete of VST plug-ins").isEmpty());

    // Waits until no format is in progress, so the fixture is not torn down during a scan.
    ASSERT_TRUE (runMessageLoopUntil ([this] { return plugins().getFormatBeingScanned() == nullptr; }));
}

TEST_F (ScanDriver, AcceptingTheWarningScansTheFolder)
{
    start (false);
    auto desktop = home.getFolder().getChildFile ("Desktop");
    // One component is copied into Desktop, so the warned folder holds exactly one plug-in.
    ASSERT_TRUE (fixtureFolder.getChildFile ("Organ.component").copyDirectoryTo (desktop.getChildFile ("Organ.component")));

    plugins().scanFor (audioUnit());
    // The warning has no preset answer, so the look-and-feel presses its first button, "Scan".
    chooseFolders ("AudioUnit", desktop.getFullPathName());

    EXPECT_EQ (waitForScanComplete ("AudioUnit"), "1 new plug-ins found of 1 plug-ins.");
    EXPECT_EQ (lookAndFeel.alertsTitled ("Plug-in Scanning").size(), 1);
}

TEST_F (ScanDriver, CancellingTheProgressWindowStillShowsTheScanCompleteBox)
{
    start (true);
    auto folder = home.getFolder().getChildFile ("slow");
    folder.createDirectory();
    // The link points at a plug-in that hangs, so the progress window stays on that file.
    ASSERT_TRUE (makeLink (QARN_HANGING_PLUGIN, folder.getChildFile ("Hanging.so")));

    plugins().scanFor (vst());
    chooseFolders ("VST", folder.getFullPathName());

    auto* progress = waitForModalWindow ("Scanning for VST plug-ins ...");
    ASSERT_NE (progress, nullptr);
    // Waits until the worker reports testing the hanging file before cancelling.
    ASSERT_TRUE (runMessageLoopUntil ([progress] { return messageOf (*progress).endsWith ("Hanging.so"); }));
    EXPECT_EQ (messageOf (*progress), "Testing:\n\n" + folder.getChildFile ("Hanging.so").getFullPathName());

    clickButton (*progress, "Cancel");

    EXPECT_EQ (waitForScanComplete ("VST"), "No suitable plug-ins found in the selected folders");
    // A cancelled hang is not recorded as a crash, so nothing is blacklisted.
    EXPECT_TRUE (known().getBlacklistedFiles().isEmpty());
}

TEST_F (ScanDriver, TheChosenFoldersAreOfferedAgainAlsoWhenNothingWasFound)
{
    start (false);
    auto empty = home.getFolder().getChildFile ("empty");
    empty.createDirectory();

    plugins().scanFor (vst());
    // With no saved path, the chooser offers the format's default locations.
    EXPECT_EQ (chooseFolders ("VST", empty.getFullPathName()), vst().getDefaultLocationsToSearch().toString());
    EXPECT_EQ (waitForScanComplete ("VST"), "No suitable plug-ins found in the selected folders");

    juce::PropertiesFile saved (qarn::Folders::settingsFile(), WrapdeskModel::createStorageOptions());
    // The chosen folder is saved even though the scan found nothing.
    EXPECT_EQ (saved.getValue ("lastPluginScanPath_VST"), empty.getFullPathName());

    plugins().scanFor (vst());
    auto* chooser = waitForModalWindow (chooserTitle ("VST"));
    ASSERT_NE (chooser, nullptr);
    EXPECT_EQ (findChildOfType<juce::FileSearchPathListComponent> (*chooser)->getPath().toString(),
               empty.getFullPathName());

    clickButton (*chooser, "Cancel");
    ASSERT_TRUE (runMessageLoopUntil ([this] { return ! plugins().isScanning(); }));
    // Cancelling the second chooser adds no new completion box, so the count stays at one.
    EXPECT_TRUE (lookAndFeel.alertsTitled ("Scan complete of VST plug-ins").size() == 1);
}

//==============================================================================
namespace
{
    // Its presence marks the child process started by the death test.
    constexpr const char* crashChildVariable = "QARN_SCAN_CRASH_CHILD";

    /** Scans the VST folders offered in the manager process until a plug-in ends it. */
    [[noreturn]] void scanInTheManagerUntilItCrashes()
    {
        RecordingLookAndFeel lookAndFeel { true };
        File bridgeBundleFolder = qarn::Folders::bridgeBundleFolder();
        MainContentComponent content (bridgeBundleFolder);

        content.getPluginListComponent().scanFor (*content.getModel().getFormatManager().getFormat (0));
        chooseFolders ("VST");
        runMessageLoopUntil ([] { return false; }, 120000);
        std::exit (0);
    }
}

TEST (ScanCrash, APluginThatCrashesAnInProcessScanIsNamedInTheDeadMansPedalAndBlacklistedAtTheNextStart)
{
    // The threadsafe style runs this test again in a fresh process of the binary, which repeats
    // the code up to EXPECT_EXIT. The environment variable then tells that child to skip the
    // setup.
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    // The crashing scan runs in a fresh process of this program that re-runs
    // this test up to the scan; it takes over the HOME made here.
    const bool inCrashingProcess = juce::SystemStats::getEnvironmentVariable (crashChildVariable, {}).isNotEmpty();
    // Only the parent creates and later removes the temporary home. The child inherits the
    // environment and works in the same folder.
    std::optional<TemporaryHome> home;

    if (! inCrashingProcess)
        home.emplace();

    auto folder = File::getSpecialLocation (File::userHomeDirectory).getChildFile ("plugins");
    auto crashing = folder.getChildFile ("Crashing.so");

    if (! inCrashingProcess)
    {
        ASSERT_TRUE (folder.createDirectory());
        ASSERT_TRUE (makeLink (QARN_CRASHING_PLUGIN, crashing));
        ASSERT_TRUE (makeLink (zamPlugin, folder.getChildFile ("ZamDelay.so")));

        juce::StringPairArray folders;
        folders.set ("lastPluginScanPath_VST", folder.getFullPathName());
        writeSettings (false, folders);
    }

    // Set before EXPECT_EXIT so the child inherits it, and cleared afterwards for the parent's own
    // start below.
    setenv (crashChildVariable, "1", 1);
    EXPECT_EXIT (scanInTheManagerUntilItCrashes(), [] (int status) { return WIFSIGNALED (status); }, "");
    unsetenv (crashChildVariable);

    // The crash left the path of the plug-in being scanned in the crashed-plugins file.
    EXPECT_EQ (qarn::Folders::crashedPluginsFile().loadFileAsString().trim(), crashing.getFullPathName());

    // The next start blacklists it, and a new scan passes over it.
    RecordingLookAndFeel lookAndFeel { true };
    File bridgeBundleFolder = qarn::Folders::bridgeBundleFolder();
    MainContentComponent content (bridgeBundleFolder);
    auto& known = content.getModel().getKnownList();

    // Starting up moves that path into the blacklist and deletes the file.
    EXPECT_EQ (known.getBlacklistedFiles(), juce::StringArray (crashing.getFullPathName()));
    EXPECT_FALSE (qarn::Folders::crashedPluginsFile().exists());

    content.getPluginListComponent().scanFor (*content.getModel().getFormatManager().getFormat (0));
    chooseFolders ("VST");

    auto title = "Scan complete of VST plug-ins";
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! lookAndFeel.alertsTitled (title).isEmpty(); }, 120000));
    // The blacklisted link is passed over, so only the ZamDelay.so link is found: 1 of 1.
    EXPECT_EQ (lookAndFeel.alertsTitled (title)[0].message, "1 new plug-ins found of 1 plug-ins.");
    EXPECT_NE (known.getTypeForFile (folder.getChildFile ("ZamDelay.so").getFullPathName()), nullptr);
    EXPECT_EQ (known.getBlacklistedFiles(), juce::StringArray (crashing.getFullPathName()));
}
