/*
 * Serves audio blocks from the peer's frame stream. run reads a channel-count header. readBlock
 * then takes the sample count, position, channel data and MIDI into the caller's buffer and play
 * head. process calls the plug-in under its callback lock, and writeAnswer sends the channels and
 * MIDI back. prepare must come before run, since it fixes the channel and sample limits each block
 * is checked against. A block over those limits, or over the MIDI limit, makes the loop read and
 * drop input until a read fails.
 */
#include "AudioBlockLoop.h"

namespace qarn
{

namespace
{
    // The scratch area starts at the MIDI room reserved per block. The same size is the chunk
    // length used when discarding input.
    constexpr int scratchSize = AudioBlockFrame::reservedMidiBytes;
}

AudioBlockLoop::AudioBlockLoop (BlockTransport& t, juce::AudioBuffer<float>& b, int& n, MyAudioPlayHead& p, Log l)
    : transport (t), buffer (b), numSamples (n), playHead (p), log (std::move (l))
{
    // Allocated and zeroed at construction, so usual MIDI amounts need no allocation on the audio
    // thread.
    scratch.allocate ((size_t) scratchSize, true);
    scratchCapacity = scratchSize;
    midiBuffer.data.ensureStorageAllocated (AudioBlockFrame::reservedMidiBytes);
}

void AudioBlockLoop::prepare (int blockSize, int numChannels)
{
    numSamples = blockSize;

    // A new channel count or block size reallocates the buffer. Otherwise only its sample count is
    // reset, within the memory it already has.
    if (numChannels != buffer.getNumChannels() || blockSize != preparedBlockSize)
        buffer.setSize (numChannels, blockSize);
    else
        layOutBuffer (blockSize);

    // Blocks with more samples than this are refused by readBlock.
    preparedBlockSize = blockSize;
    midiBuffer.data.ensureStorageAllocated (AudioBlockFrame::reservedMidiBytes);
}

void AudioBlockLoop::layOutBuffer (int samples)
{
    // Within the allocation made for the prepared size: no memory is allocated.
    if (buffer.getNumSamples() != samples)
        buffer.setSize (buffer.getNumChannels(), samples, false, false, true);
}

int AudioBlockLoop::readInFrame (void* destination, int numBytes)
{
    // Both frame helpers use the stop check that run stores, so they are only valid while run is
    // active.
    return transport.readInFrame (destination, numBytes, *stopCheck);
}

int AudioBlockLoop::writeInFrame (const void* source, int numBytes)
{
    return transport.writeInFrame (source, numBytes, *stopCheck);
}

void AudioBlockLoop::run (juce::AudioProcessor* plugin, const StopCheck& shouldStop)
{
    bool firstBlock = true;
    stopCheck = &shouldStop;

    for (;;)
    {
        juce::uint32 numChans = 0;
        // The header goes straight to the transport's read, while the rest of a block goes through
        // the frame helpers with the stop check.
        const bool headerFailed = transport.read (&numChans, AudioBlockFrame::headerSize) < 0;

        if (firstBlock)
            log (headerFailed ? "first read of audio pipe failed" : "first read of audio pipe succeeded");

        // A failed header read counts as no block, whatever part of it arrived.
        if (headerFailed || numChans == 0 || plugin == nullptr)
        {
            // A zero channel count or a missing plug-in also counts as no block. The loop leaves
            // only when shouldStop agrees; otherwise it reads the next header.
            if (shouldStop())
            {
                log ("leaving audio loop in beginning");
                return;
            }

            continue;
        }

        // Once per start: a log line per block would allocate and write a file
        // on every block of a workstation with many channels.
        if (numChans >= 5 && firstBlock)
            log ("largeNumChans");

        // A refused block still has its position, audio and MIDI in the stream, so that input is
        // drained before the next header is read.
        if (! readBlock (numChans, firstBlock))
        {
            discardInputUntilQuiet (shouldStop);
            continue;
        }

        if (firstBlock)
            log ("first plugin audio callback with " + juce::String (numChans) + " chans and "
                   + juce::String (numSamples) + " samples");

        process (*plugin);

        if (firstBlock)
            log ("first audio callback now sending the results");

        writeAnswer (numChans);

        if (firstBlock)
        {
            log ("first audio callback completed with " + juce::String (numChans) + " chans and "
                   + juce::String (numSamples) + " samples");
            firstBlock = false;
        }

        // Set when a MIDI count over the limit left its bytes unread. They are drained only after
        // the answer has been sent.
        if (outOfStep)
            discardInputUntilQuiet (shouldStop);

        if (shouldStop())
        {
            log ("leaving audio loop after writing");
            return;
        }

        midiBuffer.clear();
    }
}

bool AudioBlockLoop::readBlock (juce::uint32 numChans, bool firstBlock)
{
    bool failed = false;

    juce::int32 samples = 0;
    failed = readInFrame (&samples, (int) sizeof (samples)) < 0;
    numSamples = samples;

    if (failed)
        log ("failure to read numSamples");

    if (firstBlock)
        log ("first callback: received " + juce::String (numChans) + " chans and "
               + juce::String (numSamples) + " samples");

    // Prepared for two channels and 256 samples, a block of 3 channels or 300 samples is refused,
    // while exactly 256 samples is accepted.
    if (numChans > (juce::uint32) buffer.getNumChannels() || numSamples < 0 || numSamples > preparedBlockSize)
    {
        log ("block over limits, input discarded: " + juce::String (numChans) + " chans and "
               + juce::String (numSamples) + " samples");
        return false;
    }

    juce::uint8 record[AudioBlockFrame::positionRecordSize] = {};
    AudioBlockFrame::Position position;

    // If this read fails, the default-constructed position is still passed to the play head.
    if (readInFrame (record, AudioBlockFrame::positionRecordSize) < 0)
        failed = true;
    else
        AudioBlockFrame::readPosition (record, position);

    if (failed)
        log ("failure to read CurrentPosition data");

    if (firstBlock)
        log ("firstcallback: playHead info received");

    playHead.setPosition (position);

    layOutBuffer (numSamples);
    // Zeroes channels above numChans, and any part of a channel that a failed read did not fill.
    buffer.clear();

    const juce::uint8 acknowledgement = 1;
    const int channelBytes = numSamples * (int) sizeof (float);

    for (int channel = 0; channel < (int) numChans; ++channel)
    {
        if (readInFrame (buffer.getWritePointer (channel), channelBytes) < 0)
            failed = true;

        // One acknowledgement byte is written per channel, whether or not its read succeeded.
        writeInFrame (&acknowledgement, 1);
    }

    if (failed)
        log ("failure to read channeldata");

    juce::uint32 midiCount = 0;

    // A failed count read is treated as no MIDI.
    if (readInFrame (&midiCount, (int) sizeof (midiCount)) < 0)
        midiCount = 0;

    midiBuffer.clear();

    if (midiCount > (juce::uint32) AudioBlockFrame::maxMidiBytes)
    {
        log ("MIDI byte count over limit, block processed without MIDI: " + juce::String (midiCount));
        outOfStep = true;
    }
    else if (midiCount > 0 && makeMidiRoom ((int) midiCount) && readInFrame (scratch.get(), (int) midiCount) >= 0)
    {
        // Only the leading byte count that wellFormedMidiSize returns is passed to the plug-in;
        // the rest is dropped.
        auto usable = AudioBlockFrame::wellFormedMidiSize (scratch.get(), (int) midiCount);
        midiBuffer.data.addArray (scratch.get(), usable);
    }

    return true;
}

void AudioBlockLoop::process (juce::AudioProcessor& plugin)
{
    const juce::ScopedLock sl (plugin.getCallbackLock());
    plugin.processBlock (buffer, midiBuffer);
}

void AudioBlockLoop::writeAnswer (juce::uint32 numChans)
{
    // Uses the channel and sample counts of the block just read. Each channel written is followed
    // by reading one acknowledgement byte from the peer.
    const int channelBytes = numSamples * (int) sizeof (float);
    juce::uint8 acknowledgement = 0;

    for (int channel = 0; channel < (int) numChans; ++channel)
    {
        writeInFrame (buffer.getReadPointer (channel), channelBytes);
        readInFrame (&acknowledgement, 1);
    }

    // Whatever MIDI the plug-in left in midiBuffer goes back as a 32-bit byte count followed by
    // the raw bytes. A count of 0 is sent alone.
    const auto midiSize = (juce::int32) midiBuffer.data.size();
    writeInFrame (&midiSize, (int) sizeof (midiSize));

    if (midiSize > 0)
        writeInFrame (midiBuffer.data.begin(), midiSize);
}

bool AudioBlockLoop::makeMidiRoom (int numBytes)
{
    // More MIDI than usual (a long system-exclusive message, a dense block):
    // the room grows once, and stays for the blocks after it.
    if (numBytes > scratchCapacity)
    {
        scratch.realloc ((size_t) numBytes);
        scratchCapacity = numBytes;
    }

    midiBuffer.data.ensureStorageAllocated (numBytes);
    // Reports whether scratch still holds memory after any growth. On false, readBlock serves the
    // block without MIDI.
    return scratch != nullptr;
}

void AudioBlockLoop::discardInputUntilQuiet (const StopCheck& shouldStop)
{
    // Cleared at the start, so one drain settles the condition that set it.
    outOfStep = false;

    while (! shouldStop())
    {
        // Reads chunks of scratchSize bytes until a read fails, which is taken as the input being
        // quiet. A stop request also ends the drain.
        if (transport.read (scratch.get(), scratchSize) < 0)
        {
            log ("input quiet again, waiting for the next block");
            return;
        }
    }
}

} // namespace qarn
