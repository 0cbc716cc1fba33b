#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace qarn
{

/** The transport a workstation reports while it plays: a position that
    advances block by block at a fixed tempo and time signature, with the
    bar start that follows from them. Starts at 0, playing.
*/
class TransportClock
{
public:
    TransportClock (double sampleRate, double bpm, int timeSigNumerator = 4, int timeSigDenominator = 4);

    const juce::AudioPlayHead::CurrentPositionInfo& current() const noexcept   { return position; }

    void setPlaying (bool shouldPlay) noexcept     { position.isPlaying = shouldPlay; }

    /** Moves the position on by one block. */
    void advance (int numSamples) noexcept;

private:
    void update() noexcept;

    double sampleRate;
    juce::AudioPlayHead::CurrentPositionInfo position;
};

} // namespace qarn
