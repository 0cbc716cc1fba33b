/*
 * Measures round trips of audio blocks between this process and a forked child that share one
 * anonymous mapping created before the fork. The parent copies the channels into the mapping,
 * posts a rising sequence number to the block word, waits until the answer word carries the same
 * number, and copies the channels back out. The child waits for the block word to change, copies
 * the channels out and back in, then posts the number it saw to the answer word. Posting
 * endOfStream to the block word makes the child exit.
 */
#include "AudioBenchmarkFutexFloor.h"
#include "SharedAudioRegion.h"
#include <chrono>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qarn
{

namespace
{
    constexpr juce::uint32 endOfStream = 0xffffffff;
    // Keeps the two signal words 64 bytes apart and ahead of the audio, where channel c starts at
    // 256 + c * blockSize * 4.
    constexpr int blockWordOffset = 64, answerWordOffset = 128, audioOffset = 256;
    constexpr int waitMs = 2000;

    // Waits through any number of timeouts and returns only a value that differs from current.
    juce::uint32 waitForChange (juce::uint8* word, juce::uint32 current)
    {
        for (;;)
        {
            const auto value = SharedAudioSignal::waitWhileEqual (word, current, waitMs);

            if (value != current)
                return value;
        }
    }
}

RoundTripTimes AudioBenchmarkFutexFloor::measure (int numChans, int blockSize, int numBlocks, int warmUpBlocks)
{
    const auto channelBytes = (size_t) blockSize * sizeof (float);
    // Two channels of 64 samples give 256 + 2 * 256 = 768 bytes.
    const auto size = (size_t) audioOffset + (size_t) numChans * channelBytes;
    auto* mapping = ::mmap (nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);

    // Nothing is forked on failure, and the result holds no times.
    if (mapping == MAP_FAILED)
        return RoundTripTimes();

    auto* base = static_cast<juce::uint8*> (mapping);
    auto* blockWord = base + blockWordOffset;
    auto* answerWord = base + answerWordOffset;
    juce::HeapBlock<float> channels ((size_t) (numChans * blockSize), true);

    const auto child = fork();

    if (child == 0)
    {
        // Starts at 0, the mapping's initial content, so the parent's first sequence of 1 counts
        // as a change.
        juce::uint32 seen = 0;

        for (;;)
        {
            seen = waitForChange (blockWord, seen);

            if (seen == endOfStream)
                _exit (0);

            for (int channel = 0; channel < numChans; ++channel)
                std::memcpy (channels + channel * blockSize, base + audioOffset + (size_t) channel * channelBytes, channelBytes);

            for (int channel = 0; channel < numChans; ++channel)
                std::memcpy (base + audioOffset + (size_t) channel * channelBytes, channels + channel * blockSize, channelBytes);

            SharedAudioSignal::post (answerWord, seen);
        }
    }

    RoundTripTimes times ((size_t) numBlocks);
    juce::uint32 sequence = 0;

    for (int block = 0; block < warmUpBlocks + numBlocks; ++block)
    {
        const auto sent = std::chrono::steady_clock::now();

        for (int channel = 0; channel < numChans; ++channel)
            std::memcpy (base + audioOffset + (size_t) channel * channelBytes, channels + channel * blockSize, channelBytes);

        SharedAudioSignal::post (blockWord, ++sequence);
        auto answer = SharedAudioSignal::load (answerWord);

        // A timeout returns the unchanged value, so waiting repeats until the child posts this
        // sequence.
        while (answer != sequence)
            answer = SharedAudioSignal::waitWhileEqual (answerWord, answer, waitMs);

        for (int channel = 0; channel < numChans; ++channel)
            std::memcpy (channels + channel * blockSize, base + audioOffset + (size_t) channel * channelBytes, channelBytes);

        const auto elapsed = std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - sent).count();

        if (block >= warmUpBlocks)
            times.add (elapsed);
    }

    SharedAudioSignal::post (blockWord, endOfStream);

    int status = 0;
    waitpid (child, &status, 0);
    ::munmap (mapping, size);
    return times;
}

} // namespace qarn
