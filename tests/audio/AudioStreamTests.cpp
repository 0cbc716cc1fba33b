/*
 * Tests AudioThread, which reads blocks from a pair of FIFOs named after an index, runs a
 * TestAudioPlugin on them and writes the results back, with AudioPipeClient as the peer. The
 * AudioPipes tests check how the FIFOs are made, reused, refused and removed. The AudioStream
 * fixture prepares the thread as a host's prepareToPlay would, connects a client and exchanges
 * known blocks. Its tests check output, MIDI, play-head records, log lines, behaviour on malformed
 * blocks and that the audio thread allocates nothing.
 */
#include <gtest/gtest.h>
#include "AllocationWatch.h"
#include "AudioPipeClient.h"
#include "AudioPipeFiles.h"
#include "AudioTestSupport.h"
#include "AudioThread.h"
#include "TestAudioPlugin.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qarn;
using namespace qarn::test;

namespace
{
    int drawIndex()
    {
        // A random index in [0, 2^30) keeps repeated or parallel runs on different FIFO names.
        return juce::Random::getSystemRandom().nextInt (1 << 30);
    }

    juce::File fifo (int index, const char* suffix)
    {
        return AudioPipeFiles::fifoFile (AudioPipeFiles::pipeName (index), suffix);
    }

    float inputSample (int channel, int sample)
    {
        // Every sample is distinct and known, e.g. channel 1, sample 10 gives 0.02 + 0.001 =
        // 0.021; expectProcessedOutput looks for twice that.
        return 0.01f * (float) (channel + 1) + 0.0001f * (float) sample;
    }

    /** Waits until the audio thread has read everything written to the "_in"
        FIFO: a second write end of the same FIFO tells how many bytes are
        still in it, without taking any. */
    bool waitUntilInputConsumed (int index, int timeoutMs = 5000)
    {
        // A non-blocking write-only open of a FIFO fails when nothing has it open for reading, so
        // a thread without its read end gives false.
        const int fd = ::open (fifo (index, "_in").getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK);

        if (fd < 0)
            return false;

        auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        // Starts at 1 so that a failing first ioctl reports the input as not consumed.
        int pending = 1;

        // FIONREAD tells how many bytes wait in the FIFO; checked every 1 ms until zero or the
        // time-out.
        while (::ioctl (fd, FIONREAD, &pending) == 0 && pending > 0 && juce::Time::getMillisecondCounter() < end)
            juce::Thread::sleep (1);

        ::close (fd);
        return pending == 0;
    }

    juce::AudioPlayHead::CurrentPositionInfo somePosition()
    {
        juce::AudioPlayHead::CurrentPositionInfo p;
        p.bpm = 133.5;
        p.timeSigNumerator = 7;
        p.timeSigDenominator = 8;
        p.timeInSamples = 441000;
        p.timeInSeconds = 10.0;
        p.editOriginTime = 1.5;
        p.ppqPosition = 22.25;
        p.ppqPositionOfLastBarStart = 21.0;
        p.isPlaying = true;
        p.isRecording = true;
        p.ppqLoopStart = 8.0;
        p.ppqLoopEnd = 24.0;
        p.isLooping = true;
        return p;
    }
}

