/*
 * Runs the built program as a child process in a temporary home, without DISPLAY, to check its
 * command-line words. It covers argument checking, list, bridge, unbridge, status, rebridge-all
 * and scan, together with their exit codes and printed lines. runWrapdesk writes stdout and stderr
 * to two temporary files, reads them back after the run and deletes them. The CommandLineTest
 * fixture makes real plug-in files in the home and records them in a known list. saveKnownList
 * writes that list into the settings file the program reads, so it must be called before the first
 * run. Exit codes checked here: 0 for success, 1 for a failed bridging, 2 for a refused command
 * line, 3 when a name, path or scan finds nothing usable, and 4 when status finds a copy that is
 * not working.
 */
#include <gtest/gtest.h>

#include "BridgedCopyNames.h"
#include "BridgingFixture.h"
#include "Folders.h"
#include "MainContentComponent.h"
#include "TestSupport.h"
#include "WrapdeskCommandLine.h"
#include "ScannerMasterProcess.h"

using namespace qarn;
using namespace qarn::test;
using juce::File;

// Wrapdesk's command line, run as the real program in a fresh HOME and
// without a display (DISPLAY removed from its environment), as a script on a
// headless machine runs it.

namespace
{
    constexpr int runTimeoutMs = 120000;

    struct WrapdeskRun
    {
        // Stays -1 when the program could not start or did not exit in time.
        int exitCode = -1;
        juce::String out, err;

        // trimEnd drops the final newline so the list has no empty last line.
        juce::StringArray outLines() const    { return juce::StringArray::fromLines (out.trimEnd()); }
    };

    juce::StringArray lines (std::initializer_list<juce::String> texts)
    {
        juce::StringArray result;

        for (auto& text : texts)
            result.add (text);

        return result;
    }

    WrapdeskRun runWrapdesk (const juce::StringArray& arguments)
    {
        const auto outFile = File::createTempFile ("out"), errFile = File::createTempFile ("err");

        // The shell only parts the two outputs; Wrapdesk gets the arguments as they are.
        juce::StringArray commandLine { "/usr/bin/env", "-u", "DISPLAY", "/bin/sh", "-c",
                                        "exec \"$0\" \"$@\" 2>\"" + errFile.getFullPathName() + "\"",
                                        builtProgram ("Wrapdesk").getFullPathName() };
        commandLine.addArray (arguments);

        WrapdeskRun run;
        ChildProgram wrapdesk;

        // On a timeout the child is killed and the output written so far is still read.
        if (wrapdesk.start (commandLine, outFile) && wrapdesk.waitForExit (runTimeoutMs))
            run.exitCode = wrapdesk.getExitStatus();
        else
            wrapdesk.kill();

        run.out = outFile.loadFileAsString();
        run.err = errFile.loadFileAsString();
        outFile.deleteFile();
        errFile.deleteFile();
        return run;
    }

    /** A fresh HOME with the installed bridge bundles and a saved known list of
        plug-ins whose files exist, as a scan would have left them. */
    struct CommandLineTest : ::testing::Test
    {
        TemporaryHome home;
        InstalledBridgeBundles bundles;

        juce::PluginDescription addPlugin (const juce::String& name, bool isInstrument = false)
        {
            // A "/" in the name becomes "_" so that each plug-in is one file directly in the
            // plugins folder.
            const auto file = home.getFolder().getChildFile ("plugins")
                                  .getChildFile (name.replaceCharacter ('/', '_') + ".so");
            file.getParentDirectory().createDirectory();
            file.replaceWithText ("plug-in code of " + name);

            auto plugin = makePlugin (name, "VST", isInstrument);
            // The description points at the real file and carries its real modification time, so
            // status sees it as unchanged until a test alters the file.
            plugin.fileOrIdentifier = file.getFullPathName();
            plugin.lastFileModTime = file.getLastModificationTime();
            known.addType (plugin);
            return plugin;
        }

        void saveKnownList()
        {
            juce::PropertiesFile settings (qarn::Folders::settingsFile(), WrapdeskModel::createStorageOptions());
            settings.setValue (WrapdeskModel::pluginListKey, known.createXml().get());
            // This ASSERT only ends the helper; the calling test goes on.
            ASSERT_TRUE (settings.save());
        }

        static File copyOf (const juce::PluginDescription& plugin)
        {
            return BridgedCopyNames (plugin).bridgedCopy;
        }

        /** --status as name -> state. */
        static std::map<juce::String, juce::String> states (const WrapdeskRun& run)
        {
            std::map<juce::String, juce::String> result;

            for (auto& line : run.outLines())
            {
                // Only status lines carry a tab; summary and other lines are skipped.
                if (! line.containsChar ('\t'))
                    continue;

                auto fields = juce::StringArray::fromTokens (line, "\t", {});
                // The state comes first and the name second: "working\tEcho/Delay" gives the entry
                // Echo/Delay → working.
                result[fields[1]] = fields[0];
            }

            return result;
        }

