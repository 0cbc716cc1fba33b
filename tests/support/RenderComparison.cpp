/*
 * Measures how far two audio buffers stray from each other, as the largest absolute sample
 * difference over all their channels.
 */
#include "RenderComparison.h"

#include <cmath>
#include <limits>

namespace qarn::test
{

float largestDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    // Mismatched shapes give infinity, so any check of the form "less than a tolerance" fails.
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return std::numeric_limits<float>::infinity();

    float largest = 0.0f;

    for (int channel = 0; channel < a.getNumChannels(); ++channel)
        for (int i = 0; i < a.getNumSamples(); ++i)
            largest = std::max (largest, std::abs (a.getSample (channel, i) - b.getSample (channel, i)));

    return largest;
}

} // namespace qarn::test
