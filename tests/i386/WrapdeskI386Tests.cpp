#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "Folders.h"
#include "SpawnedProcess.h"
#include "TestSupport.h"
#include "VirtualDisplay.h"
#include "WindowDriver.h"

using namespace qarn;
using namespace qarn::test;
using juce::File;

namespace
{

File i386Wrapdesk()
{
    auto overridden = juce::SystemStats::getEnvironmentVariable ("QARN_I386_WRAPDESK", {});
    return overridden.isNotEmpty() ? File (overridden) : File (QARN_I386_BIN_DIR).getChildFile ("Wrapdesk");
}

File qemuI386()
{
    for (auto path : { "/usr/bin/qemu-i386", "/usr/bin/qemu-i386-static" })
        if (File (path).existsAsFile())
            return File (path);

    return {};
}

const juce::StringArray i386Plugins  { "ZynReverb.so", "ZynEcho.so" };
const juce::StringArray x86_64Plugins { "ZamComp-vst.so", "ZamDelay-vst.so" };

const File systemVstFolder ("/usr/lib/vst");

int allPluginCount()    { return i386Plugins.size() + x86_64Plugins.size(); }

// Everything is slow under emulation: loading one plug-in can take many seconds.
constexpr int windowTimeoutMs = 300000;

// The list is saved as soon as a scan merges it, long before the next format's
// folder choice opens; this only covers a slow disk.
constexpr int savedListTimeoutMs = 60000;

juce::PropertiesFile::Options settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.millisecondsBeforeSaving = -1;
    return options;
}

/** The 32-bit Wrapdesk, under qemu-i386, in a private X server and with its own
    HOME, whose settings switch background scanning off and offer a folder
    holding 32-bit and 64-bit VST plug-ins side by side for the VST scan.
*/
class I386Wrapdesk : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (needsI386Build && ! i386Wrapdesk().existsAsFile())
            GTEST_SKIP() << "no i386 build of Wrapdesk at " << i386Wrapdesk().getFullPathName();

        if (needsQemu && qemuI386() == File())
            GTEST_SKIP() << "qemu-i386 is not installed";

        if (! VirtualDisplay::xvfbProgram().existsAsFile() || ! WindowDriver::isAvailable())
            GTEST_SKIP() << "Xvfb or xdotool is not installed";

        juce::StringArray allPlugins (i386Plugins);
        allPlugins.addArray (x86_64Plugins);

        for (auto& name : allPlugins)
            if (! systemVstFolder.getChildFile (name).existsAsFile())
                GTEST_SKIP() << "missing " << systemVstFolder.getChildFile (name).getFullPathName()
                             << " (zynaddsubfx-vst:i386 and zam-plugins)";

        pluginFolder = home.getFolder().getChildFile ("MixedPlugins");
        ASSERT_TRUE (pluginFolder.createDirectory());

        for (auto& name : allPlugins)
            ASSERT_TRUE (systemVstFolder.getChildFile (name).createSymbolicLink (pluginFolder.getChildFile (name), false));

        writeSettings();
        ASSERT_TRUE (display.start (60000)) << "Xvfb did not start";
    }

    void writeSettings()
    {
        ASSERT_TRUE (qarn::Folders::settingsFile().getParentDirectory().createDirectory());
        juce::PropertiesFile settings (qarn::Folders::settingsFile(), settingsOptions());
        settings.setValue ("useCustomScanner", backgroundScanning);
        settings.setValue ("lastPluginScanPath_VST", pluginFolder.getFullPathName());
        settings.setValue ("lastPluginScanPath_AudioUnit", pluginFolder.getFullPathName());
        ASSERT_TRUE (settings.save());
    }

    void startWrapdesk()
    {
        ASSERT_TRUE (program.start ({ qemuI386().getFullPathName(), i386Wrapdesk().getFullPathName() },
                                    home.getFolder().getChildFile ("wrapdesk-output.txt")));
        ASSERT_NE (WindowDriver::waitForWindow ("^Pontivex - ", windowTimeoutMs), juce::String())
            << "the main window did not appear";
    }

    /** Answers the first start's scan of every format: the VST folder choice
        with "Scan" (Return), the report with "Okay", the AudioUnit folder
        choice with "Cancel" (Escape). */
    void scanVstFolderAtFirstStart()
    {
        auto chooser = WindowDriver::waitForWindow ("^Select folders to scan for VST plug-ins", windowTimeoutMs);
        ASSERT_NE (chooser, juce::String()) << "the VST folder choice did not appear";
        ASSERT_TRUE (WindowDriver::pressKey (chooser, "Return"));

        auto report = WindowDriver::waitForWindow ("^Scan complete of VST plug-ins", windowTimeoutMs);
        ASSERT_NE (report, juce::String()) << "the VST scan did not complete";
        ASSERT_TRUE (WindowDriver::pressKey (report, "Return"));

        auto auChooser = WindowDriver::waitForWindow ("^Select folders to scan for AudioUnit plug-ins", windowTimeoutMs);
        ASSERT_NE (auChooser, juce::String()) << "the AudioUnit folder choice did not appear";
        ASSERT_TRUE (WindowDriver::pressKey (auChooser, "Escape"));
        ASSERT_TRUE (WindowDriver::waitUntilGone ("^Select folders to scan for", windowTimeoutMs));
    }

    /** Reads the known list as the program saved it under "pluginList";
        false when it has not been saved within the time-out. */
    static bool waitForSavedList (juce::KnownPluginList& list)
    {
        auto end = juce::Time::getMillisecondCounter() + (juce::uint32) savedListTimeoutMs;

        while (juce::Time::getMillisecondCounter() < end)
        {
            juce::PropertiesFile settings (qarn::Folders::settingsFile(), settingsOptions());

            if (auto xml = settings.getXmlValue ("pluginList"))
            {
                list.recreateFromXml (*xml);
                return true;
            }

            juce::Thread::sleep (200);
        }

        return false;
    }

    static juce::StringArray fileNamesOf (const juce::KnownPluginList& list)
    {
        juce::StringArray names;

        for (auto& type : list.getTypes())
            names.addIfNotAlreadyThere (File (type.fileOrIdentifier).getFileName());

        names.sort (false);
        return names;
    }

    TemporaryHome home;
    File pluginFolder;
    VirtualDisplay display;
    ChildProgram program;
    bool backgroundScanning = false, needsI386Build = true, needsQemu = true;
};

