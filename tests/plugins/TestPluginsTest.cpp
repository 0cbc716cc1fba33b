/*
 * Google Test checks that load the project's test plug-ins through JUCE's VST2 and VST3 hosting
 * and compare what they report and do with what their processors implement. A global environment
 * keeps JUCE initialised for the whole run. load and loadAll create instances, and
 * runMessagesUntil pumps the message thread while waiting for changes that plug-ins post later.
 * Parameterised suites repeat the checks for both formats. Plug-ins that crash are loaded only
 * inside a child probe program, whose exit status is compared.
 */
#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <csignal>

#include "TestPluginPaths.h"
#include "TestSupport.h"

namespace
{
using namespace qarn::test;

/** JUCE's message manager for the whole test program; this thread is the
    message thread, which the tests run while they wait for a plug-in. */
class JuceEnvironment  : public ::testing::Environment
{
public:
    // Runs once before any test, so every plug-in is created with JUCE already initialised;
    // TearDown releases it after the last test.
    void SetUp() override       { juceInitialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override    { juceInitialiser.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juceInitialiser;
};

// Registration happens during static initialisation, before the tests run; Google Test takes
// ownership of the environment.
[[maybe_unused]] const auto* const juceEnvironment = ::testing::AddGlobalTestEnvironment (new JuceEnvironment);

enum class Format { vst2, vst3 };

// The second name is compared with pluginFormatName in the description test.
const char* formatName (Format format)     { return format == Format::vst3 ? "VST3" : "VST"; }

std::unique_ptr<juce::AudioPluginFormat> makeFormat (Format format)
{
    if (format == Format::vst3)
        return std::make_unique<juce::VST3PluginFormat>();

    return std::make_unique<juce::VSTPluginFormat>();
}

juce::File pluginFile (Format format, const juce::String& name)
{
    return format == Format::vst3 ? TestPluginPaths::vst3 (name) : TestPluginPaths::vst2 (name);
}

/** Every instance that the format creates from the descriptions it finds in the file. */
std::vector<std::unique_ptr<juce::AudioPluginInstance>> loadAll (Format format, const juce::File& file)
{
    auto pluginFormat = makeFormat (format);
    juce::OwnedArray<juce::PluginDescription> descriptions;
    // One file can hold several plug-in descriptions; each one found is added to descriptions.
    pluginFormat->findAllTypesForFile (descriptions, file.getFullPathName());

    std::vector<std::unique_ptr<juce::AudioPluginInstance>> instances;

    for (auto* description : descriptions)
    {
        juce::String error;

        // Every instance is created at 44100 Hz with 512-sample blocks. A description that fails
        // is skipped, and its error text is discarded.
        if (auto instance = pluginFormat->createInstanceFromDescription (*description, 44100.0, 512, error))
            instances.push_back (std::move (instance));
    }

    return instances;
}

std::unique_ptr<juce::AudioPluginInstance> load (Format format, const juce::String& name)
{
    auto instances = loadAll (format, pluginFile (format, name));
    // Only the first instance is kept; nullptr stands for "nothing loaded", which each caller
    // asserts against.
    return instances.empty() ? nullptr : std::move (instances.front());
}

juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& plugin, const juce::String& name)
{
    for (auto* parameter : plugin.getParameters())
        if (parameter->getName (64) == name)
            return parameter;

    return nullptr;
}

/** Runs the message thread until the condition holds; false when it still
    does not after a generous while (the machine may be loaded). */
bool runMessagesUntil (const std::function<bool()>& condition)
{
    // At most 3000 rounds of 10 ms each, so a caller waits about 30 seconds in the worst case.
    for (int i = 0; i < 3000; ++i)
    {
        if (condition())
            return true;

        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    }

    // One last check after the final dispatch round, so a change posted at the very end still
    // counts.
    return condition();
}

//==============================================================================
struct DescriptionCase
{
    Format format;
    const char* name;
    bool isInstrument;
    int numParameters;
    juce::StringArray programNames;
    // -1 (unchecked) skips both bus checks; the totals of input and output channels are always
    // compared.
    int numInputBuses;
    int numMainInputChannels;
    int totalNumInputChannels;
    int totalNumOutputChannels;
    bool acceptsMidi;
    bool producesMidi;
    bool hasEditor;
};

// Lets Google Test print each case as its plug-in name and format instead of raw bytes.
void PrintTo (const DescriptionCase& c, std::ostream* os)   { *os << c.name << " (" << formatName (c.format) << ")"; }

class TestPluginDescription  : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P (TestPluginDescription, LoadsAndDescribesItself)
{
    const auto& expected = GetParam();
    auto plugin = load (expected.format, expected.name);
    ASSERT_NE (plugin, nullptr);

