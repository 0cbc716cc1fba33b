#pragma once

#include <juce_core/juce_core.h>
#include <optional>

namespace qarn
{

/** What hostling-play is asked to do, read from its command line. */
struct PlayOptions
{
    juce::String pluginName;          // file or identifier, as "SendPluginName" takes it
    juce::File input, output;

    juce::File hostling;              // the program to start; beside this tool when empty
    int listenPort = 0;               // port for the started Hostling; 0 picks a free one
    int runningPort = 0;              // when set, a running Hostling is used instead

    int blockSize = 512;
    double bpm = 120.0;
    int note = -1;                    // MIDI note played from the first to the last block
    bool pipes = false;               // the audio pipes, without asking for shared memory or real-time priority
    bool realtime = false;            // ask for real-time scheduling of Hostling's audio thread

    struct ParameterSetting { int index; float value; };
    juce::Array<ParameterSetting> parameters;

    /** The options, or an empty optional with the reason in `error`. */
    static std::optional<PlayOptions> parse (const juce::StringArray& arguments, juce::String& error);

    static juce::String usage();
};

} // namespace qarn
