#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>
#include <functional>
#include <map>
#include <vector>
#include "ChildProgram.h"
#include "RenderComparison.h"

namespace qarn::test
{

/** Debian's Ardour 7 run headless, as the workstation the bridged copies are
    tried in: its VST2 scanner, and sessions driven by ardour-session.lua
    through ardour7-lua with the dummy audio backend.

    Everything Ardour writes (configuration, plug-in cache, sessions, exports)
    stays in the folder given: the object points HOME, the XDG folders and
    LXVST_PATH there while it exists and puts them back afterwards.

    What Ardour needs, as measured on these machines:
    - the Lua session never scans, so each plug-in is scanned first, and only a
      cache strictly newer (1 s resolution) than the plug-in's file is used;
    - Lua cannot import audio, so the track's region is written into the
      session file the way Ardour writes a recorded one;
    - an export renders reliably only in a process that loaded a saved
      session; even then Ardour 7.3 now and then corrupts its heap while
      finishing an export, hangs or writes silence. Every session therefore
      holds a control track that Ardour renders by itself, and an export is
      tried again only when that control shows Ardour at fault (each retry
      printed with its reason); a bridged track that is wrong while the
      control is right is never tried again.
*/
class ArdourWorkstation
{
public:
    /** Uses (and creates) `folder` for everything; `vstFolders` become Ardour's
        VST search path. */
    ArdourWorkstation (const juce::File& folder, const juce::StringArray& vstFolders);
    ~ArdourWorkstation();

    /** Empty when Ardour 7's Lua session and VST scanner are installed and can
        load this build's plug-ins, else what is missing. */
    static juce::String whatIsMissing();

    /** One plug-in as Ardour's scanner lists it in its cache. */
    struct ScannedPlugin
    {
        juce::String name, creator, category;
        juce::int64 uniqueId = 0;
        int numInputs = 0, numOutputs = 0;
        bool isInstrument = false;
    };

    /** Runs Ardour's VST2 scanner on one plug-in file and reads what it
        listed. Empty when the scanner wrote no cache for it (then `log` says
        what the scanner printed). */
    juce::Array<ScannedPlugin> scan (const juce::File& pluginFile, juce::String& log);

    /** The cache file Ardour keeps for a plug-in file. */
    juce::File cacheFileFor (const juce::File& pluginFile) const;

    /** What one run of ardour-session.lua printed. */
    struct Run
    {
        bool finished = false;           // ended by itself before the time-out
        int exitStatus = -1;
        double seconds = 0;              // from the start to the end (or the kill)
        juce::StringArray results;       // its "harness: " lines, without the prefix
        juce::String output;             // everything it printed
        juce::String hangEvidence;       // the threads' stacks of a process that did not end

        bool succeeded() const           { return finished && exitStatus == 0 && results.contains ("done"); }
        /** The value of "parameter <track> <plugin> <index>", or a negative number. */
        double parameter (int plugin, int index, const juce::String& track = "Tone") const;
        /** The words after "plugin <track> <index>", e.g. "instances=1 id=... name=...". */
        juce::String pluginLine (int plugin, const juce::String& track = "Tone") const;
    };

    /** A session folder under this workstation's folder. */
    juce::File sessionFolder (const juce::String& name) const;

    /** One stereo track of a session, holding one VST2 plug-in: `plugin` is its
        name or its VST unique ID in decimal (a bridged copy is listed under the
        bridged plug-in's name, so an ID tells the two apart). */
    struct Track
    {
        juce::String name, plugin;
        std::map<int, float> parameters;    // index to normalised value
        bool isBridgedCopy = false;
    };

    /** Creates and saves a session with the tracks given and, after them, the
        track "Check": the project's test effect run by Ardour itself at half
        gain, whose output is known exactly. Each track feeds two channels of
        the master bus of its own (in this order), so one export holds every
        track apart. */
    Run createSession (const juce::String& name, const std::vector<Track>& tracks);

    /** A session with one track "Tone" holding `pluginName` (and the control). */
    Run createSession (const juce::String& name, const juce::String& pluginName,
                       const std::map<int, float>& parameters);

    static constexpr const char* controlTrackName = "Check";   // Ardour keeps "Control" for itself

    /** Puts `audio` (stereo, at the session's rate) on every track of a saved
        session as one region from the start, and makes the session's range
        that region. False, with the reason in `error`, when the session file
        could not be read or written. */
    bool addRegion (const juce::String& name, const juce::AudioBuffer<float>& audio, juce::String& error);

    /** The state bytes a saved session holds for the first plug-in on the
        track "Tone" (its VST2 chunk), as text from its first "<" to its first
        zero byte; empty
        when there are none. */
    juce::String savedPluginState (const juce::String& name) const;

    /** A parameter to set on a track's first plug-in before saving. */
    struct Setting
    {
        juce::String track;
        int index = 0;
        float value = 0;
    };

