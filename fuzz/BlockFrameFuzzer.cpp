// Fuzz harness: the audio block frame reader, with the whole block loop of the
// audio thread behind it. The input is the byte stream of the "_in" pipe:
// two leading bytes choose the prepared block size (0 ... 255 samples) and
// the buffer's channel count (0 ... 7); the rest is read as the peer's frames.
// Writes are counted and dropped; the loop stops when the input is used up.
#include "AudioBlockLoop.h"
#include "FuzzPlugin.h"

namespace
{
    /** Reads from the input as a pipe with a time-out would: a read that cannot
        be met in full takes what is left and fails. */
    struct InputTransport : public qarn::BlockTransport
    {
        InputTransport (const uint8_t* d, size_t s) : data (d), size (s) {}

        int read (void* destination, int numBytes) override
        {
            if (numBytes < 0)
                return -1;

            const auto left = size - position;

            if ((size_t) numBytes > left)
            {
                std::memcpy (destination, data + position, left);
                position = size;
                return -1;
            }

            std::memcpy (destination, data + position, (size_t) numBytes);
            position += (size_t) numBytes;
            return numBytes;
        }

        int write (const void* source, int numBytes) override
        {
            // Touch every byte written, so a write from outside the buffer shows.
            auto* bytes = static_cast<const uint8_t*> (source);
            for (int i = 0; i < numBytes; ++i)
                checksum += bytes[i];

            return numBytes;
        }

        bool usedUp() const     { return position >= size; }

        const uint8_t* data;
        size_t size, position = 0;
        unsigned checksum = 0;
    };

    qarn::fuzz::FuzzPlugin* plugin = nullptr;
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    plugin = new qarn::fuzz::FuzzPlugin();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;

    const int blockSize = data[0];
    const int channels = data[1] & 7;

    InputTransport transport (data + 2, size - 2);
    juce::AudioBuffer<float> buffer;
    int numSamples = 0;
    qarn::MyAudioPlayHead playHead;
    qarn::AudioBlockLoop loop (transport, buffer, numSamples, playHead, [] (const juce::String&) {});

    loop.prepare (blockSize, channels);
    plugin->setPlayHead (&playHead);

    juce::AudioProcessor* processor = plugin;
    loop.run (processor, [&transport] { return transport.usedUp(); });

    plugin->setPlayHead (nullptr);
    return 0;
}
