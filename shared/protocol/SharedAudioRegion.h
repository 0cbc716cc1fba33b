#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace qarn
{

/** The layout of the shared audio region, the optional block exchange that a
    peer asks for in "prepareToPlay" in place of the audio pipe pair.

    One region per connection, owner-only (mode 0600), named "/QARNAudioRegion"
    followed by the plug-in index (the file /dev/shm/QARNAudioRegion<index>),
    made by Hostling and sized once per preparation from the prepared block
    size and the buffer's channel count. All numbers little-endian, fixed
    widths and offsets, so a 64-bit peer and a 32-bit Hostling agree:

    | offset            | bytes    | field                                          |
    |-------------------|----------|------------------------------------------------|
    | 0                 | 4        | magic "QARS"                                   |
    | 4                 | 4        | layout version (1)                             |
    | 8                 | 4        | region size in bytes                           |
    | 12                | 4        | channels (audio area)                          |
    | 16                | 4        | samples per channel (the prepared block size)  |
    | 20                | 4        | MIDI capacity per direction                    |
    | 24                | 4        | features Hostling serves (bit 0: MIDI in parts, bit 1: latency with each answer, bit 2: parameter changes) |
    | 64                | 4        | block sequence, peer to Hostling (futex word)  |
    | 68                | 4        | the processor the peer posted the block from, plus one (0: not told) |
    | 128               | 4        | answer sequence, Hostling to peer (futex word) |
    | 132               | 4        | whether the peer may sleep on the answer (0: not told, 1: awake, 2: may sleep) |
    | 192               | 4        | numChans of the block                          |
    | 196               | 4        | numSamples of the block (signed)               |
    | 200               | 4        | MIDI bytes in                                  |
    | 204               | 4        | MIDI bytes out (written by Hostling)           |
    | 208               | 4        | exchange kind (0 block, 1 MIDI in part, 2 next MIDI out part, 3 parameter changes) |
    | 212               | 4        | MIDI out bytes still to come (written by Hostling) |
    | 216               | 4        | offset of this MIDI in part within the block's MIDI |
    | 220               | 4        | the plug-in's latency in samples after the block (written by Hostling with bit 1) |
    | 256               | 75       | position record, as in the block frame         |
    | 384               | capacity | MIDI in, raw MidiBuffer data                   |
    | 384 + capacity    | capacity | MIDI out                                       |
    | 384 + 2 capacity  | channels × samples × 4 | audio: channel k at k × samples × 4; the peer writes the input there, Hostling the output |

    A block: the peer writes the fields, the position, the MIDI and the input
    channels, then stores the next block sequence number and wakes Hostling
    (one futex wake). Hostling copies everything it reads out of the region
    once, bounds it by its own numbers (never by the region's header), runs
    the plug-in, writes the output channels, the MIDI and its count, then
    stores the block's sequence number as the answer and wakes the peer.

    MIDI larger than the MIDI areas (only with feature bit 0, which a peer
    uses only when Hostling's header announces it): the peer sends the
    block's MIDI bytes in parts, each an exchange of kind 1 that carries
    the part's offset and is answered without running the plug-in; the last
    part goes with the block itself (kind 0, at its offset). Hostling answers
    the block with the first part of its MIDI out and the count of bytes
    still to come; the peer fetches each further part with an exchange of
    kind 2. Parts are plain byte ranges of the MidiBuffer data, so one event
    may span several. A Hostling without the feature leaves bytes 24 and
    208-219 at 0 and never reads them, and a peer that never writes them
    sends only blocks.

    With feature bit 1, every answer to a block also carries the plug-in's
    latency as it stands after that block, so a plug-in that changes its
    latency while it processes (some tell it only after their first block)
    is followed by the peer within the same block, as a workstation follows
    the plug-in loaded in its own process.

    With feature bit 2, the values the workstation set for the plug-in's
    parameters travel with the block they belong to: before the block, an
    exchange of kind 3 carries them in the MIDI in area (12 bytes each: the
    parameter's index, the value as the bits of a 32-bit float, and the
    peer's sequence number of the value; the byte count in the "MIDI bytes
    in" field), and Hostling hands them to the plug-in before it answers, so
    a block is processed with every value set before it, as a plug-in in the
    workstation's own process is. The numbers keep a value that went the
    other way (over the control connection) from overwriting a newer one.

    A peer that tells the processor its block comes from (byte 68, written
    before the sequence) gets Hostling's audio thread moved to that
    processor: the thread then wakes beside the waiting peer instead of on
    another processor, which may be idle and slow to wake (on a 2-processor
    machine a wake-up across processors costs more than the block's work).
    Hostling moves the thread only when the processor told changes, and a
    peer that writes nothing there leaves the thread where the system puts it.

    A peer that tells whether it sleeps on the answer (byte 132: 1 from the
    time it maps the region, 2 just before each futex wait, 1 again after
    it) saves Hostling a futex wake for every answer it does not sleep on:
    with the audio thread beside the peer, the thread takes the processor
    from the peer as soon as the block is posted, and the peer finds the
    answer without having slept. Hostling wakes the peer whenever the word
    is anything but 1, so a peer that writes nothing there (0) is woken
    for every answer as before. Both sides order the word against the
    answer with a full fence (store, fence, load), so a peer about to sleep
    is either seen as such or sees the answer before it sleeps.

    Neither side trusts the other's writes: each keeps its own copy of the
    layout, and every count read from the region is bounded before it sizes
    a copy.
*/
struct SharedAudioLayout
{
    static constexpr juce::uint32 magic = 0x53524151; // "QARS" in memory order
    static constexpr juce::uint32 version = 1;

    static constexpr int magicOffset = 0;
    static constexpr int versionOffset = 4;
    static constexpr int sizeOffset = 8;
    static constexpr int channelsOffset = 12;
    static constexpr int samplesOffset = 16;
    static constexpr int midiCapacityOffset = 20;
    static constexpr int featuresOffset = 24;
    static constexpr int blockSequenceOffset = 64;
    static constexpr int peerProcessorOffset = 68;
    static constexpr int answerSequenceOffset = 128;
    static constexpr int peerSleepOffset = 132;
    enum PeerSleep : juce::uint32 { peerSleepNotTold = 0, peerAwake = 1, peerMaySleep = 2 };
    static constexpr int numChansOffset = 192;
    static constexpr int numSamplesOffset = 196;
    static constexpr int midiInBytesOffset = 200;
    static constexpr int midiOutBytesOffset = 204;
    static constexpr int exchangeKindOffset = 208;
    static constexpr int midiOutRemainingOffset = 212;
    static constexpr int midiInPartOffsetOffset = 216;
    static constexpr int positionOffset = 256;
    static constexpr int midiInOffset = 384;

    /** Bounds on what a region may be made for. */
    static constexpr int maxChannels = 128;
    static constexpr int maxSamples = 65536;
    static constexpr int midiCapacity = 65536;

    /** What one block's MIDI may come to in all its parts, either way. */
    static constexpr int maxBlockMidiBytes = 16 * 1024 * 1024;

    /** One parameter value in an exchange of kind 3: index, value (the bits
        of a 32-bit float) and sequence, 4 bytes each, little-endian. */
    static constexpr int parameterChangeBytes = 12;

    /** Feature bits of the header, and the kinds of exchange. */
    static constexpr juce::uint32 featureMidiParts = 1;
    static constexpr juce::uint32 featureLatency = 2;
    static constexpr juce::uint32 featureParameters = 4;
    static constexpr int latencyOffset = 220;
    enum ExchangeKind : juce::uint32 { blockExchange = 0, midiInPart = 1, midiOutPart = 2, parameterChanges = 3 };

    int channels = 0, samples = 0;

    int midiOutOffset() const noexcept     { return midiInOffset + midiCapacity; }
    int audioOffset() const noexcept       { return midiInOffset + 2 * midiCapacity; }
    int channelOffset (int channel) const noexcept  { return audioOffset() + channel * samples * (int) sizeof (float); }
    size_t totalSize() const noexcept      { return (size_t) audioOffset() + (size_t) channels * (size_t) samples * sizeof (float); }

    /** Whether channels and samples are within the bounds above (1 or more each). */
    bool isValid() const noexcept;

    /** The region's name for a plug-in index: "/QARNAudioRegion" and the index. */
    static juce::String regionName (int pluginIndex);
};

/** One mapping of a shared audio region, on either side.

    Hostling makes the region (`create`), the peer maps the one Hostling
    named (`open`). Closing unmaps it; the side that made it also removes its
    name.
*/
class SharedAudioRegion
{
public:
    SharedAudioRegion() = default;
    ~SharedAudioRegion();

    /** Makes the region owner-only under a name: a path left over by a
        process of this user is removed first; one of another user is
        refused. Writes the header. False, with the reason, when refused. */
    bool create (const juce::String& name, int channels, int samples, juce::String& error);

    /** Maps an existing region: it must belong to this user, be readable by
        no one else, and carry a header whose layout fits within its size.
        False, with the reason, otherwise. */
    bool open (const juce::String& name, juce::String& error);

    /** Unmaps (and, on the side that made it, removes the name). */
    void close();

    /** Removes the name only, keeping the mapping (for a thread that may
        still use it). */
    void removeName();

    bool isOpen() const noexcept                   { return base != nullptr; }
    juce::uint8* getBase() const noexcept          { return base; }
    size_t getSize() const noexcept                { return size; }
    const SharedAudioLayout& getLayout() const noexcept { return layout; }
    const juce::String& getName() const noexcept   { return name; }

    /** The layout read from a region header of `available` bytes, checked
        against it; false when it does not fit. */
    static bool readHeader (const juce::uint8* header, size_t available, SharedAudioLayout& layout);
    static void writeHeader (juce::uint8* base, const SharedAudioLayout& layout);

    /** The peer's reading of Hostling's MIDI answer: the count bounded by the
        capacity, the bytes copied out, then cut to their complete events. */
    static void copyMidiOut (const juce::uint8* base, const SharedAudioLayout& layout, juce::MidiBuffer& destination);

private:
    juce::uint8* base = nullptr;
    size_t size = 0;
    SharedAudioLayout layout;
    juce::String name;
    bool made = false;

    JUCE_DECLARE_NON_COPYABLE (SharedAudioRegion)
};

/** The two sequence words of a region and their wake-ups: process-shared
    futexes on 32-bit words. */
struct SharedAudioSignal
{
    static juce::uint32 load (const juce::uint8* word) noexcept;
    static void store (juce::uint8* word, juce::uint32 value) noexcept;

    /** Stores and wakes every waiter on the word. */
    static void post (juce::uint8* word, juce::uint32 value) noexcept;

    /** Stores the answer and wakes the peer unless its sleep word says it
        is awake (see the region's layout). */
    static void answer (juce::uint8* answerWord, juce::uint32 value, const juce::uint8* peerSleepWord) noexcept;

    /** Marks the peer as about to sleep on the answer word, or awake again;
        the first is fenced against the answer's load that follows. */
    static void announceSleep (juce::uint8* peerSleepWord) noexcept;
    static void announceAwake (juce::uint8* peerSleepWord) noexcept;

    /** Wakes the word's waiters without changing it. */
    static void wake (juce::uint8* word) noexcept;

    /** Waits at most `timeoutMs` while the word holds `expected`; returns
        the word's value after the wait (still `expected` after a time-out or
        a wake-up without change). */
    static juce::uint32 waitWhileEqual (juce::uint8* word, juce::uint32 expected, int timeoutMs) noexcept;

    /** Reads a 32-bit field of the region once (relaxed). */
    static juce::uint32 field (const juce::uint8* base, int offset) noexcept   { return load (base + offset); }
    static void setField (juce::uint8* base, int offset, juce::uint32 value) noexcept;
};

} // namespace qarn
