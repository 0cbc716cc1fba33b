/*
 * Runs the built hostling-play tool end to end on a generated tone, then checks the output WAV,
 * the printed report and that Hostling's resources are cleaned up. HostlingPlayRun gives each run
 * its own temporary HOME, which holds the input, the output and the captured console text, and
 * kills the tool if it overruns its time-out. The parameterised test covers VST3 and VST2 over the
 * shared region and VST3 over audio pipes. Two more tests check that a plug-in that cannot be
 * created ends the run and its Hostling, and that a bad command line gets the usage.
 */
#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include "TestPluginPaths.h"
#include "TestSupport.h"
#include <signal.h>

using namespace qarn::test;

namespace
{

/** One run of the built hostling-play with its own HOME and files. */
class HostlingPlayRun
{
public:
    // Returns false only when the program cannot start or overruns the time-out; a normal exit
    // with any status returns true, so callers check exitStatus separately.
    bool run (const juce::StringArray& arguments, int timeoutMs = 60000)
    {
        juce::StringArray commandLine { builtProgram ("hostling-play").getFullPathName() };
        commandLine.addArray (arguments);

        if (! program.start (commandLine, outputFile()))
            return false;

        if (! program.waitForExit (timeoutMs))
        {
            program.kill();
            return false;
        }

        return true;
    }

    juce::File file (const juce::String& name) const   { return home.getFolder().getChildFile (name); }
    juce::File outputFile() const                       { return file ("hostling-play-output.txt"); }
    juce::String output() const                         { return outputFile().loadFileAsString(); }
    int exitStatus() const                              { return program.getExitStatus(); }

    /** A value the tool printed after a label, e.g. "pluginIndex". */
    juce::String printedValue (const juce::String& label) const
    {
        juce::StringArray lines;
        lines.addLines (output());

        // Matches a trimmed line whose first word is the label, e.g. "  pluginIndex   3" gives
        // "3"; the first such line wins, and an absent label gives an empty string.
        for (auto& line : lines)
            if (line.trim().startsWith (label + " "))
                return line.trim().fromFirstOccurrenceOf (" ", false, false).trim();

        return {};
    }

    TemporaryHome home;
    ChildProgram program;
};

/** A stereo sine (left) and its negation (right) at 44100 Hz, as 32-bit float. */
juce::AudioBuffer<float> makeTone (int numSamples)
{
    juce::AudioBuffer<float> tone (2, numSamples);

    for (int i = 0; i < numSamples; ++i)
    {
        // An amplitude of 0.8 keeps every sample inside -1..1.
        const auto value = 0.8f * std::sin (juce::MathConstants<float>::twoPi * 440.0f * (float) i / 44100.0f);
        tone.setSample (0, i, value);
        tone.setSample (1, i, -value);
    }

    return tone;
}

bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::OutputStream> stream (file.createOutputStream().release());
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 44100.0, 2, 32, {}, 0));

    if (writer == nullptr)
        return false;

    // Ownership of the stream passes to the writer only once the writer exists; if creation fails,
    // the unique_ptr still deletes the stream.
    stream.release();
    return writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

juce::AudioBuffer<float> readWav (const juce::File& file)
{
    juce::WavAudioFormat wav;
    // The reader owns the input stream (second argument true); a missing or unreadable file leaves
    // an empty buffer.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    juce::AudioBuffer<float> audio;

    if (reader != nullptr)
    {
        audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
    }

    return audio;
}

bool processExists (const juce::String& pid)
{
    // Signal 0 only tests whether the process exists. An empty or non-numeric id parses to 0 and
    // is refused first, since kill with pid 0 would address this process group.
    return pid.getIntValue() > 0 && ::kill (pid.getIntValue(), 0) == 0;
}

/** A plug-in, and whether the run asks for the audio pipes (--pipes) in
    place of the shared region it uses by default. */
class HostlingPlay  : public ::testing::TestWithParam<std::tuple<std::string, bool>>
{
};

} // namespace

