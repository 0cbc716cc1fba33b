/*
 * Derives seconds, quarter-note position and last bar start from the sample count at a fixed tempo
 * and time signature, once at construction and again on each advance.
 */
#include "TransportClock.h"
#include <cmath>

namespace qarn
{

TransportClock::TransportClock (double rate, double bpm, int numerator, int denominator)
    : sampleRate (rate)
{
    position.bpm = bpm;
    position.timeSigNumerator = numerator;
    position.timeSigDenominator = denominator;
    position.isPlaying = true;
    update();
}

void TransportClock::advance (int numSamples) noexcept
{
    position.timeInSamples += numSamples;
    update();
}

void TransportClock::update() noexcept
{
    position.timeInSeconds = (double) position.timeInSamples / sampleRate;
    position.ppqPosition = position.timeInSeconds * position.bpm / 60.0;

    // In 6/8 a bar holds 6 * 4 / 8 = 3 quarters, so a ppq position of 7.5 gives a bar start of 6.
    const auto quartersPerBar = position.timeSigNumerator * 4.0 / position.timeSigDenominator;
    position.ppqPositionOfLastBarStart = std::floor (position.ppqPosition / quartersPerBar) * quartersPerBar;
}

} // namespace qarn
