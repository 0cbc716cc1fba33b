/*
 * Exchanges audio blocks with Hostling through a shared memory region. The caller writes the
 * exchange's fields, bumps the block sequence word, and waits until Hostling writes that same
 * number to the answer word. exchange is the main path: it first waits out any earlier block still
 * unanswered, and sends MIDI that overflows the region's MIDI area in parts. It then writes the
 * block, posts it, and reads back audio, latency and MIDI output, which it fetches in further
 * parts when Hostling has more. The awaiting flag is set by each post and cleared on its answer;
 * while it is set the region is Hostling's, so every new exchange waits for that answer first.
 */
#include "SharedAudioClient.h"
#include "AudioBlockFrame.h"

#include <sched.h>

namespace qarn
{

SharedAudioClient::~SharedAudioClient()
{
    close();
}

bool SharedAudioClient::open (const juce::String& regionName)
{
    juce::String error;
    // Cleared so that no answer from an earlier open is waited for on this region.
    awaiting = false;

    if (! region.open (regionName, error))
        return false;

    // Starts from the number already in the region, so the next post is one past the last block
    // posted there.
    sequence = SharedAudioSignal::load (region.getBase() + SharedAudioLayout::blockSequenceOffset);
    // Feature bits are read once here and stay fixed until the next open.
    midiParts = (SharedAudioSignal::field (region.getBase(), SharedAudioLayout::featuresOffset)
                   & SharedAudioLayout::featureMidiParts) != 0;
    latencyServed = (SharedAudioSignal::field (region.getBase(), SharedAudioLayout::featuresOffset)
                       & SharedAudioLayout::featureLatency) != 0;
    parameterChanges = (SharedAudioSignal::field (region.getBase(), SharedAudioLayout::featuresOffset)
                          & SharedAudioLayout::featureParameters) != 0;
    // -1 means no latency has been read from a block yet.
    latencyAfterBlock = -1;

    // Hostling wakes this side for an answer only when it may be asleep;
    // QARN_PEER_TELLS_SLEEP=0 leaves the word untold, so that every answer
    // is woken for (for comparisons).
    tellSleep = juce::SystemStats::getEnvironmentVariable ("QARN_PEER_TELLS_SLEEP", {}) != "0";

    // Starts in the awake state, the same state waitForAnswer restores after each sleep.
    if (tellSleep)
        SharedAudioSignal::announceAwake (region.getBase() + SharedAudioLayout::peerSleepOffset);

    // Hostling's audio thread follows the processor each block is posted
    // from; QARN_HOSTLING_FOLLOWS_PEER=0 leaves it where the system puts it
    // (for comparisons).
    tellProcessor = juce::SystemStats::getEnvironmentVariable ("QARN_HOSTLING_FOLLOWS_PEER", {}) != "0";
    return true;
}

void SharedAudioClient::close()
{
    region.close();
    awaiting = false;
}

ExchangeResult SharedAudioClient::waitForAnswer (const ExchangeWait& wait, juce::int64 deadline)
{
    auto* answerWord = region.getBase() + SharedAudioLayout::answerSequenceOffset;

    for (;;)
    {
        const auto answer = SharedAudioSignal::load (answerWord);

        // The answer must equal this block's number exactly; for example, sequence 42 is answered
        // only when the word reads 42.
        if (answer == sequence)
        {
            awaiting = false;
            return ExchangeResult::answered;
        }

        // Giving up leaves awaiting set, so the next exchange waits for this answer before
        // touching the region.
        if (wait.shouldGiveUp())
            return ExchangeResult::late;

        const auto now = MonotonicClock::nowMs();

        if (now >= deadline)
            return ExchangeResult::late;

        auto* sleepWord = region.getBase() + SharedAudioLayout::peerSleepOffset;

        // Sleep is announced only around the wait, so that Hostling can tell when this side needs
        // waking.
        if (tellSleep)
            SharedAudioSignal::announceSleep (sleepWord);

        // Sleeps while the word still holds the value just read, for at most the time up to the
        // slice end; the loop then reads it again, so a wake without a change simply waits again.
        SharedAudioSignal::waitWhileEqual (answerWord, answer, (int) (wait.sliceEnd (deadline) - now));

        if (tellSleep)
            SharedAudioSignal::announceAwake (sleepWord);
    }
}

ExchangeResult SharedAudioClient::post (const ExchangeWait& wait, juce::int64 deadline)
{
    // Set before posting, so every way out of the wait leaves the block marked unanswered unless
    // its answer came.
    awaiting = true;

    if (tellProcessor)
    {
        // Stored plus one so that 0 can mean unknown; sched_getcpu gives -1 on failure.
        const auto processor = sched_getcpu();
        SharedAudioSignal::setField (region.getBase(), SharedAudioLayout::peerProcessorOffset,
                                     processor >= 0 ? (juce::uint32) processor + 1 : 0u);
    }

    // The number is written after all of the exchange's fields, since the new number is what hands
    // the block to Hostling.
    SharedAudioSignal::post (region.getBase() + SharedAudioLayout::blockSequenceOffset, ++sequence);
    return waitForAnswer (wait, deadline);
}

ExchangeResult SharedAudioClient::finishLateAnswer (const ExchangeWait& wait)
{
    if (! region.isOpen())
        return ExchangeResult::failed;

    // With nothing awaited, the last block was already answered; otherwise it waits again with a
    // fresh full limit.
    return awaiting ? waitForAnswer (wait, MonotonicClock::deadlineIn (wait.limitMs)) : ExchangeResult::answered;
}

bool SharedAudioClient::signalAndWait()
{
    if (! region.isOpen())
        return false;

    // A raw block may be one that Hostling refuses and never answers: its
    // answer is not waited for by later blocks.
    ExchangeWait wait;
    wait.limitMs = timeoutMs;
    const auto answered = post (wait, MonotonicClock::deadlineIn (timeoutMs)) == ExchangeResult::answered;
    // Cleared even when late, so the next exchange writes over the region without waiting.
    awaiting = false;
    return answered;
}

ExchangeResult SharedAudioClient::sendMidiInParts (const juce::MidiBuffer& midiIn, int& offset,
                                                   const ExchangeWait& wait, juce::int64 deadline)
{
    auto* base = region.getBase();
    const auto total = midiIn.data.size();
    // offset tells exchange how many bytes went in parts; the rest goes with the block. For
    // example, 2.5 × capacity bytes go as two parts and offset becomes 2 × capacity; exactly 2 ×
    // capacity goes as one part, with the last capacity's worth sent with the block.
    offset = 0;

    // Every part but the last goes on its own; the last goes with the block.
    while (total - offset > SharedAudioLayout::midiCapacity)
    {
        // Parts are cut at byte counts, not at event boundaries; the part's offset is written with
        // it.
        std::memcpy (base + SharedAudioLayout::midiInOffset, midiIn.data.begin() + offset, (size_t) SharedAudioLayout::midiCapacity);
        SharedAudioSignal::setField (base, SharedAudioLayout::exchangeKindOffset, SharedAudioLayout::midiInPart);
        SharedAudioSignal::setField (base, SharedAudioLayout::midiInPartOffsetOffset, (juce::uint32) offset);
        SharedAudioSignal::setField (base, SharedAudioLayout::midiInBytesOffset, (juce::uint32) SharedAudioLayout::midiCapacity);

        const auto result = post (wait, deadline);

        if (result != ExchangeResult::answered)
            return result;

        offset += SharedAudioLayout::midiCapacity;
    }

    return ExchangeResult::answered;
}

ExchangeResult SharedAudioClient::sendParameterChanges (const juce::uint8* changes, int count, const ExchangeWait& wait)
{
    if (! region.isOpen() || ! parameterChanges)
        return ExchangeResult::failed;

    const auto deadline = MonotonicClock::deadlineIn (wait.limitMs);

    // The region is Hostling's until the late block's answer has come.
    if (awaiting)
        if (const auto result = waitForAnswer (wait, deadline); result != ExchangeResult::answered)
            return result;

    constexpr int bytesPerChange = SharedAudioLayout::parameterChangeBytes;
    // Rounded down, so a part never splits one change: 10 changes at 4 per exchange go as 4, 4, 2.
    constexpr int perExchange = SharedAudioLayout::midiCapacity / bytesPerChange;
    auto* base = region.getBase();

    // A count of 0 posts nothing and reports answered.
    for (int done = 0; done < count;)
    {
        const auto part = juce::jmin (perExchange, count - done);
        std::memcpy (base + SharedAudioLayout::midiInOffset, changes + done * bytesPerChange, (size_t) (part * bytesPerChange));
        SharedAudioSignal::setField (base, SharedAudioLayout::exchangeKindOffset, SharedAudioLayout::parameterChanges);
        SharedAudioSignal::setField (base, SharedAudioLayout::midiInBytesOffset, (juce::uint32) (part * bytesPerChange));

        if (const auto result = post (wait, deadline); result != ExchangeResult::answered)
            return result;

        done += part;
    }

    return ExchangeResult::answered;
}

ExchangeResult SharedAudioClient::fetchMidiOut (juce::MidiBuffer& midiOut, const ExchangeWait& wait, juce::int64 deadline)
{
    auto* base = region.getBase();
    const auto& layout = region.getLayout();

    for (;;)
    {
        // Clamped to the capacity, so a bad field cannot read past the MIDI area.
        const auto count = juce::jmin (SharedAudioSignal::field (base, SharedAudioLayout::midiOutBytesOffset),
                                       (juce::uint32) SharedAudioLayout::midiCapacity);
        // taken never exceeds room, so midiOut stays within maxBlockMidiBytes and this subtraction
        // cannot wrap.
        const auto room = (juce::uint32) (SharedAudioLayout::maxBlockMidiBytes - midiOut.data.size());
        const auto taken = juce::jmin (count, room);

        if (taken > 0)
            midiOut.data.addArray (base + layout.midiOutOffset(), (int) taken);

        const auto remaining = midiParts ? SharedAudioSignal::field (base, SharedAudioLayout::midiOutRemainingOffset) : 0u;

        // Stops when Hostling has nothing more, when a round gave nothing (so a stuck field cannot
        // loop forever), or when the block's MIDI limit is full; bytes that do not fit are
        // dropped.
        if (remaining == 0 || taken == 0 || taken == room)
            return ExchangeResult::answered;

        // Asks for the next part, which the next round reads from the same output area.
        SharedAudioSignal::setField (base, SharedAudioLayout::exchangeKindOffset, SharedAudioLayout::midiOutPart);
        const auto result = post (wait, deadline);

        if (result != ExchangeResult::answered)
            return result;
    }
}

ExchangeResult SharedAudioClient::exchange (const float* const* input, int numChans, int numSamples,
                                            const juce::AudioPlayHead::CurrentPositionInfo& position,
                                            const juce::MidiBuffer& midiIn,
                                            float* const* output, juce::MidiBuffer& midiOut,
                                            const ExchangeWait& wait)
{
    // Cleared first, so a refused or failed exchange returns no MIDI.
    midiOut.clear();
    const auto& layout = region.getLayout();

    // A block of no channels is not one to Hostling: every block carries one or more.
    if (! region.isOpen() || numChans < 1 || numChans > layout.channels || numSamples < 0 || numSamples > layout.samples)
        return ExchangeResult::failed;

    const auto deadline = MonotonicClock::deadlineIn (wait.limitMs);

    // The region is Hostling's until the late block's answer has come.
    if (awaiting)
        if (const auto result = waitForAnswer (wait, deadline); result != ExchangeResult::answered)
            return result;

    auto* base = region.getBase();
    const auto midiTotal = midiIn.data.size();
    // By default the whole input MIDI goes with the block.
    int midiOffset = 0, midiSize = midiTotal;

    if (midiTotal > SharedAudioLayout::midiCapacity)
    {
        // Parts are used only when Hostling has the feature and the MIDI fits one block's limit.
        if (midiParts && midiTotal <= SharedAudioLayout::maxBlockMidiBytes)
        {
            if (const auto result = sendMidiInParts (midiIn, midiOffset, wait, deadline); result != ExchangeResult::answered)
                return result;

            midiSize = midiTotal - midiOffset;
        }
        else
        {
            // A Hostling without MIDI parts gets the complete events that fit.
            midiSize = AudioBlockFrame::wellFormedMidiSize (midiIn.data.begin(), SharedAudioLayout::midiCapacity);
        }
    }

    SharedAudioSignal::setField (base, SharedAudioLayout::exchangeKindOffset, SharedAudioLayout::blockExchange);
    SharedAudioSignal::setField (base, SharedAudioLayout::midiInPartOffsetOffset, (juce::uint32) midiOffset);
    SharedAudioSignal::setField (base, SharedAudioLayout::numChansOffset, (juce::uint32) numChans);
    SharedAudioSignal::setField (base, SharedAudioLayout::numSamplesOffset, (juce::uint32) numSamples);
    AudioBlockFrame::writePosition (position, base + SharedAudioLayout::positionOffset);

    const auto channelBytes = (size_t) numSamples * sizeof (float);

    for (int channel = 0; channel < numChans; ++channel)
        std::memcpy (base + layout.channelOffset (channel), input[channel], channelBytes);

    // Only the tail after the parts is copied, starting at midiOffset.
    if (midiSize > 0)
        std::memcpy (base + SharedAudioLayout::midiInOffset, midiIn.data.begin() + midiOffset, (size_t) midiSize);

    SharedAudioSignal::setField (base, SharedAudioLayout::midiInBytesOffset, (juce::uint32) midiSize);

    if (const auto result = post (wait, deadline); result != ExchangeResult::answered)
        return result;

    // Audio is read before fetchMidiOut, whose further posts hand the region back to Hostling.
    for (int channel = 0; channel < numChans; ++channel)
        std::memcpy (output[channel], base + layout.channelOffset (channel), channelBytes);

    if (latencyServed)
        latencyAfterBlock = (int) juce::jmin ((juce::uint32) maxLatencySamples,
                                              SharedAudioSignal::field (base, SharedAudioLayout::latencyOffset));

    const auto result = fetchMidiOut (midiOut, wait, deadline);
    // Parts joined at byte counts, or a fetch that ended early, can leave a partial event at the
    // end; it is cut off here.
    const auto wellFormed = AudioBlockFrame::wellFormedMidiSize (midiOut.data.begin(), midiOut.data.size());

    if (wellFormed < midiOut.data.size())
        midiOut.data.resize (wellFormed);

    return result;
}

bool SharedAudioClient::process (const juce::AudioBuffer<float>& input, int numChans, int numSamples,
                                 const juce::AudioPlayHead::CurrentPositionInfo& position,
                                 const juce::MidiBuffer& midiIn,
                                 juce::AudioBuffer<float>& output, juce::MidiBuffer& midiOut)
{
    midiOut.clear();

    // A numChans of 0 or a negative numSamples passes this check and is refused by exchange.
    if (numChans < 0 || numChans > input.getNumChannels() || numChans > output.getNumChannels()
         || numSamples > input.getNumSamples() || numSamples > output.getNumSamples())
        return false;

    ExchangeWait wait;
    wait.limitMs = timeoutMs;
    return exchange (input.getArrayOfReadPointers(), numChans, numSamples, position, midiIn,
                     output.getArrayOfWritePointers(), midiOut, wait) == ExchangeResult::answered;
}

} // namespace qarn
