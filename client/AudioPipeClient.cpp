/*
 * Drives one block at a time through a pair of FIFOs to Hostling as a list of byte steps.
 * `buildFrame` copies the caller's input into owned buffers and lays out the steps: the header
 * with position, each input channel followed by a one-byte acknowledgement read, the MIDI count
 * and bytes, then each output channel followed by a one-byte acknowledgement write, and the
 * returned MIDI count and bytes. `advance` then moves bytes step by step until the frame ends or
 * the wait runs out. `stepIndex`, `stepDone` and `pending` carry a half-done frame over to the
 * next `exchange` or `finishLateAnswer`, which complete it before anything new is sent, and
 * `reserve` sizes the buffers so a frame normally allocates nothing.
 */
#include "AudioPipeClient.h"
#include "AudioBlockFrame.h"
#include "AudioPipeFiles.h"

namespace qarn
{

namespace
{
    // A header and position, two steps per channel each way, the MIDI count
    // and bytes each way.
    constexpr size_t maxSteps (int channels)    { return 1 + 4 * (size_t) channels + 4; }
    // Largest channel count `exchange` accepts; wider frames are refused before any step is built.
    constexpr int maxFrameChannels = 128;
}

AudioPipeClient::AudioPipeClient()
{
    // Reserving for the widest frame, 1 + 4 × 128 + 4 = 517 steps, keeps push_back in `buildFrame`
    // from allocating while audio is processed.
    steps.reserve (maxSteps (maxFrameChannels));
}

AudioPipeClient::~AudioPipeClient()
{
    close();
}

bool AudioPipeClient::open (int pluginIndex)
{
    // Reopening drops any half-done frame, because close clears `pending`.
    close();

    // The peer writes to Hostling's "_in" FIFO and reads from its "_out" FIFO.
    const auto name = AudioPipeFiles::pipeName (pluginIndex);

    // Both ends must open; if the first succeeds and the second fails, the close below releases
    // the one already opened.
    if (toHostling.open (AudioPipeFiles::fifoFile (name, "_in"))
         && fromHostling.open (AudioPipeFiles::fifoFile (name, "_out")))
        return true;

    close();
    return false;
}

void AudioPipeClient::close()
{
    toHostling.close();
    fromHostling.close();
    // A frame interrupted by closing can never be finished on new pipes, so its place is
    // forgotten.
    pending = false;
}

bool AudioPipeClient::isOpen() const
{
    return toHostling.isOpen() && fromHostling.isOpen();
}

void AudioPipeClient::reserve (int maxChannels, int maxSamples, int midiBytes)
{
    // Room is counted in floats, channels times samples, with at least one of each; for example 2
    // channels of 512 samples need 1024 floats in each copy.
    const auto audio = (size_t) juce::jmax (1, maxChannels) * (size_t) juce::jmax (1, maxSamples);

    // Buffers only grow, and allocate does not keep the old contents, which each frame refills
    // anyway.
    if (audio > audioCapacity)
    {
        inputCopy.allocate (audio, true);
        outputCopy.allocate (audio, true);
        audioCapacity = audio;
    }

    // Negative requests count as zero, and anything past maxMidiBytes is capped there.
    midiBytes = juce::jlimit (0, maxMidiBytes, midiBytes);

    if (midiBytes > midiInCapacity)
    {
        midiInCopy.allocate ((size_t) midiBytes, false);
        midiInCapacity = midiBytes;
    }

    if (midiBytes > midiOutCapacity)
    {
        midiOutCopy.allocate ((size_t) midiBytes, false);
        midiOutCapacity = midiBytes;
    }
}

// Clearing the step position makes the next exchange start a fresh frame instead of resuming one
// whose other half Hostling no longer has.
void AudioPipeClient::discardStaleAnswer()
{
    pending = false;
    stalledExchanges = 0;
    fromHostling.discardPending();
}

bool AudioPipeClient::writeRaw (const void* data, int numBytes)
{
    // A zero-length write succeeds without touching the FIFO; otherwise only a complete write
    // within timeoutMs counts.
    return numBytes == 0 || toHostling.write (data, numBytes, timeoutMs) == numBytes;
}

bool AudioPipeClient::readRaw (void* destination, int numBytes)
{
    return numBytes == 0 || fromHostling.read (destination, numBytes, timeoutMs) == numBytes;
}

bool AudioPipeClient::writeHeader (juce::uint32 numChans, juce::int32 numSamples)
{
    // Four bytes of channel count then four of sample count, the same order `buildFrame` puts them
    // in frameHead.
    return writeRaw (&numChans, (int) sizeof (numChans)) && writeRaw (&numSamples, (int) sizeof (numSamples));
}

bool AudioPipeClient::writePosition (const juce::AudioPlayHead::CurrentPositionInfo& position)
{
    juce::uint8 record[AudioBlockFrame::positionRecordSize];
    AudioBlockFrame::writePosition (position, record);
    return writeRaw (record, (int) sizeof (record));
}

void AudioPipeClient::buildFrame (const float* const* input, int numChans, int numSamples,
                                  const juce::AudioPlayHead::CurrentPositionInfo& position,
                                  const juce::MidiBuffer& midiIn, int midiSize)
{
    // May allocate when this block is larger than what was reserved.
    reserve (numChans, numSamples, midiSize);

    frameChans = numChans;
    frameSamples = numSamples;
    // frameHead holds 8 bytes of header (channel count, sample count) followed by the position
    // record, so all of it goes out as one send step.
    const auto header = (juce::uint32) numChans;
    const auto samples = (juce::int32) numSamples;
    std::memcpy (frameHead, &header, 4);
    std::memcpy (frameHead + 4, &samples, 4);
    AudioBlockFrame::writePosition (position, frameHead + 8);

    // Bytes of one channel, e.g. 512 samples make 2048 bytes, shared by every input and output
    // channel step.
    const int channelBytes = numSamples * (int) sizeof (float);
    steps.clear();
    steps.push_back ({ true, frameHead, (int) sizeof (frameHead) });

    for (int channel = 0; channel < numChans; ++channel)
    {
        // Input is copied, so the caller's pointers are not needed after this call and output may
        // be the same memory as input.
        auto* copy = inputCopy.get() + (size_t) channel * (size_t) numSamples;
        std::memcpy (copy, input[channel], (size_t) channelBytes);
        steps.push_back ({ true, reinterpret_cast<juce::uint8*> (copy), channelBytes });
        // Hostling answers each input channel with one byte; every such read lands in the same
        // byte, whose value is not checked.
        steps.push_back ({ false, &acknowledgementIn, 1 });
    }

    midiInSize = (juce::uint32) midiSize;

    // The count step goes out even when it is zero; the bytes step then has size zero and advance
    // passes it without I/O.
    if (midiInSize > 0)
        std::memcpy (midiInCopy.get(), midiIn.data.begin(), midiInSize);

    steps.push_back ({ true, reinterpret_cast<juce::uint8*> (&midiInSize), (int) sizeof (midiInSize) });
    steps.push_back ({ true, midiInCopy.get(), (int) midiInSize });

    for (int channel = 0; channel < numChans; ++channel)
    {
        auto* copy = outputCopy.get() + (size_t) channel * (size_t) numSamples;
        // Output channels are read into outputCopy, not the caller's buffers, so a frame left late
        // never writes into buffers the caller has moved on from.
        steps.push_back ({ false, reinterpret_cast<juce::uint8*> (copy), channelBytes });
        steps.push_back ({ true, &acknowledgementOut, 1 });
    }

    // advance watches for this index to size the following bytes step from the count just read.
    midiOutSizeStep = steps.size();
    steps.push_back ({ false, reinterpret_cast<juce::uint8*> (&midiOutSize), (int) sizeof (midiOutSize) });
    steps.push_back ({ false, midiOutCopy.get(), 0 });   // sized once the count has come

    // Progress and stall count start over; pending marks the frame unfinished until advance
    // reaches the end.
    stepIndex = 0;
    stepDone = 0;
    stalledExchanges = 0;
    pending = true;
}

// Returns `failed` on an I/O error or a bad MIDI count, `late` when the wait ends with the frame
// unfinished (its place kept for the next call), and `answered` once every step is done.
ExchangeResult AudioPipeClient::advance (const ExchangeWait& wait, juce::int64 deadline)
{
    bool progressed = false;

    while (stepIndex < steps.size())
    {
        auto& step = steps[stepIndex];

        if (stepDone < step.size)
        {
            const auto sliceEnd = wait.sliceEnd (deadline);
            const auto moved = step.send ? toHostling.writeUntil (step.data + stepDone, step.size - stepDone, sliceEnd)
                                         : fromHostling.readUntil (step.data + stepDone, step.size - stepDone, sliceEnd);

            // A negative count is an I/O failure; the frame is left as it stands.
            if (moved < 0)
                return ExchangeResult::failed;

            stepDone += moved;
            progressed = progressed || moved > 0;

            if (stepDone < step.size)
            {
                // Within the deadline, a short transfer just retries the same step with a new
                // slice.
                if (wait.shouldGiveUp() || MonotonicClock::nowMs() >= deadline)
                {
                    // Calls that move no byte at all add up, and any progress resets the count;
                    // the 1001st empty call in a row gives the frame up as failed.
                    stalledExchanges = progressed ? 0 : stalledExchanges + 1;
                    return stalledExchanges > maxStalledExchanges ? ExchangeResult::failed : ExchangeResult::late;
                }

                continue;
            }
        }

        if (stepIndex == midiOutSizeStep)
        {
            // A count outside 0 to maxMidiBytes means the stream is out of step, so the frame
            // fails rather than reading that many bytes.
            if (midiOutSize < 0 || midiOutSize > maxMidiBytes)
                return ExchangeResult::failed;

            // Larger than reserved: grows (the one allocation an exchange may make).
            if (midiOutSize > midiOutCapacity)
            {
                midiOutCopy.realloc ((size_t) midiOutSize);
                midiOutCapacity = midiOutSize;
            }

            // The bytes step was built with size zero; it takes the count just read, and the new
            // pointer in case realloc moved the buffer.
            steps[stepIndex + 1].data = midiOutCopy.get();
            steps[stepIndex + 1].size = midiOutSize;
        }

        ++stepIndex;
        stepDone = 0;
    }

    // Reaching the end of the list completes the frame.
    pending = false;
    stalledExchanges = 0;
    return ExchangeResult::answered;
}

ExchangeResult AudioPipeClient::exchange (const float* const* input, int numChans, int numSamples,
                                          const juce::AudioPlayHead::CurrentPositionInfo& position,
                                          const juce::MidiBuffer& midiIn,
                                          float* const* output, juce::MidiBuffer& midiOut,
                                          const ExchangeWait& wait)
{
    // Cleared first, so midiOut holds nothing stale on any result but answered.
    midiOut.clear();

    // A frame of no channels is a header alone to Hostling: every block carries one or more.
    if (! isOpen() || numChans < 1 || numChans > maxFrameChannels || numSamples < 0
         || midiIn.data.size() > maxMidiBytes)
        return ExchangeResult::failed;

    // One deadline covers both finishing an old frame and sending the new one.
    const auto deadline = MonotonicClock::deadlineIn (wait.limitMs);

    // A late block's frame is finished first; its answer is thrown away.
    if (pending)
        if (const auto result = advance (wait, deadline); result != ExchangeResult::answered)
            return result;

    auto midiSize = midiIn.data.size();

    // MIDI beyond what this Hostling accepts is cut to the size wellFormedMidiSize computes within
    // midiBytesAccepted.
    if (midiSize > midiBytesAccepted)
        midiSize = AudioBlockFrame::wellFormedMidiSize (midiIn.data.begin(), midiBytesAccepted);

    // Built only after any old frame is done, since buildFrame overwrites the steps and buffers
    // the old frame still uses.
    buildFrame (input, numChans, numSamples, position, midiIn, midiSize);

    if (const auto result = advance (wait, deadline); result != ExchangeResult::answered)
        return result;

    const auto channelBytes = (size_t) numSamples * sizeof (float);

    // The answer leaves outputCopy only on answered; on late or failed the caller's output is
    // untouched.
    for (int channel = 0; channel < numChans; ++channel)
        std::memcpy (output[channel], outputCopy.get() + (size_t) channel * (size_t) numSamples, channelBytes);

    // Returned MIDI also goes through wellFormedMidiSize before it is appended.
    if (midiOutSize > 0)
        midiOut.data.addArray (midiOutCopy.get(), AudioBlockFrame::wellFormedMidiSize (midiOutCopy.get(), midiOutSize));

    return ExchangeResult::answered;
}

ExchangeResult AudioPipeClient::finishLateAnswer (const ExchangeWait& wait)
{
    if (! isOpen())
        return ExchangeResult::failed;

    // With nothing pending there is nothing to wait for.
    return pending ? advance (wait, MonotonicClock::deadlineIn (wait.limitMs)) : ExchangeResult::answered;
}

bool AudioPipeClient::process (const juce::AudioBuffer<float>& input, int numChans, int numSamples,
                               const juce::AudioPlayHead::CurrentPositionInfo& position,
                               const juce::MidiBuffer& midiIn,
                               juce::AudioBuffer<float>& output, juce::MidiBuffer& midiOut)
{
    // These checks run only in debug builds: the counts must fit both buffers.
    jassert (numChans <= input.getNumChannels() && numChans <= output.getNumChannels());
    jassert (numSamples <= input.getNumSamples() && numSamples <= output.getNumSamples());

    ExchangeWait wait;
    // Each block waits timeoutMs, and only answered counts as success; late returns false just as
    // failed does.
    wait.limitMs = timeoutMs;
    return exchange (input.getArrayOfReadPointers(), numChans, numSamples, position, midiIn,
                     output.getArrayOfWritePointers(), midiOut, wait) == ExchangeResult::answered;
}

} // namespace qarn
