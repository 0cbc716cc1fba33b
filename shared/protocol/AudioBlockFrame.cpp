/*
 * Writes and reads the fixed-size transport position record field by field, and measures how much
 * of a raw MIDI byte run consists of complete events. A cursor-style reader and writer copy each
 * value at its own width with memcpy, so the record needs no alignment and has no gaps. The field
 * order in readPosition and writePosition must stay identical, and the widths must sum to
 * positionRecordSize: seven doubles (56), two int32 (8), one int64 (8) and three flag bytes give
 * 75.
 */
#include "AudioBlockFrame.h"

namespace qarn
{

namespace
{
    struct RecordReader
    {
        const juce::uint8* p;

        template <typename T>
        T next() noexcept
        {
            T value;
            // memcpy rather than a cast, so `p` may point at any byte offset.
            std::memcpy (&value, p, sizeof (T));
            p += sizeof (T);
            return value;
        }

        // Any non-zero byte reads as true, not just 1.
        bool nextFlag() noexcept    { return *p++ != 0; }
    };

    struct RecordWriter
    {
        juce::uint8* p;

        template <typename T>
        void next (T value) noexcept
        {
            std::memcpy (p, &value, sizeof (T));
            p += sizeof (T);
        }

        void nextFlag (bool flag) noexcept    { *p++ = flag ? 1 : 0; }
    };
}

void AudioBlockFrame::readPosition (const juce::uint8* record, Position& position) noexcept
{
    RecordReader r { record };
    position.bpm                        = r.next<double>();
    position.timeSigNumerator           = r.next<juce::int32>();
    position.timeSigDenominator         = r.next<juce::int32>();
    position.timeInSamples              = r.next<juce::int64>();
    position.timeInSeconds              = r.next<double>();
    position.editOriginTime             = r.next<double>();
    position.ppqPosition                = r.next<double>();
    position.ppqPositionOfLastBarStart  = r.next<double>();
    position.isPlaying                  = r.nextFlag();
    position.isRecording                = r.nextFlag();
    position.ppqLoopStart               = r.next<double>();
    position.ppqLoopEnd                 = r.next<double>();
    position.isLooping                  = r.nextFlag();
    // Catches a field added, removed or resized without updating positionRecordSize.
    jassert (r.p == record + positionRecordSize);
}

void AudioBlockFrame::writePosition (const Position& position, juce::uint8* record) noexcept
{
    RecordWriter w { record };
    w.next<double> (position.bpm);
    w.next<juce::int32> (position.timeSigNumerator);
    w.next<juce::int32> (position.timeSigDenominator);
    w.next<juce::int64> (position.timeInSamples);
    w.next<double> (position.timeInSeconds);
    w.next<double> (position.editOriginTime);
    w.next<double> (position.ppqPosition);
    w.next<double> (position.ppqPositionOfLastBarStart);
    w.nextFlag (position.isPlaying);
    w.nextFlag (position.isRecording);
    w.next<double> (position.ppqLoopStart);
    w.next<double> (position.ppqLoopEnd);
    w.nextFlag (position.isLooping);
    jassert (w.p == record + positionRecordSize);
}

int AudioBlockFrame::wellFormedMidiSize (const juce::uint8* data, int size) noexcept
{
    // Header of each event: 4-byte sample position plus 2-byte byte count, 6 bytes in all.
    constexpr int eventHeaderSize = (int) (sizeof (juce::int32) + sizeof (juce::uint16));
    int pos = 0;

    while (size - pos >= eventHeaderSize)
    {
        juce::uint16 numBytes;
        std::memcpy (&numBytes, data + pos + sizeof (juce::int32), sizeof (numBytes));

        // An empty event or one whose bytes run past `size` ends the run. Example: size 20 holding
        // two 3-byte events gives pos 9, then 18; the 2 bytes left are below the header size, so
        // 18 is returned.
        if (numBytes == 0 || (int) numBytes > size - pos - eventHeaderSize)
            break;

        pos += eventHeaderSize + (int) numBytes;
    }

    // 0 when the data is shorter than one header or the first event is incomplete.
    return pos;
}

} // namespace qarn
