#include <gtest/gtest.h>
#include "AllocationWatch.h"
#include "AudioPipeClient.h"
#include "AudioTestSupport.h"
#include "AudioThread.h"
#include "SharedAudioClient.h"
#include "TestAudioPlugin.h"

using namespace qarn;
using namespace qarn::test;

namespace
{
    constexpr int blockSize = 64, numChans = 2;

    // Long enough never to end an exchange that Hostling answers; a test that
    // meets it has found a fault.
    constexpr int answerWaitMs = 20000;

    // Short: an answer that the plug-in holds back is late after it.
    constexpr int lateWaitMs = 50;

    float inputSample (int block, int channel, int sample)
    {
        return 0.001f * (float) ((block * 13 + channel * 101 + sample) % 400) - 0.2f;
    }

    const char* transportName (const ::testing::TestParamInfo<bool>& info)
    {
        return info.param ? "SharedRegion" : "Pipes";
    }

    /** MIDI larger than a shared region's MIDI area: a system-exclusive
        message close to the longest a MidiBuffer holds (JUCE's buffer walks
        its events with 16-bit sizes that include a 6-byte header, so an event
        above 65529 bytes corrupts it), another long one and a run of notes
        between them. */
    juce::MidiBuffer lotsOfMidi()
    {
        juce::MidiBuffer midi;
        juce::HeapBlock<juce::uint8> data (65000);

        for (int i = 0; i < 65000; ++i)
            data[i] = (juce::uint8) (i % 127);

        midi.addEvent (juce::MidiMessage::createSysExMessage (data.get(), 65000), 3);

        for (int i = 0; i < 100; ++i)
        {
            midi.addEvent (juce::MidiMessage::noteOn (1 + i % 16, i, (juce::uint8) 90), 5 + i % 40);
            midi.addEvent (juce::MidiMessage::noteOff (1 + i % 16, i), 45 + i % 15);
        }

        midi.addEvent (juce::MidiMessage::createSysExMessage (data.get() + 7, 20000), 50);
        return midi;
    }
}

/** An AudioThread of its own with the test plug-in, and the bridge's side of
    either transport, driven with the waits the bridge gives each block. */
class Exchange : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        index = juce::Random::getSystemRandom().nextInt (1 << 30);
        plugin = std::make_unique<TestAudioPlugin>();
        thread = std::make_unique<AudioThread> (index);
        thread->setPlugin (plugin.get());

        ASSERT_TRUE (thread->stopForPrepare());
        thread->setBlockSize (blockSize, numChans);
        ASSERT_EQ (thread->useSharedRegion (shared()), shared());
        thread->attachPlayHead();
        plugin->prepareToPlay (44100.0, blockSize);
        thread->start();

        if (shared())
        {
            ASSERT_TRUE (region.open (thread->getSharedRegionName()));
        }
        else
        {
            ASSERT_TRUE (pipes.open (index));
            pipes.reserve (numChans, blockSize, 65536);
        }

        input.setSize (numChans, blockSize);
        output.setSize (numChans, blockSize);
        midiOut.ensureSize (1 << 18);
    }

    void TearDown() override
    {
        plugin->release();
        region.close();
        pipes.close();
        thread.reset();
        plugin.reset();
    }

    bool shared() const     { return GetParam(); }

    ExchangeResult exchange (int block, int waitMs, const juce::MidiBuffer& midiIn = {})
    {
        for (int c = 0; c < numChans; ++c)
            for (int s = 0; s < blockSize; ++s)
                input.setSample (c, s, inputSample (block, c, s));

        output.clear();

        ExchangeWait wait;
        wait.limitMs = waitMs;
        const juce::AudioPlayHead::CurrentPositionInfo position;

        return shared() ? region.exchange (input.getArrayOfReadPointers(), numChans, blockSize, position, midiIn,
                                           output.getArrayOfWritePointers(), midiOut, wait)
                        : pipes.exchange (input.getArrayOfReadPointers(), numChans, blockSize, position, midiIn,
                                          output.getArrayOfWritePointers(), midiOut, wait);
    }

    /** Whether the output is the plug-in's answer to this block (twice its input). */
    ::testing::AssertionResult isAnswerTo (int block) const
    {
        for (int c = 0; c < numChans; ++c)
            for (int s = 0; s < blockSize; ++s)
                if (output.getSample (c, s) != 2.0f * inputSample (block, c, s))
                    return ::testing::AssertionFailure() << "channel " << c << " sample " << s << " is " << output.getSample (c, s)
                                                         << ", not the answer to block " << block;

        return ::testing::AssertionSuccess();
    }

    int index = 0;
    std::unique_ptr<TestAudioPlugin> plugin;
    std::unique_ptr<AudioThread> thread;
    SharedAudioClient region;
    AudioPipeClient pipes;
    juce::AudioBuffer<float> input, output;
    juce::MidiBuffer midiOut;
};

