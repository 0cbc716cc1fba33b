/*
 * Runs the program without its window. run splits the arguments into commands, each a "--" word
 * followed by its operands, and checks every command's word and operand count before any command
 * runs. It then builds a WrapdeskModel and performs the commands in order through perform,
 * stopping at the first whose code is not done. The commands read or change the model's known and
 * bridged lists, whose rows are linked through findBridgedIndex; findRows and findOneRow turn
 * names and paths into known-list rows. Results go to standard output as tab-separated lines,
 * errors go to standard error, and the lists are saved when the commands end, whatever their
 * result.
 */
#include "WrapdeskCommandLine.h"
#include "BridgedCopyStatus.h"
#include "CustomPluginListComponentScanner.h"
#include "DiagnosticLog.h"
#include "Folders.h"
#include "PluginArchitectureTest.h"
#include "PrintedAlertLookAndFeel.h"
#include "ScannerMasterProcess.h"
#include "ScannerWorkerLaunch.h"
#include "WrapdeskModel.h"

#include <iostream>
#include <cstdlib>

namespace qarn
{

namespace
{
    // A command word with the fewest and most operands it accepts; run rejects a command whose
    // operand count falls outside that range.
    struct Word
    {
        const char* text;
        int minOperands, maxOperands;
    };

    // The upper bound for words that take any number of operands, such as --scan and --bridge.
    constexpr int many = 1 << 20;

    const Word words[] = {
        { "--help", 0, 0 },
        { "--list", 0, 0 },
        { "--status", 0, 0 },
        { "--scan", 0, many },
        { "--bridge", 1, many },
        { "--unbridge", 1, many },
        { "--rebridge-all", 0, 0 },
        { "--background-scanning", 1, 1 },
    };

    // Exact, case-sensitive comparison with each word, giving null for anything else, for example
    // "--List" or "--scan=x".
    const Word* findWord (const juce::String& text)
    {
        for (auto& word : words)
            if (text == word.text)
                return &word;

        return nullptr;
    }

    void printError (const juce::String& text)
    {
        std::cerr << "Wrapdesk: " << text << std::endl;
    }

    /** Plug-in names and paths are outside input: printed on one line each,
        with the tab that separates the columns, they hold no control character. */
    juce::String field (const juce::String& text)
    {
        juce::String result;

        // Each character below 0x20, and 0x7f, becomes a space, so "a\tb\nc" prints as "a b c" and
        // cannot add a column or a line.
        for (auto c : text)
            result << (c < 0x20 || c == 0x7f ? juce::juce_wchar (' ') : c);

        return result;
    }

    // A relative path resolves against the working directory, so "plugins/Foo.vst" run from
    // /home/u gives /home/u/plugins/Foo.vst.
    juce::String absolutePath (const juce::String& path)
    {
        return juce::File::getCurrentWorkingDirectory().getChildFile (path).getFullPathName();
    }

    /** Prints the model's reports as the window's boxes read. No command
        uninstalls. */
    struct PrintedReports   : WrapdeskModel::Listener
    {
        void modelReported (const WrapdeskModel::Report& report) override
        {
            // Only warning reports are printed with the warning flag set; information reports are
            // printed without it.
            PrintedAlertLookAndFeel::print (report.title, report.text,
                                            report.kind == WrapdeskModel::Report::Kind::warning);
        }

