#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace qarn::test
{

/** The largest difference between two renderings, sample by sample over
    every channel; infinity when their shapes differ. */
float largestDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b);

} // namespace qarn::test
