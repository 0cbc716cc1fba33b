#pragma once

#include "SharedAudioRegion.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <mutex>
#include <vector>

namespace qarn
{

/** Where the values a peer sets reach the hosted plug-in, from either road:
    the control connection (Hostling's message thread) or the shared audio
    region, where they travel with the block they belong to (the audio
    thread, just before that block is processed).

    The peer numbers every value it sends (one sequence per peer, over all
    parameters). A value older than the last one applied to its parameter
    is dropped, so a value that took the slower road never overwrites a
    newer one that took the faster. A value without a number (0: a peer
    that does not number them, or a value put back after a fresh start) is
    always applied.

    One applier at a time: the lock is held only while one value is handed
    to the plug-in. */
class ParameterChangeGate
{
public:
    explicit ParameterChangeGate (int numParameters);

    /** Applies the value unless a newer one for the parameter was applied
        already; false when dropped (or the index is out of range). */
    bool apply (juce::AudioProcessor& plugin, int index, float value, juce::uint32 sequence);

    /** One change as it travels in the shared region. */
    static constexpr int bytesPerChange = SharedAudioLayout::parameterChangeBytes;

    /** Applies the changes of one region exchange; returns how many were
        applied. `count` is bounded by the caller. */
    int applyAll (juce::AudioProcessor& plugin, const juce::uint8* changes, int count);

private:
    std::mutex lock;
    std::vector<juce::uint32> applied;
};

} // namespace qarn