class AudioStream : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each test gets a fresh index, plug-in and thread, with the plug-in set before any
        // prepare.
        index = drawIndex();
        plugin = std::make_unique<TestAudioPlugin>();
        thread = std::make_unique<AudioThread> (index);
        thread->setPlugin (plugin.get());
    }

    void TearDown() override
    {
        // The client goes first, then the thread, then the plug-in the thread points to.
        client.close();
        thread.reset();
        plugin.reset();
    }

    /** The prepare step, as the "prepareToPlay" handler runs it. */
    void prepare (int blockSize, int numChans)
    {
        // An ASSERT in a void helper returns only from the helper; the calling test keeps running.
        ASSERT_TRUE (thread->stopForPrepare());
        thread->setBlockSize (blockSize, numChans);
        thread->attachPlayHead();

        plugin->prepareToPlay (44100.0, blockSize);

        thread->start();
    }

    void openClient()
    {
        ASSERT_TRUE (client.open (index));
    }

    /** Sends one block of known input; the answer lands in `output` and `midiOut`. */
    bool exchange (int numChans, int numSamples,
                   const juce::MidiBuffer& midiIn = {},
                   const juce::AudioPlayHead::CurrentPositionInfo& position = {})
    {
        // At least 1 x 1 so a block of zero samples or channels still has a buffer; only numChans
        // x numSamples is sent.
        juce::AudioBuffer<float> input (juce::jmax (1, numChans), juce::jmax (1, numSamples));

        for (int c = 0; c < numChans; ++c)
            for (int s = 0; s < numSamples; ++s)
                input.setSample (c, s, inputSample (c, s));

        output.setSize (juce::jmax (1, numChans), juce::jmax (1, numSamples));
        // Cleared so samples left from the previous exchange cannot pass the check.
        output.clear();
        return client.process (input, numChans, numSamples, position, midiIn, output, midiOut);
    }

    void expectProcessedOutput (int numChans, int numSamples)
    {
        for (int c = 0; c < numChans; ++c)
            for (int s = 0; s < numSamples; ++s)
                ASSERT_FLOAT_EQ (output.getSample (c, s), 2.0f * inputSample (c, s)) << "channel " << c << " sample " << s;
    }

    int index = 0;
    std::unique_ptr<TestAudioPlugin> plugin;
    std::unique_ptr<AudioThread> thread;
    AudioPipeClient client;
    juce::AudioBuffer<float> output;
    juce::MidiBuffer midiOut;
};

//==============================================================================
TEST (AudioPipes, AreOwnerOnlyFifosRemovedWithTheThread)
{
    LogCursor log;
    auto index = drawIndex();

    {
        AudioThread thread (index);
        EXPECT_TRUE (thread.hasPipe());
        EXPECT_EQ (thread.getThreadName(), "QARNAudioThread" + juce::String (index));
        EXPECT_EQ (thread.timeoutMs, 100);

        for (auto suffix : { "_in", "_out" })
        {
            SCOPED_TRACE (suffix);
            auto file = fifo (index, suffix);
            // Index 42, for example, gives /tmp/AudioPipe42_in and /tmp/AudioPipe42_out.
            EXPECT_EQ (file.getFullPathName(), "/tmp/AudioPipe" + juce::String (index) + suffix);

            struct stat info {};
            ASSERT_EQ (::lstat (file.getFullPathName().toRawUTF8(), &info), 0);
            EXPECT_TRUE (S_ISFIFO (info.st_mode));
            // 07777 keeps only the permission bits, which must be owner read and write alone.
            EXPECT_EQ (info.st_mode & 07777, 0600u);
            EXPECT_EQ (info.st_uid, ::getuid());
        }
    }

    // Once the thread has gone out of scope, both FIFOs must be gone.
    EXPECT_FALSE (fifo (index, "_in").exists());
    EXPECT_FALSE (fifo (index, "_out").exists());

    auto lines = log.lines();
    EXPECT_TRUE (lines.contains ("created audio pipes: " + juce::String (index)));
    EXPECT_TRUE (lines.contains ("closing audio pipe: " + juce::String (index)));
    EXPECT_FALSE (lines.contains ("thread couldn't be stopped"));
}