/** The native (64-bit) Wrapdesk with background scanning on, which scans the
    same mixed folder through its 32-bit worker (the i386 Wrapdesk). */
class NativeWrapdesk : public I386Wrapdesk
{
protected:
    void SetUp() override
    {
        backgroundScanning = true;
        I386Wrapdesk::SetUp();
    }

    /** Starts it with the given "NAME=value" environment entries added. */
    void startNativeWrapdesk (const juce::StringArray& environment)
    {
        juce::StringArray command ("/usr/bin/env");
        command.addArray (environment);
        command.add (builtProgram ("Wrapdesk").getFullPathName());

        ASSERT_TRUE (program.start (command, home.getFolder().getChildFile ("wrapdesk-output.txt")));
        ASSERT_NE (WindowDriver::waitForWindow ("^Pontivex - ", windowTimeoutMs), juce::String())
            << "the main window did not appear";
    }

    /** Whether this machine's kernel runs the i386 Wrapdesk itself: the start
        fails at once (ENOEXEC) where it does not. The dynamic loader only
        lists the program's libraries, and no shell is tried instead. */
    static bool kernelRuns32BitPrograms()
    {
        SpawnedProcess probe;
        return probe.start ({ i386Wrapdesk().getFullPathName() }, { "LD_TRACE_LOADED_OBJECTS=1" }, SpawnedProcess::Output::capture) == 0
                 && probe.readOutput (60000).isNotEmpty() && probe.waitForExit (60000) && probe.getExitStatus() == 0;
    }

    static juce::StringArray messagesStartingWith (const juce::String& prefix)
    {
        juce::StringArray found;

        for (auto& message : readLogMessages (qarn::Folders::pontivexLogFile()))
            if (message.startsWith (prefix))
                found.add (message);

        return found;
    }

    /** The scan lists exactly the folder's 32-bit plug-ins, loaded by the
        worker the log names, with no file left waiting for an answer. */
    void expectThe32BitPluginsListedThrough (const juce::String& howStarted)
    {
        juce::KnownPluginList list;
        ASSERT_TRUE (waitForSavedList (list)) << "no \"pluginList\" was saved";

        juce::StringArray expected (i386Plugins);
        expected.sort (false);
        EXPECT_EQ (fileNamesOf (list), expected) << fileNamesOf (list).joinIntoString (", ").toStdString();
        EXPECT_TRUE (list.getBlacklistedFiles().isEmpty()) << list.getBlacklistedFiles().joinIntoString (", ");

        auto choice = messagesStartingWith ("scanner worker: ");
        ASSERT_EQ (choice.size(), 1) << choice.joinIntoString ("\n");
        EXPECT_EQ (choice[0], "scanner worker: " + i386Wrapdesk().getFullPathName() + howStarted);

        EXPECT_GE (messagesStartingWith ("in slave mode").size(), 1);
        EXPECT_EQ (messagesStartingWith ("no answer from slave").size(), 0);
        EXPECT_TRUE (program.isRunning()) << "Wrapdesk ended during the scan";
    }
};

} // namespace

