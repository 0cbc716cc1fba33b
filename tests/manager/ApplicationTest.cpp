/*
 * Runs the built manager program as a child process under a temporary home and checks, from the
 * lines it writes to the shared log file, which start-up path each command line takes. It also
 * builds the main window in this process to check its size, title, content, first scan and alerts.
 * Each test creates a TemporaryHome first, so the log, settings and folders resolved by Folders
 * are fresh. The log is read only after the child has exited or has logged its last start-up line.
 * The window tests capture alerts through the fixture's recording look-and-feel.
 */
#include <gtest/gtest.h>

#include "DiagnosticLog.h"
#include "Folders.h"
#include "MainContentComponent.h"
#include "RecordingLookAndFeel.h"
#include "ScannerMasterProcess.h"
#include "TestSupport.h"
#include "VEXOMasterWrapperApplication.h"

using namespace qarn;
using namespace qarn::test;
using juce::File;

namespace
{
    // One minute, used both for waiting on a child's exit and for waiting until a log line
    // appears.
    constexpr int startTimeoutMs = 60000;

    juce::StringArray managerMessages (const juce::String& commandLine)
    {
        return { "starting up...",
                 "initialise with command line " + commandLine,
                 "in invokeChildProcess",
                 "ScannerSlaveProcess created",
                 "in main mode",
                 "trying to create main window...",
                 "creating main window with toDo: " + commandLine,
                 "successfully applied!",
                 "mainContentComponent created",
                 "...finished!" };
    }

    // Reads back every message in the log file of the current temporary home, so it must be called
    // after that home exists.
    juce::StringArray logMessages()
    {
        return readLogMessages (qarn::Folders::pontivexLogFile());
    }
}

TEST (Application, CommandWordsRunWithoutAWindowAndQuit)
{
    // Each word gets its own TemporaryHome, so the log and settings of one word never carry into
    // the next.
    for (auto word : { "/install", "/installer", "/update", "/update-now", "/uninstall" })
    {
        TemporaryHome home;
        ChildProgram wrapdesk;
        ASSERT_TRUE (wrapdesk.start ({ builtProgram ("Wrapdesk").getFullPathName(), word }));

        // ASSERT stops the test if the child hangs, because the log and settings are compared only
        // after the child exits.
        ASSERT_TRUE (wrapdesk.waitForExit (startTimeoutMs)) << word;
        EXPECT_EQ (wrapdesk.getExitStatus(), 0) << word;
        EXPECT_EQ (logMessages(), managerMessages (word)) << word;

        // The uninstall leaves no settings file behind.
        if (juce::String (word) == "/uninstall")
        {
            // After the uninstall nothing else is checked for that word.
            EXPECT_FALSE (qarn::Folders::settingsFile().exists());
            continue;
        }

        // Reads the file with the model's own storage options, so it is parsed in the same format
        // the program saved it in.
        juce::PropertiesFile settings (qarn::Folders::settingsFile(), WrapdeskModel::createStorageOptions());
        EXPECT_EQ (settings.getIntValue ("lastUsedVersion"), 65801) << word;
        // The value is compared as a string, not as a number.
        EXPECT_EQ (settings.getValue ("writeBridgeLogs"), "0") << word;
    }
}

TEST (Application, AnEmptyCommandLineOpensTheMainWindow)
{
    TemporaryHome home;
    ChildProgram wrapdesk;
    ASSERT_TRUE (wrapdesk.start ({ builtProgram ("Wrapdesk").getFullPathName() }));

    // With no word the program stays open, so readiness is judged by its last start-up line rather
    // than by its exit.
    ASSERT_TRUE (waitForLogMessage (qarn::Folders::pontivexLogFile(), "...finished!", startTimeoutMs));
    EXPECT_EQ (logMessages(), managerMessages ({}));
    EXPECT_TRUE (wrapdesk.isRunning());
    // Kills the still-running child so it does not outlive the test.
    wrapdesk.kill();
}

TEST (Application, AWorkerCommandLineNamingAPipeNobodyServesOpensTheMainWindow)
{
    TemporaryHome home;
    const juce::String commandLine = "--PluginScannerUID:p0123456789abcdef";

    ChildProgram wrapdesk;
    ASSERT_TRUE (wrapdesk.start ({ builtProgram ("Wrapdesk").getFullPathName(), commandLine }));

    ASSERT_TRUE (waitForLogMessage (qarn::Folders::pontivexLogFile(), "...finished!", startTimeoutMs));
    EXPECT_EQ (logMessages(), managerMessages (commandLine));
    EXPECT_TRUE (wrapdesk.isRunning());
    wrapdesk.kill();
}

