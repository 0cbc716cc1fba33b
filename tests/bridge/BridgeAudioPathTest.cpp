// The bridge's audio path as a workstation meets it: late blocks in real time,
// complete renders offline, MIDI of any size, plug-ins without audio, one
// stopped Hostling under many instances, and no allocation on the audio thread.
#include <gtest/gtest.h>

#include "AllocationWatch.h"
#include "BridgeTestHost.h"
#include "TestPluginPaths.h"
#include "TestSupport.h"

#include <csignal>

namespace
{
using namespace qarn::test;
using Host = BridgeTestHost;

constexpr int blockSize = 256;

/** Block `index` of a test signal: a sine whose frequency moves from block to block. */
void fillBlock (juce::AudioBuffer<float>& buffer, int index)
{
    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (channel, i, 0.5f * std::sin ((float) (i + 7 * channel) * 0.01f * (float) (index + 1)));
}

/** Processes one block of the test signal; true when the output is `gain`
    times the input, sample for sample. `peak` gets the output's peak. */
bool processesWithGain (juce::AudioPluginInstance& plugin, float gain, int index = 0, float* peak = nullptr)
{
    juce::AudioBuffer<float> input (2, blockSize);
    fillBlock (input, index);
    auto buffer = input;
    juce::MidiBuffer midi;
    plugin.processBlock (buffer, midi);

    bool same = true;

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < blockSize; ++i)
            same = same && std::abs (buffer.getSample (channel, i) - gain * input.getSample (channel, i)) < 1.0e-6f;

    if (peak != nullptr)
        *peak = buffer.getMagnitude (0, blockSize);

    return same;
}

juce::MidiBuffer lotsOfMidi()
{
    juce::MidiBuffer midi;
    juce::HeapBlock<juce::uint8> data (65000);

    for (int i = 0; i < 65000; ++i)
        data[i] = (juce::uint8) (i % 127);

    // Close to the longest event a MidiBuffer holds safely (65529 bytes).
    midi.addEvent (juce::MidiMessage::createSysExMessage (data.get(), 65000), 3);

    for (int i = 0; i < 100; ++i)
        midi.addEvent (juce::MidiMessage::noteOn (1 + i % 16, i, (juce::uint8) 90), 5 + i);

    midi.addEvent (juce::MidiMessage::createSysExMessage (data.get() + 7, 20000), 200);
    return midi;
}

const char* transportName (const ::testing::TestParamInfo<bool>& info)
{
    return info.param ? "SharedRegion" : "Pipes";
}

/** Bridged copies on the transport of the case, and every Hostling gone at the end. */
class BridgeAudioPath  : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        if (GetParam())
            unsetenv ("QARN_BRIDGE_AUDIO_TRANSPORT");
        else
            setenv ("QARN_BRIDGE_AUDIO_TRANSPORT", "pipes", 1);
    }

    void TearDown() override
    {
        unsetenv ("QARN_BRIDGE_AUDIO_TRANSPORT");
        EXPECT_TRUE (Host::runUntil ([] { return Host::runningHostlings().isEmpty(); }, 20000))
            << "a Hostling outlived its instances";
    }

    static juce::File copyOf (const juce::String& name)
    {
        auto description = Host::describe (TestPluginPaths::vst2 (name));
        EXPECT_EQ (description.name, name);
        return Host::bridge (description);
    }

    /** Sets "Slow" and waits until Hostling's plug-in has it: the bridge
        sends every value it has not sent yet before it asks for the state,
        and Hostling answers in order. */
    static void setSlow (juce::AudioPluginInstance& plugin, bool slow)
    {
        findParameter (plugin, "Slow")->setValueNotifyingHost (slow ? 1.0f : 0.0f);
        juce::MemoryBlock state;
        plugin.getStateInformation (state);
        ASSERT_GT (state.getSize(), 0u);
    }

    static int countInLog (const juce::String& text)
    {
        int n = 0;

        for (auto& line : juce::StringArray::fromLines (Host::bridgeLog().loadFileAsString()))
            n += line.contains (text) ? 1 : 0;

        return n;
    }
};

