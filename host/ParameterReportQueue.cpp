/*
 * Keeps parameter reports in a fixed ring under a spin lock: push appends at (first + count)
 * modulo capacity, and takeAll empties it oldest first and hands over the overflow flag.
 */
#include "ParameterReportQueue.h"

namespace qarn
{

bool ParameterReportQueue::push (Kind kind, int parameterIndex, float value) noexcept
{
    const juce::SpinLock::ScopedLockType sl (lock);

    // When the ring is full the new report is lost and the older ones are kept.
    if (count == capacity)
    {
        lostReports = true;
        return false;
    }

    ring[(size_t) ((first + count) % capacity)] = { kind, parameterIndex, value };
    ++count;
    return true;
}

int ParameterReportQueue::takeAll (std::array<Report, capacity>& out, bool& overflowed) noexcept
{
    const juce::SpinLock::ScopedLockType sl (lock);

    const auto taken = count;

    for (int i = 0; i < taken; ++i)
        out[(size_t) i] = ring[(size_t) ((first + i) % capacity)];

    first = (first + taken) % capacity;
    count = 0;
    // The flag is cleared here, so each overflow is reported by one takeAll only.
    overflowed = lostReports;
    lostReports = false;
    return taken;
}

} // namespace qarn