    EXPECT_EQ (plugin->getName(), expected.name);
    EXPECT_EQ (plugin->getPluginDescription().isInstrument, expected.isInstrument);
    EXPECT_EQ (plugin->getPluginDescription().pluginFormatName, formatName (expected.format));
    // The VST3 forms report more parameters than their processors register: 10 against 8 for the
    // effect, and 2 against 1 for the instrument.
    EXPECT_EQ (plugin->getParameters().size(), expected.numParameters);

    juce::StringArray programNames;

    for (int i = 0; i < plugin->getNumPrograms(); ++i)
        programNames.add (plugin->getProgramName (i));

    EXPECT_EQ (programNames, expected.programNames);

    if (expected.numInputBuses >= 0)
    {
        EXPECT_EQ (plugin->getBusCount (true), expected.numInputBuses);
        // With no input bus there is no channel count to ask for, so 0 is used instead.
        EXPECT_EQ (plugin->getBusCount (true) > 0 ? plugin->getChannelCountOfBus (true, 0) : 0, expected.numMainInputChannels);
    }

    EXPECT_EQ (plugin->getTotalNumInputChannels(), expected.totalNumInputChannels);
    EXPECT_EQ (plugin->getTotalNumOutputChannels(), expected.totalNumOutputChannels);
    EXPECT_EQ (plugin->acceptsMidi(), expected.acceptsMidi);
    EXPECT_EQ (plugin->producesMidi(), expected.producesMidi);
    EXPECT_EQ (plugin->hasEditor(), expected.hasEditor);
}

const juce::StringArray effectPrograms { "Init", "Bright", "Dark" };

// A VST3 plug-in with a single program shows the host no program list.
const juce::StringArray noProgramList {};
const juce::StringArray singleProgram { "Default" };

// JUCE's VST2 host splits the inputs of a plug-in with a side-chain into
// buses by the pin flags, which the VST2 headers in use leave undefined: the
// bus layout of the VST2 effect is not checked.
constexpr int unchecked = -1;

// Reading the columns, the effect has 4 input channels in total (main plus side-chain) but 2
// outputs; its VST3 form shows 2 input buses of 2 channels each.
INSTANTIATE_TEST_SUITE_P (WellBehaved, TestPluginDescription, ::testing::Values (
    DescriptionCase { Format::vst3, TestPluginPaths::effectName,        false, 10, effectPrograms, 2,         2, 4, 2, true,  true,  true },
    DescriptionCase { Format::vst2, TestPluginPaths::effectName,        false, 8,  effectPrograms, unchecked, 0, 4, 2, true,  true,  true },
    DescriptionCase { Format::vst3, TestPluginPaths::instrumentName,    true,  2,  noProgramList,  0,         0, 0, 2, true,  false, false },
    DescriptionCase { Format::vst2, TestPluginPaths::instrumentName,    true,  1,  singleProgram,  0,         0, 0, 2, true,  false, false },
    DescriptionCase { Format::vst3, TestPluginPaths::hangInProcessName, false, 1,  noProgramList,  1,         2, 2, 2, false, false, false },
    DescriptionCase { Format::vst2, TestPluginPaths::hangInProcessName, false, 0,  singleProgram,  1,         2, 2, 2, false, false, false }));

//==============================================================================
class TestEffect  : public ::testing::TestWithParam<Format>
{
protected:
    // An ASSERT failing in SetUp ends the test before its body runs, so the test bodies may use
    // plugin without checking it.
    void SetUp() override
    {
        plugin = load (GetParam(), TestPluginPaths::effectName);
        ASSERT_NE (plugin, nullptr);
    }

    juce::AudioProcessorParameter& parameter (const juce::String& name)
    {
        auto* found = findParameter (*plugin, name);
        EXPECT_NE (found, nullptr) << name;
        // After a recorded failure, a dummy is returned so the test continues without
        // dereferencing null; the result is meaningless but the failure has already been counted.
        return found != nullptr ? *found : dummy;
    }

