#pragma once

#include "MonotonicClock.h"
#include "SharedAudioRegion.h"

#include <juce_core/juce_core.h>
#include <atomic>

namespace qarn
{

/** How one block's exchange with Hostling ended.

    - answered: the output and MIDI are the plug-in's answer to this block;
    - late: no answer within the wait allowed; the output is to be silent for
      this block. The stream stays usable: the block's answer, when it comes,
      is taken and thrown away by a later exchange, and the stream is back
      in step by itself;
    - failed: the stream cannot go on (not open, a block it cannot carry, a
      broken pipe, an answer that is out of step); only a fresh preparation
      helps.
*/
enum class ExchangeResult { answered, late, failed };

/** How long one block may wait for its answer, and what ends the wait at once.

    The wait is made of slices of at most `sliceMs`; between slices the two
    words are looked at, so that a Hostling known to be stopped or gone, or a
    lost control connection, ends a wait within one slice. Both are plain
    loads: nothing here locks or allocates.
*/
struct ExchangeWait
{
    /** Longest wait for this block's answer, in milliseconds; 0 looks once without waiting. */
    juce::int64 limitMs = 2000;

    /** A 32-bit word, possibly in memory shared with other instances: any value
        but 0 ends the wait (Hostling found stopped or gone). */
    const juce::uint32* hostlingState = nullptr;

    /** This stream's own flag: true ends the wait (its control connection was lost). */
    const std::atomic<bool>* streamLost = nullptr;

    int sliceMs = 5;

    /** A word to add one to and wake (a futex) once the wait has lasted
        `attentionAfterMs` since `startMs`: it asks whoever watches Hostling
        to look at its process, so a long wait learns within a slice that it
        was stopped or is gone. */
    juce::uint32* attention = nullptr;
    juce::int64 attentionAfterMs = 0;
    juce::int64 startMs = 0;
    mutable bool attentionAsked = false;

    bool shouldGiveUp() const noexcept
    {
        if (attention != nullptr && ! attentionAsked && MonotonicClock::nowMs() - startMs >= attentionAfterMs)
        {
            attentionAsked = true;
            __atomic_add_fetch (attention, 1u, __ATOMIC_ACQ_REL);
            SharedAudioSignal::wake (reinterpret_cast<juce::uint8*> (attention));
        }

        return (hostlingState != nullptr && __atomic_load_n (hostlingState, __ATOMIC_ACQUIRE) != 0)
                || (streamLost != nullptr && streamLost->load (std::memory_order_acquire));
    }

    /** The end of the next slice of a wait that ends at `deadline`. */
    juce::int64 sliceEnd (juce::int64 deadline) const noexcept
    {
        return juce::jmin (deadline, MonotonicClock::nowMs() + (juce::int64) juce::jmax (1, sliceMs));
    }
};

} // namespace qarn
