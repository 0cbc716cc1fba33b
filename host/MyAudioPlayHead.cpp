/*
 * Turns the stored transport record into the position report a hosted plug-in asks for.
 */
#include "MyAudioPlayHead.h"

namespace qarn
{

juce::Optional<juce::AudioPlayHead::PositionInfo> MyAudioPlayHead::getPosition() const
{
    // A fresh PositionInfo is built on every call and each field is set, so every value reads as
    // present and the result is never empty.
    PositionInfo info;
    info.setBpm (position.bpm);
    info.setTimeSignature (TimeSignature { position.timeSigNumerator, position.timeSigDenominator });
    info.setTimeInSamples (position.timeInSamples);
    info.setTimeInSeconds (position.timeInSeconds);
    info.setEditOriginTime (position.editOriginTime);
    info.setPpqPosition (position.ppqPosition);
    info.setPpqPositionOfLastBarStart (position.ppqPositionOfLastBarStart);
    info.setFrameRate (position.frameRate);
    info.setIsPlaying (position.isPlaying);
    info.setIsRecording (position.isRecording);
    info.setLoopPoints (LoopPoints { position.ppqLoopStart, position.ppqLoopEnd });
    info.setIsLooping (position.isLooping);
    return info;
}

} // namespace qarn
