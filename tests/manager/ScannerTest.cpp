/*
 * Tests scanning plug-ins in a separate worker process. Each fixture test gets a temporary home, a
 * plugins folder and a ScannerMasterProcess whose worker is the built Wrapdesk. findPluginTypes,
 * or a KnownPluginList that uses the scanner as its custom scanner, hands the worker one file at a
 * time. Results are checked both in the returned descriptions and in the log file, where message
 * counts and their order show how many workers started, crashed or were ended. The free tests
 * cover choosing a 32-bit worker (started directly, through qemu-i386, or falling back to the
 * native program), matching answers to requests, and finding and classifying a plug-in's binary.
 */
#include <gtest/gtest.h>

#include "AudioUnitPluginFormatWithDirs.h"
#include "DiagnosticLog.h"
#include "Folders.h"
#include "PluginArchitectureTest.h"
#include "ScanMessages.h"
#include "ScannerMasterProcess.h"
#include "ScannerWorkerLaunch.h"
#include "TestSupport.h"

#include <optional>
#include <unistd.h>

using namespace qarn;
using namespace qarn::test;
using juce::File;

namespace
{
    // A 64-bit VST library at a system path; the tests expect the scan to skip it as 64-bit rather
    // than list it, and expect it to be reported as x86-64.
    const juce::String zamPlugin = "/usr/lib/vst/ZamDelay-vst.so";

    // Counts log messages that begin with prefix, over the whole log file, so "send message to
    // slave" also matches every "send message to slave, scanning for ..." line.
    int countMessages (const juce::String& prefix)
    {
        int count = 0;

        for (auto& message : readLogMessages (qarn::Folders::pontivexLogFile()))
            if (message.startsWith (prefix))
                ++count;

        return count;
    }

    /** The messages logged since `start`, in order. */
    juce::StringArray messagesSince (int start)
    {
        auto messages = readLogMessages (qarn::Folders::pontivexLogFile());
        // removeRange clips to the array, so a start beyond the count leaves an empty array.
        messages.removeRange (0, start);
        return messages;
    }

    // Taken before a scan to mark where that test's messages begin, for messagesSince.
    int numMessages()    { return readLogMessages (qarn::Folders::pontivexLogFile()).size(); }

    /** Process ids of this process's children that are still running. */
    juce::Array<int> runningChildren()
    {
        juce::Array<int> children;

        // Walks every directory in /proc; entries that are not processes have no stat file, load
        // as an empty string and give no fields, so the size check skips them.
        for (const auto& entry : juce::RangedDirectoryIterator (File ("/proc"), false, "*", File::findDirectories))
        {
            auto stat = entry.getFile().getChildFile ("stat").loadFileAsString();
            // The stat line reads "pid (command) state ppid ...": taking the text after the last
            // ")" keeps a command name with spaces or parentheses from shifting the fields, which
            // leaves the state in fields[0] and the parent pid in fields[1].
            auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false), " ", "");
            fields.removeEmptyStrings();