INSTANTIATE_TEST_SUITE_P (BothTransports, Exchange, ::testing::Bool(), transportName);

//==============================================================================
TEST_P (Exchange, ALateAnswerCostsItsBlocksOnlyAndTheStreamFindsItsStepWithoutAPrepare)
{
    LogCursor log;
    ASSERT_EQ (exchange (0, answerWaitMs), ExchangeResult::answered);
    EXPECT_TRUE (isAnswerTo (0));

    // Block 1 is held in the plug-in: late. Block 2 comes while it is still
    // held: late too, and never sent (the stream is busy with block 1).
    plugin->holding = true;
    EXPECT_EQ (exchange (1, lateWaitMs), ExchangeResult::late);
    EXPECT_EQ (exchange (2, lateWaitMs), ExchangeResult::late);
    EXPECT_EQ (plugin->heldBlocks.load(), 1);

    // Once Hostling answers block 1, that answer is thrown away and every
    // block from then on gets its own answer.
    plugin->release();

    for (int block = 3; block < 8; ++block)
    {
        SCOPED_TRACE ("block " + std::to_string (block));
        ASSERT_EQ (exchange (block, answerWaitMs), ExchangeResult::answered);
        EXPECT_TRUE (isAnswerTo (block));
    }

    // Blocks 0, 1 and 3 to 7 reached the plug-in, each once; block 2 never did.
    EXPECT_EQ (plugin->getNumCalls(), 7);
    EXPECT_EQ (log.count ("over limits"), 0);
    EXPECT_EQ (log.count ("input quiet again"), 0);
}

TEST_P (Exchange, AStreamThatOnlyLooksFindsTheLateAnswerOnceItHasCome)
{
    ASSERT_EQ (exchange (0, answerWaitMs), ExchangeResult::answered);

    plugin->holding = true;
    EXPECT_EQ (exchange (1, lateWaitMs), ExchangeResult::late);

    // Looking without waiting changes nothing while the plug-in holds the block.
    ExchangeWait look;
    look.limitMs = 0;
    auto finish = [&] { return shared() ? region.finishLateAnswer (look) : pipes.finishLateAnswer (look); };
    EXPECT_EQ (finish(), ExchangeResult::late);

    plugin->release();

    // The answer comes while the test looks; a look never waits, so the
    // test waits for the state it checks (the bound only ends a failed run).
    auto found = ExchangeResult::late;
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) answerWaitMs;

    while ((found = finish()) == ExchangeResult::late && juce::Time::getMillisecondCounter() < end)
        juce::Thread::sleep (1);

    ASSERT_EQ (found, ExchangeResult::answered);
    ASSERT_EQ (exchange (2, answerWaitMs), ExchangeResult::answered);
    EXPECT_TRUE (isAnswerTo (2));
}

TEST_P (Exchange, MidiOfAnySizeArrivesWholeBothWays)
{
    const auto midi = lotsOfMidi();
    ASSERT_GT (midi.data.size(), SharedAudioLayout::midiCapacity);

    LogCursor log;
    ASSERT_EQ (exchange (0, answerWaitMs, midi), ExchangeResult::answered);
    EXPECT_TRUE (isAnswerTo (0));

    ASSERT_EQ (midiOut.data.size(), midi.data.size());
    EXPECT_TRUE (std::equal (midiOut.data.begin(), midiOut.data.end(), midi.data.begin()));
    EXPECT_EQ (plugin->getCall (0).midiEvents, midi.getNumEvents());

    // The stream goes on as before, with MIDI and without.
    juce::MidiBuffer note;
    note.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 7);
    ASSERT_EQ (exchange (1, answerWaitMs, note), ExchangeResult::answered);
    EXPECT_TRUE (isAnswerTo (1));
    EXPECT_EQ (midiOut.getNumEvents(), 1);
    ASSERT_EQ (exchange (2, answerWaitMs), ExchangeResult::answered);
    EXPECT_TRUE (midiOut.isEmpty());
    EXPECT_EQ (plugin->getNumCalls(), 3);
    EXPECT_EQ (log.count ("out of order"), 0);
    EXPECT_EQ (log.count ("over limit"), 0);
}

