#pragma once

#include <juce_core/juce_core.h>
#include <time.h>

namespace qarn
{

/** Milliseconds of the system's monotonic clock, 64 bits wide: deadlines made
    from it never wrap (a 32-bit millisecond counter wraps after 49.7 days of
    uptime, and a deadline across the wrap would end a wait at once or never).
    One clock_gettime call, which the C library answers without entering the
    kernel; safe on an audio thread.
*/
struct MonotonicClock
{
    static juce::int64 nowMs() noexcept
    {
        timespec now {};
        ::clock_gettime (CLOCK_MONOTONIC, &now);
        return (juce::int64) now.tv_sec * 1000 + (juce::int64) (now.tv_nsec / 1000000);
    }

    /** The deadline `timeoutMs` from now (0 or less: now). */
    static juce::int64 deadlineIn (juce::int64 timeoutMs) noexcept
    {
        return nowMs() + juce::jmax ((juce::int64) 0, timeoutMs);
    }

    /** Milliseconds left until a deadline, never less than 0 and never more
        than fits a system call's int. */
    static int remainingMs (juce::int64 deadline) noexcept
    {
        return (int) juce::jlimit ((juce::int64) 0, (juce::int64) 0x7fffffff, deadline - nowMs());
    }
};

} // namespace qarn
