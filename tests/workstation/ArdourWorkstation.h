#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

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
      finishing an export (about one run in ten here, with or without a
      plug-in), hangs or writes silence, so an export is tried a few times
      (each failed try is logged).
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
        juce::StringArray results;       // its "harness: " lines, without the prefix
        juce::String output;             // everything it printed

        bool succeeded() const           { return finished && exitStatus == 0 && results.contains ("done"); }
        /** The value of "parameter <plugin> <index>", or a negative number. */
        double parameter (int plugin, int index) const;
        /** The words after "plugin <index>", e.g. "instances=1 id=... name=...". */
        juce::String pluginLine (int plugin) const;
    };

    /** A session folder under this workstation's folder. */
    juce::File sessionFolder (const juce::String& name) const;

    /** Creates a session with a stereo track "Tone" holding the VST2 plug-in
        called `pluginName` with the parameters set (index to normalised value),
        and saves it. */
    Run createSession (const juce::String& name, const juce::String& pluginName,
                       const std::map<int, float>& parameters);

    /** Puts `audio` (stereo, at the session's rate) on the track "Tone" of a
        saved session as one region from the start, and makes the session's
        range that region. False, with the reason in `error`, when the session
        file could not be read or written. */
    bool addRegion (const juce::String& name, const juce::AudioBuffer<float>& audio, juce::String& error);

    /** The state bytes a saved session holds for the first plug-in on the
        track "Tone" (its VST2 chunk), as text from its first "<" to its first
        zero byte; empty
        when there are none. */
    juce::String savedPluginState (const juce::String& name) const;

    /** Loads a saved session in a fresh Ardour process, exports the master bus
        over the session's range to `wavFile`, then sets the parameters of the
        track's first plug-in and saves the session when `parametersToSave` is
        not empty. An export that fails, hangs or is silent (when `expectSound`)
        is tried again, up to four times in all; a process that did all it was
        asked and then crashed while closing counts as a success (logged). */
    Run openAndExport (const juce::String& name, const juce::File& wavFile, bool expectSound,
                       const std::map<int, float>& parametersToSave = {});

    /** Reads a WAV file; an empty buffer when it cannot be read. */
    static juce::AudioBuffer<float> readWav (const juce::File& file, double* sampleRate = nullptr);
    static bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate);

    static constexpr double sampleRate = 48000.0;
    static constexpr int blockSize = 512;     // the dummy backend's, set by ardour-session.lua

private:
    Run runSession (const juce::StringArray& arguments, int timeoutMs);
    static juce::StringArray settingArguments (const std::map<int, float>& parameters);

    juce::File folder;
    juce::StringArray variableNames;
    juce::StringArray previousValues;
    juce::Array<bool> hadValue;
    int runCount = 0;

    JUCE_DECLARE_NON_COPYABLE (ArdourWorkstation)
};

/** Two seconds of a stereo test signal at the session rate: a 440 Hz sine of
    amplitude 0.5 on the left, a 660 Hz sine of amplitude 0.25 on the right. */
juce::AudioBuffer<float> makeStereoTone (double sampleRate, double seconds = 2.0);

/** The largest difference between two buffers over their common channels and
    samples; infinity when their shapes differ. */
float largestDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b);

} // namespace qarn::test