INSTANTIATE_TEST_SUITE_P (BothTransports, BridgeAudioPath, ::testing::Bool(), transportName);

//==============================================================================
TEST_P (BridgeAudioPath, AnOfflineRenderThroughASlowPluginIsCompleteAndEqualsThePluginItself)
{
    auto native = Host::load (TestPluginPaths::vst2 (TestPluginPaths::slowEffectName));
    auto bridged = Host::load (copyOf (TestPluginPaths::slowEffectName));
    ASSERT_TRUE (native != nullptr && bridged != nullptr);

    for (auto* plugin : { native.get(), bridged.get() })
    {
        plugin->setNonRealtime (true);
        plugin->prepareToPlay (44100.0, blockSize);
        findParameter (*plugin, "Slow")->setValueNotifyingHost (1.0f);
    }

    setSlow (*bridged, true);

    // Every block takes the plug-in longer than a real-time block may wait.
    for (int block = 0; block < 6; ++block)
    {
        SCOPED_TRACE ("block " + std::to_string (block));
        juce::AudioBuffer<float> throughNative (2, blockSize), throughBridge (2, blockSize);
        fillBlock (throughNative, block);
        fillBlock (throughBridge, block);
        juce::MidiBuffer midi;
        native->processBlock (throughNative, midi);
        bridged->processBlock (throughBridge, midi);

        ASSERT_GT (throughNative.getMagnitude (0, blockSize), 0.0f);

        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < blockSize; ++i)
                ASSERT_EQ (throughBridge.getSample (channel, i), throughNative.getSample (channel, i))
                    << "channel " << channel << " sample " << i;
    }
}

TEST_P (BridgeAudioPath, ALateBlockInRealTimeIsSilentAndTheStreamRecoversWithoutAPrepare)
{
    auto plugin = Host::load (copyOf (TestPluginPaths::slowEffectName));
    ASSERT_NE (plugin, nullptr);
    plugin->prepareToPlay (44100.0, blockSize);
    ASSERT_TRUE (processesWithGain (*plugin, 0.5f));
    const auto prepares = countInLog ("prepared: ");
    const auto hostlings = Host::runningHostlings();

    setSlow (*plugin, true);
    float peak = 1.0f;
    processesWithGain (*plugin, 0.5f, 1, &peak);
    EXPECT_EQ (peak, 0.0f) << "a late block is silent";

    // Fast again: the stream finds its step by itself, and then every block
    // is the plug-in's answer to that block.
    setSlow (*plugin, false);
    EXPECT_TRUE (Host::runUntil ([&] { return processesWithGain (*plugin, 0.5f, 2); }));

    for (int block = 3; block < 13; ++block)
        EXPECT_TRUE (processesWithGain (*plugin, 0.5f, block)) << "block " << block;

    EXPECT_EQ (countInLog ("prepared: "), prepares);
    EXPECT_EQ (countInLog ("starting again"), 0);
    EXPECT_EQ (Host::runningHostlings(), hostlings);
}

