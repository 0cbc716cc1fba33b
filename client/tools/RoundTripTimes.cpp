/*
 * Percentiles are read from a copy of the recorded times, so a summary never reorders or changes
 * them. An empty set reports 0 for every figure.
 */
#include "RoundTripTimes.h"
#include <algorithm>
#include <cmath>

namespace qarn
{

RoundTripTimes::RoundTripTimes (size_t expectedCount)
{
    times.reserve (expectedCount);
}

void RoundTripTimes::add (double microseconds)
{
    times.push_back (microseconds);
}

double RoundTripTimes::percentile (double percent) const
{
    if (times.empty())
        return 0.0;

    auto sorted = times;
    // Nearest rank: with 10 times and 90 percent, rank is ceil(9.0) = 9, so index 8 (the ninth
    // smallest). A percent of 0 gives rank 0, which is held at index 0.
    const auto rank = (size_t) std::ceil (percent / 100.0 * (double) sorted.size());
    const auto index = juce::jlimit ((size_t) 0, sorted.size() - 1, rank == 0 ? 0 : rank - 1);
    // Only the element at index is moved to its sorted place, which is all one percentile needs.
    std::nth_element (sorted.begin(), sorted.begin() + (std::ptrdiff_t) index, sorted.end());
    return sorted[index];
}

double RoundTripTimes::maximum() const
{
    return times.empty() ? 0.0 : *std::max_element (times.begin(), times.end());
}

juce::String RoundTripTimes::summary() const
{
    auto us = [] (double value) { return juce::String (value, 1) + " us"; };

    return "median " + us (median()) + ", 90th " + us (percentile (90.0))
             + ", 99th " + us (percentile (99.0)) + ", max " + us (maximum());
}

} // namespace qarn
