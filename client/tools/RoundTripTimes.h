#pragma once

#include <juce_core/juce_core.h>
#include <vector>

namespace qarn
{

/** Durations of many equal operations (one per audio block), kept in memory
    reserved beforehand so that recording one does not allocate, and
    summarised as percentiles.
*/
class RoundTripTimes
{
public:
    explicit RoundTripTimes (size_t expectedCount = 0);

    void add (double microseconds);
    size_t size() const noexcept              { return times.size(); }

    /** The value below which `percent` of the durations lie (nearest rank). */
    double percentile (double percent) const;
    double median() const                     { return percentile (50.0); }
    double maximum() const;

    /** "median 41.2 us, 90th 48.0 us, 99th 77.5 us, max 310.3 us" */
    juce::String summary() const;

private:
    std::vector<double> times;
};

} // namespace qarn