TEST_P (Exchange, AnExchangeAllocatesNothingOnTheCallersThread)
{
    juce::MidiBuffer notes;
    notes.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 3);
    notes.addEvent (juce::MidiMessage::noteOff (1, 60), 30);

    ASSERT_EQ (exchange (0, answerWaitMs, notes), ExchangeResult::answered);
    AllocationWatch::watch (pthread_self());

    const juce::MidiBuffer none;
    bool allAnswered = true;

    for (int block = 1; block < 50; ++block)
        allAnswered = exchange (block, answerWaitMs, block % 2 == 0 ? notes : none) == ExchangeResult::answered && allAnswered;

    AllocationWatch::stop();
    EXPECT_TRUE (allAnswered);
    EXPECT_EQ (AllocationWatch::count(), 0);
}

//==============================================================================
/** A region whose Hostling offers no MIDI parts (as one built before them):
    a block with more MIDI than the area holds sends the complete events that
    fit, and the stream goes on. */
TEST (ExchangeWithAnOlderHostling, MoreMidiThanTheAreaSendsTheEventsThatFit)
{
    const auto index = juce::Random::getSystemRandom().nextInt (1 << 30);
    TestAudioPlugin plugin;
    AudioThread thread (index);
    thread.setPlugin (&plugin);
    ASSERT_TRUE (thread.stopForPrepare());
    thread.setBlockSize (blockSize, numChans);
    ASSERT_TRUE (thread.useSharedRegion (true));
    thread.attachPlayHead();
    thread.start();

    SharedAudioRegion view;
    juce::String error;
    ASSERT_TRUE (view.open (thread.getSharedRegionName(), error)) << error;
    SharedAudioSignal::setField (view.getBase(), SharedAudioLayout::featuresOffset, 0);

    SharedAudioClient client;
    ASSERT_TRUE (client.open (thread.getSharedRegionName()));
    EXPECT_FALSE (client.takesMidiInParts());

    const auto midi = lotsOfMidi();
    juce::AudioBuffer<float> buffer (numChans, blockSize);
    buffer.clear();
    juce::MidiBuffer answer;
    ExchangeWait wait;
    wait.limitMs = answerWaitMs;

    ASSERT_EQ (client.exchange (buffer.getArrayOfReadPointers(), numChans, blockSize, {}, midi,
                                buffer.getArrayOfWritePointers(), answer, wait), ExchangeResult::answered);

    const auto fitting = AudioBlockFrame::wellFormedMidiSize (midi.data.begin(), SharedAudioLayout::midiCapacity);
    ASSERT_EQ (answer.data.size(), fitting);
    EXPECT_TRUE (std::equal (answer.data.begin(), answer.data.end(), midi.data.begin()));

    ASSERT_EQ (client.exchange (buffer.getArrayOfReadPointers(), numChans, blockSize, {}, {},
                                buffer.getArrayOfWritePointers(), answer, wait), ExchangeResult::answered);
    EXPECT_EQ (plugin.getNumCalls(), 2);

    client.close();
    view.close();
    plugin.release();
}

/** A pipe pair whose Hostling takes no more MIDI in a block than every
    Hostling does (it did not answer "midiBytesPerBlock"): a block with more
    sends the complete events that fit, and the stream goes on. */
TEST (ExchangeWithAnOlderHostling, MoreMidiThanItTakesOnThePipesSendsTheEventsThatFit)
{
    const auto index = juce::Random::getSystemRandom().nextInt (1 << 30);
    TestAudioPlugin plugin;
    AudioThread thread (index);
    thread.setPlugin (&plugin);
    ASSERT_TRUE (thread.stopForPrepare());
    thread.setBlockSize (blockSize, numChans);
    thread.attachPlayHead();
    thread.start();

    AudioPipeClient client;
    ASSERT_TRUE (client.open (index));
    client.midiBytesAccepted = AudioPipeClient::everyHostlingsMidiBytes;

    const auto midi = lotsOfMidi();
    juce::AudioBuffer<float> buffer (numChans, blockSize);
    buffer.clear();
    juce::MidiBuffer answer;
    ExchangeWait wait;
    wait.limitMs = answerWaitMs;

    ASSERT_EQ (client.exchange (buffer.getArrayOfReadPointers(), numChans, blockSize, {}, midi,
                                buffer.getArrayOfWritePointers(), answer, wait), ExchangeResult::answered);

    const auto fitting = AudioBlockFrame::wellFormedMidiSize (midi.data.begin(), AudioPipeClient::everyHostlingsMidiBytes);
    ASSERT_GT (fitting, 0);
    ASSERT_EQ (answer.data.size(), fitting);
    EXPECT_TRUE (std::equal (answer.data.begin(), answer.data.end(), midi.data.begin()));

    ASSERT_EQ (client.exchange (buffer.getArrayOfReadPointers(), numChans, blockSize, {}, {},
                                buffer.getArrayOfWritePointers(), answer, wait), ExchangeResult::answered);
    EXPECT_EQ (plugin.getNumCalls(), 2);

    client.close();
    plugin.release();
}