    std::unique_ptr<juce::AudioPluginInstance> plugin;

private:
    juce::AudioParameterFloat dummy { { "dummy", 1 }, "dummy", 0.0f, 1.0f, 0.0f };
};

TEST_P (TestEffect, HalvesTheSamplesAtGainOneHalfAndTransposesNotesAnOctaveUp)
{
    constexpr int blockSize = 512;
    plugin->prepareToPlay (44100.0, blockSize);
    // Gain runs from 0 to 1, so the normalised value 0.5 is the factor 0.5.
    parameter ("Gain").setValue (0.5f);

    // The buffer is as wide as the widest side, so the effect's four input channels (main plus
    // side-chain) fit even though it has only two outputs.
    juce::AudioBuffer<float> buffer (juce::jmax (plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels()), blockSize);
    // The samples are (k - 100)/128 with k from 0 to 199; for example, channel 1, sample 0 gives
    // -63/128. Halving such a float is exact, which is why ASSERT_EQ can compare exactly.
    const auto input = [] (int channel, int sample) { return (float) ((sample + 37 * channel) % 200 - 100) / 128.0f; };

    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        for (int sample = 0; sample < blockSize; ++sample)
            buffer.setSample (channel, sample, input (channel, sample));

    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 10);
    midi.addEvent (juce::MidiMessage::noteOff (1, 60), 300);

    plugin->processBlock (buffer, midi);

    // Only output channels are checked; the side-chain channels beyond them are not.
    for (int channel = 0; channel < plugin->getTotalNumOutputChannels(); ++channel)
        for (int sample = 0; sample < blockSize; ++sample)
            ASSERT_EQ (buffer.getSample (channel, sample), input (channel, sample) * 0.5f) << "channel " << channel << " sample " << sample;

    std::vector<std::pair<int, int>> notes;

    for (const auto event : midi)
        if (event.getMessage().isNoteOnOrOff())
            notes.emplace_back (event.samplePosition, event.getMessage().getNoteNumber() * (event.getMessage().isNoteOn() ? 1 : -1));

    // Note 60 moved up 12 semitones is 72, at the same sample positions 10 and 300.
    EXPECT_EQ (notes, (std::vector<std::pair<int, int>> { { 10, 72 }, { 300, -72 } }));

    plugin->releaseResources();
}

TEST_P (TestEffect, DescribesItsParameters)
{
    struct Expected { const char* name; const char* defaultText; float defaultValue; bool automatable; };

    const Expected expected[] { { "Gain",    "1.00",      1.0f,  true  },
                                { "Tone",    "50 %",      0.5f,  true  },
                                { "Mode",    "Clean",     0.0f,  true  },
                                { "Macro",   "25 of 100", 0.25f, true  },
                                { "Lock",    "Unlocked",  0.0f,  false },
                                { "Motion",  "0.000",     0.0f,  true  },
                                { "Latency", "0 samples", 0.0f,  true  },
                                { "Trigger", "Idle",      0.0f,  true  } };

    for (int index = 0; index < (int) std::size (expected); ++index)
    {
        SCOPED_TRACE (expected[index].name);
        auto* p = plugin->getParameters()[index];
        ASSERT_NE (p, nullptr);

        EXPECT_EQ (p->getName (64), expected[index].name);
        EXPECT_EQ (p->getCurrentValueAsText(), expected[index].defaultText);
        EXPECT_FLOAT_EQ (p->getValue(), expected[index].defaultValue);
        EXPECT_EQ (p->isAutomatable(), expected[index].automatable);
        // The message is shown only when the check fails.
        EXPECT_FALSE (p->isMetaParameter()) << "neither format carries the meta flag to a JUCE host";

        if (GetParam() == Format::vst3)
            EXPECT_FLOAT_EQ (p->getDefaultValue(), expected[index].defaultValue);
    }

    // A normalised 0.5 is the gain 0.5, which the value-text lambda shows with two decimals.
    parameter ("Gain").setValue (0.5f);
    EXPECT_EQ (parameter ("Gain").getCurrentValueAsText(), "0.50");
}

TEST_P (TestEffect, StateRoundTripsParametersAndProgram)
{
    // Program 2 is Dark, which sets tone to 0.1.
    plugin->setCurrentProgram (2);
    parameter ("Gain").setValue (0.25f);
    // On the 0 to 4096 range, the normalised 0.5 is 2048 samples.
    parameter ("Latency").setValue (0.5f);
    // Waits until the program change is visible through the host instance before taking the state.
    runMessagesUntil ([this] { return plugin->getCurrentProgram() == 2; });

    juce::MemoryBlock state;
    plugin->getStateInformation (state);

    plugin->setCurrentProgram (0);
    parameter ("Gain").setValue (1.0f);
    parameter ("Latency").setValue (0.0f);
    runMessagesUntil ([this] { return plugin->getCurrentProgram() == 0; });

    // After the restore, the stored program index, gain, latency and Dark's tone are expected
    // back.
    plugin->setStateInformation (state.getData(), (int) state.getSize());
    runMessagesUntil ([this] { return plugin->getCurrentProgram() == 2; });

    EXPECT_EQ (plugin->getCurrentProgram(), 2);
    EXPECT_FLOAT_EQ (parameter ("Gain").getValue(), 0.25f);
    EXPECT_FLOAT_EQ (parameter ("Tone").getValue(), 0.1f);
    EXPECT_FLOAT_EQ (parameter ("Latency").getValue(), 0.5f);
}

/** Records what a plug-in tells its host, from whichever thread it calls. */
class HostRecorder  : public juce::AudioProcessorListener
{
public:
    // The value is formatted with two decimals so that an event reads, for example, "change 3
    // 0.75".
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override
    {
        add ("change " + juce::String (index) + " " + juce::String (value, 2));
    }

    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override   { add ("begin " + juce::String (index)); }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override     { add ("end " + juce::String (index)); }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}

