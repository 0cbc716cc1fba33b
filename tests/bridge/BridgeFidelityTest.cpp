#include <gtest/gtest.h>

#include "BridgeTestHost.h"
#include "TestPluginPaths.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <dlfcn.h>
#include <map>
#include <mutex>

namespace Vst2
{
#include <pluginterfaces/vst2.x/aeffect.h>
}

namespace
{
using namespace qarn::test;
using Host = BridgeTestHost;

constexpr int blockSize = 256;

//==============================================================================
/** A workstation of the bare VST2 interface: it loads a plug-in file itself
    and sees exactly what the effect record and the dispatcher say, and which
    callbacks the plug-in makes. The request numbers are the ones
    workstations use (the interface header in use lacks some of them). */
namespace Raw
{
    enum Opcodes
    {
        effOpen = 0, effClose = 1, effSetSampleRate = 10, effSetBlockSize = 11, effMainsChanged = 12,
        effGetPlugCategory = 35, effGetVendorVersion = 49, effCanDo = 51, effGetTailSize = 52,
        hostVersion = 1, hostWantMidi = 6, hostIOChanged = 13, hostGetSampleRate = 16, hostGetBlockSize = 17
    };

    enum Flags { hasEditor = 1, canReplacing = 1 << 4, programChunks = 1 << 5, canDoubleReplacing = 1 << 12 };

    std::mutex callsLock;
    std::vector<std::pair<Vst2::AEffect*, int>> calls;

    Vst2::VstIntPtr hostCallback (Vst2::AEffect* effect, int opcode, int, Vst2::VstIntPtr, void* const, float)
    {
        {
            const std::lock_guard<std::mutex> guard (callsLock);
            calls.emplace_back (effect, opcode);
        }

        switch (opcode)
        {
            case hostVersion:        return 2400;
            case hostGetSampleRate:  return 44100;
            case hostGetBlockSize:   return blockSize;
            default:                 return 0;
        }
    }

    bool wasCalled (Vst2::AEffect* effect, int opcode)
    {
        const std::lock_guard<std::mutex> guard (callsLock);
        return std::find (calls.begin(), calls.end(), std::make_pair (effect, opcode)) != calls.end();
    }

    Vst2::AEffect* load (const juce::File& file)
    {
        auto* library = dlopen (file.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);

        if (library == nullptr)
            return nullptr;

        using Entry = Vst2::AEffect* (*) (Vst2::audioMasterCallback);
        auto* symbol = dlsym (library, "VSTPluginMain");
        auto entry = reinterpret_cast<Entry> (symbol != nullptr ? symbol : dlsym (library, "main"));
        auto* effect = entry != nullptr ? entry (hostCallback) : nullptr;

        if (effect != nullptr)
        {
            effect->dispatcher (effect, effOpen, 0, 0, nullptr, 0.0f);
            effect->dispatcher (effect, effSetSampleRate, 0, 0, nullptr, 44100.0f);
            effect->dispatcher (effect, effSetBlockSize, 0, blockSize, nullptr, 0.0f);
        }

        return effect;
    }

    Vst2::VstIntPtr canDo (Vst2::AEffect* effect, const char* what)
    {
        return effect->dispatcher (effect, effCanDo, 0, 0, const_cast<char*> (what), 0.0f);
    }

    /** What a workstation reads of a plug-in before and as it switches it on. */
    struct Description
    {
        int flags, numInputs, numOutputs, initialDelay, version;
        Vst2::VstIntPtr category, vendorVersion, tailSize;
        std::vector<Vst2::VstIntPtr> midiAnswers;
        bool askedForMidi;

        static Description of (Vst2::AEffect* effect)
        {
            Description d;
            d.flags = (int) (effect->flags & 0xffffffff);
            d.numInputs = effect->numInputs;
            d.numOutputs = effect->numOutputs;
            d.initialDelay = effect->initialDelay;
            d.version = effect->version;
            d.category = effect->dispatcher (effect, effGetPlugCategory, 0, 0, nullptr, 0.0f);
            d.vendorVersion = effect->dispatcher (effect, effGetVendorVersion, 0, 0, nullptr, 0.0f);
            d.tailSize = effect->dispatcher (effect, effGetTailSize, 0, 0, nullptr, 0.0f);

            for (auto* what : { "receiveVstEvents", "receiveVstMidiEvent", "sendVstEvents", "sendVstMidiEvent" })
                d.midiAnswers.push_back (canDo (effect, what));

            effect->dispatcher (effect, effMainsChanged, 0, 1, nullptr, 0.0f);
            d.askedForMidi = wasCalled (effect, hostWantMidi);
            return d;
        }
    };

