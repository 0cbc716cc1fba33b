/*
 * Runs one hostling-play session as a chain of steps, each printing what it found and, on failure,
 * printing a reason to stderr and returning false to end the chain. It reads the WAV input, starts
 * or reaches Hostling and connects, creates the plug-in and prints its description, sets
 * parameters, prepares the audio stream and plays the input block by block while timing each round
 * trip, then writes a 32-bit float WAV. finish runs after any outcome, closing the stream,
 * deleting the plug-in and ending a Hostling it started.
 */
#include "PlaySession.h"
#include "TransportClock.h"
#include "ProtocolCatalogue.h"
#include <juce_audio_formats/juce_audio_formats.h>
#include <chrono>
#include <iostream>

namespace qarn
{

namespace
{
    void say (const juce::String& text)      { std::cout << text << std::endl; }
    void complain (const juce::String& text) { std::cerr << "hostling-play: " << text << std::endl; }

    void printAttributes (const juce::XmlElement& element, const juce::String& indent)
    {
        for (int i = 0; i < element.getNumAttributes(); ++i)
            say (indent + element.getAttributeName (i).paddedRight (' ', 24) + " " + element.getAttributeValue (i));
    }
}

PlaySession::PlaySession (PlayOptions o)
    : options (std::move (o))
{
}

int PlaySession::run()
{
    // The && chain stops at the first failing step, so each step can rely on the state earlier
    // ones set: play uses the sample rate from readInput and the plug-in index and channel count
    // from createPlugin.
    const bool ok = readInput() && reachHostling() && createPlugin() && applyParameters()
                      && play() && writeOutput();
    // Runs after failures too; 2 marks a failed session, apart from the 1 main returns for a bad
    // command line.
    finish();
    return ok ? 0 : 2;
}

bool PlaySession::readInput()
{
    juce::WavAudioFormat wav;
    // The reader is told to delete the stream it is given.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (options.input.createInputStream().release(), true));

    if (reader == nullptr)
    {
        complain ("cannot read " + options.input.getFullPathName() + " as a WAV file");
        return false;
    }

    // The buffer takes an int length, so longer files cannot be held; more than 64 channels is
    // refused too.
    if (reader->lengthInSamples > std::numeric_limits<int>::max() || reader->numChannels > 64)
    {
        complain ("the input file is too long or has too many channels");
        return false;
    }

    sampleRate = reader->sampleRate;
    input.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    // The whole file is read into memory in one call.
    reader->read (&input, 0, input.getNumSamples(), 0, true, true);

    say ("Input: " + options.input.getFileName() + ", " + juce::String (input.getNumChannels()) + " channels, "
           + juce::String (input.getNumSamples()) + " samples at " + juce::String (sampleRate, 0) + " Hz");
    return true;
}

bool PlaySession::reachHostling()
{
    // With "--port" nothing is started: the launcher's pid stays -1, so connectWhenListening
    // accepts a listener of this user and finish neither tells that Hostling to quit nor kills it.
    int port = options.runningPort;

    if (port == 0)
    {
        // An empty File means "--hostling" was not given.
        auto program = options.hostling == juce::File() ? HostlingLauncher::programBesideExecutable()
                                                        : options.hostling;
        port = options.listenPort != 0 ? options.listenPort : HostlingLauncher::findFreePort();

        if (! launcher.start (program, port))
        {
            complain ("cannot start " + program.getFullPathName());
            return false;
        }

        say ("Started " + program.getFullPathName() + " on port " + juce::String (port)
               + " (process " + juce::String (launcher.getPid()) + ")");
    }

    // For a started Hostling this also waits, up to the default 10 s, for it to begin listening.
    if (! launcher.connectWhenListening (connection, port))
    {
        complain ("no Hostling answers on port " + juce::String (port));
        return false;
    }

    return true;
}

bool PlaySession::createPlugin()
{
    auto reply = connection.sendPluginName (options.pluginName, false);

    if (reply == nullptr)
    {
        complain ("no reply to \"SendPluginName\"");
        return false;
    }

    if (reply->getBoolAttribute (protocol::attribute::creationFailed))
    {
        complain ("Hostling could not create " + options.pluginName + " (creationFailed)");
        return false;
    }

    // Set as soon as creation succeeded, so finish deletes the plug-in even when a later step
    // fails.
    pluginCreated = true;
    pluginIndex = reply->getIntAttribute (protocol::attribute::pluginIndex);
    // The largest of input channels, plug-in main outputs and 1: a mono file through a plug-in
    // with two main outputs gives 2, and the second channel is sent as silence.
    numChans = juce::jmax (1, input.getNumChannels(), reply->getIntAttribute (protocol::attribute::numMainOutputChannels));
    printDescription (*reply);
    return true;
}

void PlaySession::printDescription (const juce::XmlElement& reply) const
{
    say ("Plug-in description (reply to \"SendPluginName\"):");
    printAttributes (reply, "  ");

    for (auto* child : reply.getChildIterator())
    {
        say ("  " + child->getTagName());
        printAttributes (*child, "    ");
    }
}

bool PlaySession::applyParameters()
{
    for (auto& setting : options.parameters)
    {
        connection.setParameter (setting.index, setting.value);

        // Requests are answered in order, so these see the value just set.
        auto name = connection.getParameterName (setting.index);
        auto text = connection.getParameterText (setting.index);

        if (! name || ! text)
        {
            complain ("no reply about parameter " + juce::String (setting.index));
            return false;
        }

        say ("Parameter " + juce::String (setting.index) + " \"" + *name + "\" set to "
               + juce::String (setting.value) + " (" + *text + ")");
    }

    return true;
}

// Note on at sample 0 of the first block, note off at the last sample of the last block; with a
// single block both go in the same buffer. The jmax keeps the note off at 0 when an empty input
// gives a block of 0 samples.
juce::MidiBuffer PlaySession::midiForBlock (int block, int numBlocks, int numSamples) const
{
    juce::MidiBuffer midi;

    if (options.note < 0)
        return midi;

    if (block == 0)
        midi.addEvent (juce::MidiMessage::noteOn (1, options.note, (juce::uint8) 100), 0);

    if (block == numBlocks - 1)
        midi.addEvent (juce::MidiMessage::noteOff (1, options.note), juce::jmax (0, numSamples - 1));

    return midi;
}

bool PlaySession::play()
{
    // "--pipes" picks the pipe transport and clears the third setting, which is set whenever
    // shared memory is used.
    stream.options = { options.pipes ? AudioStreamClient::Transport::pipes : AudioStreamClient::Transport::sharedMemory,
                       options.realtime, ! options.pipes };
    auto latency = stream.prepare (connection, pluginIndex, sampleRate, options.blockSize, numChans);

    if (! latency)
    {
        complain ("no reply to \"prepareToPlay\", or the audio stream it granted cannot be opened ("
                    + stream.describe() + ")");
        return false;
    }

    say ("Prepared: " + juce::String (sampleRate, 0) + " Hz, " + juce::String (options.blockSize)
           + " samples per block, " + juce::String (numChans) + " channels, latency "
           + juce::String (*latency) + " samples");

    say ("Audio stream: " + stream.describe()
           + (stream.isRealtime() ? ", Hostling's audio thread at real-time priority" : juce::String()));

    const int totalSamples = input.getNumSamples();
    // Ceiling division with at least one block: 1000 samples in blocks of 512 give 2 blocks, the
    // last one 488 samples; an empty file still sends one block of 0 samples.
    const int numBlocks = juce::jmax (1, (totalSamples + options.blockSize - 1) / options.blockSize);

    // Both block buffers are sized once for a full block and reused for every block.
    juce::AudioBuffer<float> blockIn (numChans, options.blockSize), blockOut (numChans, options.blockSize);
    output.setSize (numChans, totalSamples);
    output.clear();

    TransportClock transport (sampleRate, options.bpm);
    RoundTripTimes times ((size_t) numBlocks);
    juce::MidiBuffer midiOut;

    for (int block = 0; block < numBlocks; ++block)
    {
        const int start = block * options.blockSize;
        // Only the last block can be short: for 1000 samples and 512 per block, the second block
        // starts at 512 and takes 488.
        const int numSamples = juce::jlimit (0, options.blockSize, totalSamples - start);

        // Cleared each time so channels the input lacks, and the tail of a short last block, are
        // sent as silence rather than leftovers from the previous block.
        blockIn.clear();

        for (int channel = 0; channel < juce::jmin (numChans, input.getNumChannels()); ++channel)
            blockIn.copyFrom (channel, 0, input, channel, start, numSamples);

        const auto midiIn = midiForBlock (block, numBlocks, numSamples);
        midiEventsSent += midiIn.getNumEvents();

        // Only the exchange itself is timed, not the copying around it.
        const auto sent = std::chrono::steady_clock::now();
        const bool ok = stream.process (blockIn, numChans, numSamples, transport.current(), midiIn, blockOut, midiOut);
        times.add (std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - sent).count());

        // One unanswered block ends the session; it is not retried.
        if (! ok)
        {
            complain ("block " + juce::String (block) + " was not answered over the " + stream.describe());
            return false;
        }

        for (int channel = 0; channel < numChans; ++channel)
            output.copyFrom (channel, start, blockOut, channel, 0, numSamples);

        // Hostling's MIDI positions are relative to the block, so adding `start` places them on
        // the file's timeline.
        midiReceived.addEvents (midiOut, 0, -1, start);
        // Advances by the samples actually played, keeping the position sent with the next block
        // equal to its `start`.
        transport.advance (numSamples);
    }

