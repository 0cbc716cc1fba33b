// Fuzz harness: the shared audio region's readers on both sides. The input is
// what a peer (or anything else of the same user) may have left in a region:
// two leading bytes choose the region's block size (1 ... 64 samples) and
// channel count (1 ... 4); the rest is laid over the region from its start
// (header, sequence words, block fields, position, MIDI in, MIDI out, audio)
// as far as it goes. Hostling's block server then serves the block in it
// with a plug-in that echoes its MIDI, and the peer reads the header and the
// MIDI answer back. The region is a heap block of exactly its size (one kept
// per size, so that an input costs no large allocation), so any read or
// write outside it shows.
#include "SharedBlockLoop.h"
#include "FuzzPlugin.h"

#include <map>

namespace
{
    qarn::fuzz::FuzzPlugin* plugin = nullptr;

    struct Server
    {
        juce::AudioBuffer<float> buffer;
        int numSamples = 0;
        qarn::MyAudioPlayHead playHead;
        qarn::SharedBlockLoop loop { buffer, numSamples, playHead, [] (const juce::String&) {} };
    };

    Server* server = nullptr;
    std::map<std::pair<int, int>, std::unique_ptr<juce::uint8[]>> regions;

    juce::uint8* regionFor (const qarn::SharedAudioLayout& layout)
    {
        auto& region = regions[{ layout.channels, layout.samples }];

        if (region == nullptr)
            region.reset (new juce::uint8[layout.totalSize()]);

        return region.get();
    }
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    plugin = new qarn::fuzz::FuzzPlugin();
    server = new Server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;

    qarn::SharedAudioLayout layout;
    layout.samples = (int) (data[0] & 63) + 1;
    layout.channels = (int) (data[1] & 3) + 1;

    const auto regionSize = layout.totalSize();
    auto* region = regionFor (layout);
    std::memset (region, 0, regionSize);
    std::memcpy (region, data + 2, std::min (size - 2, regionSize));

    // The buffer as the prepare step sizes it: one channel fewer than the
    // region at times, and a prepared block size one below the region's at
    // times, so every limit is met.
    auto& buffer = server->buffer;
    buffer.setSize (juce::jmax (1, layout.channels - (data[1] >> 7)), layout.samples);
    server->loop.prepare (region, layout, layout.samples - ((data[0] >> 7) & 1));
    plugin->setPlayHead (&server->playHead);

    juce::AudioProcessor* processor = plugin;
    server->loop.serveBlock (processor, true);
    server->loop.serveBlock (processor, false);

    plugin->setPlayHead (nullptr);

    // The peer's side: the header checked against the region's size, and the
    // MIDI answer taken back.
    qarn::SharedAudioLayout found;
    qarn::SharedAudioRegion::readHeader (region, regionSize, found);
    qarn::SharedAudioRegion::readHeader (data, size, found);

    juce::MidiBuffer midiOut;
    qarn::SharedAudioRegion::copyMidiOut (region, layout, midiOut);

    for (const auto event : midiOut)
        if (event.numBytes < 0)
            __builtin_trap();

    return 0;
}