    // Keeps only events whose second word, the parameter index, is listed, so changes to other
    // parameters do not disturb the comparison.
    juce::StringArray eventsFor (const juce::StringArray& indexes) const
    {
        const juce::ScopedLock sl (lock);
        juce::StringArray result;

        for (const auto& event : events)
            if (indexes.contains (event.fromFirstOccurrenceOf (" ", false, false).upToFirstOccurrenceOf (" ", false, false)))
                result.add (event);

        return result;
    }

private:
    // The lock is taken because a plug-in may call the listener from any thread while eventsFor
    // reads the list on the message thread.
    void add (const juce::String& event)
    {
        const juce::ScopedLock sl (lock);
        events.add (event);
    }

    juce::CriticalSection lock;
    juce::StringArray events;
};

TEST_P (TestEffect, MovesParametersByItselfWithGesturesWhenTriggered)
{
    HostRecorder recorder;
    plugin->addListener (&recorder);

    // Turning trigger on queues the move; the events arrive only once the message thread runs.
    parameter ("Trigger").setValue (1.0f);

    const juce::StringArray expected { "begin 3", "change 3 0.75", "end 3", "begin 5", "change 5 0.75", "end 5" };
    // Waits until all six events for indexes 3 and 5 have arrived; the comparison below then
    // checks their order.
    runMessagesUntil ([&] { return recorder.eventsFor ({ "3", "5" }).size() >= expected.size(); });

    EXPECT_EQ (recorder.eventsFor ({ "3", "5" }), expected);
    EXPECT_FLOAT_EQ (parameter ("Motion").getValue(), 0.75f);

    plugin->removeListener (&recorder);
}

TEST_P (TestEffect, ReportsTheLatencyOfItsLatencyParameter)
{
    // 128/4096 normalised on the 0 to 4096 integer range selects exactly 128 samples.
    parameter ("Latency").setValue (128.0f / 4096.0f);
    runMessagesUntil ([this] { return plugin->getLatencySamples() == 128; });

    EXPECT_EQ (plugin->getLatencySamples(), 128);
    EXPECT_EQ (parameter ("Latency").getCurrentValueAsText(), "128 samples");
}

INSTANTIATE_TEST_SUITE_P (BothFormats, TestEffect, ::testing::Values (Format::vst3, Format::vst2),
                          [] (const auto& info) { return info.param == Format::vst3 ? "VST3" : "VST2"; });

//==============================================================================
TEST (TestPlugins, InstrumentSoundsWhileANoteIsHeld)
{
    for (auto format : { Format::vst3, Format::vst2 })
    {
        SCOPED_TRACE (formatName (format));
        auto plugin = load (format, TestPluginPaths::instrumentName);
        ASSERT_NE (plugin, nullptr);
        plugin->prepareToPlay (44100.0, 512);

        // Two channels match the instrument's stereo output; it has no input channels.
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer silence;
        plugin->processBlock (buffer, silence);
        // With no note held, every voice is free, so the buffer must be exactly zero.
        EXPECT_EQ (buffer.getMagnitude (0, 512), 0.0f);

        juce::MidiBuffer note;
        // Note 69 is 440 Hz, placed at sample 0 so it sounds for the whole block.
        note.addEvent (juce::MidiMessage::noteOn (1, 69, (juce::uint8) 100), 0);
        plugin->processBlock (buffer, note);
        // One voice at the default level peaks at 0.25 x 0.5 = 0.125, well above the 0.05
        // threshold on both channels.
        EXPECT_GT (buffer.getMagnitude (0, 0, 512), 0.05f);
        EXPECT_GT (buffer.getMagnitude (1, 0, 512), 0.05f);

        plugin->releaseResources();
    }
}

