#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace qarn
{

class WrapdeskModel;

/** Wrapdesk without its window, for scripts and machines without a display:
    lists the known and the bridged plug-ins, scans, bridges and un-bridges by
    name or path, bridges everything again and reports how every bridged copy
    stands. It works on the same model and through the same operations as the
    window (WrapdeskModel, alone); every report of those operations, and every
    box shown meanwhile, is printed as the window's box would read.

    Its words start with "--", so they never meet the installer's command
    words ("/install", "/update", "/uninstall") nor the scanner worker's
    command line ("--PluginScannerUID:…"), which is never taken for one.

    Made and run by the application's initialise in the manager role.
*/
class WrapdeskCommandLine
{
public:
    /** What the program exits with; the README lists them. */
    enum ExitCode
    {
        done = 0,               /**< every command succeeded; --status: every copy is working */
        failed = 1,             /**< an operation failed (its message was printed) */
        usageError = 2,         /**< an unknown word, or a word without the arguments it needs */
        noSuchPlugin = 3,       /**< a name or path named no plug-in (or no bridged one, or several) */
        notAllWorking = 4       /**< --status: at least one bridged copy is not working as bridged */
    };

    /** Whether these program arguments are for the command line: the first
        starts with "--" and is not the scanner worker's. */
    static bool isCommandLine (const juce::StringArray& arguments);

    /** For a command-line run without DISPLAY: sets DISPLAY to an address
        that names no X server, so that the framework, which would otherwise
        connect to ":0", starts without a display (the command line needs
        none, and the X library ends a process whose server goes away).
        The scanner worker it starts inherits the same. Call before the
        framework starts; does nothing for any other run. */
    static void keepOffTheDefaultDisplay (int argc, const char* const* argv);

    /** The DISPLAY a command-line run without one is given. */
    static constexpr const char* noDisplay = ":none";

    /** Carries out the commands in order, stopping at the first that does not
        succeed, and returns the exit code. */
    static int run (const juce::StringArray& arguments);

    static juce::String usage();

private:
    struct Command
    {
        juce::String word;
        juce::StringArray operands;
    };

    explicit WrapdeskCommandLine (WrapdeskModel&);

    int perform (const Command&);
    int list();
    int status();
    int scan (const juce::StringArray& paths);
    int bridge (const juce::StringArray& namesOrPaths);
    int unbridge (const juce::StringArray& namesOrPaths);
    int rebridgeAll();
    int setBackgroundScanning (const juce::String& onOrOff);

    /** The rows of the known list that a name or path names. */
    juce::Array<int> findRows (const juce::String& nameOrPath, bool bridgedOnly);

    /** The one row a name or path names; prints why not and gives -1. */
    int findOneRow (const juce::String& nameOrPath, bool bridgedOnly);

    WrapdeskModel& model;
};

} // namespace qarn