TEST (AudioPipes, AnExistingPathIsReusedOnlyWhenItIsAFifoOfThisUser)
{
    struct Case
    {
        const char* what;
        std::function<void (const juce::File&)> make;
        bool reused;
    };

    auto target = juce::File::createTempFile ("target");
    target.replaceWithText ("not to be touched");

    // Each case puts something at the _in path before the thread is made; only the own FIFO is
    // reused, with its mode put back to 0600.
    const Case cases[] = {
        { "own FIFO with mode 0666", [] (const juce::File& f) { ::mkfifo (f.getFullPathName().toRawUTF8(), 0600);
                                                                 ::chmod (f.getFullPathName().toRawUTF8(), 0666); }, true },
        { "symbolic link",           [&] (const juce::File& f) { ::symlink (target.getFullPathName().toRawUTF8(), f.getFullPathName().toRawUTF8()); }, false },
        { "regular file",            [] (const juce::File& f) { f.replaceWithText ("x"); }, false },
        { "FIFO of another user",    [] (const juce::File& f) { ::mkfifo (f.getFullPathName().toRawUTF8(), 0600);
                                                                 // Only run as root, because of the check below.
                                                                 if (::chown (f.getFullPathName().toRawUTF8(), 65534, 65534) != 0) {} }, false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);

        if (juce::String (c.what) == "FIFO of another user" && ::getuid() != 0)
            continue; // only root can give a file away

        LogCursor log;
        auto index = drawIndex();
        auto in = fifo (index, "_in");
        c.make (in);

        {
            AudioThread thread (index);
            EXPECT_EQ (thread.hasPipe(), c.reused);
            // A refused path logs exactly one creation failure.
            EXPECT_EQ (log.count ("audio pipe creation failed"), c.reused ? 0 : 1);

            struct stat info {};
            ASSERT_EQ (::lstat (in.getFullPathName().toRawUTF8(), &info), 0);

            if (c.reused)
                EXPECT_EQ (info.st_mode & 07777, 0600u);
            else
                EXPECT_FALSE (fifo (index, "_out").exists()) << "nothing of a refused pair is left";
        }

        if (c.reused)
        {
            EXPECT_FALSE (in.exists());
        }
        else
        {
            // Whatever the case made is left for the test to remove; the link target's text is
            // checked at the end to show nothing was written through the link.
            EXPECT_TRUE (in.existsAsFile() || in.isSymbolicLink() || AudioPipeFiles::isOwnFifo (in) || in.exists());
            ::unlink (in.getFullPathName().toRawUTF8());
        }
    }

    EXPECT_EQ (target.loadFileAsString(), "not to be touched");
    target.deleteFile();
}

TEST (AudioPipes, FailedCreationMakesTheHeaderWaitPacedAndStoppable)
{
    auto index = drawIndex();
    auto in = fifo (index, "_in");
    // A regular file in the way makes pipe creation fail.
    in.replaceWithText ("in the way");

    LogCursor log;
    TestAudioPlugin plugin;
    juce::uint32 elapsed = 0;

    {
        AudioThread thread (index);
        ASSERT_FALSE (thread.hasPipe());
        thread.setPlugin (&plugin);
        thread.setBlockSize (64, 2);
        auto started = juce::Time::getMillisecondCounter();
        thread.start();
        // At least three failed first reads are awaited, within 10 s.
        ASSERT_TRUE (log.waitFor ("first read of audio pipe failed", 10000, 3));

        // Stoppable: it returns within its own wait, far from the 10 s a
        // stuck thread would cost.
        EXPECT_TRUE (thread.stopForPrepare());
        elapsed = juce::Time::getMillisecondCounter() - started;
    }

    // One attempt per time-out of 100 ms, not a spin: never more attempts
    // than the time they took allows.
    const auto attempts = log.count ("first read of audio pipe failed");
    EXPECT_GE (attempts, 3);
    // One attempt per 100 ms at most: 450 ms elapsed allows up to 6 attempts, the 2 covering the
    // first attempt and rounding.
    EXPECT_LE (attempts, (int) (elapsed / 100) + 2);
    EXPECT_EQ (log.count ("leaving audio loop in beginning"), 1);

    in.deleteFile();
}

//==============================================================================
TEST_F (AudioStream, ABlockIsProcessedAndAnswered)
{
    prepare (64, 2);
    openClient();

    ASSERT_TRUE (exchange (2, 64));
    expectProcessedOutput (2, 64);
    EXPECT_TRUE (midiOut.isEmpty());

    ASSERT_EQ (plugin->getNumCalls(), 1);
    EXPECT_EQ (plugin->getCall (0).numChannels, 2);
    EXPECT_EQ (plugin->getCall (0).numSamples, 64);

    // The system's name of the thread (what a peer sees in /proc) is the
    // first 15 characters of its name.
    juce::StringArray systemNames;

    // Each directory in /proc/self/task is one thread of this process; its comm file holds the
    // system's name, and "QARNAudioThread" is exactly 15 characters.
    for (const auto& task : juce::RangedDirectoryIterator (juce::File ("/proc/self/task"), false, "*", juce::File::findDirectories))
        systemNames.add (task.getFile().getChildFile ("comm").loadFileAsString().trim());

    EXPECT_TRUE (systemNames.contains ("QARNAudioThread")) << systemNames.joinIntoString (", ");
}

TEST_F (AudioStream, AZeroChannelHeaderIsConsumed)
{
    prepare (64, 2);
    openClient();

    // Two raw zeros form a header of zero channels and zero samples; the following block must
    // still line up.
    const juce::uint32 zero = 0;
    ASSERT_TRUE (client.writeRaw (&zero, 4));
    ASSERT_TRUE (client.writeRaw (&zero, 4));
    ASSERT_TRUE (exchange (2, 64));
    expectProcessedOutput (2, 64);
    EXPECT_EQ (plugin->getNumCalls(), 1);
}