// The VST2 form has no side-chain bus of its own (its inputs reach the host as
// plain channels), so only the VST3 form has one to switch.
TEST (TestPlugins, EffectVst3AcceptsItsMainBusesWithOrWithoutTheSideChain)
{
    auto plugin = load (Format::vst3, TestPluginPaths::effectName);
    ASSERT_NE (plugin, nullptr);

    using Set = juce::AudioChannelSet;
    // Builds a layout with the side-chain as the second input bus, the position the effect reads
    // it from.
    const auto layout = [] (Set in, Set side, Set out)
    {
        juce::AudioProcessor::BusesLayout result;
        result.inputBuses = { in, side };
        result.outputBuses = { out };
        return result;
    };

    EXPECT_TRUE  (plugin->checkBusesLayoutSupported (layout (Set::stereo(), Set::stereo(),     Set::stereo())));
    EXPECT_TRUE  (plugin->checkBusesLayoutSupported (layout (Set::stereo(), Set::disabled(),   Set::stereo())));
    EXPECT_TRUE  (plugin->checkBusesLayoutSupported (layout (Set::mono(),   Set::disabled(),   Set::mono())));
    // Refused because the main input and output differ.
    EXPECT_FALSE (plugin->checkBusesLayoutSupported (layout (Set::stereo(), Set::stereo(),     Set::mono())));
    // Refused because a side-chain must be either stereo or disabled.
    EXPECT_FALSE (plugin->checkBusesLayoutSupported (layout (Set::stereo(), Set::mono(),       Set::stereo())));
}

TEST (TestPlugins, RefusingPluginGivesNoInstance)
{
    for (auto format : { Format::vst3, Format::vst2 })
    {
        SCOPED_TRACE (formatName (format));
        const auto file = pluginFile (format, TestPluginPaths::refuseLoadName);
        // The file must exist, so an empty result below means the plug-in refused to load, not
        // that its build is missing.
        ASSERT_TRUE (file.exists());
        EXPECT_TRUE (loadAll (format, file).empty());
    }
}

//==============================================================================
struct ChildLoadCase
{
    Format format;
    const char* name;
    int exitStatus;
};

void PrintTo (const ChildLoadCase& c, std::ostream* os)    { *os << c.name << " (" << formatName (c.format) << ")"; }

class TestPluginInChildProcess  : public ::testing::TestWithParam<ChildLoadCase> {};

// Plug-ins that take their loader down are loaded only by a child process.
TEST_P (TestPluginInChildProcess, EndsTheLoaderAsExpected)
{
    const auto& c = GetParam();
    const auto file = pluginFile (c.format, c.name);
    ASSERT_TRUE (file.exists());

    ChildProgram probe;
    // The probe receives the format name and the plug-in's path, and loads it in its own process.
    ASSERT_TRUE (probe.start ({ builtProgram ("PluginLoadProbe").getFullPathName(), formatName (c.format), file.getFullPathName() }));
    // Waits up to 60 seconds for the probe to exit.
    ASSERT_TRUE (probe.waitForExit (60000));
    EXPECT_EQ (probe.getExitStatus(), c.exitStatus);
}

// The crashing plug-in is expected to end the probe with the negated SIGSEGV status, while the
// effect loads and ends it with status 0.
INSTANTIATE_TEST_SUITE_P (CrashingAndWellBehaved, TestPluginInChildProcess, ::testing::Values (
    ChildLoadCase { Format::vst3, TestPluginPaths::crashOnLoadName,   -SIGSEGV },
    ChildLoadCase { Format::vst2, TestPluginPaths::crashOnLoadName,   -SIGSEGV },
    ChildLoadCase { Format::vst3, TestPluginPaths::effectName,        0 },
    ChildLoadCase { Format::vst2, TestPluginPaths::effectName,        0 }));

} // namespace