        void uninstallEnded() override      { jassertfalse; }
    };
}

//==============================================================================
bool WrapdeskCommandLine::isCommandLine (const juce::StringArray& arguments)
{
    // True for "--list" or "--scan x". False for no arguments, for "/install", and for the scanner
    // worker's "--<unique id>:…", which also starts with "--" and is excluded by its prefix.
    return ! arguments.isEmpty()
            && arguments[0].startsWith ("--")
            && ! arguments[0].startsWith ("--" + juce::String (ScannerMasterProcess::commandLineUniqueID) + ":");
}

void WrapdeskCommandLine::keepOffTheDefaultDisplay (int argc, const char* const* argv)
{
    // A DISPLAY that is set and non-empty is left alone; an unset or empty one counts as missing.
    const char* display = std::getenv ("DISPLAY");

    if (display != nullptr && *display != 0)
        return;

    juce::StringArray arguments;

    // argv[0] is the program itself, so only the arguments after it decide whether this is a
    // command-line run.
    for (int i = 1; i < argc; ++i)
        arguments.add (juce::CharPointer_UTF8 (argv[i]));

    if (isCommandLine (arguments))
        setenv ("DISPLAY", noDisplay, 1);
}

juce::String WrapdeskCommandLine::usage()
{
    return "Usage: Wrapdesk --COMMAND [ARGUMENTS] [--COMMAND [ARGUMENTS]]...\n"
           "Commands run in order; the first that does not succeed ends the run.\n"
           "\n"
           "  --list                      every known plug-in: name, format, file, bridged copy (or -)\n"
           "  --status                    every bridged plug-in: state, name, bridged copy; states are\n"
           "                              working, copy-missing, information-missing, plugin-gone,\n"
           "                              plugin-changed, bridge-outdated\n"
           "  --scan [FILE|FOLDER]...     scan these (or the folders of the last scan, else the default\n"
           "                              ones) and add what is found to the known list\n"
           "  --bridge NAME|PATH...       bridge known plug-ins, named by name or file\n"
           "  --unbridge NAME|PATH...     un-bridge bridged plug-ins, named by name, file or bridged copy\n"
           "  --rebridge-all              bridge every bridged plug-in again (as /update does)\n"
           "  --background-scanning on|off  scan through the scanner worker, or in Wrapdesk itself\n"
           "  --help                      this text\n"
           "\n"
           "Exit codes: 0 done (--status: every copy working), 1 an operation failed,\n"
           "2 usage error, 3 a name or path named no plug-in (or several), 4 --status: a copy\n"
           "is not working.\n";
}

int WrapdeskCommandLine::run (const juce::StringArray& arguments)
{
    juce::Array<Command> commands;

    // First pass: each "--" argument opens a new command and the arguments after it attach to the
    // latest one, so "--scan a b --bridge Foo" gives --scan with a and b, and --bridge with Foo.
    for (auto& argument : arguments)
    {
        if (argument.startsWith ("--"))
        {
            if (findWord (argument) == nullptr)
            {
                printError ("unknown command " + argument);
                std::cerr << usage();
                return usageError;
            }

            commands.add ({ argument, {} });
        }
        else if (commands.isEmpty())
        {
            printError ("a command starting with \"--\" must come first");
            std::cerr << usage();
            return usageError;
        }
        else
        {
            commands.getReference (commands.size() - 1).operands.add (argument);
        }
    }

    // Second pass: every command is checked before any runs, so "--bridge Foo --status x" exits
    // with usageError and bridges nothing. --help prints the usage and ends with done once the
    // commands before it have passed these checks.
    for (auto& command : commands)
    {
        // Never null, because the first pass returned on any unknown word.
        const auto* word = findWord (command.word);

        if (command.operands.size() < word->minOperands || command.operands.size() > word->maxOperands)
        {
            printError (command.word + (word->maxOperands == 0 ? " takes no arguments" : " needs an argument"));
            std::cerr << usage();
            return usageError;
        }

        // operands[0] exists here, because the count check above already required exactly one
        // operand for this word.
        if (command.word == "--background-scanning" && command.operands[0] != "on" && command.operands[0] != "off")
        {
            printError ("--background-scanning takes on or off, not " + command.operands[0]);
            std::cerr << usage();
            return usageError;
        }

        if (command.word == "--help")
        {
            std::cout << usage();
            return done;
        }
    }

    // The argument line is logged once, after validation and before anything changes.
    writeToLogFile ("command line: " + arguments.joinIntoString (" "));

    // Boxes shown by what the commands use outside the model (the note of a
    // missing 32-bit scanner worker) are printed too.
    PrintedAlertLookAndFeel printedAlerts;
    // Passed to the model as its first listener at construction, so reports the constructor itself
    // makes, such as those of re-bridging after an update, are printed too.
    PrintedReports printedReports;
    auto bridgeBundleFolder = qarn::Folders::bridgeBundleFolder();

    // The rows below are those of the known list, which the model keeps in
    // the order the window's table first shows.
    WrapdeskModel model (bridgeBundleFolder, &printedReports);
    WrapdeskCommandLine commandLine (model);

    int result = done;

    // result keeps the code of the command that stopped the run, or done if every command
    // succeeded.
    for (auto& command : commands)
        if ((result = commandLine.perform (command)) != done)
            break;

    // Saved even when a command failed, so earlier changes, such as plug-ins a scan added, are
    // kept.
    model.saveListsNow();
    return result;
}

WrapdeskCommandLine::WrapdeskCommandLine (WrapdeskModel& modelToUse)
    : model (modelToUse)
{
}

// --help never reaches here, because run returns as soon as its check loop meets it; any word not
// matched below falls through to usageError.
int WrapdeskCommandLine::perform (const Command& command)
{
    if (command.word == "--list")                   return list();
    if (command.word == "--status")                 return status();
    if (command.word == "--scan")                   return scan (command.operands);
    if (command.word == "--bridge")                 return bridge (command.operands);
    if (command.word == "--unbridge")               return unbridge (command.operands);
    if (command.word == "--rebridge-all")           return rebridgeAll();
    if (command.word == "--background-scanning")    return setBackgroundScanning (command.operands[0]);

    return usageError;
}

//==============================================================================
int WrapdeskCommandLine::list()
{
    // The hint appears only when no list was ever saved and nothing has been scanned in this run;
    // the command still ends with done.
    if (model.hasNoSavedPluginList() && model.getKnownList().getNumTypes() == 0)
        printError ("no plug-in list saved yet; scan first (--scan)");

    auto known = model.getKnownList().getTypes();
    auto bridged = model.getBridgedList().getTypes();

    // One line per known row, in the model's order. The fourth column is the linked bridged
    // entry's file, or "-" when findBridgedIndex finds no entry for the row.
    for (int row = 0; row < known.size(); ++row)
    {
        auto& plugin = known.getReference (row);
        const auto index = model.findBridgedIndex (row);
        const auto copy = juce::isPositiveAndBelow (index, bridged.size()) ? bridged.getReference (index).fileOrIdentifier
                                                                           : juce::String ("-");

        std::cout << field (plugin.name) << '\t' << field (plugin.pluginFormatName) << '\t'
                  << field (plugin.fileOrIdentifier) << '\t' << field (copy) << std::endl;
    }

    return done;
}

int WrapdeskCommandLine::status()
{
    // An empty bridged list prints nothing and gives done.
    bool allWorking = true;

    for (auto& entry : model.getBridgedList().getTypes())
    {
        const auto status = BridgedCopyStatus::of (entry, model.getFormatManager(), model.getBridgeBundleFolder());
        // The name is cut before the last occurrence of the bridged suffix, so it reads as it does
        // in the known list.
        const auto name = entry.name.upToLastOccurrenceOf (WrapdeskModel::bridgedNameSuffix, false, false);

        std::cout << BridgedCopyStatus::wordFor (status.state) << '\t' << field (name) << '\t'
                  << field (entry.fileOrIdentifier) << std::endl;

        // A copy that is not working is printed on standard output with its state word and again
        // on standard error with the detail.
        if (status.state != BridgedCopyStatus::State::working)
        {
            allWorking = false;
            printError (name + ": " + status.detail);
        }
    }

    return allWorking ? done : notAllWorking;
}

//==============================================================================
int WrapdeskCommandLine::scan (const juce::StringArray& paths)
{
    auto& knownList = model.getKnownList();
    auto& settings = *model.getSettings();
    // Background scanning is on unless the setting says otherwise; an earlier
    // --background-scanning in the same run has already changed this value.
    const bool throughWorker = settings.getBoolValue (WrapdeskModel::useCustomScannerKey, true);

    // Every path is checked before anything is scanned, so a single missing path ends the command
    // with noSuchPlugin and nothing scanned.
    for (auto& path : paths)
    {
        if (! juce::File (absolutePath (path)).exists())
        {
            printError ("no such file or folder: " + path);
            return noSuchPlugin;
        }
    }

    // The scan adds to a list of its own, which the known list's blacklist
    // seeds, and merges it into the known list at the end, as the window does.
    juce::KnownPluginList scanList;

    for (auto& file : knownList.getBlacklistedFiles())
        scanList.addToBlacklist (file);

    if (throughWorker)
    {
        ScannerWorkerLaunch::tellUserOnceIfNo32BitWorker();
        // The worker-backed scanner serves scanList only, and it is detached again after every
        // format has been scanned.
        scanList.setCustomScanner (std::make_unique<ScannerMasterProcess>());
    }

    juce::StringArray failedFiles;

    for (auto* format : model.getFormatManager().getFormats())
    {
        juce::StringArray identifiers;

        // Without paths, each format scans the folders saved under lastScanPathKeyPrefix plus its
        // name, or its default locations when none are saved, searching recursively.
        if (paths.isEmpty())
        {
            const juce::FileSearchPath folders (settings.getValue (CustomPluginListComponent::Scanner::lastScanPathKeyPrefix
                                                                     + format->getName(),
                                                                   format->getDefaultLocationsToSearch().toString()));
            identifiers = format->searchPathsForPlugins (folders, true, false);
        }
        else
        {
            // A folder is searched recursively by every format. A file is taken only by the
            // formats that say it might hold their type, so one file can be tried by several
            // formats.
            for (auto& path : paths)
            {
                const juce::File file (absolutePath (path));

                if (file.isDirectory())
                    identifiers.addArray (format->searchPathsForPlugins (juce::FileSearchPath (file.getFullPathName()),
                                                                         true, false));
                else if (format->fileMightContainThisPluginType (file.getFullPathName()))
                    identifiers.add (file.getFullPathName());
            }
        }

        // Case-sensitive removal, so a file reached both directly and through a given folder is
        // scanned once.
        identifiers.removeDuplicates (false);

        if (identifiers.isEmpty())
            continue;

        // The dead man's pedal file names the file being scanned, so a plug-in that crashes the
        // run is blacklisted by applyDeadMansPedal when the model next starts.
        juce::PluginDirectoryScanner scanner (scanList, *format, {}, true, model.getDeadMansPedalFile(), false);
        scanner.setFilesOrIdentifiersToScan (identifiers);

        // Runs until the scanner has no file left. skipNextFile and scanNextFile both return
        // whether more remain, and scanNextFile is told not to rescan files scanList already
        // lists.
        for (;;)
        {
            const auto next = scanner.getNextPluginFileThatWillBeScanned();

            // The bridge plug-in and every bridged copy carry this mark; they are never scanned.
            const bool more = next.contains (CustomPluginListComponent::Scanner::bridgeNameMark)
                                ? scanner.skipNextFile()
                                : [&] { juce::String name; return scanner.scanNextFile (true, name); }();

            if (! more)
                break;
        }

        // Failures are gathered across formats and reported below; they do not change the exit
        // code.
        failedFiles.addArray (scanner.getFailedFiles());
    }

    scanList.setCustomScanner (nullptr);

    // The scanner worker lists no plug-in with a 64-bit part (those load in
    // the workstation itself): such a file is named as left out, not as one
    // that failed to load.
    for (auto& file : failedFiles)
    {
        juce::String binary;

        // A file is named as left out only when the worker scanned it and its binary reports
        // x86_64; when the binary cannot be found or described, it is reported as failing to load.
        if (throughWorker && PluginArchitectureTest::describeBinary (PluginArchitectureTest::findBinary (file), binary)
              && PluginArchitectureTest::reportsX86_64 (binary))
            printError ("left out " + file + ": a 64-bit plug-in, which background scanning does not list"
                          " (scan it with --background-scanning off)");
        else
            printError ("could not load " + file);
    }

    const auto found = scanList.getTypes();
    int numNew = 0;

    // numNew counts the descriptions for which the known list's addType returns true.
    for (auto& description : found)
        if (knownList.addType (description))
            ++numNew;

    // Files blacklisted during this scan are carried over to the known list.
    for (auto& file : scanList.getBlacklistedFiles())
        knownList.addToBlacklist (file);

    std::cout << numNew << " new plug-ins found of " << knownList.getNumTypes() << " plug-ins." << std::endl;

    // An empty result is an error only when paths were given; a scan of the saved or default
    // folders that finds nothing still ends with done.
    if (found.isEmpty() && ! paths.isEmpty())
    {
        printError ("no plug-in found in " + paths.joinIntoString (", ")
                      + (throughWorker ? " (the scanner worker lists only plug-ins of its own architecture;"
                                         " see --background-scanning)"
                                       : ""));
        return noSuchPlugin;
    }

    return done;
}

//==============================================================================
juce::Array<int> WrapdeskCommandLine::findRows (const juce::String& nameOrPath, bool bridgedOnly)
{
    // Only an argument containing '/' is also tried as a path, so a plain "Foo" is never resolved
    // against the working directory, while "./Foo.vst" is compared as the full path.
    const auto path = nameOrPath.containsChar ('/') ? absolutePath (nameOrPath) : juce::String();
    auto known = model.getKnownList().getTypes();
    auto bridged = model.getBridgedList().getTypes();
    juce::Array<int> rows;

    for (int row = 0; row < known.size(); ++row)
    {
        auto& plugin = known.getReference (row);
        const auto index = model.findBridgedIndex (row);

        // With bridgedOnly set, rows that have no bridged entry are skipped before matching.
        if (bridgedOnly && index < 0)
            continue;

        // A row matches by its name, by its name plus the bridged suffix, by its file as given or
        // as an absolute path, or by its bridged copy's absolute path. The same name in two
        // formats therefore gives two rows.
        const bool matches = plugin.name == nameOrPath
                              || plugin.name + WrapdeskModel::bridgedNameSuffix == nameOrPath
                              || plugin.fileOrIdentifier == nameOrPath
                              || (path.isNotEmpty() && plugin.fileOrIdentifier == path)
                              || (path.isNotEmpty() && juce::isPositiveAndBelow (index, bridged.size())
                                   && bridged.getReference (index).fileOrIdentifier == path);

        if (matches)
            rows.add (row);
    }

    return rows;
}

int WrapdeskCommandLine::findOneRow (const juce::String& nameOrPath, bool bridgedOnly)
{
    const auto rows = findRows (nameOrPath, bridgedOnly);

    // Exactly one row is required; finding none or several both print the reason and give -1.
    if (rows.size() == 1)
        return rows[0];

    if (rows.isEmpty())
    {
        printError (bridgedOnly ? "no bridged plug-in is called or found at " + nameOrPath
                                : "no known plug-in is called or found at " + nameOrPath + " (see --list, --scan)");
        return -1;
    }

    auto known = model.getKnownList().getTypes();
    juce::StringArray candidates;

    // Each candidate shows its name, format and file, so the command can be repeated with the
    // file's path.
    for (auto row : rows)
        candidates.add (known[row].name + " (" + known[row].pluginFormatName + ", " + known[row].fileOrIdentifier + ")");

    printError (nameOrPath + " names more than one plug-in: " + candidates.joinIntoString ("; "));
    return -1;
}

int WrapdeskCommandLine::bridge (const juce::StringArray& namesOrPaths)
{
    juce::SparseSet<int> rows;

    // Resolution stops at the first argument that names no single plug-in, before anything is
    // bridged; the set drops repeats, so "Foo Foo" bridges Foo once.
    for (auto& nameOrPath : namesOrPaths)
    {
        const auto row = findOneRow (nameOrPath, false);

        if (row < 0)
            return noSuchPlugin;

        rows.addRange ({ row, row + 1 });
    }

    // In ascending row order, as the Bridge button takes the table's selection.
    juce::Array<juce::PluginDescription> descriptions;
    auto known = model.getKnownList().getTypes();

    for (int i = 0; i < rows.size(); ++i)
        descriptions.add (known[rows[i]]);

    // When the copies cannot be made, the bridged list is left as it was and the code is failed.
    return model.bridgePlugins (descriptions) ? done : failed;
}

int WrapdeskCommandLine::unbridge (const juce::StringArray& namesOrPaths)
{
    juce::SparseSet<int> rows;

    for (auto& nameOrPath : namesOrPaths)
    {
        const auto row = findOneRow (nameOrPath, true);

        if (row < 0)
            return noSuchPlugin;

        rows.addRange ({ row, row + 1 });
    }

    // unbridgeRows reports each copy it could not remove and keeps that copy's entry, so the check
    // below still finds the row bridged and gives failed.
    model.unbridgeRows (rows);

    for (int i = 0; i < rows.size(); ++i)
        if (model.isBridged (rows[i]))
            return failed;

    return done;
}

int WrapdeskCommandLine::rebridgeAll()
{
    return model.rebridgeAllPlugins() ? done : failed;
}

int WrapdeskCommandLine::setBackgroundScanning (const juce::String& onOrOff)
{
    // Switches only when the current setting differs, so repeating "on" changes nothing; the
    // switch saves the setting, which the next --scan in the run reads.
    if (model.isUsingCustomScanner() != (onOrOff == "on"))
        model.switchBackgroundScanning();

    return done;
}

} // namespace qarn
