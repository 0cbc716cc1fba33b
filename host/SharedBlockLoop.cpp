/*
 * Serves the audio thread's side of the shared region. run waits for the peer to post a new block
 * sequence, and serveBlock acts on the exchange kind. Each exchange that serveBlock reports as
 * answered is acknowledged by answering that sequence. An audio block is copied into buffer,
 * processed with the region's MIDI and play-head position, and copied back. MIDI too large for the
 * area comes in midiInPart exchanges collected in scratch, and the MIDI out leaves in midiOutPart
 * exchanges. prepare must come before run, and collectedMidi and deliveredMidi carry the state of
 * the parts from one exchange to the next.
 */
#include "SharedBlockLoop.h"
#include "AudioBlockFrame.h"

#include <pthread.h>
#include <sched.h>

namespace qarn
{

SharedBlockLoop::SharedBlockLoop (juce::AudioBuffer<float>& b, int& n, MyAudioPlayHead& p, Log l)
    : buffer (b), numSamples (n), playHead (p), log (std::move (l))
{
    // Scratch and the MIDI buffer's storage are sized for one area of MIDI up front, so a block
    // whose MIDI fits needs no allocation on the audio thread.
    scratch.allocate ((size_t) SharedAudioLayout::midiCapacity, true);
    scratchCapacity = SharedAudioLayout::midiCapacity;
    midiBuffer.data.ensureStorageAllocated (SharedAudioLayout::midiCapacity);
}

void SharedBlockLoop::prepare (juce::uint8* regionBase, const SharedAudioLayout& regionLayout, int blockSize)
{
    base = regionBase;
    layout = regionLayout;
    // A prepared size larger than the region holds is cut to the region's samples; blocks with
    // more samples are refused later.
    preparedBlockSize = juce::jmin (blockSize, regionLayout.samples);

    // A sequence posted before this preparation is not a block; one posted
    // after it is, even when it comes before the thread has reached its wait.
    lastSeen = SharedAudioSignal::load (base + SharedAudioLayout::blockSequenceOffset);
    // MIDI half collected or half delivered before this preparation is forgotten.
    collectedMidi = 0;
    deliveredMidi = 0;
    midiBuffer.data.ensureStorageAllocated (SharedAudioLayout::midiCapacity);
}

void SharedBlockLoop::run (juce::AudioProcessor* plugin, const StopCheck& shouldStop, int timeoutMs)
{
    // Without a prepared region, run returns at once.
    if (base == nullptr)
        return;

    auto* blockWord = base + SharedAudioLayout::blockSequenceOffset;
    auto* answerWord = base + SharedAudioLayout::answerSequenceOffset;

    bool firstBlock = true;

    for (;;)
    {
        // An unchanged value means the wait timed out; the stop check runs then, so a stop request
        // is seen within about one timeout even when no blocks come.
        const auto sequence = SharedAudioSignal::waitWhileEqual (blockWord, lastSeen, timeoutMs);

        if (sequence == lastSeen)
        {
            if (shouldStop())
            {
                log ("leaving shared memory audio loop while waiting");
                return;
            }

            continue;
        }

        lastSeen = sequence;
        followPeerProcessor();

        // Ignored and over-limit exchanges get no answer; any answered exchange, MIDI or parameter
        // parts included, ends firstBlock.
        if (serveBlock (plugin, firstBlock) == Served::answered)
        {
            SharedAudioSignal::answer (answerWord, sequence, base + SharedAudioLayout::peerSleepOffset);
            firstBlock = false;
        }

        if (shouldStop())
        {
            log ("leaving shared memory audio loop after a block");
            return;
        }
    }
}

void SharedBlockLoop::followPeerProcessor()
{
    const auto told = SharedAudioSignal::field (base, SharedAudioLayout::peerProcessorOffset);

    // told counts processors from 1 with 0 meaning none, so 3 pins the thread to processor index
    // 2; values past CPU_SETSIZE are ignored.
    if (told == 0 || told == followedProcessor || told > (juce::uint32) CPU_SETSIZE)
        return;

    // Tried once per processor told: a processor this process may not use
    // (a narrower affinity, a cpuset) leaves the thread where it was.
    followedProcessor = told;
    cpu_set_t processors;
    CPU_ZERO (&processors);
    CPU_SET ((int) told - 1, &processors);
    pthread_setaffinity_np (pthread_self(), sizeof (processors), &processors);
}

bool SharedBlockLoop::makeMidiRoom (int numBytes)
{
    // More MIDI than the region's area (a long system-exclusive message, a
    // dense block): the room grows once, and stays for the blocks after it.
    if (numBytes > scratchCapacity)
    {
        scratch.realloc ((size_t) numBytes);
        scratchCapacity = numBytes;
    }

    midiBuffer.data.ensureStorageAllocated (numBytes);
    // False only when scratch has no storage, and the caller then skips the copy.
    return scratch != nullptr;
}

SharedBlockLoop::Served SharedBlockLoop::takeMidiInPart()
{
    const auto offset = SharedAudioSignal::field (base, SharedAudioLayout::midiInPartOffsetOffset);
    const auto count = SharedAudioSignal::field (base, SharedAudioLayout::midiInBytesOffset);

    // Offset 0 starts a new collection, which also clears an earlier drop.
    if (offset == 0)
        collectedMidi = 0;

    // A part is taken only if it fits the area, nothing was dropped since the collection began, it
    // starts exactly where the collected bytes end, and the total stays within maxBlockMidiBytes;
    // parts of n bytes must come at offsets 0, n, 2n.
    if (count > (juce::uint32) SharedAudioLayout::midiCapacity || collectedMidi < 0 || offset != (juce::uint32) collectedMidi
         || (juce::int64) collectedMidi + count > SharedAudioLayout::maxBlockMidiBytes)
    {
        // The drop is logged once; collectedMidi of -1 then refuses every later part until one
        // comes at offset 0.
        if (collectedMidi >= 0)
            log ("shared memory MIDI part out of order or over limits, MIDI of the block dropped: offset "
                   + juce::String (offset) + ", " + juce::String (count) + " bytes");

        collectedMidi = -1;
        return Served::answered;
    }

    if (! makeMidiRoom (collectedMidi + (int) count))
        return Served::answered;

    std::memcpy (scratch.get() + collectedMidi, base + SharedAudioLayout::midiInOffset, count);
    collectedMidi += (int) count;
    return Served::answered;
}

SharedBlockLoop::Served SharedBlockLoop::giveMidiOutPart()
{
    const auto total = midiBuffer.data.size();
    // Hands out the next area's worth of the plug-in's MIDI out at most; with 2.5 areas of MIDI,
    // calls give a full area, a full area, then half, the remaining count falling to 0, and calls
    // after that give 0 bytes.
    const auto part = juce::jlimit (0, SharedAudioLayout::midiCapacity, total - deliveredMidi);

    if (part > 0)
        std::memcpy (base + layout.midiOutOffset(), midiBuffer.data.begin() + deliveredMidi, (size_t) part);

    deliveredMidi += part;
    SharedAudioSignal::setField (base, SharedAudioLayout::midiOutBytesOffset, (juce::uint32) part);
    SharedAudioSignal::setField (base, SharedAudioLayout::midiOutRemainingOffset, (juce::uint32) juce::jmax (0, total - deliveredMidi));
    return Served::answered;
}

SharedBlockLoop::Served SharedBlockLoop::takeParameterChanges (juce::AudioProcessor* plugin)
{
    // Parameter changes travel in the MIDI-in area and use its byte count.
    const auto bytes = SharedAudioSignal::field (base, SharedAudioLayout::midiInBytesOffset);

    // A count that is not a whole number of changes drops the batch, which is still answered.
    if (bytes > (juce::uint32) SharedAudioLayout::midiCapacity || bytes % ParameterChangeGate::bytesPerChange != 0)
    {
        log ("shared memory parameter changes over limits, dropped: " + juce::String (bytes) + " bytes");
        return Served::answered;
    }

    // Without a plug-in or a gate the changes are discarded without a log.
    if (plugin != nullptr && parameterGate != nullptr)
        parameterGate->applyAll (*plugin, base + SharedAudioLayout::midiInOffset,
                                 (int) bytes / ParameterChangeGate::bytesPerChange);

    return Served::answered;
}

SharedBlockLoop::Served SharedBlockLoop::serveBlock (juce::AudioProcessor* plugin, bool firstBlock)
{
    if (base == nullptr)
        return Served::ignored;

    // The parts of MIDI too large for the region's area come as exchanges of
    // their own, answered without running the plug-in.
    const auto kind = SharedAudioSignal::field (base, SharedAudioLayout::exchangeKindOffset);

    if (kind == SharedAudioLayout::midiInPart)
        return takeMidiInPart();

    if (kind == SharedAudioLayout::midiOutPart)
        return giveMidiOutPart();

    if (kind == SharedAudioLayout::parameterChanges)
        return takeParameterChanges (plugin);

    // Any other kind is taken as an audio block.
    const auto numChans = SharedAudioSignal::field (base, SharedAudioLayout::numChansOffset);
    const auto samples = (juce::int32) SharedAudioSignal::field (base, SharedAudioLayout::numSamplesOffset);

    // An empty block, or a block with no plug-in to run it, gets no answer.
    if (numChans == 0 || plugin == nullptr)
        return Served::ignored;

    if (firstBlock)
        log ("first shared memory block: " + juce::String (numChans) + " chans and " + juce::String (samples) + " samples");

    // The channel count is bounded by both the processing buffer and the region layout.
    const auto channelLimit = (juce::uint32) juce::jmin (buffer.getNumChannels(), layout.channels);

    if (numChans > channelLimit || samples < 0 || samples > preparedBlockSize)
    {
        log ("shared memory block over limits, not processed: " + juce::String (numChans) + " chans and "
               + juce::String (samples) + " samples");
        return Served::overLimits;
    }

    numSamples = samples;

    juce::uint8 record[AudioBlockFrame::positionRecordSize];
    // The position record is copied out of the region and parsed from the copy; the play head then
    // holds it for the plug-in to read inside processBlock.
    std::memcpy (record, base + SharedAudioLayout::positionOffset, sizeof (record));
    AudioBlockFrame::Position position;
    AudioBlockFrame::readPosition (record, position);
    playHead.setPosition (position);

    // Within the allocation made for the prepared size: no memory is allocated.
    if (buffer.getNumSamples() != numSamples)
        buffer.setSize (buffer.getNumChannels(), numSamples, false, false, true);

    // Clearing zeroes the channels beyond numChans, so the plug-in sees silence on them.
    buffer.clear();

    const auto channelBytes = (size_t) numSamples * sizeof (float);

    for (int channel = 0; channel < (int) numChans; ++channel)
        std::memcpy (buffer.getWritePointer (channel), base + layout.channelOffset (channel), channelBytes);

    midiBuffer.clear();
    // This block's MIDI out is delivered from its first byte.
    deliveredMidi = 0;
    const auto midiCount = SharedAudioSignal::field (base, SharedAudioLayout::midiInBytesOffset);
    const auto partOffset = SharedAudioSignal::field (base, SharedAudioLayout::midiInPartOffsetOffset);

    // An oversized count drops the MIDI, a nonzero offset completes a collection, and otherwise
    // the area holds all of the block's MIDI.
    if (midiCount > (juce::uint32) SharedAudioLayout::midiCapacity)
    {
        log ("shared memory MIDI byte count over limit, block processed without MIDI: " + juce::String (midiCount));
    }
    else if (partOffset != 0)
    {
        // The last part of MIDI sent in parts: it completes what came before.
        if (collectedMidi > 0 && partOffset == (juce::uint32) collectedMidi
             && (juce::int64) collectedMidi + midiCount <= SharedAudioLayout::maxBlockMidiBytes
             && makeMidiRoom (collectedMidi + (int) midiCount))
        {
            // Reached only when earlier parts were collected without a drop and end exactly where
            // this last part begins.
            std::memcpy (scratch.get() + collectedMidi, base + SharedAudioLayout::midiInOffset, midiCount);
            const auto total = collectedMidi + (int) midiCount;
            // Only the length that AudioBlockFrame::wellFormedMidiSize accepts is handed to the
            // plug-in.
            midiBuffer.data.addArray (scratch.get(), AudioBlockFrame::wellFormedMidiSize (scratch.get(), total));
        }
        else
        {
            // The audio is still processed, only without MIDI.
            log ("shared memory MIDI part out of order or over limits, MIDI of the block dropped: offset "
                   + juce::String (partOffset) + ", " + juce::String (midiCount) + " bytes");
        }
    }
    else if (midiCount > 0)
    {
        // Scratch holds at least one area from construction on, and midiCount is within one area
        // here.
        std::memcpy (scratch.get(), base + SharedAudioLayout::midiInOffset, midiCount);
        midiBuffer.data.addArray (scratch.get(), AudioBlockFrame::wellFormedMidiSize (scratch.get(), (int) midiCount));
    }

    // Every audio block ends the collection, whichever case ran.
    collectedMidi = 0;

    {
        // The callback lock keeps processing from overlapping other calls that take the same lock.
        const juce::ScopedLock sl (plugin->getCallbackLock());
        plugin->processBlock (buffer, midiBuffer);
    }

    // Only the channels the peer sent are written back.
    for (int channel = 0; channel < (int) numChans; ++channel)
        std::memcpy (base + layout.channelOffset (channel), buffer.getReadPointer (channel), channelBytes);

    // The latency as it stands after this block, one word read.
    const auto latency = latencyWord != nullptr ? (int) __atomic_load_n (latencyWord, __ATOMIC_RELAXED)
                                                : plugin->getLatencySamples();
    // A negative latency is reported as 0.
    SharedAudioSignal::setField (base, SharedAudioLayout::latencyOffset, (juce::uint32) juce::jmax (0, latency));

    // The first part of the MIDI out; a peer that takes parts fetches the
    // rest, an older one keeps the complete events of this part.
    giveMidiOutPart();

    if (firstBlock)
        log ("first shared memory block completed with " + juce::String (numChans) + " chans and "
               + juce::String (numSamples) + " samples");

    return Served::answered;
}

} // namespace qarn
