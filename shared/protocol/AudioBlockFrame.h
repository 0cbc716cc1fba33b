#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace qarn
{

/** The byte stream of one audio pipe pair as the block loop sees it. A read or
    a write moves exactly the bytes asked for, or gives up after the
    transport's own time-out; a failed read returns a negative count.
*/
struct BlockTransport
{
    virtual ~BlockTransport() = default;
    virtual int read (void* destination, int numBytes) = 0;
    virtual int write (const void* source, int numBytes) = 0;

    /** Inside a frame, once its header has come: moves all the bytes, going
        on past the time-out for as long as `shouldStop` says no, so that a
        peer that falls behind within a frame finds the stream where it left
        it. The first try always lasts the full time-out. By default one
        read or write. */
    virtual int readInFrame (void* destination, int numBytes, const std::function<bool()>& shouldStop)
    {
        juce::ignoreUnused (shouldStop);
        return read (destination, numBytes);
    }

    virtual int writeInFrame (const void* source, int numBytes, const std::function<bool()>& shouldStop)
    {
        juce::ignoreUnused (shouldStop);
        return write (source, numBytes);
    }
};

/** The fixed parts of the audio block frame: the 75-byte position
    record and the raw MIDI event data. All numbers in the machine's byte
    order (little-endian on every target), fields without gaps, flags one byte.
*/
struct AudioBlockFrame
{
    using Position = juce::AudioPlayHead::CurrentPositionInfo;

    static constexpr int headerSize = 4;
    static constexpr int positionRecordSize = 75;

    /** MIDI event data above this size is not taken from a block. */
    static constexpr int maxMidiBytes = 16 * 1024 * 1024;

    /** MIDI room kept ready, so that usual blocks allocate nothing; a block
        with more MIDI grows it. */
    static constexpr int reservedMidiBytes = 65536;

    /** The position record, in this order: tempo (double), time signature
        numerator and denominator (32-bit each), time in samples (64-bit),
        time in seconds, edit origin, position in quarter notes and that of
        the last bar's start (doubles), playing and recording (flags), loop
        start and end in quarter notes (doubles), looping (flag). The frame
        rate is not carried and keeps its value. A flag byte other than 0
        reads as true. */
    static void readPosition (const juce::uint8* record, Position& position) noexcept;

    static void writePosition (const Position& position, juce::uint8* record) noexcept;

    /** Size of the leading run of complete events in raw MidiBuffer data: each
        a 32-bit sample position, a 16-bit byte count greater than 0 and that
        many bytes. What follows the first incomplete or empty event is not
        part of it. */
    static int wellFormedMidiSize (const juce::uint8* data, int size) noexcept;
};

} // namespace qarn