    /** One export of a session by a fresh Ardour process, judged by its
        control track. */
    struct Export
    {
        Run run;                                // the last try
        juce::StringArray trackNames;           // in the order of their channels
        juce::AudioBuffer<float> audio;         // every track's two channels
        juce::StringArray retries;              // why each earlier try was made again
        juce::String closingFault;              // how Ardour ended badly after a complete, sound export
        juce::String fault;                     // why there is no export to judge; empty when there is

        bool succeeded() const                  { return fault.isEmpty(); }
        /** A track's two channels of the export; empty when there is no such track. */
        juce::AudioBuffer<float> track (const juce::String& name) const;
    };

    /** What one try gives: the export, or a fault that shows Ardour (not the
        plug-ins under test) at fault, which may be tried again. */
    struct Attempt
    {
        Export result;
        juce::String ardourAtFault;
    };

    /** Called while Ardour runs, with its process and the file it prints to. */
    using WhileRunning = std::function<void (ChildProgram&, const juce::File& output)>;

    /** Loads a saved session in a fresh Ardour process, exports every track
        over the session's range to `wavFile`, then applies `settingsToSave` and
        saves the session when they are not empty. One try, judged:
        - the file complete and the control track right: the export stands
          (a crash or hang after that is Ardour's own, kept in closingFault);
        - the file complete and the control track silent: Ardour rendered
          nothing, which may be tried again (a control track that sounds but
          is wrong is a fault: something in the session may have disturbed
          it);
        - a track compensated, as the export began, for another latency than
          its plug-in had already reported ("latency before" lines): Ardour
          dropped the reading, which may be tried again;
        - no complete file: Ardour's fault when the session holds no bridged
          copy, or when it hung with no thread in a bridged copy's code (its
          stacks are read with gdb); a crash before the file is complete in a
          session with a copy shows nothing about whose fault it is. */
    Attempt exportOnce (const juce::String& name, const juce::File& wavFile,
                        const std::vector<Setting>& settingsToSave = {}, const WhileRunning& whileRunning = {});

    /** exportOnce, tried again (up to four tries in all) only when it shows
        Ardour at fault; every such retry is printed with its reason as a
        line that starts with "ardour: retry". `whileRunning` watches every
        try. */
    Export openAndExport (const juce::String& name, const juce::File& wavFile,
                          const std::vector<Setting>& settingsToSave = {}, const WhileRunning& whileRunning = {});

    /** Extra environment for the Ardour processes, as NAME=value words (e.g.
        "MALLOC_CHECK_=3"), which may end with a program and its arguments to
        run Ardour under (valgrind, say); the variable QARN_ARDOUR_ENVIRONMENT
        gives the first ones. */
    void setExtraEnvironment (const juce::StringArray& variables)    { extraEnvironment = variables; }

    /** The time-out after which a session run counts as hung: two minutes,
        or QARN_ARDOUR_TIMEOUT_SECONDS (for runs under a checker). */
    static int sessionTimeoutMs();

    /** Reads a WAV file; an empty buffer when it cannot be read. */
    static juce::AudioBuffer<float> readWav (const juce::File& file, double* sampleRate = nullptr);
    static bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate);

    /** Runs another Lua script than ardour-session.lua through ardour7-lua,
        as the sessions are run (same folders, environment and time-out
        handling); its "harness: " lines become the run's results. */
    Run runScript (const juce::File& script, const juce::StringArray& arguments, int timeoutMs);

    /** The folder Ardour looks in for the user's Lua scripts (DSP scripts
        included), made when missing. */
    juce::File scriptFolder() const;

    static constexpr double sampleRate = 48000.0;
    static constexpr int blockSize = 512;     // the dummy backend's, set by ardour-session.lua

private:
    Run runSession (const juce::StringArray& arguments, int timeoutMs, const WhileRunning& whileRunning = {});
    Run runLua (const juce::File& script, const juce::StringArray& arguments, int timeoutMs, const WhileRunning& whileRunning);
    static juce::StringArray settingArguments (const std::map<int, float>& parameters);
    juce::String prepareControl();
    juce::Array<ScannedPlugin> cached (const juce::File& pluginFile) const;
    juce::String controlPluginId;           // the control track's plug-in, by its VST ID

    juce::File folder;
    juce::StringArray extraEnvironment;
    std::map<juce::String, juce::StringArray> sessionTracks;          // by session name
    std::map<juce::String, juce::AudioBuffer<float>> sessionRegions;  // by session name
    std::map<juce::String, bool> sessionHoldsCopy;                    // by session name
    juce::StringArray variableNames;
    juce::StringArray previousValues;
    juce::Array<bool> hadValue;
    int runCount = 0;

    JUCE_DECLARE_NON_COPYABLE (ArdourWorkstation)
};

/** Two seconds of a stereo test signal at the session rate: a 440 Hz sine of
    amplitude 0.5 on the left, a 660 Hz sine of amplitude 0.25 on the right. */
juce::AudioBuffer<float> makeStereoTone (double sampleRate, double seconds = 2.0);

} // namespace qarn::test