        juce::KnownPluginList known;
    };
}

TEST (CommandLine, WordsAndArgumentsAreCheckedBeforeAnythingIsDone)
{
    TemporaryHome home;

    struct Case { juce::StringArray arguments; int exitCode; const char* printed; };

    // "--list --bridge" shows that a later word is parsed as a word of its own rather than as an
    // extra argument to --list.
    for (auto& c : { Case { { "--help" }, 0, "Usage: Wrapdesk" },
                     Case { { "--frobnicate" }, 2, "unknown command --frobnicate" },
                     Case { { "--bridge" }, 2, "--bridge needs an argument" },
                     Case { { "--list", "extra" }, 2, "--list takes no arguments" },
                     Case { { "--list", "--bridge" }, 2, "--bridge needs an argument" },
                     Case { { "--background-scanning", "maybe" }, 2, "takes on or off" } })
    {
        const auto run = runWrapdesk (c.arguments);
        const auto where = c.arguments.joinIntoString (" ").toStdString();

        EXPECT_EQ (run.exitCode, c.exitCode) << where;
        EXPECT_TRUE ((run.out + run.err).contains (c.printed)) << where << ": " << (run.out + run.err);

        // Nothing was written for a command line that was refused, or only asked for help.
        EXPECT_FALSE (qarn::Folders::settingsFile().exists()) << where;
    }
}

// Without DISPLAY the framework would connect to the X server at ":0", and
// the X library ends the process when that server goes away in the middle
// of a run (a test's X server did, and a command-line run ended with status
// 1). A command-line run without DISPLAY is given one that names no server;
// nothing else is touched.
TEST (CommandLine, ARunWithoutDisplayIsKeptOffTheDefaultDisplay)
{
    // The argument with which the program starts itself as a scanner worker.
    const auto workerArgument = "--" + juce::String (ScannerMasterProcess::commandLineUniqueID) + ":x";

    struct Case
    {
        const char* display;                 // null: unset
        std::vector<std::string> arguments;
        const char* expected;                // null: unset
    };

    // An unset or empty DISPLAY with command words gets the noDisplay value. A DISPLAY that is set
    // is kept. A window run, "/uninstall" and a worker run leave DISPLAY unset.
    const Case cases[] = {
        { nullptr, { "Wrapdesk", "--list" },                         WrapdeskCommandLine::noDisplay },
        { "",      { "Wrapdesk", "--scan", "/x.so", "--list" },      WrapdeskCommandLine::noDisplay },
        { ":7",    { "Wrapdesk", "--list" },                         ":7" },
        { nullptr, { "Wrapdesk" },                                   nullptr },
        { nullptr, { "Wrapdesk", "/uninstall" },                     nullptr },
        { nullptr, { "Wrapdesk", workerArgument.toStdString() },     nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.display == nullptr ? "(unset)" : c.display) + " " + juce::String (c.arguments.back()));
        // Sets DISPLAY for this case, or unsets it when the value is null.
        ScopedEnvironment display ("DISPLAY", c.display);

        std::vector<const char*> argv;
        for (const auto& argument : c.arguments)
            argv.push_back (argument.c_str());

        // Called the way main would call it, with the program name as argv[0].
        WrapdeskCommandLine::keepOffTheDefaultDisplay ((int) argv.size(), argv.data());

        const auto* now = std::getenv ("DISPLAY");
        if (c.expected == nullptr)
            EXPECT_EQ (now, nullptr);
        else
            EXPECT_STREQ (now, c.expected);
    }
}

