#pragma once

#include <juce_core/juce_core.h>
#include <array>

namespace qarn
{

/** The plug-in's parameter reports (value changes and gesture begins and
    ends) on their way to the peer, in the order the plug-in made them.

    The plug-in reports on any thread, often its audio thread inside
    processing: `push` only copies a few bytes into a ring made once, under a
    spin lock held for that copy, and never allocates. The message thread
    takes everything with `takeAll` and sends it. When the ring is full a
    report is not stored; the queue then remembers that it overflowed, so that
    the sender can log it and send every parameter's current value instead.

    Owned by a HostedPlugin.
*/
class ParameterReportQueue
{
public:
    enum class Kind : juce::uint8 { changed, gestureBegin, gestureEnd };

    struct Report
    {
        Kind kind = Kind::changed;
        int parameterIndex = 0;
        float value = 0.0f;
    };

    static constexpr int capacity = 8192;

    /** Any thread. False when the ring was full and the report was not kept. */
    bool push (Kind kind, int parameterIndex, float value = 0.0f) noexcept;

    /** The message thread: moves every stored report, oldest first, into
        `out` (which holds `capacity` reports) and returns how many; `overflowed`
        tells whether reports were lost since the last call. */
    int takeAll (std::array<Report, capacity>& out, bool& overflowed) noexcept;

private:
    juce::SpinLock lock;
    std::array<Report, capacity> ring;
    int first = 0, count = 0;
    bool lostReports = false;
};

} // namespace qarn