TEST_P (BridgeAudioPath, EightInstancesOnAStoppedHostlingCostOneBoundedWaitThenAllAreSilentAtOnce)
{
    const auto copy = copyOf (TestPluginPaths::effectName);
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> instances;

    for (int i = 0; i < 8; ++i)
    {
        instances.push_back (Host::load (copy));
        ASSERT_NE (instances.back(), nullptr);
        instances.back()->prepareToPlay (44100.0, blockSize);
        ASSERT_TRUE (processesWithGain (*instances.back(), 1.0f));
    }

    const auto hostlings = Host::runningHostlings();
    ASSERT_EQ (hostlings.size(), 1);
    const auto hostling = hostlings[0];
    const auto before = Host::readHealth (hostling);
    EXPECT_EQ (before.state, 0u);

    ASSERT_EQ (::kill (hostling, SIGSTOP), 0);
    ASSERT_TRUE (Host::runUntil ([&] { return Host::isStopped (hostling); }));

    // One cycle: the first instance waits as long as a real-time block may,
    // learns that Hostling is stopped, and every other one is silent at once.
    for (auto& instance : instances)
    {
        float peak = 1.0f;
        processesWithGain (*instance, 1.0f, 1, &peak);
        EXPECT_EQ (peak, 0.0f);
    }

    const auto stopped = Host::readHealth (hostling);
    EXPECT_EQ (stopped.state, 1u);
    EXPECT_EQ (stopped.fullWaits - before.fullWaits, 1u);
    EXPECT_EQ (stopped.silentBlocks - before.silentBlocks, 7u);

    // Running again, every instance answers again, without a prepare.
    ASSERT_EQ (::kill (hostling, SIGCONT), 0);

    for (auto& instance : instances)
        EXPECT_TRUE (Host::runUntil ([&] { return processesWithGain (*instance, 1.0f, 2); }));

    EXPECT_EQ (Host::readHealth (hostling).state, 0u);
    EXPECT_EQ (Host::runningHostlings(), hostlings);
}

TEST_P (BridgeAudioPath, APluginWithoutAudioChannelsIsAnsweredAndMidiOfAnySizeArrivesWhole)
{
    juce::PluginDescription description;
    auto plugin = Host::load (copyOf (TestPluginPaths::midiEchoName), &description);
    ASSERT_NE (plugin, nullptr);
    EXPECT_EQ (plugin->getTotalNumInputChannels(), 0);
    EXPECT_EQ (plugin->getTotalNumOutputChannels(), 0);
    plugin->prepareToPlay (44100.0, blockSize);

    const auto sent = lotsOfMidi();

    for (int block = 0; block < 3; ++block)
    {
        SCOPED_TRACE ("block " + std::to_string (block));
        juce::AudioBuffer<float> buffer (2, blockSize);
        buffer.clear();
        auto midi = sent;
        plugin->processBlock (buffer, midi);

        ASSERT_EQ (midi.getNumEvents(), sent.getNumEvents());

        auto received = midi.begin();

        for (const auto event : sent)
        {
            const auto other = *received;
            ++received;
            ASSERT_EQ (other.samplePosition, event.samplePosition);
            ASSERT_EQ (other.numBytes, event.numBytes);
            ASSERT_EQ (std::memcmp (other.data, event.data, (size_t) event.numBytes), 0);
        }
    }
}

TEST_P (BridgeAudioPath, ProcessBlockAllocatesNothingOnTheWorkstationsAudioThread)
{
    auto plugin = Host::load (copyOf (TestPluginPaths::effectName));
    ASSERT_NE (plugin, nullptr);
    plugin->prepareToPlay (44100.0, blockSize);

    juce::AudioBuffer<float> buffer (4, blockSize);
    juce::MidiBuffer midi, notes;
    midi.ensureSize (65536);
    notes.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 3);
    notes.addEvent (juce::MidiMessage::noteOff (1, 60), 100);
    auto* gain = findParameter (*plugin, "Gain");

    auto playBlock = [&] (int block)
    {
        fillBlock (buffer, block);
        midi.clear();

        if (block % 2 == 0)
            for (const auto event : notes)
                midi.addEvent (event.data, event.numBytes, event.samplePosition);

        plugin->processBlock (buffer, midi);
    };

    // The first blocks make what a block needs once (on both sides of the
    // workstation's MIDI buffer).
    for (int block = 0; block < 8; ++block)
        playBlock (block);

    ASSERT_GT (buffer.getMagnitude (0, blockSize), 0.0f);

    AllocationWatch::watch (pthread_self());

    for (int block = 0; block < 40; ++block)
    {
        if (block % 5 == 0)
            gain->setValue (block % 10 == 0 ? 0.75f : 1.0f);

        playBlock (block);
    }

    AllocationWatch::stop();
    EXPECT_EQ (AllocationWatch::count(), 0);
    EXPECT_GT (buffer.getMagnitude (0, blockSize), 0.0f);
}

} // namespace
