#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace qarn
{

/** The play head through which a hosted plug-in sees the workstation's
    transport: one position record, replaced by the audio thread between blocks
    with the record of each block frame and read by the plug-in from inside
    processBlock on the same thread. Owned by its AudioThread.

    Starts at 120 beats per minute, 4/4, position 0 and 23.976 frames per
    second; every field of the record is reported as present, and the frame
    rate always stays 23.976.
*/
class MyAudioPlayHead : public juce::AudioPlayHead
{
public:
    MyAudioPlayHead() = default;
    ~MyAudioPlayHead() override = default;

    juce::Optional<PositionInfo> getPosition() const override;
    bool canControlTransport() override                 { return false; }
    void transportPlay (bool) override                  {}
    void transportRecord (bool) override                {}
    void transportRewind() override                     {}

    /** Replaces the stored record as a whole (audio thread, between blocks). */
    void setPosition (const CurrentPositionInfo& newPosition) noexcept  { position = newPosition; }
    const CurrentPositionInfo& getStoredPosition() const noexcept       { return position; }

private:
    CurrentPositionInfo position;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MyAudioPlayHead)
};

} // namespace qarn