// Without background scanning the 32-bit manager loads every plug-in itself:
// the 32-bit ones are listed, the 64-bit ones cannot be loaded into a 32-bit
// process and are left out without being blacklisted.
TEST_F (I386Wrapdesk, ListsOnlyThe32BitPluginsOfAMixedFolder)
{
    startWrapdesk();
    scanVstFolderAtFirstStart();

    juce::KnownPluginList list;
    ASSERT_TRUE (waitForSavedList (list)) << "no \"pluginList\" was saved";
    auto names = fileNamesOf (list);

    juce::StringArray expected (i386Plugins);
    expected.sort (false);
    EXPECT_EQ (names, expected) << names.joinIntoString (", ").toStdString();

    for (auto& name : x86_64Plugins)
        EXPECT_FALSE (names.contains (name)) << name;

    for (auto& type : list.getTypes())
    {
        EXPECT_EQ (type.pluginFormatName, "VST");
        EXPECT_TRUE (File (type.fileOrIdentifier).getParentDirectory() == pluginFolder) << type.fileOrIdentifier;
    }

    EXPECT_TRUE (list.getBlacklistedFiles().isEmpty()) << list.getBlacklistedFiles().joinIntoString (", ");

    // The plug-ins were loaded in the manager's own process: no worker, and
    // no record of a plug-in left in the crash file.
    auto messages = readLogMessages (qarn::Folders::pontivexLogFile());
    EXPECT_EQ (findMessage (messages, "slave process launched"), -1);
    EXPECT_EQ (qarn::Folders::crashedPluginsFile().loadFileAsString().trim(), juce::String());

    EXPECT_TRUE (program.isRunning()) << "Wrapdesk ended during the scan";
}

// The native manager lists the 32-bit plug-ins: its worker is the i386
// Wrapdesk, here forced under qemu-i386 so that this runs on every machine.
TEST_F (NativeWrapdesk, ListsThe32BitPluginsThroughThe32BitWorkerUnderQemu)
{
    startNativeWrapdesk ({ "QARN_SCANNER_WORKER=" + i386Wrapdesk().getFullPathName(), "QARN_SCANNER_WORKER_EMULATED=1" });
    scanVstFolderAtFirstStart();
    expectThe32BitPluginsListedThrough (", started through " + qemuI386().getFullPathName());
}

// The same where the kernel runs 32-bit programs, with the worker started directly.
TEST_F (NativeWrapdesk, ListsThe32BitPluginsThroughThe32BitWorkerStartedDirectly)
{
    if (! kernelRuns32BitPrograms())
        GTEST_SKIP() << "this machine's kernel does not run 32-bit programs";

    startNativeWrapdesk ({ "QARN_SCANNER_WORKER=" + i386Wrapdesk().getFullPathName() });
    scanVstFolderAtFirstStart();
    expectThe32BitPluginsListedThrough (", started directly");
}

// Without a 32-bit worker the manager says so once, before its first scan,
// and scans with its own worker: nothing waits for an answer that cannot come.
class NativeWrapdeskWithout32BitBuild : public NativeWrapdesk
{
protected:
    void SetUp() override
    {
        needsI386Build = needsQemu = false;
        NativeWrapdesk::SetUp();
    }
};

TEST_F (NativeWrapdeskWithout32BitBuild, SaysSoOnceAndTheScanEndsWithoutWaiting)
{
    auto missing = home.getFolder().getChildFile ("build-i386/bin/Wrapdesk").getFullPathName();
    startNativeWrapdesk ({ "QARN_SCANNER_WORKER=" + missing });

    auto chooser = WindowDriver::waitForWindow ("^Select folders to scan for VST plug-ins", windowTimeoutMs);
    ASSERT_NE (chooser, juce::String()) << "the VST folder choice did not appear";
    ASSERT_TRUE (WindowDriver::pressKey (chooser, "Return"));

    auto box = WindowDriver::waitForWindow ("^32-bit Scanner Worker$", windowTimeoutMs);
    ASSERT_NE (box, juce::String()) << "the message did not appear";
    ASSERT_TRUE (WindowDriver::pressKey (box, "Return"));

    // Both formats are scanned; the message does not come again.
    for (auto format : { "VST", "AudioUnit" })
    {
        auto report = WindowDriver::waitForWindow (juce::String ("^Scan complete of ") + format + " plug-ins", windowTimeoutMs);
        ASSERT_NE (report, juce::String()) << format << ": the scan did not complete";
        EXPECT_EQ (WindowDriver::waitForWindow ("^32-bit Scanner Worker$", 0), juce::String()) << format;
        ASSERT_TRUE (WindowDriver::pressKey (report, "Return"));

        if (juce::String (format) == "VST")
        {
            auto auChooser = WindowDriver::waitForWindow ("^Select folders to scan for AudioUnit plug-ins", windowTimeoutMs);
            ASSERT_NE (auChooser, juce::String()) << "the AudioUnit folder choice did not appear";
            ASSERT_TRUE (WindowDriver::pressKey (auChooser, "Return"));
        }
    }

    auto choice = messagesStartingWith ("scanner worker: ");
    ASSERT_EQ (choice.size(), 1) << choice.joinIntoString ("\n");
    EXPECT_EQ (choice[0], "scanner worker: no 32-bit worker can start (" + missing + ", named by QARN_SCANNER_WORKER, "
                          "does not exist); the scan uses " + builtProgram ("Wrapdesk").getFullPathName()
                          + ", which lists no 32-bit plug-ins");

    // Every file had its answer from the native worker; none waited it out.
    EXPECT_EQ (messagesStartingWith ("send message to slave").size(), allPluginCount());
    EXPECT_EQ (messagesStartingWith ("received message from slave").size(), allPluginCount());
    EXPECT_EQ (messagesStartingWith ("no answer from slave").size(), 0);
    EXPECT_TRUE (program.isRunning()) << "Wrapdesk ended during the scan";
}
