#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "Folders.h"
#include "TestSupport.h"
#include "VirtualDisplay.h"
#include "WindowDriver.h"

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
        if (! i386Wrapdesk().existsAsFile())
            GTEST_SKIP() << "no i386 build of Wrapdesk at " << i386Wrapdesk().getFullPathName();

        if (qemuI386() == File())
            GTEST_SKIP() << "neither native i386 execution nor qemu-i386 is available";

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
        settings.setValue ("useCustomScanner", false);
        settings.setValue ("lastPluginScanPath_VST", pluginFolder.getFullPathName());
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