    say ("Played " + juce::String (numBlocks) + " blocks; MIDI events sent " + juce::String (midiEventsSent)
           + ", received " + juce::String (midiReceived.getNumEvents()));
    printMidiReceived();
    say ("Round trip per block: " + times.summary());
    return true;
}

void PlaySession::printMidiReceived() const
{
    int printed = 0;

    for (const auto metadata : midiReceived)
    {
        // At most eight events are listed, then an ellipsis.
        if (++printed > 8)
        {
            say ("  ...");
            break;
        }

        say ("  MIDI out at sample " + juce::String (metadata.samplePosition) + ": "
               + metadata.getMessage().getDescription());
    }
}

bool PlaySession::writeOutput() const
{
    // Removing any earlier file first means the written file holds only this run's data.
    options.output.deleteFile();
    std::unique_ptr<juce::OutputStream> stream (options.output.createOutputStream().release());

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (stream == nullptr ? nullptr
                                                       : wav.createWriterFor (stream.get(), sampleRate,
                                                                              (unsigned int) output.getNumChannels(),
                                                                              32, {}, 0));

    if (writer == nullptr)
    {
        complain ("cannot write " + options.output.getFullPathName());
        return false;
    }

    // Once created, the writer owns the stream, so the local pointer lets go to avoid a second
    // delete; when creation fails the stream stays with this pointer and is deleted on return.
    stream.release();

    // The WAV file is completed when the writer is destroyed on return.
    if (! writer->writeFromAudioSampleBuffer (output, 0, output.getNumSamples()))
    {
        complain ("writing " + options.output.getFullPathName() + " failed");
        return false;
    }

    say ("Output: " + options.output.getFullPathName());
    return true;
}

void PlaySession::finish()
{
    // Closing the audio stream first ends block exchange before the plug-in is deleted.
    stream.close();
    bool toldToQuit = false;

    if (connection.isOpen())
    {
        // A missing reply is only reported; the exit code comes from the steps run before.
        if (pluginCreated && ! connection.pluginDeleted())
            complain ("no reply to \"PluginDeleted\"");

        // A Hostling of our own is told to quit; a running one may serve others.
        if (launcher.getPid() > 0)
            toldToQuit = connection.lastPluginDeleted();
    }

    if (launcher.getPid() > 0)
    {
        // Hostling may close the connection as it quits before this looks,
        // so whether it was told counts, not whether the connection is open.
        if (toldToQuit && launcher.waitForExit (5000))
            say ("Hostling has quit");
        else
            launcher.kill();
    }

    // Closed last, also when it never opened.
    connection.close();
}

} // namespace qarn
