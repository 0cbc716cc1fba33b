#pragma once

#include "AudioStreamClient.h"
#include "ControlConnection.h"
#include "HostlingLauncher.h"
#include "PlayOptions.h"
#include "RoundTripTimes.h"

namespace qarn
{

/** One run of hostling-play: reads the input file, starts or reaches Hostling,
    creates and describes the plug-in, sets the parameters, prepares it, plays
    every block with transport and MIDI over the shared audio region (or,
    when asked, the audio pipes), writes the output file, reports the round-trip times and deletes the plug-in again.
    Progress goes to standard output, failures to standard error.
*/
class PlaySession
{
public:
    explicit PlaySession (PlayOptions options);

    /** 0 on success, 2 when any step failed. */
    int run();

private:
    bool readInput();
    bool reachHostling();
    bool createPlugin();
    void printDescription (const juce::XmlElement& reply) const;
    bool applyParameters();
    bool play();
    bool writeOutput() const;
    void finish();

    juce::MidiBuffer midiForBlock (int block, int numBlocks, int numSamples) const;
    void printMidiReceived() const;

    PlayOptions options;
    HostlingLauncher launcher;
    ControlConnection connection;
    AudioStreamClient stream;

    double sampleRate = 44100.0;
    juce::AudioBuffer<float> input, output;
    int numChans = 0, pluginIndex = 0;
    bool pluginCreated = false;

    juce::MidiBuffer midiReceived;
    int midiEventsSent = 0;
};

} // namespace qarn
