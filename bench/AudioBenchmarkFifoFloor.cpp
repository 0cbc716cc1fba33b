/*
 * Measures round trips of audio blocks between this process and a forked child over two FIFOs
 * under /tmp, which carry exactly the bytes of the audio block frame and nothing more. The child
 * opens its end of the pair and runs serveBlocks, which echoes every block until it gets end of
 * stream. The parent opens the mirrored end and calls exchangeBlock for each block, timing every
 * block after the warm-up. Both ends go through Side, so the two transports share one sequence of
 * reads and writes.
 */
#include "AudioBenchmarkFifoFloor.h"
#include "AudioBlockFrame.h"
#include "TransportClock.h"
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qarn
{

namespace
{
    // Sent in place of a header to end the child's loop; the header otherwise carries the channel
    // count.
    constexpr juce::uint32 endOfStream = 0xffffffff;

    /** One side of the FIFO pair, moving exactly the bytes asked for. */
    struct Side
    {
        virtual ~Side() = default;
        virtual bool read (void* destination, int numBytes) = 0;
        virtual bool write (const void* source, int numBytes) = 0;
    };

    struct BlockingSide  : Side
    {
        // The child passes readerFirst true with inPath as its read path, and the parent passes
        // false with inPath as its write path, so each FIFO open meets its counterpart in the
        // other process.
        BlockingSide (const juce::String& readPath, const juce::String& writePath, bool readerFirst)
        {
            // Both processes open in the same order, so neither open blocks for ever.
            if (readerFirst)
            {
                readFd = ::open (readPath.toRawUTF8(), O_RDONLY);
                writeFd = ::open (writePath.toRawUTF8(), O_WRONLY);
            }
            else
            {
                writeFd = ::open (writePath.toRawUTF8(), O_WRONLY);
                readFd = ::open (readPath.toRawUTF8(), O_RDONLY);
            }
        }

        ~BlockingSide() override
        {
            ::close (readFd);
            ::close (writeFd);
        }

        // A FIFO read may return fewer bytes than asked, so it loops until all arrive; 0 (writer
        // closed) or -1 (error) returns false, and a request for 0 bytes returns true without a
        // call.
        bool read (void* destination, int numBytes) override
        {
            auto* bytes = static_cast<char*> (destination);

            while (numBytes > 0)
            {
                const auto done = ::read (readFd, bytes, (size_t) numBytes);

                if (done <= 0)
                    return false;

                bytes += done;
                numBytes -= (int) done;
            }

            return true;
        }

        bool write (const void* source, int numBytes) override
        {
            auto* bytes = static_cast<const char*> (source);

            while (numBytes > 0)
            {
                const auto done = ::write (writeFd, bytes, (size_t) numBytes);

                if (done <= 0)
                    return false;

                bytes += done;
                numBytes -= (int) done;
            }

            return true;
        }

        int readFd = -1, writeFd = -1;
    };

    struct NamedPipeSide  : Side
    {
        NamedPipeSide (const juce::String& name, bool creator)
        {
            // The child passes creator true and makes the pipe; the parent opens the existing one
            // by the same name.
            opened = creator ? pipe.createNewPipe (name, false) : pipe.openExisting (name);
        }

        bool read (void* destination, int numBytes) override
        {
            // Succeeds only when the full count moves within timeoutMs; zero-byte requests succeed
            // without touching the pipe.
            return numBytes == 0 || pipe.read (destination, numBytes, timeoutMs) == numBytes;
        }

        bool write (const void* source, int numBytes) override
        {
            return numBytes == 0 || pipe.write (source, numBytes, timeoutMs) == numBytes;
        }

        static constexpr int timeoutMs = 2000;
        juce::NamedPipe pipe;
        bool opened = false;
    };

    /** Hostling's order: header, sample count, position, each channel then its
        acknowledgement, MIDI count; then each channel back and its
        acknowledgement, MIDI count. */
    void serveBlocks (Side& side, int numChans, int blockSize)
    {
        // Zeroed, with channel c starting at c * blockSize; each channel moves numSamples * 4
        // bytes, e.g. 256 samples give 1024 bytes.
        juce::HeapBlock<float> channels ((size_t) (numChans * blockSize), true);
        juce::uint8 record[AudioBlockFrame::positionRecordSize];
        const juce::uint8 acknowledgement = 1;
        juce::uint8 received = 0;

        for (;;)
        {
            juce::uint32 header = 0;
            juce::int32 numSamples = 0, midiCount = 0;

            // Returns when the parent closes its end or sends endOfStream.
            if (! side.read (&header, 4) || header == endOfStream)
                return;

            side.read (&numSamples, 4);
            side.read (record, (int) sizeof (record));

            // One byte of acknowledgement follows each channel before the next is read, which
            // exchangeBlock waits for.
            for (int channel = 0; channel < (int) header; ++channel)
            {
                side.read (channels + channel * blockSize, numSamples * 4);
                side.write (&acknowledgement, 1);
            }

            side.read (&midiCount, 4);

            for (int channel = 0; channel < (int) header; ++channel)
            {
                side.write (channels + channel * blockSize, numSamples * 4);
                side.read (&received, 1);
            }

            // The reply always reports zero MIDI events, so no event bytes follow the count.
            midiCount = 0;
            side.write (&midiCount, 4);
        }
    }

    /** The client's order, mirrored. */
    bool exchangeBlock (Side& side, int numChans, int blockSize, const TransportClock& clock, float* channels)
    {
        const auto header = (juce::uint32) numChans;
        const auto numSamples = (juce::int32) blockSize;
        juce::uint8 record[AudioBlockFrame::positionRecordSize];
        AudioBlockFrame::writePosition (clock.current(), record);
        juce::uint8 acknowledgement = 0;
        juce::int32 midiCount = 0;

        // ok gathers failures, and every later step places its I/O call before "&& ok", so the
        // remaining writes and reads still run and the byte order stays matched with the child.
        bool ok = side.write (&header, 4) && side.write (&numSamples, 4) && side.write (record, (int) sizeof (record));

        for (int channel = 0; channel < numChans; ++channel)
            ok = side.write (channels + channel * blockSize, blockSize * 4) && side.read (&acknowledgement, 1) && ok;

        ok = side.write (&midiCount, 4) && ok;
        // The first loop used acknowledgement as a read target; it now holds the byte sent back
        // for each returned channel.
        acknowledgement = 1;

        for (int channel = 0; channel < numChans; ++channel)
            ok = side.read (channels + channel * blockSize, blockSize * 4) && side.write (&acknowledgement, 1) && ok;

        return side.read (&midiCount, 4) && ok;
    }
}

AudioBenchmarkFifoFloor::AudioBenchmarkFifoFloor (Transport t)
    : transport (t)
{
}

RoundTripTimes AudioBenchmarkFifoFloor::measure (int numChans, int blockSize, int numBlocks, int warmUpBlocks)
{
    // The process id in the name keeps concurrent runs from sharing FIFOs.
    const auto name = "QarnBenchFloor" + juce::String ((int) getpid());
    const auto inPath = "/tmp/" + name + "_in", outPath = "/tmp/" + name + "_out";
    mkfifo (inPath.toRawUTF8(), 0600);
    mkfifo (outPath.toRawUTF8(), 0600);

    const auto child = fork();

    if (child == 0)
    {
        if (transport == Transport::blockingSyscalls)
        {
            BlockingSide side (inPath, outPath, true);
            serveBlocks (side, numChans, blockSize);
        }
        else
        {
            NamedPipeSide side (name, true);
            serveBlocks (side, numChans, blockSize);
        }

        // _exit leaves the child without running the parent's exit handlers or static destructors.
        _exit (0);
    }

    std::unique_ptr<Side> side;

    if (transport == Transport::blockingSyscalls)
        side = std::make_unique<BlockingSide> (outPath, inPath, false);
    else
        side = std::make_unique<NamedPipeSide> (name, false);

    juce::HeapBlock<float> channels ((size_t) (numChans * blockSize), true);
    TransportClock clock (44100.0, 120.0);
    RoundTripTimes times ((size_t) numBlocks);

    // With warmUpBlocks 100 and numBlocks 2000 this makes 2100 exchanges, timing the last 2000; a
    // failed exchange ends the loop, leaving fewer times.
    for (int block = 0; block < warmUpBlocks + numBlocks; ++block)
    {
        const auto sent = std::chrono::steady_clock::now();
        const bool ok = exchangeBlock (*side, numChans, blockSize, clock, channels);
        const auto elapsed = std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - sent).count();

        if (! ok)
            break;

        if (block >= warmUpBlocks)
            times.add (elapsed);

        // Advancing the clock by one block gives each block a new position record.
        clock.advance (blockSize);
    }

    // After end of stream the side is destroyed so its ends close, the child is reaped, and only
    // then are the FIFOs removed.
    side->write (&endOfStream, 4);
    side.reset();

    int status = 0;
    waitpid (child, &status, 0);
    unlink (inPath.toRawUTF8());
    unlink (outPath.toRawUTF8());
    return times;
}

} // namespace qarn
