#include "SharedBlockLoop.h"
#include "AudioBlockFrame.h"

namespace qarn
{

SharedBlockLoop::SharedBlockLoop (juce::AudioBuffer<float>& b, int& n, MyAudioPlayHead& p, Log l)
    : buffer (b), numSamples (n), playHead (p), log (std::move (l))
{
    scratch.allocate ((size_t) SharedAudioLayout::midiCapacity, true);
    midiBuffer.data.ensureStorageAllocated (SharedAudioLayout::midiCapacity);
}

void SharedBlockLoop::prepare (juce::uint8* regionBase, const SharedAudioLayout& regionLayout, int blockSize)
{
    base = regionBase;
    layout = regionLayout;
    preparedBlockSize = juce::jmin (blockSize, regionLayout.samples);

    // A sequence posted before this preparation is not a block; one posted
    // after it is, even when it comes before the thread has reached its wait.
    lastSeen = SharedAudioSignal::load (base + SharedAudioLayout::blockSequenceOffset);
    midiBuffer.data.ensureStorageAllocated (SharedAudioLayout::midiCapacity);
}

void SharedBlockLoop::run (juce::AudioProcessor* plugin, const StopCheck& shouldStop, int timeoutMs)
{
    if (base == nullptr)
        return;

    auto* blockWord = base + SharedAudioLayout::blockSequenceOffset;
    auto* answerWord = base + SharedAudioLayout::answerSequenceOffset;

    bool firstBlock = true;

    for (;;)
    {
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

        if (serveBlock (plugin, firstBlock) == Served::answered)
        {
            SharedAudioSignal::post (answerWord, sequence);
            firstBlock = false;
        }

        if (shouldStop())
        {
            log ("leaving shared memory audio loop after a block");
            return;
        }
    }
}

SharedBlockLoop::Served SharedBlockLoop::serveBlock (juce::AudioProcessor* plugin, bool firstBlock)
{
    if (base == nullptr)
        return Served::ignored;

    const auto numChans = SharedAudioSignal::field (base, SharedAudioLayout::numChansOffset);
    const auto samples = (juce::int32) SharedAudioSignal::field (base, SharedAudioLayout::numSamplesOffset);

    if (numChans == 0 || plugin == nullptr)
        return Served::ignored;

    if (firstBlock)
        log ("first shared memory block: " + juce::String (numChans) + " chans and " + juce::String (samples) + " samples");

    const auto channelLimit = (juce::uint32) juce::jmin (buffer.getNumChannels(), layout.channels);

    if (numChans > channelLimit || samples < 0 || samples > preparedBlockSize)
    {
        log ("shared memory block over limits, not processed: " + juce::String (numChans) + " chans and "
               + juce::String (samples) + " samples");
        return Served::overLimits;
    }

    numSamples = samples;

    juce::uint8 record[AudioBlockFrame::positionRecordSize];
    std::memcpy (record, base + SharedAudioLayout::positionOffset, sizeof (record));
    AudioBlockFrame::Position position;
    AudioBlockFrame::readPosition (record, position);
    playHead.setPosition (position);

    // Within the allocation made for the prepared size: no memory is allocated.
    if (buffer.getNumSamples() != numSamples)
        buffer.setSize (buffer.getNumChannels(), numSamples, false, false, true);

    buffer.clear();

    const auto channelBytes = (size_t) numSamples * sizeof (float);

    for (int channel = 0; channel < (int) numChans; ++channel)
        std::memcpy (buffer.getWritePointer (channel), base + layout.channelOffset (channel), channelBytes);

    midiBuffer.clear();
    const auto midiCount = SharedAudioSignal::field (base, SharedAudioLayout::midiInBytesOffset);

    if (midiCount > (juce::uint32) SharedAudioLayout::midiCapacity)
    {
        log ("shared memory MIDI byte count over limit, block processed without MIDI: " + juce::String (midiCount));
    }
    else if (midiCount > 0)
    {
        std::memcpy (scratch.get(), base + SharedAudioLayout::midiInOffset, midiCount);
        midiBuffer.data.addArray (scratch.get(), AudioBlockFrame::wellFormedMidiSize (scratch.get(), (int) midiCount));
    }

    {
        const juce::ScopedLock sl (plugin->getCallbackLock());
        plugin->processBlock (buffer, midiBuffer);
    }

    for (int channel = 0; channel < (int) numChans; ++channel)
        std::memcpy (base + layout.channelOffset (channel), buffer.getReadPointer (channel), channelBytes);

    auto midiOut = midiBuffer.data.size();

    if (midiOut > SharedAudioLayout::midiCapacity)
        midiOut = AudioBlockFrame::wellFormedMidiSize (midiBuffer.data.begin(), SharedAudioLayout::midiCapacity);

    if (midiOut > 0)
        std::memcpy (base + layout.midiOutOffset(), midiBuffer.data.begin(), (size_t) midiOut);

    SharedAudioSignal::setField (base, SharedAudioLayout::midiOutBytesOffset, (juce::uint32) midiOut);

    if (firstBlock)
        log ("first shared memory block completed with " + juce::String (numChans) + " chans and "
               + juce::String (numSamples) + " samples");

    return Served::answered;
}

} // namespace qarn
