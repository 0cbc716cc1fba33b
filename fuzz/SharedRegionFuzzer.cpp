// Fuzz harness: the shared audio region's readers on both sides. The input is
// what a peer (or anything else of the same user) may have left in a region:
// two leading bytes choose the region's block size (1 ... 256 samples) and
// channel count (1 ... 8); the rest is laid over the region from its start
// (header, sequence words, block fields, position, MIDI in, MIDI out, audio)
// as far as it goes. Hostling's block server then serves the block in it
// with a plug-in that echoes its MIDI, and the peer reads the header and the
// MIDI answer back. The region is a heap block of exactly its size, so any
// read or write outside it shows.
#include "SharedBlockLoop.h"
#include "FuzzPlugin.h"

namespace
{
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

    qarn::SharedAudioLayout layout;
    layout.samples = (int) data[0] + 1;
    layout.channels = (int) (data[1] & 7) + 1;

    const auto regionSize = layout.totalSize();
    std::unique_ptr<juce::uint8[]> region (new juce::uint8[regionSize]);
    std::memset (region.get(), 0, regionSize);
    std::memcpy (region.get(), data + 2, std::min (size - 2, regionSize));

    juce::AudioBuffer<float> buffer;
    int numSamples = 0;
    MyAudioPlayHead playHead;
    qarn::SharedBlockLoop loop (buffer, numSamples, playHead, [] (const juce::String&) {});

    // The buffer as the prepare step sizes it: one channel fewer than the
    // region at times, so both limits are met.
    buffer.setSize (juce::jmax (1, layout.channels - (data[1] >> 7)), layout.samples);
    loop.prepare (region.get(), layout, layout.samples - (data[0] & 1));
    plugin->setPlayHead (&playHead);

    juce::AudioProcessor* processor = plugin;
    loop.serveBlock (processor, true);
    loop.serveBlock (processor, false);

    plugin->setPlayHead (nullptr);

    // The peer's side: the header checked against the region's size, and the
    // MIDI answer taken back.
    qarn::SharedAudioLayout found;
    qarn::SharedAudioRegion::readHeader (region.get(), regionSize, found);
    qarn::SharedAudioRegion::readHeader (data, size, found);

    juce::MidiBuffer midiOut;
    qarn::SharedAudioRegion::copyMidiOut (region.get(), layout, midiOut);

    for (const auto event : midiOut)
        if (event.numBytes < 0)
            __builtin_trap();

    return 0;
}