TEST_F (AudioStream, AHeaderWhileNoPluginIsSetIsConsumed)
{
    thread->setPlugin (nullptr);
    prepare (64, 2);
    openClient();

    // A lone 4-byte header while no plug-in is set.
    const juce::uint32 header = 2;
    ASSERT_TRUE (client.writeRaw (&header, 4));
    ASSERT_TRUE (waitUntilInputConsumed (index));

    // With the plug-in set, the next block is read from a fresh header: the
    // 4 bytes above were consumed, not left to be read as one. The plug-in
    // is set while the thread is stopped.
    ASSERT_TRUE (thread->stopForPrepare());
    thread->setPlugin (plugin.get());
    prepare (64, 2);
    ASSERT_TRUE (exchange (2, 64));
    expectProcessedOutput (2, 64);
    EXPECT_EQ (plugin->getNumCalls(), 1);
}

TEST_F (AudioStream, FiveChannelsLogLargeNumChansAndAreProcessed)
{
    LogCursor log;
    prepare (32, 5);
    openClient();

    // Once per start, not once per block: a line per block would allocate
    // and write a file on the audio thread of every wide block.
    for (int block = 0; block < 3; ++block)
    {
        ASSERT_TRUE (exchange (5, 32));
        expectProcessedOutput (5, 32);
    }

    // Three wide blocks, one log line.
    EXPECT_EQ (log.count ("largeNumChans"), 1);
    EXPECT_EQ (plugin->getCall (0).numChannels, 5);
}

TEST_F (AudioStream, AShortBlockThenAFullBlock)
{
    prepare (64, 2);
    openClient();

    ASSERT_TRUE (exchange (2, 20));
    expectProcessedOutput (2, 20);
    ASSERT_TRUE (exchange (2, 64));
    expectProcessedOutput (2, 64);
    // A zero-sample block still reaches the plug-in, as the third call shows.
    ASSERT_TRUE (exchange (2, 0));

    ASSERT_EQ (plugin->getNumCalls(), 3);
    EXPECT_EQ (plugin->getCall (0).numSamples, 20);
    EXPECT_EQ (plugin->getCall (0).numChannels, 2);
    EXPECT_EQ (plugin->getCall (1).numSamples, 64);
    EXPECT_EQ (plugin->getCall (2).numSamples, 0);
    EXPECT_EQ (thread->getBuffer().getNumChannels(), 2);
}

TEST_F (AudioStream, BufferChannelsBeyondNumChansAreSilentAndNotSent)
{
    // The thread is destroyed before the plug-in it points to is replaced.
    thread.reset();
    plugin = std::make_unique<TestAudioPlugin> (4);
    thread = std::make_unique<AudioThread> (index);
    thread->setPlugin (plugin.get());
    plugin->fillFrom = 2;
    prepare (64, 2);
    openClient();

    for (int block = 0; block < 3; ++block)
    {
        ASSERT_TRUE (exchange (2, 64));
        expectProcessedOutput (2, 64);
        EXPECT_TRUE (midiOut.isEmpty()) << "only 2 channels came back before the MIDI count";

        auto call = plugin->getCall (block);
        EXPECT_EQ (call.numChannels, 4);
        // The plug-in sees 4 channels while only 2 are sent; mask 0x3 means only channels 0 and 1
        // carried sound.
        EXPECT_EQ (call.nonSilentChannels, 0x3u) << "channels 2 and 3 were silent for the plug-in";
    }
}

TEST_F (AudioStream, MidiCountZeroAndMidiInToOut)
{
    prepare (64, 2);
    openClient();

    ASSERT_TRUE (exchange (2, 64));
    // A block without MIDI gets an empty MIDI buffer back.
    EXPECT_EQ (midiOut.data.size(), 0);

    juce::MidiBuffer midiIn;
    midiIn.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 3);
    midiIn.addEvent (juce::MidiMessage::controllerEvent (2, 7, 64), 10);
    midiIn.addEvent (juce::MidiMessage::noteOff (1, 60), 40);

    ASSERT_TRUE (exchange (2, 64, midiIn));
    EXPECT_EQ (plugin->getCall (1).midiEvents, 3);
    // By default MIDI comes back byte for byte; in clear mode none comes back though the plug-in
    // still saw 3 events.
    EXPECT_EQ (midiOut.data, midiIn.data);

    plugin->midiMode = TestAudioPlugin::MidiMode::clear;
    ASSERT_TRUE (exchange (2, 64, midiIn));
    EXPECT_EQ (plugin->getCall (2).midiEvents, 3);
    EXPECT_EQ (midiOut.data.size(), 0);
}