TEST (Application, AWorkerStartedByItsCoordinatorLogsTheWorkerSequence)
{
    TemporaryHome home;
    // Lets this test process write to the same log file as the worker it starts.
    writeToLogFile ("coordinator");

    auto scanner = std::make_unique<ScannerMasterProcess> (builtProgram ("Wrapdesk"));
    juce::OwnedArray<juce::PluginDescription> found;
    juce::VSTPluginFormat vst;
    // Drives the built program as a worker for one VST file path. The log is read only after this
    // call returns.
    scanner->findPluginTypes (vst, found, "/usr/lib/vst/ZamDelay-vst.so");

    auto messages = logMessages();
    // Index of the first "starting up..." line; a negative result means the worker never logged
    // its start.
    auto start = findMessage (messages, "starting up...");
    ASSERT_GE (start, 0);

    // The coordinator and the worker write to the same log, and the worker's
    // answer may be logged on its connection thread while its start-up lines
    // are still being written: only the start-up lines are compared, in order.
    const juce::StringArray startUpLines { "starting up...", "initialise with command line ", "in invokeChildProcess",
                                           "ScannerSlaveProcess created", "in slave mode", "invoke child process" };
    juce::StringArray workerMessages;
    // Scans forward from the worker's first line and keeps any line that starts with one of the
    // six prefixes, stopping after six matches. The prefix "initialise with command line " matches
    // whatever pipe id follows it.
    for (int i = start; i < messages.size() && workerMessages.size() < 6; ++i)
        for (auto& line : startUpLines)
            if (messages[i].startsWith (line))
                workerMessages.add (messages[i]);

    EXPECT_EQ (workerMessages[0], "starting up...");
    // The pipe id varies, so only its leading "p" is checked.
    EXPECT_TRUE (workerMessages[1].startsWith ("initialise with command line --PluginScannerUID:p"));
    EXPECT_EQ (workerMessages[2], "in invokeChildProcess");
    EXPECT_EQ (workerMessages[3], "ScannerSlaveProcess created");
    EXPECT_EQ (workerMessages[4], "in slave mode");
    EXPECT_EQ (workerMessages[5], "invoke child process");
    // No line anywhere in the log says main mode, so a worker with a coordinator never falls back
    // to the window.
    EXPECT_EQ (findMessage (messages, "in main mode"), -1);
}

namespace
{
    // Gives each window test a fresh home and an alert recorder. Both are members, so they outlive
    // the window built in the test body.
    struct MainWindowTest : ::testing::Test
    {
        TemporaryHome home;
        RecordingLookAndFeel lookAndFeel { true };
    };
}

TEST_F (MainWindowTest, AnEmptyCommandLineShowsThe800By600WindowWithItsTitle)
{
    VEXOMasterWrapperApplication::MainWindow window ("Pontivex", {});

    EXPECT_TRUE (window.isVisible());
    EXPECT_EQ (window.getName(), "Pontivex - 1.1.9");
    EXPECT_TRUE (window.isUsingNativeTitleBar());
    EXPECT_EQ (window.getWidth(), 800);
    EXPECT_EQ (window.getHeight(), 600);
    EXPECT_NE (dynamic_cast<MainContentComponent*> (window.getContentComponent()), nullptr);
    // The window's bundle folder must equal the one Folders resolves.
    EXPECT_EQ (window.bridgeBundleFolder, qarn::Folders::bridgeBundleFolder());
    // Opening with an empty command line raises no alert at all.
    EXPECT_TRUE (lookAndFeel.alerts.isEmpty());
}

TEST_F (MainWindowTest, TheShownWindowStartsTheFirstScanFromTheMessageLoop)
{
    VEXOMasterWrapperApplication::MainWindow window ("Pontivex", {});
    auto* content = dynamic_cast<MainContentComponent*> (window.getContentComponent());
    ASSERT_NE (content, nullptr);

    auto& plugins = content->getPluginListComponent();
    // Right after construction no format is being scanned: the first scan waits for a posted
    // message.
    EXPECT_EQ (plugins.getFormatBeingScanned(), nullptr);

    // Delivering the queued messages runs the posted start, which scans the model's first
    // registered format.
    deliverPendingMessages();
    EXPECT_EQ (plugins.getFormatBeingScanned(), content->getModel().getFormatManager().getFormat (0));
}

TEST_F (MainWindowTest, UnknownWordsGiveTheAlertWithTheWholeCommandLine)
{
    struct Case { const char* commandLine; bool alerts; };

    // Matching is by exact word: "/Install" differs only in case and is unknown, and "/foo /bar"
    // is unknown as a whole, while "/installer" and "/update-now" are known.
    for (auto c : { Case { "/Install", true }, Case { "/foo /bar", true }, Case { "/installer", false },
                    Case { "/update-now", false } })
    {
        // The recorder is shared across iterations, so it is emptied before each window is built.
        lookAndFeel.alerts.clear();
        VEXOMasterWrapperApplication::MainWindow window ("Pontivex", c.commandLine);

        // With any non-empty command line, known or not, the window stays hidden and gets no
        // content.
        EXPECT_FALSE (window.isVisible()) << c.commandLine;
        EXPECT_EQ (window.getContentComponent(), nullptr) << c.commandLine;

        if (! c.alerts)
        {
            // The update's re-wrap reports what it bridged again, here nothing.
            if (juce::String (c.commandLine).startsWith ("/update"))
            {
                ASSERT_EQ (lookAndFeel.alerts.size(), 1) << c.commandLine;
                EXPECT_EQ (lookAndFeel.alerts[0].title + ": " + lookAndFeel.alerts[0].message,
                           "Success: You've bridged 0 plugins");
            }
            else
                EXPECT_TRUE (lookAndFeel.alerts.isEmpty()) << c.commandLine;

            continue;
        }

        ASSERT_EQ (lookAndFeel.alerts.size(), 1) << c.commandLine;
        auto& alert = lookAndFeel.alerts.getReference (0);
        EXPECT_EQ (alert.title, "Pontivex");
        // The alert repeats the whole command line in parentheses, spaces included, e.g. "Unknown
        // command line parameters! (/foo /bar)".
        EXPECT_EQ (alert.message, "Unknown command line parameters! (" + juce::String (c.commandLine) + ")");
        EXPECT_EQ (alert.icon, juce::MessageBoxIconType::WarningIcon);
        EXPECT_EQ (alert.buttons, juce::StringArray ("OK"));
    }
}