            // Children in state Z have already ended, so only running ones are counted.
            if (fields.size() > 1 && fields[0] != "Z" && fields[1].getIntValue() == (int) getpid())
                children.add (entry.getFile().getFileName().getIntValue());
        }

        return children;
    }

    // Fixture giving each test a fresh scanner whose worker is the built Wrapdesk; tests that hand
    // it to a KnownPluginList move it out, and scanner is null from then on.
    struct ScannerWithWorker : ::testing::Test
    {
        // Declared before folder because folder is initialised from its path, and members are
        // built in declaration order.
        TemporaryHome home;
        File folder = home.getFolder().getChildFile ("plugins");
        std::unique_ptr<ScannerMasterProcess> scanner;
        juce::VSTPluginFormat vst;
        AudioUnitPluginFormatWithDirs audioUnit;

        void SetUp() override
        {
            folder.createDirectory();
            writeToLogFile ("test started");
            scanner = std::make_unique<ScannerMasterProcess> (builtProgram ("Wrapdesk"));
        }

        /** A plug-in reached through a link: `file` describes the link, not the
            64-bit library behind it, so the worker goes on to load it. */
        juce::String linkedPlugin (const juce::String& target, const juce::String& name)
        {
            auto link = folder.getChildFile (name);
            // EXPECT rather than ASSERT: a failed link is reported, but the test goes on with the
            // path.
            EXPECT_EQ (symlink (target.toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
            return link.getFullPathName();
        }

        juce::OwnedArray<juce::PluginDescription> scan (juce::AudioPluginFormat& format, const juce::String& path,
                                                        bool expectFound)
        {
            juce::OwnedArray<juce::PluginDescription> found;
            // A failed expectation prints the path; the descriptions are returned whether or not
            // it held.
            EXPECT_EQ (scanner->findPluginTypes (format, found, path), expectFound) << path;
            return found;
        }
    };
}

TEST_F (ScannerWithWorker, A64BitPluginIsSkippedAndNotBlacklisted)
{
    // Only messages from here on are searched, so earlier log entries cannot satisfy the order
    // checks below.
    auto start = numMessages();

    juce::KnownPluginList list;
    list.setCustomScanner (std::move (scanner));

    juce::OwnedArray<juce::PluginDescription> found;
    // With the scanner owned by the list, scanAndAddFile goes through it; false together with an
    // empty blacklist means the 64-bit file was declined without being counted as a failed
    // plug-in.
    EXPECT_FALSE (list.scanAndAddFile (zamPlugin, false, found, vst));

    EXPECT_TRUE (found.isEmpty());
    EXPECT_EQ (list.getNumTypes(), 0);
    EXPECT_TRUE (list.getBlacklistedFiles().isEmpty());

    auto messages = messagesSince (start);
    // Each next message must be found strictly after the previous one, so the loop checks the
    // whole exchange in order, from launch to "not loaded successfully".
    int at = findMessage (messages, "slave process launched");
    for (auto next : { "send message to slave, scanning for ZamDelay-vst.so", "received message from slave",
                       "no childs in message from slave", "continue with findPluginTypes", "not loaded successfully" })
    {
        auto index = findMessage (messages, next, at);
        EXPECT_GT (index, at) << next;
        at = index;
    }

    // The worker's own report that it listed nothing, anywhere among this test's messages.
    EXPECT_GE (findMessage (messages, "Slave: found 0 types"), 0);
}

TEST_F (ScannerWithWorker, ABundleWithA32BitExecutableIsDescribedUnderItsPath)
{
    // The executable in this bundle is 32-bit, yet the description must carry the bundle's own
    // path as fileOrIdentifier.
    auto bundle = sourceFile ("tests/fixtures/manager/Echo Delay.component").getFullPathName();

    auto found = scan (audioUnit, bundle, true);

    ASSERT_EQ (found.size(), 1);
    EXPECT_EQ (found[0]->name, "Echo Delay");
    EXPECT_EQ (found[0]->manufacturerName, "Tinkerworks");
    EXPECT_EQ (found[0]->version, "1.2.3");
    EXPECT_EQ (found[0]->pluginFormatName, "AudioUnit");
    EXPECT_EQ (found[0]->fileOrIdentifier, bundle);
    EXPECT_GE (countMessages ("evaluating slave response"), 1);
    EXPECT_GE (countMessages ("loaded successfully"), 1);
}

TEST_F (ScannerWithWorker, ABundleWithoutExecutableFolderIsScannedAndAnyOtherFormatNameMeansAudioUnit)
{
    // NoCode.component has no folder of executables, yet the scan still returns one description
    // for it.
    auto bundle = sourceFile ("tests/fixtures/manager/NoCode.component").getFullPathName();

    auto found = scan (audioUnit, bundle, true);
    ASSERT_EQ (found.size(), 1);
    EXPECT_EQ (found[0]->fileOrIdentifier, bundle);

    // Identical to the Audio Unit format except for its name; the bundle is still found with one
    // type, so the name alone does not change how it is scanned.
    struct OtherFormat : AudioUnitPluginFormatWithDirs
    {
        juce::String getName() const override    { return "SomethingElse"; }
    } otherFormat;

    EXPECT_EQ (scan (otherFormat, bundle, true).size(), 1);
    EXPECT_EQ (countMessages ("slave process launched"), 2);
    EXPECT_EQ (countMessages ("in slave mode"), 1);
}

TEST_F (ScannerWithWorker, ShellCharactersInAFileNameChangeNothing)
{
    auto previousFolder = File::getCurrentWorkingDirectory();
    // The working directory moves into the plugins folder, so any touch command in the file name
    // that ran would create its file there.
    folder.setAsCurrentWorkingDirectory();

    // The name holds a quote, a command substitution, backticks and a semicolon; none of them may
    // be acted on as shell syntax on the way to the worker.
    auto plugin = folder.getChildFile ("it's $(touch INJECTED1) `touch INJECTED2`; touch INJECTED3 '.so");
    ASSERT_TRUE (plugin.replaceWithText ("not a plug-in"));

    scan (vst, plugin.getFullPathName(), false);

    EXPECT_TRUE (waitForLogMessage (qarn::Folders::pontivexLogFile(), "not loaded successfully", 10000));
    EXPECT_EQ (countMessages ("no childs in message from slave"), 1);
    // Only the plug-in file itself is there: no INJECTED file was created.
    EXPECT_EQ (folder.getNumberOfChildFiles (File::findFilesAndDirectories), 1);
    EXPECT_EQ (countMessages ("send message to slave, scanning for " + plugin.getFileName()), 1);

    previousFolder.setAsCurrentWorkingDirectory();
}

TEST_F (ScannerWithWorker, APluginThatCrashesTheWorkerLeavesTheNextFileToAFreshOne)
{
    auto crashing = linkedPlugin (QARN_CRASHING_PLUGIN, "Crashing.so");

    juce::KnownPluginList list;
    // Taken before ownership moves into the list; the pointer stays valid while list lives, and
    // scanner is null from the next line on.
    auto* coordinator = scanner.get();
    list.setCustomScanner (std::move (scanner));

    juce::OwnedArray<juce::PluginDescription> found;
    // The crashing plug-in ends the worker mid-scan: "connection lost" is logged and the file
    // counts as not loaded, but it is not blacklisted.
    list.scanAndAddFile (crashing, false, found, vst);

    EXPECT_TRUE (found.isEmpty());
    EXPECT_TRUE (list.getBlacklistedFiles().isEmpty());
    EXPECT_EQ (countMessages ("connection lost"), 1);
    EXPECT_EQ (countMessages ("not loaded successfully"), 1);

    juce::OwnedArray<juce::PluginDescription> next;
    // Scanning again with the same coordinator must start a fresh worker, which the second "in
    // slave mode" shows.
    EXPECT_TRUE (coordinator->findPluginTypes (audioUnit, next,
                                               sourceFile ("tests/fixtures/manager/Echo Delay.component").getFullPathName()));
    EXPECT_EQ (next.size(), 1);
    EXPECT_EQ (countMessages ("in slave mode"), 2);
}

TEST_F (ScannerWithWorker, AWorkerThatDoesNotAnswerInTimeIsEndedAndTheNextFileGoesToAFreshOne)
{
    auto hanging = linkedPlugin (QARN_HANGING_PLUGIN, "Hanging.so");

    // The plug-in never returns: any time-out ends the worker; a short one keeps the test short.
    scanner->setResponseTimeout (1000);
    scan (vst, hanging, false);

    // The time-out message carries the configured value, so it names the 1000 ms set above.
    EXPECT_EQ (countMessages ("no answer from slave within 1000 ms, ending it"), 1);
    EXPECT_EQ (countMessages ("connection lost"), 1);
    EXPECT_EQ (countMessages ("not loaded successfully"), 1);

    // The ended worker is gone (and collected), not left hanging beside the next one.
    auto deadline = juce::Time::getMillisecondCounter() + 60000;
    // Polls every 20 ms, for up to 60 s, until no child of this process is left running.
    while (! runningChildren().isEmpty() && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (20);

    EXPECT_TRUE (runningChildren().isEmpty());

    // The default time-out is restored so that the following real scan is not ended early.
    scanner->setResponseTimeout (ScannerMasterProcess::responseTimeoutMs);
    auto found = scan (audioUnit, sourceFile ("tests/fixtures/manager/Echo Delay.component").getFullPathName(), true);

    EXPECT_EQ (found.size(), 1);
    EXPECT_EQ (countMessages ("in slave mode"), 2);
    // One request reached each of the two workers.
    EXPECT_EQ (countMessages ("message from master received"), 2);
}

TEST_F (ScannerWithWorker, AWorkerThatCannotStartFailsItsLaunchAtOnce)
{
    struct Case { const char* program; const char* problem; };

    // Two ways to fail: a path that cannot be executed, and a program that starts but exits with
    // status 1 before it connects; the log must name each cause.
    for (auto c : { Case { "/nonexistent/worker", "slave process could not be launched: /nonexistent/worker cannot be started" },
                    Case { "/bin/false", "slave process could not be launched: the worker ended before it connected (exit status 1)" } })
    {
        // A separate scanner with its own worker path; the fixture's scanner plays no part here.
        ScannerMasterProcess failing { File (c.program) };
        juce::OwnedArray<juce::PluginDescription> found;

        EXPECT_FALSE (failing.findPluginTypes (vst, found, zamPlugin)) << c.program;
        EXPECT_EQ (countMessages (c.problem), 1) << c.program;
    }

    // Both failures are reported before any request goes out, so nothing is sent and no connection
    // is lost.
    EXPECT_EQ (countMessages ("send message to slave"), 0);
    EXPECT_EQ (countMessages ("connection lost"), 0);
}

//==============================================================================
namespace
{
    // Comes from a build-time define: the folder holding the i386 build.
    const File i386Bin (QARN_I386_BIN_DIR);
    const juce::String zynReverb = "/usr/lib/vst/ZynReverb.so", zynEcho = "/usr/lib/vst/ZynEcho.so";

    /** The 32-bit worker, chosen as the native manager chooses it; empty when
        the i386 build, the 32-bit plug-ins or the way to start it are missing. */
    std::optional<ScannerWorkerLaunch> i386Worker (bool forceEmulation, juce::String& whyNot)
    {
        // The first missing prerequisite sets whyNot; callers pass an empty string, so an empty
        // whyNot afterwards means everything is present.
        if (! i386Bin.getChildFile ("Wrapdesk").existsAsFile())
            whyNot = "no i386 build of Wrapdesk in " + i386Bin.getFullPathName();
        else if (! File (zynReverb).existsAsFile() || ! File (zynEcho).existsAsFile())
            whyNot = "zynaddsubfx-vst:i386 is not installed";

        if (whyNot.isNotEmpty())
            return {};

        // The i386 binary is passed where an override path goes, so the choice is made as it would
        // be with that override set.
        auto launch = ScannerWorkerLaunch::choose (builtProgram ("Wrapdesk"), i386Bin.getChildFile ("Wrapdesk").getFullPathName(),
                                                   forceEmulation, ScannerWorkerLaunch::findQemuI386());

        // Forced emulation must yield an emulated launch, and otherwise a direct one; any other
        // kind, a fallback included, makes the caller skip, with the launch's own description as
        // the reason.
        if (launch.kind != (forceEmulation ? ScannerWorkerLaunch::Kind::emulated : ScannerWorkerLaunch::Kind::direct))
        {
            whyNot = launch.describe();
            return {};
        }

        return launch;
    }

    /** The 32-bit worker lists the 32-bit plug-ins, skips a 64-bit one, and a
        32-bit plug-in that crashes it leaves the next file to a fresh worker. */
    void scanThrough32BitWorker (const ScannerWorkerLaunch& launch)
    {
        ScannerMasterProcess scanner (launch.command);
        juce::VSTPluginFormat vst;

        // The order matters: a 32-bit plug-in is listed, the 64-bit one is skipped by the same
        // worker, the crashing one ends it, and the last 32-bit plug-in needs a fresh worker. An
        // empty name means findPluginTypes must return false.
        for (auto [path, name] : { std::pair<juce::String, juce::String> { zynReverb, "ZynReverb" },
                                   std::pair<juce::String, juce::String> { zamPlugin, {} },
                                   std::pair<juce::String, juce::String> { QARN_CRASHING_PLUGIN_I386, {} },
                                   std::pair<juce::String, juce::String> { zynEcho, "ZynEcho" } })
        {
            juce::OwnedArray<juce::PluginDescription> found;
            EXPECT_EQ (scanner.findPluginTypes (vst, found, path), name.isNotEmpty()) << path;

            // Details are checked only when there is exactly one result, so a wrong count never
            // indexes past the array.
            if (name.isNotEmpty() && found.size() == 1)
            {
                EXPECT_EQ (found[0]->name, name);
                EXPECT_EQ (found[0]->fileOrIdentifier, path);
            }
        }

        // One crash gives one lost connection and two workers in all; the two 32-bit files log one
        // type each, the 64-bit file logs zero types, and the crashing file logs no count.
        EXPECT_EQ (countMessages ("connection lost"), 1);
        EXPECT_EQ (countMessages ("in slave mode"), 2);
        EXPECT_EQ (countMessages ("Slave: found 1 types"), 2);
        EXPECT_EQ (countMessages ("Slave: found 0 types"), 1);
    }
}

TEST_F (ScannerWithWorker, The32BitWorkerThroughQemuListsThe32BitPlugins)
{
    juce::String whyNot;
    auto launch = i386Worker (true, whyNot);

    if (! launch)
        GTEST_SKIP() << whyNot;

    // Under emulation, command[0] is the emulator and command[1] is the i386 worker it runs.
    EXPECT_EQ (launch->command[1], i386Bin.getChildFile ("Wrapdesk").getFullPathName());
    scanThrough32BitWorker (*launch);
}

TEST_F (ScannerWithWorker, The32BitWorkerStartedDirectlyListsThe32BitPlugins)
{
    juce::String whyNot;
    auto launch = i386Worker (false, whyNot);

    if (! launch)
        GTEST_SKIP() << whyNot;

    // Started directly, the command is the i386 worker alone.
    EXPECT_EQ (launch->command, juce::StringArray (i386Bin.getChildFile ("Wrapdesk").getFullPathName()));
    scanThrough32BitWorker (*launch);
}

TEST (ScannerWorkerLaunch, The32BitWorkerIsLookedForBesideTheNativeProgram)
{
    // Installed: <prefix>/bin and <prefix>/bin-i386; build tree: build/bin and build-i386/bin.
    EXPECT_EQ (ScannerWorkerLaunch::placesBeside (File ("/opt/qarn/bin/Wrapdesk"))[0], File ("/opt/qarn/bin-i386/Wrapdesk"));
    EXPECT_EQ (ScannerWorkerLaunch::placesBeside (File ("/src/qarn/build/bin/Wrapdesk"))[1], File ("/src/qarn/build-i386/bin/Wrapdesk"));
}

TEST (ScannerWorkerLaunch, EachWayOfFailingFallsBackToTheNativeProgramAndSaysWhy)
{
    TemporaryHome home;
    auto native = home.getFolder().getChildFile ("build/bin/Wrapdesk");
    auto notAProgram = home.getFolder().getChildFile ("NotAProgram");
    ASSERT_TRUE (notAProgram.replaceWithText ("neither ELF nor script"));
    ASSERT_TRUE (notAProgram.setExecutePermission (true));
    auto qemu = ScannerWorkerLaunch::findQemuI386();

    struct Case { juce::String overriding; bool forceEmulation; File qemu; juce::String problem; };

    // In order: nothing found beside the native program, a relative override, an override that
    // does not exist, and forced emulation with no qemu-i386 (File()). The last override exists,
    // so only the missing emulator can cause that fallback.
    for (auto& c : { Case { {}, false, qemu, "the 32-bit Wrapdesk is neither at " + ScannerWorkerLaunch::placesBeside (native)[0].getFullPathName()
                                                + " nor at " + ScannerWorkerLaunch::placesBeside (native)[1].getFullPathName() },
                     Case { "relative/Wrapdesk", false, qemu, "QARN_SCANNER_WORKER names \"relative/Wrapdesk\", which is not an absolute path" },
                     Case { "/nonexistent/Wrapdesk", false, qemu, "/nonexistent/Wrapdesk, named by QARN_SCANNER_WORKER, does not exist" },
                     Case { builtProgram ("Wrapdesk").getFullPathName(), true, File(), "qemu-i386 is not installed" } })
    {
        // Every fallback runs the native program alone and gives its reason in both problem and
        // describe().
        auto launch = ScannerWorkerLaunch::choose (native, c.overriding, c.forceEmulation, c.qemu);

        EXPECT_EQ (launch.kind, ScannerWorkerLaunch::Kind::fallback) << c.overriding;
        EXPECT_EQ (launch.problem, c.problem);
        EXPECT_EQ (launch.command, juce::StringArray (native.getFullPathName()));
        EXPECT_EQ (launch.describe(), "scanner worker: no 32-bit worker can start (" + c.problem + "); the scan uses "
                                        + native.getFullPathName() + ", which lists no 32-bit plug-ins");
    }

    // A file the kernel refuses is tried under qemu-i386, which refuses it too.
    if (qemu != File())
    {
        auto launch = ScannerWorkerLaunch::choose (native, notAProgram.getFullPathName(), false, qemu);
        EXPECT_EQ (launch.kind, ScannerWorkerLaunch::Kind::fallback);
        EXPECT_TRUE (launch.problem.startsWith (notAProgram.getFullPathName() + " under " + qemu.getFullPathName()))
            << launch.problem;
    }

    // A program the kernel runs starts directly.
    auto direct = ScannerWorkerLaunch::choose (native, builtProgram ("Wrapdesk").getFullPathName(), false, {});
    // qemu was passed as an empty File here, so a direct start needs no emulator.
    EXPECT_EQ (direct.kind, ScannerWorkerLaunch::Kind::direct) << direct.describe();
    EXPECT_EQ (direct.describe(), "scanner worker: " + builtProgram ("Wrapdesk").getFullPathName() + ", started directly");
}

TEST (ScanMessages, AnswersAreMatchedToTheAwaitedRequest)
{
    // Request number 7; the answer created from it carries that number.
    auto request = ScanMessages::createRequest ("VST", "/a/b.so", 7);
    auto answer = ScanMessages::createAnswer (request.get());
    juce::XmlElement unnumbered ("XmlTypes");

    EXPECT_TRUE (ScanMessages::answers (*answer, 7));
    EXPECT_FALSE (ScanMessages::answers (*answer, 8));
    EXPECT_FALSE (ScanMessages::answers (*answer, 0));
    // An element with no number is accepted for any awaited number except 0, and a numbered answer
    // is never accepted for 0.
    EXPECT_TRUE (ScanMessages::answers (unnumbered, 8));
    EXPECT_FALSE (ScanMessages::answers (unnumbered, 0));
}

TEST (ScannerMasterProcess, AnUndecodableAnswerCountsAsAnAnswerWithoutTypes)
{
    TemporaryHome home;
    // The worker path does not exist, but no scan runs: the bytes are fed straight to the handler.
    ScannerMasterProcess scanner (File ("/nonexistent/worker"));

    // 15 is the length of "not an envelope" (3 + 1 + 2 + 1 + 8), without the terminating zero.
    juce::MemoryBlock garbage ("not an envelope", 15);
    scanner.handleMessageFromWorker (garbage);

    auto messages = readLogMessages (qarn::Folders::pontivexLogFile());
    auto received = findMessage (messages, "received message from slave");
    ASSERT_GE (received, 0);
    // Both come after the receipt: the message is reported as unreadable and is then treated as an
    // answer with no child types.
    EXPECT_GT (findMessage (messages, "unreadable message from slave", received), received);
    EXPECT_GT (findMessage (messages, "no childs in message from slave", received), received);
}

TEST (PluginArchitectureTest, FindsTheBinaryToExamine)
{
    TemporaryHome home;
    auto bundle = home.getFolder().getChildFile ("X.component");
    // A subfolder beside the executable; findBinary must pick the file X, not the folder.
    bundle.getChildFile ("Contents/MacOS/sub").createDirectory();
    auto executable = bundle.getChildFile ("Contents/MacOS/X");
    executable.create();

    EXPECT_EQ (PluginArchitectureTest::findBinary (bundle.getFullPathName()), executable);
    // A plain library path is its own binary; a bundle without an executable, and a relative path,
    // both give File().
    EXPECT_EQ (PluginArchitectureTest::findBinary (zamPlugin), File (zamPlugin));
    EXPECT_EQ (PluginArchitectureTest::findBinary (sourceFile ("tests/fixtures/manager/NoCode.component").getFullPathName()), File());
    EXPECT_EQ (PluginArchitectureTest::findBinary ("relative.so"), File());
}

TEST (PluginArchitectureTest, RecognisesBoth64BitIntelSpellings)
{
    struct Case { const char* output; bool is64; };

    // Both "x86-64" and "x86_64" count, but the match is case-sensitive, so "X86_64" does not;
    // empty output is never 64-bit.
    for (auto c : { Case { "a: ELF 64-bit LSB shared object, x86-64, version 1 (SYSV)", true },
                    Case { "a: Mach-O universal binary with 2 architectures: [i386] [x86_64]", true },
                    Case { "a: ELF 32-bit LSB shared object, Intel 80386", false },
                    Case { "a: Mach-O bundle i386", false },
                    Case { "a: X86_64 in capitals", false },
                    Case { "", false } })
        EXPECT_EQ (PluginArchitectureTest::reportsX86_64 (c.output), c.is64) << c.output;

    juce::String output;
    // A real 64-bit library checked end to end: describeBinary must succeed, and its output must
    // be recognised as x86-64.
    ASSERT_TRUE (PluginArchitectureTest::describeBinary (File (zamPlugin), output));
    EXPECT_TRUE (PluginArchitectureTest::reportsX86_64 (output)) << output;
}