TEST_F (AudioStream, MalformedMidiIsCutToItsCompleteEvents)
{
    prepare (64, 2);
    openClient();

    juce::MidiBuffer midiIn;
    midiIn.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 3);
    auto complete = midiIn.data;
    for (auto b : { 5, 0, 0, 0, 0xff, 0x7f, 0x90 }) // claims 32767 bytes, carries 1
        midiIn.data.add ((juce::uint8) b);

    ASSERT_TRUE (exchange (2, 64, midiIn));
    EXPECT_EQ (plugin->getCall (0).midiEvents, 1);
    // The incomplete tail is dropped, so both the plug-in and the reply see one event.
    EXPECT_EQ (midiOut.data, complete);
}

TEST_F (AudioStream, PlayHeadReportsTheRecordOfTheBlock)
{
    prepare (64, 2);
    openClient();

    ASSERT_TRUE (exchange (2, 64));
    auto first = plugin->getCall (0);
    // Even a default record counts as present.
    EXPECT_TRUE (first.positionPresent);
    EXPECT_EQ (first.position, juce::AudioPlayHead::CurrentPositionInfo());

    const auto sent = somePosition();
    ASSERT_TRUE (exchange (2, 64, {}, sent));
    auto second = plugin->getCall (1);
    EXPECT_EQ (second.position.bpm, 133.5);
    EXPECT_EQ (second.position.timeSigNumerator, 7);
    EXPECT_EQ (second.position.timeSigDenominator, 8);
    EXPECT_EQ (second.position.timeInSamples, 441000);
    EXPECT_EQ (second.position.timeInSeconds, 10.0);
    EXPECT_EQ (second.position.editOriginTime, 1.5);
    EXPECT_EQ (second.position.ppqPosition, 22.25);
    EXPECT_EQ (second.position.ppqPositionOfLastBarStart, 21.0);
    EXPECT_TRUE (second.position.isPlaying);
    EXPECT_TRUE (second.position.isRecording);
    EXPECT_EQ (second.position.ppqLoopStart, 8.0);
    EXPECT_EQ (second.position.ppqLoopEnd, 24.0);
    EXPECT_TRUE (second.position.isLooping);
    // The frame rate comes out as fps23976 although somePosition leaves it unset.
    EXPECT_EQ (second.frameRate, juce::AudioPlayHead::FrameRate (juce::AudioPlayHead::fps23976));

    // The thread's play head keeps the record of the last block.
    auto stored = thread->getPlayHead().getStoredPosition();
    EXPECT_EQ (stored.bpm, 133.5);
    EXPECT_EQ (stored.frameRate, juce::AudioPlayHead::FrameRate (juce::AudioPlayHead::fps23976));
}

TEST_F (AudioStream, FirstBlockLinesAfterEveryStart)
{
    const juce::StringArray expected {
        "start audio thread",
        "first read of audio pipe succeeded",
        "first callback: received 2 chans and 48 samples",
        "firstcallback: playHead info received",
        "first plugin audio callback with 2 chans and 48 samples",
        "first audio callback now sending the results",
        "first audio callback completed with 2 chans and 48 samples",
    };

    // The client is opened once; both starts reuse it.
    openClient();

    for (int start = 0; start < 2; ++start)
    {
        SCOPED_TRACE (start);
        LogCursor log;

        prepare (48, 2);
        ASSERT_TRUE (log.waitFor ("start audio thread", 2000));
        ASSERT_TRUE (exchange (2, 48));
        // A second block makes sure all lines of the first one are written.
        ASSERT_TRUE (exchange (2, 48));
        ASSERT_TRUE (log.waitFor ("first audio callback completed with ", 2000));

        juce::StringArray lines;
        for (auto& line : log.lines())
            if (line != "first read of audio pipe failed"       // while no data came yet
                 && ! line.startsWith ("leaving audio loop"))   // the stop before the start, seen
                lines.add (line);                               // waiting or right after a block

        EXPECT_EQ (lines, expected) << lines.joinIntoString (" | ");
    }
}