    /** One silent block through processReplacing. */
    void processSilence (Vst2::AEffect* effect)
    {
        std::vector<std::vector<float>> channels ((size_t) juce::jmax (effect->numInputs, effect->numOutputs),
                                                  std::vector<float> (blockSize, 0.0f));
        std::vector<float*> pointers;

        for (auto& channel : channels)
            pointers.push_back (channel.data());

        effect->processReplacing (effect, pointers.data(), pointers.data(), blockSize);
    }

    void close (Vst2::AEffect* effect)
    {
        effect->dispatcher (effect, effMainsChanged, 0, 0, nullptr, 0.0f);
        effect->dispatcher (effect, effClose, 0, 0, nullptr, 0.0f);
    }
}

class BridgeFidelity  : public ::testing::Test
{
protected:
    void TearDown() override
    {
        EXPECT_TRUE (Host::runUntil ([] { return Host::runningHostlings().isEmpty(); }, 20000))
            << "a Hostling outlived its instances";
    }
};

//==============================================================================
struct PluginCase
{
    const char* label;
    juce::File file;
    int sideChainChannels;  // input channels of a side chain, which the copy does not offer
    int latencyAfterFirstBlock;
};

juce::File debianVst (const char* name)     { return juce::File ("/usr/lib/vst").getChildFile (name); }

/** The project's raw effect and two of its framework-made plug-ins, and
    Debian's look-ahead limiter (flags 0x11, 480 samples after its first block). */
std::vector<PluginCase> pluginCases()
{
    return { { "RawEffect",      TestPluginPaths::rawEffectVst2(),  0, 64 },
             { "TestEffect",     TestPluginPaths::effectVst2(),     2, 0 },
             { "TestInstrument", TestPluginPaths::instrumentVst2(), 0, 0 },
             { "ZaMaximX2",      debianVst ("ZaMaximX2-vst.so"),    0, 480 } };
}

class CopyAsTheWorkstationSeesIt  : public BridgeFidelity, public ::testing::WithParamInterface<PluginCase> {};

// The copy differs from its plug-in only where it must: it always has an
// editor, processes single precision only, keeps its state as a chunk, and
// offers the main buses only.
TEST_P (CopyAsTheWorkstationSeesIt, FlagsTailCategoryVersionsAndPortsAreThePlugins)
{
    const auto pluginFile = GetParam().file;

    if (! pluginFile.existsAsFile())
        GTEST_SKIP() << "needs " << pluginFile.getFullPathName();

    const auto copy = Host::bridge (Host::describe (pluginFile));

    auto* plugin = Raw::load (pluginFile);
    ASSERT_NE (plugin, nullptr);
    auto* bridged = Raw::load (copy);
    ASSERT_NE (bridged, nullptr);

    const auto original = Raw::Description::of (plugin);
    const auto seen = Raw::Description::of (bridged);

    EXPECT_EQ (seen.flags, (original.flags | Raw::hasEditor | Raw::canReplacing | Raw::programChunks) & ~Raw::canDoubleReplacing)
        << std::hex << "plug-in 0x" << original.flags << ", copy 0x" << seen.flags;
    EXPECT_EQ (seen.numInputs, original.numInputs - GetParam().sideChainChannels);
    EXPECT_EQ (seen.numOutputs, original.numOutputs);
    EXPECT_EQ (seen.initialDelay, original.initialDelay);
    EXPECT_EQ (seen.version, original.version);
    EXPECT_EQ (seen.category, original.category);
    EXPECT_EQ (seen.vendorVersion, original.vendorVersion);
    EXPECT_EQ (seen.tailSize, original.tailSize);
    EXPECT_EQ (seen.midiAnswers, original.midiAnswers);
    EXPECT_EQ (seen.askedForMidi, original.askedForMidi);

    // A latency that the plug-in writes into its effect record after its
    // first block, telling no one, reaches the copy's record, and the copy
    // tells no one either: a workstation that compensates only announced
    // latencies treats the copy as it treats the plug-in.
    Raw::processSilence (plugin);
    EXPECT_EQ (plugin->initialDelay, GetParam().latencyAfterFirstBlock);

    if (GetParam().latencyAfterFirstBlock > 0)
    {
        const auto notAnnounced = "latency of " + juce::String (GetParam().latencyAfterFirstBlock)
                                    + " samples not announced to the workstation";
        const auto deadline = juce::Time::getMillisecondCounter() + 30000;

        while (! (bridged->initialDelay == GetParam().latencyAfterFirstBlock && Host::bridgeLog().loadFileAsString().contains (notAnnounced))
                 && juce::Time::getMillisecondCounter() < deadline)
        {
            Raw::processSilence (bridged);
            juce::Thread::yield();
        }

        EXPECT_EQ (bridged->initialDelay, GetParam().latencyAfterFirstBlock);
        EXPECT_TRUE (Host::bridgeLog().loadFileAsString().contains (notAnnounced)) << Host::bridgeLog().loadFileAsString();
        EXPECT_FALSE (Raw::wasCalled (plugin, Raw::hostIOChanged));
        EXPECT_FALSE (Raw::wasCalled (bridged, Raw::hostIOChanged));
    }

    Raw::close (bridged);
    Raw::close (plugin);
}

INSTANTIATE_TEST_SUITE_P (Plugins, CopyAsTheWorkstationSeesIt, ::testing::ValuesIn (pluginCases()),
                          [] (const auto& info) { return std::string (info.param.label); });

// A latency the plug-in announces (the framework-made effect's "Latency",
// parameter 6, 0 to 4096 samples) is announced by the copy as well.
TEST_F (BridgeFidelity, ALatencyThePluginAnnouncesIsAnnouncedByTheCopy)
{
    const auto pluginFile = TestPluginPaths::effectVst2();
    const auto copy = Host::bridge (Host::describe (pluginFile));

    auto* plugin = Raw::load (pluginFile);
    ASSERT_NE (plugin, nullptr);
    auto* bridged = Raw::load (copy);
    ASSERT_NE (bridged, nullptr);

    for (auto* effect : { plugin, bridged })
    {
        effect->dispatcher (effect, Raw::effMainsChanged, 0, 1, nullptr, 0.0f);
        effect->setParameter (effect, 6, 0.25f);
        EXPECT_TRUE (Host::runUntil ([effect] { return effect->initialDelay == 1024 && Raw::wasCalled (effect, Raw::hostIOChanged); }))
            << "delay " << effect->initialDelay << "\n" << Host::bridgeLog().loadFileAsString();
    }

    Raw::close (bridged);
    Raw::close (plugin);
}

//==============================================================================
float valueIn (const juce::XmlElement& state, const juce::String& id)
{
    for (auto* element : state.getChildWithTagNameIterator ("PARAMETER"))
        if (element->getStringAttribute ("id") == id)
            return (float) element->getDoubleAttribute ("value");

    return -1.0f;
}

float gainHeard (juce::AudioPluginInstance& plugin)
{
    juce::AudioBuffer<float> buffer (2, blockSize);
    buffer.clear();
    buffer.setSample (0, 10, 1.0f);
    juce::MidiBuffer midi;
    plugin.processBlock (buffer, midi);
    return buffer.getSample (0, 10);
}

// After the last save the workstation changes a value, the plug-in moves two
// of its own and a program is renamed; Hostling then dies. The fresh start
// puts back what was last heard, and the restored state never puts back an
// older value.
TEST_F (BridgeFidelity, RelaunchAfterACrashRestoresWhatWasLastHeard)
{
    auto plugin = Host::load (Host::bridge (Host::describe (TestPluginPaths::effectVst2())));
    ASSERT_NE (plugin, nullptr);
    plugin->prepareToPlay (44100.0, blockSize);

    findParameter (*plugin, "Gain")->setValueNotifyingHost (0.25f);
    ASSERT_TRUE (Host::runUntil ([&] { return gainHeard (*plugin) == 0.25f; }));

    juce::MemoryBlock saved;
    plugin->getStateInformation (saved);

    findParameter (*plugin, "Gain")->setValueNotifyingHost (0.5f);
    ASSERT_TRUE (Host::runUntil ([&] { return gainHeard (*plugin) == 0.5f; }));
    findParameter (*plugin, "Trigger")->setValueNotifyingHost (1.0f);
    ASSERT_TRUE (Host::runUntil ([&] { return findParameter (*plugin, "Motion")->getValue() == 0.75f; }));
    plugin->changeProgramName (0, "Heard");

    const auto hostlings = Host::runningHostlings();
    ASSERT_EQ (hostlings.size(), 1);
    ASSERT_EQ (::kill (hostlings[0], SIGKILL), 0);
    ASSERT_TRUE (Host::runUntil ([&] { return gainHeard (*plugin) == 0.0f; }));

    // The fresh start runs on the copy's own thread, after the prepare.
    plugin->releaseResources();
    plugin->prepareToPlay (44100.0, blockSize);
    ASSERT_TRUE (Host::runUntil ([&] { return gainHeard (*plugin) != 0.0f; }));
    ASSERT_EQ (Host::runningHostlings().size(), 1);
    EXPECT_EQ (gainHeard (*plugin), 0.5f);

    // What the fresh plug-in holds, and what the workstation still sees.
    juce::MemoryBlock now;
    plugin->getStateInformation (now);
    // Hostling hands on a VST2 plug-in's state as a bank around the effect's
    // own chunk, which starts with "VC2!".
    const auto chunkStart = juce::String::fromUTF8 ("VC2!");
    const auto* bytes = static_cast<const char*> (now.getData());
    const auto* found = std::search (bytes, bytes + now.getSize(), chunkStart.toRawUTF8(), chunkStart.toRawUTF8() + 4);
    const auto state = juce::AudioProcessor::getXmlFromBinary (found, (int) (bytes + now.getSize() - found));
    ASSERT_NE (state, nullptr);
    EXPECT_EQ (valueIn (*state, "gain"), 0.5f);
    EXPECT_EQ (valueIn (*state, "macro"), 0.75f);
    EXPECT_EQ (valueIn (*state, "motion"), 0.75f);
    ASSERT_NE (state->getChildByName ("PROGRAM"), nullptr);
    EXPECT_EQ (state->getChildByName ("PROGRAM")->getStringAttribute ("name"), "Heard");
    EXPECT_EQ (findParameter (*plugin, "Gain")->getValue(), 0.5f);
    EXPECT_EQ (findParameter (*plugin, "Macro")->getValue(), 0.75f);
}

//==============================================================================
// A workstation's automation sets values just before the blocks they belong
// to: each block is processed with every value set before it, as the plug-in
// in the workstation's own process would be, however slowly the control
// connection goes. (Rendered as an export, so that no block is given up.)
TEST_F (BridgeFidelity, EveryBlockHearsTheValuesSetBeforeIt)
{
    auto plugin = Host::load (Host::bridge (Host::describe (TestPluginPaths::effectVst2())));
    ASSERT_NE (plugin, nullptr);
    plugin->setNonRealtime (true);
    plugin->prepareToPlay (44100.0, blockSize);
    auto* gain = findParameter (*plugin, "Gain");

    for (int block = 0; block < 64; ++block)
    {
        const auto value = (float) ((block * 7) % 16) / 16.0f;
        gain->setValueNotifyingHost (value);
        EXPECT_EQ (gainHeard (*plugin), value) << "block " << block;
    }
}

// A workstation that opens a session sets each plug-in's state and renders at
// once (an export right after opening): the first block is processed with
// that state, as the plug-in in the workstation's own process would be.
TEST_F (BridgeFidelity, AnExportHearsTheStateSetJustBeforeIt)
{
    auto plugin = Host::load (Host::bridge (Host::describe (TestPluginPaths::effectVst2())));
    ASSERT_NE (plugin, nullptr);
    plugin->setNonRealtime (true);
    plugin->prepareToPlay (44100.0, blockSize);
    auto* gain = findParameter (*plugin, "Gain");

    // Two states to set in turn: the plug-in at gain 0.25, and at 0.75.
    std::map<float, juce::MemoryBlock> states;

    for (const auto value : { 0.25f, 0.75f })
    {
        gain->setValueNotifyingHost (value);
        ASSERT_EQ (gainHeard (*plugin), value);
        plugin->getStateInformation (states[value]);
    }

    for (int round = 0; round < 8; ++round)
    {
        const auto value = round % 2 == 0 ? 0.25f : 0.75f;
        plugin->setStateInformation (states[value].getData(), (int) states[value].getSize());
        EXPECT_EQ (gainHeard (*plugin), value) << "round " << round;
    }
}

//==============================================================================
// The raw effect takes a second to make its state. The workstation saves on
// one thread while its audio thread goes on: no block of the copy fails.
TEST_F (BridgeFidelity, SavingDuringPlaybackLeavesEveryBlockSounding)
{
    auto plugin = Host::load (Host::bridge (Host::describe (TestPluginPaths::rawEffectVst2())));
    ASSERT_NE (plugin, nullptr);
    plugin->prepareToPlay (44100.0, blockSize);

    std::atomic<bool> saved { false };
    juce::MemoryBlock state;
    auto save = [&] { saved = false; return std::thread ([&] { plugin->getStateInformation (state); saved = true; }); };
    auto saver = save();

    int blocks = 0, marked = 0, saves = 1;
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;

    // The effect adds 0.25 to the first sample of each block it processes
    // while making its state; a block the bridge gave up on is silent, and so
    // is every block after it. A save that ended before any block reached the
    // effect shows nothing, so the workstation saves again (a few times).
    while (! (saved.load() && marked > 0))
    {
        buffer.clear();
        plugin->processBlock (buffer, midi);
        ++blocks;

        if (buffer.getSample (0, 0) == 0.25f)
            ++marked;

        if (saved.load() && marked == 0)
        {
            saver.join();

            if (++saves > 5)
                break;

            saver = save();
        }
    }

    if (saver.joinable())
        saver.join();

    EXPECT_GT (marked, 0) << "no block reached the effect while it made its state (" << blocks << " blocks, "
                          << saves << " saves)";
    EXPECT_GE (state.getSize(), 7 * sizeof (float));
}

} // namespace