TEST_F (CommandLineTest, BridgesListsAndUnbridgesByNameOrPath)
{
    // Saved in another order; listed by name, as the window's table shows them.
    const auto organ = addPlugin ("Organ", true);
    const auto echo = addPlugin ("Echo/Delay");
    const auto filter = addPlugin ("Filter");
    saveKnownList();

    auto run = runWrapdesk ({ "--list" });
    ASSERT_EQ (run.exitCode, 0) << run.err;
    // Each line is name, format, plug-in path and copy path, separated by tabs, with "-" when
    // there is no copy.
    EXPECT_EQ (run.outLines(), lines ({ "Echo/Delay\tVST\t" + echo.fileOrIdentifier + "\t-",
                                                    "Filter\tVST\t" + filter.fileOrIdentifier + "\t-",
                                                    "Organ\tVST\t" + organ.fileOrIdentifier + "\t-" }));

    // By name and by a path relative to the working folder: one operation, as
    // two rows selected in the window.
    run = runWrapdesk ({ "--bridge", "Echo/Delay",
                         File (organ.fileOrIdentifier).getRelativePathFrom (File::getCurrentWorkingDirectory()) });
    ASSERT_EQ (run.exitCode, 0) << run.err;
    EXPECT_TRUE (run.out.contains ("Success: You've bridged 2 plugins")) << run.out;
    EXPECT_TRUE (copyOf (echo).getChildFile ("Contents/MacOS/Echo-DelayQARNBridge.so").existsAsFile());
    EXPECT_TRUE (copyOf (organ).getChildFile ("Contents/MacOS/OrganQARNBridge.so").existsAsFile());
    EXPECT_TRUE (BridgedCopyNames (echo).informationFile.existsAsFile());

    run = runWrapdesk ({ "--list" });
    EXPECT_EQ (run.outLines(), lines ({ "Echo/Delay\tVST\t" + echo.fileOrIdentifier + "\t" + copyOf (echo).getFullPathName(),
                                                    "Filter\tVST\t" + filter.fileOrIdentifier + "\t-",
                                                    "Organ\tVST\t" + organ.fileOrIdentifier + "\t" + copyOf (organ).getFullPathName() }));

    run = runWrapdesk ({ "--status" });
    EXPECT_EQ (run.exitCode, 0) << run.err;
    // Status lists only bridged plug-ins.
    EXPECT_EQ (states (run), (std::map<juce::String, juce::String> { { "Echo/Delay", "working" }, { "Organ", "working" } }));

    // A name that is no plug-in, or no bridged one, changes nothing.
    for (auto& arguments : { juce::StringArray { "--bridge", "Nothing" }, juce::StringArray { "--unbridge", "Filter" },
                             juce::StringArray { "--bridge", "Filter", "Nothing" } })
    {
        run = runWrapdesk (arguments);
        // Exit code 3 with nothing changed. In the last case the unknown "Nothing" also stops
        // "Filter" from being bridged.
        EXPECT_EQ (run.exitCode, 3) << arguments.joinIntoString (" ");
        EXPECT_TRUE (run.err.contains ("Nothing") || run.err.contains ("no bridged plug-in")) << run.err;
    }

    EXPECT_FALSE (copyOf (filter).exists());

    // Un-bridged by its bridged copy's path; then it is no bridged plug-in any more.
    run = runWrapdesk ({ "--unbridge", copyOf (organ).getFullPathName() });
    ASSERT_EQ (run.exitCode, 0) << run.err;
    EXPECT_FALSE (copyOf (organ).exists());
    EXPECT_FALSE (BridgedCopyNames (organ).informationFile.exists());
    EXPECT_TRUE (copyOf (echo).exists());

    run = runWrapdesk ({ "--unbridge", "Organ" });
    EXPECT_EQ (run.exitCode, 3);

    run = runWrapdesk ({ "--status" });
    EXPECT_EQ (states (run), (std::map<juce::String, juce::String> { { "Echo/Delay", "working" } }));
}

// Every plug-in but Fine is damaged in a different way after bridging, so each status word appears
// once.
TEST_F (CommandLineTest, StatusNamesWhatHappenedToEachCopyAndRebridgingMendsIt)
{
    const auto changed = addPlugin ("Changed");
    const auto gone = addPlugin ("Gone");
    const auto noInformation = addPlugin ("NoInformation");
    const auto noCopy = addPlugin ("NoCopy");
    const auto outdated = addPlugin ("Outdated", true);
    const auto fine = addPlugin ("Fine");
    saveKnownList();

    auto run = runWrapdesk ({ "--bridge", "Changed", "Gone", "NoInformation", "NoCopy", "Outdated", "Fine" });
    ASSERT_EQ (run.exitCode, 0) << run.err;

    // Moving the file's time back an hour makes it differ from the time recorded in the known
    // list.
    ASSERT_TRUE (File (changed.fileOrIdentifier).setLastModificationTime (changed.lastFileModTime - juce::RelativeTime::hours (1)));
    ASSERT_TRUE (File (gone.fileOrIdentifier).deleteFile());
    ASSERT_TRUE (BridgedCopyNames (noInformation).informationFile.deleteFile());
    ASSERT_TRUE (copyOf (noCopy).deleteRecursively());
    // A new executable in the installed instrument bundle makes the Outdated copy's executable
    // differ from it.
    ASSERT_TRUE (bundles.getFolder().getChildFile ("FerrolinkInstrument.vst/Contents/MacOS/FerrolinkInstrument.so")
                     .replaceWithText ("a newer bridge plug-in"));

    run = runWrapdesk ({ "--status" });
    EXPECT_EQ (run.exitCode, 4);
    EXPECT_EQ (states (run), (std::map<juce::String, juce::String> { { "Changed", "plugin-changed" },
                                                                     { "Gone", "plugin-gone" },
                                                                     { "NoInformation", "information-missing" },
                                                                     { "NoCopy", "copy-missing" },
                                                                     { "Outdated", "bridge-outdated" },
                                                                     { "Fine", "working" } }));
    EXPECT_TRUE (run.err.contains ("Gone: the plug-in " + gone.fileOrIdentifier + " no longer exists")) << run.err;

    // Bridging everything again makes fresh copies from the installed bundles
    // and information files; the plug-ins themselves stay as they are.
    run = runWrapdesk ({ "--rebridge-all", "--status" });
    EXPECT_EQ (run.exitCode, 4) << run.err;
    EXPECT_EQ (states (run), (std::map<juce::String, juce::String> { { "Changed", "plugin-changed" },
                                                                     { "Gone", "plugin-gone" },
                                                                     { "NoInformation", "working" },
                                                                     { "NoCopy", "working" },
                                                                     { "Outdated", "working" },
                                                                     { "Fine", "working" } }));
    // The rebuilt copy carries the newer bundle's executable.
    EXPECT_EQ (copyOf (outdated).getChildFile ("Contents/MacOS/OutdatedQARNBridge.so").loadFileAsString(),
               "a newer bridge plug-in");
    EXPECT_TRUE (copyOf (fine).isDirectory());
}