TEST_F (AudioStream, AStopWhileNoDataFlowsEndsWithinATimeOut)
{
    LogCursor log;
    prepare (64, 2);
    ASSERT_TRUE (log.waitFor ("first read of audio pipe failed", 5000));

    // The stop is seen within one pipe wait; a thread that missed it would
    // keep the stop waiting for its full 10 s.
    auto started = juce::Time::getMillisecondCounter();
    ASSERT_TRUE (thread->stopForPrepare());
    auto elapsed = juce::Time::getMillisecondCounter() - started;

    // Far below the 10 s a thread that missed the stop would cost.
    EXPECT_LT (elapsed, 5000u);
    EXPECT_EQ (log.count ("leaving audio loop in beginning"), 1);
    EXPECT_FALSE (thread->isThreadRunning());
}

TEST_F (AudioStream, AStopAfterABlockLeavesAfterWriting)
{
    prepare (64, 2);
    openClient();
    ASSERT_TRUE (exchange (2, 64));
    LogCursor log;

    // The stop request is seen after the block in progress: it is made once
    // the thread has read this block's header and position record.
    ASSERT_TRUE (client.writeHeader (2, 64));
    ASSERT_TRUE (client.writePosition ({}));
    ASSERT_TRUE (waitUntilInputConsumed (index));
    // Made only after the header and position were consumed, so the thread is already inside this
    // block.
    thread->signalThreadShouldExit();

    // The block is fed by hand: each channel's 64 floats, each answered by a one-byte ack; then a
    // 4-byte MIDI count; then each channel is read back and acked; then the reply's MIDI count is
    // read.
    juce::AudioBuffer<float> channel (1, 64);
    channel.clear();
    juce::uint8 ack = 0;
    for (int c = 0; c < 2; ++c)
    {
        ASSERT_TRUE (client.writeRaw (channel.getReadPointer (0), 64 * 4));
        ASSERT_TRUE (client.readRaw (&ack, 1)) << log.lines().joinIntoString (" | ");
        EXPECT_EQ (ack, 1);
    }

    const juce::uint32 noMidi = 0;
    ASSERT_TRUE (client.writeRaw (&noMidi, 4));

    for (int c = 0; c < 2; ++c)
    {
        ASSERT_TRUE (client.readRaw (channel.getWritePointer (0), 64 * 4));
        ASSERT_TRUE (client.writeRaw (&ack, 1));
    }

    juce::int32 midiCount = -1;
    ASSERT_TRUE (client.readRaw (&midiCount, 4));
    EXPECT_EQ (midiCount, 0);

    ASSERT_TRUE (log.waitFor ("leaving audio loop after writing", 2000));
}

