/*
 * Checks how AudioBlockFrame lays out a block's position record and how it measures well-formed
 * MIDI, and what position MyAudioPlayHead reports before anything sets it. The record test fills a
 * 75-byte record by hand at fixed offsets, reads it, checks every field, then writes the result
 * back and compares bytes, so reading and writing must agree on one layout. The MIDI test cuts a
 * two-event buffer at several lengths and adds broken tails, expecting the size to stop at the end
 * of the last complete event.
 */
#include <gtest/gtest.h>
#include "AudioBlockFrame.h"
#include "MyAudioPlayHead.h"

using qarn::AudioBlockFrame;

namespace
{
    // memcpy copies the value's bytes in host order and needs no alignment, which matters because
    // offsets such as 58 and 66 are not multiples of 8.
    template <typename T>
    void put (juce::uint8* record, int offset, T value)
    {
        std::memcpy (record + offset, &value, sizeof (T));
    }
}

TEST (BlockFrame, PositionRecordFollowsTheFrameTable)
{
    // Offsets within the record (fields 3 to 15 of the frame table).
    juce::uint8 record[75] = {};
    put<double> (record, 0, 97.5);          // bpm
    put<juce::int32> (record, 8, 7);        // timeSigNumerator
    put<juce::int32> (record, 12, 8);       // timeSigDenominator
    // timeInSamples: the value is above the 32-bit range, so any narrowing on the way through
    // changes it.
    put<juce::int64> (record, 16, 123456789012LL);
    put<double> (record, 24, 2.5);          // timeInSeconds
    put<double> (record, 32, 3.25);         // editOriginTime
    put<double> (record, 40, 16.5);         // ppqPosition
    put<double> (record, 48, 16.0);         // ppqPositionOfLastBarStart
    record[56] = 1;                         // isPlaying
    record[57] = 0;                         // isRecording
    put<double> (record, 58, 4.0);          // ppqLoopStart
    put<double> (record, 66, 12.0);         // ppqLoopEnd
    record[74] = 1;                         // isLooping

    AudioBlockFrame::Position position;
    AudioBlockFrame::readPosition (record, position);

    EXPECT_EQ (position.bpm, 97.5);
    EXPECT_EQ (position.timeSigNumerator, 7);
    EXPECT_EQ (position.timeSigDenominator, 8);
    EXPECT_EQ (position.timeInSamples, 123456789012LL);
    EXPECT_EQ (position.timeInSeconds, 2.5);
    EXPECT_EQ (position.editOriginTime, 3.25);
    EXPECT_EQ (position.ppqPosition, 16.5);
    EXPECT_EQ (position.ppqPositionOfLastBarStart, 16.0);
    EXPECT_TRUE (position.isPlaying);
    EXPECT_FALSE (position.isRecording);
    EXPECT_EQ (position.ppqLoopStart, 4.0);
    EXPECT_EQ (position.ppqLoopEnd, 12.0);
    EXPECT_TRUE (position.isLooping);
    // The frame rate has no bytes in the record, so reading always gives 23.976 fps and the
    // write-back below can still match byte for byte.
    EXPECT_EQ (position.frameRate, juce::AudioPlayHead::FrameRate (juce::AudioPlayHead::fps23976));

    juce::uint8 written[75] = {};
    AudioBlockFrame::writePosition (position, written);
    // Every one of the 75 bytes must come back, including the zero flag at 57 and the one at 74.
    EXPECT_EQ (0, std::memcmp (record, written, sizeof (record)));
}

TEST (BlockFrame, FlagBytesOtherThanZeroReadAsTrue)
{
    juce::uint8 record[75] = {};
    // A flag reads as true for any nonzero byte, so 2 and 0xff both count as true, while the
    // untouched zero at 74 stays false.
    record[56] = 2;
    record[57] = 0xff;

    AudioBlockFrame::Position position;
    AudioBlockFrame::readPosition (record, position);
    EXPECT_TRUE (position.isPlaying);
    EXPECT_TRUE (position.isRecording);
    EXPECT_FALSE (position.isLooping);
}

TEST (BlockFrame, MidiDataIsTakenAsFarAsItsEventsAreComplete)
{
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 3);
    midi.addEvent (juce::MidiMessage::noteOff (1, 60), 9);
    const auto complete = midi.data.size();
    // Each event in a MidiBuffer's raw data is a 6-byte header (position and size) followed by its
    // 3 message bytes, so two notes make 18 bytes.
    ASSERT_EQ (complete, 2 * (6 + 3));

    struct Case { const char* what; juce::Array<juce::uint8> data; int expected; };
    auto cut = [&] (int size) { juce::Array<juce::uint8> a (midi.data.begin(), size); return a; };
    auto withTail = [&] (std::initializer_list<juce::uint8> tail) { auto a = cut (complete); for (auto b : tail) a.add (b); return a; };

    // Traced: a cut at 17 or 11 leaves the second event incomplete, so the size falls back to 9. A
    // 6-byte header of size 0 and a header claiming 0xffff bytes with only one behind it are both
    // left out, which leaves 18.
    const Case cases[] = {
        { "empty",                        {},                                      0 },
        { "complete",                     cut (complete),                          complete },
        { "second event cut short",       cut (complete - 1),                      9 },
        { "header cut short",             cut (11),                                9 },
        { "event of 0 bytes after",       withTail ({ 0, 0, 0, 0, 0, 0 }),        complete },
        { "count larger than the rest",   withTail ({ 1, 0, 0, 0, 0xff, 0xff, 0x90 }), complete },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (AudioBlockFrame::wellFormedMidiSize (c.data.begin(), c.data.size()), c.expected);
    }
}

TEST (BlockFrame, PlayHeadStartsAtItsDefaults)
{
    qarn::MyAudioPlayHead head;
    auto info = head.getPosition();
    ASSERT_TRUE (info.hasValue());

    // The defaults are 120 bpm in 4/4, every time and position zero, every flag false, and a frame
    // rate of 24 with pull-down (24 × 1000 / 1001 ≈ 23.976).
    EXPECT_EQ (*info->getBpm(), 120.0);
    EXPECT_EQ (info->getTimeSignature()->numerator, 4);
    EXPECT_EQ (info->getTimeSignature()->denominator, 4);
    EXPECT_EQ (*info->getTimeInSamples(), 0);
    EXPECT_EQ (*info->getTimeInSeconds(), 0.0);
    EXPECT_EQ (*info->getEditOriginTime(), 0.0);
    EXPECT_EQ (*info->getPpqPosition(), 0.0);
    EXPECT_EQ (*info->getPpqPositionOfLastBarStart(), 0.0);
    EXPECT_EQ (info->getLoopPoints()->ppqStart, 0.0);
    EXPECT_EQ (info->getLoopPoints()->ppqEnd, 0.0);
    EXPECT_FALSE (info->getIsPlaying());
    EXPECT_FALSE (info->getIsRecording());
    EXPECT_FALSE (info->getIsLooping());

    auto frameRate = *info->getFrameRate();
    EXPECT_EQ (frameRate.getBaseRate(), 24);
    EXPECT_TRUE (frameRate.isPullDown());
    EXPECT_FALSE (frameRate.isDrop());
    EXPECT_NEAR (frameRate.getEffectiveRate(), 23.976, 0.001);

    EXPECT_FALSE (head.canControlTransport());
}