TEST_P (HostlingPlay, GainOfOneHalfHalvesEverySampleAndTheNoteComesBackAnOctaveUp)
{
    HostlingPlayRun run;
    // 300 blocks of 256 and a short last one.
    const auto tone = makeTone (300 * 256 + 100);
    ASSERT_TRUE (writeWav (run.file ("in.wav"), tone));

    const bool pipes = std::get<1> (GetParam());
    // The option --set 0=0.5 sets parameter 0 to 0.5, and --note 60 sends note 60, which the
    // checks below expect back as note 72.
    juce::StringArray arguments { juce::String (std::get<0> (GetParam())), run.file ("in.wav").getFullPathName(),
                                  run.file ("out.wav").getFullPathName(),
                                  "--block", "256", "--set", "0=0.5", "--note", "60" };
    // The shared region is asked for with real-time scheduling, as a bridge plug-in asks.
    arguments.add (pipes ? "--pipes" : "--realtime");

    ASSERT_TRUE (run.run (arguments));
    const auto output = run.output();
    ASSERT_EQ (run.exitStatus(), 0) << output;

    const auto processed = readWav (run.file ("out.wav"));
    ASSERT_EQ (processed.getNumChannels(), 2);
    ASSERT_EQ (processed.getNumSamples(), tone.getNumSamples());

    // Exact equality holds because multiplying a float by 0.5 changes only its exponent, so the
    // expected product here is exact.
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < tone.getNumSamples(); ++i)
            ASSERT_EQ (processed.getSample (channel, i), 0.5f * tone.getSample (channel, i))
                << "channel " << channel << ", sample " << i;

    // The description: the reply's attributes and the "PLUGIN" child.
    EXPECT_EQ (run.printedValue ("name"), TestPluginPaths::effectName);
    EXPECT_EQ (run.printedValue ("manufacturer"), "Velmor");
    EXPECT_EQ (run.printedValue ("numSideInputChannels"), "2");
    EXPECT_TRUE (output.contains ("\n  PLUGIN\n"));
    EXPECT_TRUE (output.contains ("    manufacturer             -\n"));
    EXPECT_TRUE (output.contains ("Parameter 0 \"Gain\" set to 0.5 (0.50)"));

    // The effect answers each note an octave (12 semitones) higher.
    EXPECT_TRUE (output.contains ("Played 301 blocks; MIDI events sent 2, received 2"));
    EXPECT_TRUE (output.contains ("MIDI out at sample 0: " + juce::MidiMessage::noteOn (1, 72, (juce::uint8) 100).getDescription()));
    // The note-off is expected at the last sample, 300 * 256 + 100 - 1 = 76899, and the note-on at
    // sample 0.
    EXPECT_TRUE (output.contains ("MIDI out at sample " + juce::String (tone.getNumSamples() - 1) + ": "
                                    + juce::MidiMessage::noteOff (1, 72).getDescription()));
    EXPECT_TRUE (output.contains ("Round trip per block: median "));
    EXPECT_TRUE (output.contains ("Hostling has quit"));

    // Deleted and quit: the pipes and the region are gone with Hostling.
    const auto pluginIndex = run.printedValue ("pluginIndex");
    // The plug-in index names every resource, e.g. index 3 gives /tmp/AudioPipe3_in,
    // /tmp/AudioPipe3_out and /dev/shm/QARNAudioRegion3, each of which must be gone after the run.
    ASSERT_TRUE (pluginIndex.isNotEmpty());
    EXPECT_TRUE (output.contains (pipes ? "Audio stream: audio pipes AudioPipe" + pluginIndex + "\n"
                                        : "Audio stream: shared memory /QARNAudioRegion" + pluginIndex)) << output;
    EXPECT_FALSE (juce::File ("/tmp/AudioPipe" + pluginIndex + "_in").exists());
    EXPECT_FALSE (juce::File ("/tmp/AudioPipe" + pluginIndex + "_out").exists());
    EXPECT_FALSE (juce::File ("/dev/shm/QARNAudioRegion" + pluginIndex).exists());
}

// Test names join format and transport, e.g. Vst3Pipes; any path not ending in .vst3 is named
// Vst2, and VST2 runs over the shared region only.
INSTANTIATE_TEST_SUITE_P (Formats, HostlingPlay,
                          ::testing::Values (std::make_tuple (TestPluginPaths::effectVst3().getFullPathName().toStdString(), false),
                                             std::make_tuple (TestPluginPaths::effectVst2().getFullPathName().toStdString(), false),
                                             std::make_tuple (TestPluginPaths::effectVst3().getFullPathName().toStdString(), true)),
                          [] (const auto& info)
                          {
                              return std::string (juce::String (std::get<0> (info.param)).endsWith (".vst3") ? "Vst3" : "Vst2")
                                       + (std::get<1> (info.param) ? "Pipes" : "SharedMemory");
                          });

TEST (HostlingPlayFailure, APlugInThatCannotBeCreatedEndsTheRunAndHostlingWithIt)
{
    HostlingPlayRun run;
    ASSERT_TRUE (writeWav (run.file ("in.wav"), makeTone (1000)));

    // The plug-in path names a file that does not exist, so creation fails; run still returns true
    // because the tool exits on its own.
    ASSERT_TRUE (run.run ({ run.file ("No Such Plugin.vst3").getFullPathName(),
                            run.file ("in.wav").getFullPathName(), run.file ("out.wav").getFullPathName() }));
    const auto output = run.output();

    EXPECT_EQ (run.exitStatus(), 2) << output;
    EXPECT_TRUE (output.contains ("(creationFailed)")) << output;
    EXPECT_FALSE (run.file ("out.wav").exists());

    // The tool reports Hostling's id as "(process N)"; that process must be gone once the tool has
    // exited.
    const auto hostlingPid = output.fromFirstOccurrenceOf ("(process ", false, false).upToFirstOccurrenceOf (")", false, false);
    ASSERT_TRUE (hostlingPid.isNotEmpty()) << output;
    EXPECT_FALSE (processExists (hostlingPid));
}

TEST (HostlingPlayOptions, AWrongCommandLineIsRefusedWithTheUsage)
{
    HostlingPlayRun run;
    // The value 2 lies outside 0..1, which the expected message names as the allowed range.
    ASSERT_TRUE (run.run ({ "plugin.vst3", "in.wav", "out.wav", "--set", "0=2" }));

    EXPECT_EQ (run.exitStatus(), 1);
    EXPECT_TRUE (run.output().contains ("--set takes index=value with a normalised value from 0 to 1"));
    EXPECT_TRUE (run.output().contains ("Usage: hostling-play"));
}