TEST_F (AudioStream, AnOverLimitBlockNeverReachesTheBuffer)
{
    prepare (64, 2);
    openClient();

    struct Case { const char* what; juce::uint32 numChans; juce::int32 numSamples; };
    // Each case claims more than prepare (64, 2) allows.
    const Case cases[] = {
        { "more samples than prepared",   2, 65 },
        { "more channels than the buffer", 3, 64 },
        { "negative sample count",        2, -1 },
        { "huge channel count",           0x41414141u, 64 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        LogCursor log;
        const auto callsBefore = plugin->getNumCalls();

        ASSERT_TRUE (client.writeHeader (c.numChans, c.numSamples));
        ASSERT_TRUE (client.writePosition ({}));

        // A body of marker samples that must never show in the buffer.
        juce::HeapBlock<float> marker (4096);
        juce::FloatVectorOperations::fill (marker.get(), 99.0f, 4096);
        // 4096 marker floats follow whatever the header claimed.
        client.writeRaw (marker.get(), 4096 * 4);

        ASSERT_TRUE (log.waitFor ("block over limits, input discarded: ", 2000));
        // Input is thrown away until the pipe goes quiet; after that a normal exchange must line
        // up again.
        ASSERT_TRUE (log.waitFor ("input quiet again, waiting for the next block", 5000));

        EXPECT_EQ (plugin->getNumCalls(), callsBefore);
        EXPECT_FALSE (holdsSample (thread->getBuffer(), 99.0f));

        ASSERT_TRUE (exchange (2, 64));
        expectProcessedOutput (2, 64);
        EXPECT_EQ (plugin->getNumCalls(), callsBefore + 1);
    }
}

TEST_F (AudioStream, AnOverLimitMidiCountIsProcessedWithoutMidi)
{
    prepare (64, 2);
    openClient();
    LogCursor log;

    ASSERT_TRUE (client.writeHeader (2, 64));
    ASSERT_TRUE (client.writePosition ({}));

    juce::AudioBuffer<float> channel (1, 64);
    channel.clear();
    juce::uint8 ack = 0;

    for (int c = 0; c < 2; ++c)
    {
        ASSERT_TRUE (client.writeRaw (channel.getReadPointer (0), 64 * 4));
        ASSERT_TRUE (client.readRaw (&ack, 1));
    }

    // 0x7fffffff is the 2147483647 the log line below reports.
    const juce::uint32 hugeMidi = 0x7fffffff;
    ASSERT_TRUE (client.writeRaw (&hugeMidi, 4));

    for (int c = 0; c < 2; ++c)
    {
        ASSERT_TRUE (client.readRaw (channel.getWritePointer (0), 64 * 4));
        ASSERT_TRUE (client.writeRaw (&ack, 1));
    }

    juce::int32 midiCount = -1;
    ASSERT_TRUE (client.readRaw (&midiCount, 4));
    // The block is still answered, with a MIDI count of 0.
    EXPECT_EQ (midiCount, 0);
    EXPECT_EQ (plugin->getCall (0).midiEvents, 0);
    EXPECT_EQ (log.count ("MIDI byte count over limit, block processed without MIDI: 2147483647"), 1);

    ASSERT_TRUE (log.waitFor ("input quiet again, waiting for the next block", 5000));
    ASSERT_TRUE (exchange (2, 64));
    expectProcessedOutput (2, 64);
}

TEST_F (AudioStream, NoAllocationOnTheAudioThreadAfterTheFirstBlock)
{
    prepare (64, 2);
    openClient();

    juce::MidiBuffer midiIn;
    midiIn.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 3);
    midiIn.addEvent (juce::MidiMessage::noteOff (1, 60), 30);

    // Once a second block is answered, the thread is past everything the
    // first block does once (its log lines included).
    ASSERT_TRUE (exchange (2, 64, midiIn));
    ASSERT_TRUE (exchange (2, 64, midiIn));
    // Watching starts only after two blocks, so one-time work of the first block is not counted.
    AllocationWatch::watch ((pthread_t) thread->getThreadId());

    for (int block = 0; block < 50; ++block)
    {
        // Every fifth block has 17 samples and every other block carries MIDI, so changing sizes
        // and MIDI on and off are both covered.
        const int samples = (block % 5 == 4) ? 17 : 64;
        ASSERT_TRUE (exchange (2, samples, block % 2 == 0 ? midiIn : juce::MidiBuffer()));
    }

    AllocationWatch::stop();
    EXPECT_EQ (AllocationWatch::count(), 0);
    // 2 blocks before watching plus 50 while watching.
    EXPECT_EQ (plugin->getNumCalls(), 52);
}

TEST_F (AudioStream, DestructionStopsTheThreadAndRemovesTheFifos)
{
    prepare (64, 2);
    openClient();
    LogCursor firstBlock;
    ASSERT_TRUE (exchange (2, 64));
    ASSERT_TRUE (firstBlock.waitFor ("first audio callback completed with ", 5000));
    LogCursor log;

    auto started = juce::Time::getMillisecondCounter();
    // Destroying the thread must stop it within 5 s, remove both FIFOs and take the play head back
    // from the plug-in.
    thread.reset();
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 5000u);

    EXPECT_FALSE (fifo (index, "_in").exists());
    EXPECT_FALSE (fifo (index, "_out").exists());
    EXPECT_EQ (plugin->getPlayHead(), nullptr);

    auto lines = log.lines();
    // The close is the first line logged after the block.
    EXPECT_EQ (lines[0], "closing audio pipe: " + juce::String (index));
    EXPECT_TRUE (lines.contains ("leaving audio loop in beginning") || lines.contains ("leaving audio loop after writing"));
    EXPECT_FALSE (lines.contains ("thread couldn't be stopped"));
}