TEST_F (CommandLineTest, AFailedBridgingPrintsTheWindowsMessageAndFails)
{
    const auto plugin = addPlugin ("Echo");
    saveKnownList();
    ASSERT_TRUE (bundles.getFolder().getChildFile ("Ferrolink.vst").deleteRecursively());

    // The failure ends the run, so --list never runs.
    const auto run = runWrapdesk ({ "--bridge", "Echo", "--list" });
    EXPECT_EQ (run.exitCode, 1);
    // stderr carries the alert's title and the same message the window would show.
    EXPECT_TRUE (run.err.contains ("Wrapping failed: Couldn't copy bridge plugin.\nEither Ferrolink is missing")) << run.err;
    EXPECT_FALSE (run.out.contains ("Echo\t")) << "the run ends at the failure";
    EXPECT_FALSE (copyOf (plugin).exists());

    juce::PropertiesFile settings (qarn::Folders::settingsFile(), WrapdeskModel::createStorageOptions());
    auto wrapped = settings.getXmlValue (WrapdeskModel::bridgedPluginListKey);
    // A failed bridging saves no bridged entry.
    EXPECT_TRUE (wrapped == nullptr || wrapped->getNumChildElements() == 0);
}

TEST (CommandLine, ScansAPlugInFileAndListsIt)
{
    TemporaryHome home;
    const File zamDelay ("/usr/lib/vst/ZamDelay-vst.so");

    // The test depends on a system plug-in file and is skipped when that file is absent.
    if (! zamDelay.existsAsFile())
        GTEST_SKIP() << zamDelay.getFullPathName() << " is missing (Debian's zam-plugins, see scripts/setup.sh)";

    // The scanner worker lists only plug-ins without a 64-bit part, and says
    // so of the file it left out.
    auto run = runWrapdesk ({ "--background-scanning", "on", "--scan", zamDelay.getFullPathName() });
    EXPECT_EQ (run.exitCode, 3);
    EXPECT_TRUE (run.err.contains ("left out " + zamDelay.getFullPathName() + ": a 64-bit plug-in")) << run.err;
    EXPECT_FALSE (run.err.contains ("could not load")) << run.err;

    // In Wrapdesk's own process it is listed.
    run = runWrapdesk ({ "--background-scanning", "off", "--scan", zamDelay.getFullPathName(), "--list" });
    ASSERT_EQ (run.exitCode, 0) << run.err;
    EXPECT_TRUE (run.out.contains ("1 new plug-ins found of 1 plug-ins.")) << run.out;
    EXPECT_TRUE (run.out.contains ("\tVST\t" + zamDelay.getFullPathName() + "\t-")) << run.out;

    juce::PropertiesFile settings (qarn::Folders::settingsFile(), WrapdeskModel::createStorageOptions());
    // Passing true as the default means this check only passes if "off" was actually written to
    // the settings.
    EXPECT_FALSE (settings.getBoolValue (WrapdeskModel::useCustomScannerKey, true));

    // Scanning a path that does not exist exits 3 with a message.
    run = runWrapdesk ({ "--scan", home.getFolder().getChildFile ("nothing-here").getFullPathName() });
    EXPECT_EQ (run.exitCode, 3);
    EXPECT_TRUE (run.err.contains ("no such file or folder")) << run.err;
}
