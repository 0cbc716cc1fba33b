/*
 * Runs the shared-memory transport of AudioThread beside its pipe transport and checks that both
 * give the same answers, along with the region file's mode, owner, size and removal, the thread
 * following the peer's processor, a stop while idle, and how corrupted region contents are
 * bounded. The fixture gives each test its own AudioThread and TestAudioPlugin under a random
 * index. prepare() repeats the handler's steps in order: stop, set the block size, choose the
 * transport, attach the play head, prepare the plug-in, start. play() sends blocks through either
 * client and records the output, the MIDI out and the plug-in's call for each block.
 */
#include <gtest/gtest.h>
#include "AudioPipeClient.h"
#include "AudioTestSupport.h"
#include "AudioThread.h"
#include "SharedAudioClient.h"
#include "TestAudioPlugin.h"

#include <algorithm>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qarn;
using namespace qarn::test;

namespace
{
    // A random index below 2^30 keeps the region and pipe names of separate test runs apart.
    int drawIndex()
    {
        return juce::Random::getSystemRandom().nextInt (1 << 30);
    }

    // regionName() begins with a slash, as the check on getSharedRegionName() shows, so the
    // concatenation gives the file under /dev/shm.
    juce::File regionFile (int index)
    {
        return juce::File ("/dev/shm" + SharedAudioLayout::regionName (index));
    }

    // Every field is set away from its default so the field-by-field comparison catches a field
    // that is dropped. isRecording is the inverse of isPlaying, so both boolean values travel. For
    // example, 128 samples gives timeInSeconds 128/44100 and ppqPosition 128/22050.
    juce::AudioPlayHead::CurrentPositionInfo positionAt (juce::int64 samples, bool playing)
    {
        juce::AudioPlayHead::CurrentPositionInfo p;
        p.bpm = 97.25;
        p.timeSigNumerator = 5;
        p.timeSigDenominator = 8;
        p.timeInSamples = samples;
        p.timeInSeconds = (double) samples / 44100.0;
        p.editOriginTime = 0.5;
        p.ppqPosition = (double) samples / 22050.0;
        p.ppqPositionOfLastBarStart = 2.5;
        p.isPlaying = playing;
        p.isRecording = ! playing;
        p.ppqLoopStart = 1.0;
        p.ppqLoopEnd = 9.0;
        p.isLooping = playing;
        return p;
    }

    /** One block of a stream: channels, samples, position and MIDI in. */
    struct Block
    {
        // These may be below the prepared 2 channels and 64 samples, and the sample count may be
        // zero.
        int numChans, numSamples;
        juce::AudioPlayHead::CurrentPositionInfo position;
        juce::MidiBuffer midi;
    };

    // Notes sit at samples 0 and 63, the first and last of a 64-sample block. The zero-sample
    // block keeps the position 209 of the block before it, so the block after it starts there too.
    std::vector<Block> someBlocks()
    {
        juce::MidiBuffer notes;
        notes.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
        notes.addEvent (juce::MidiMessage::controllerEvent (2, 7, 99), 13);
        notes.addEvent (juce::MidiMessage::noteOff (1, 60), 63);

        juce::MidiBuffer sysex;
        const juce::uint8 data[] = { 0x7d, 1, 2, 3, 4, 5 };
        sysex.addEvent (juce::MidiMessage::createSysExMessage (data, (int) sizeof (data)), 5);

        return {
            { 2, 64, positionAt (0, true), notes },
            { 2, 64, positionAt (64, true), {} },
            { 2, 17, positionAt (128, true), sysex },     // a short block
            { 1, 64, positionAt (145, false), notes },    // fewer channels than prepared
            { 2, 0, positionAt (209, false), {} },        // no samples at all
            { 2, 64, positionAt (209, true), notes },     // the full size again
        };
    }

    /** What came back for one block, and what the plug-in saw of it. */
    struct Answer
    {
        juce::AudioBuffer<float> output;
        juce::MidiBuffer midiOut;
        // The plug-in's record of its processBlock call for this block: sizes, MIDI counts and the
        // position it saw.
        TestAudioPlugin::Call call;
    };

    // A deterministic sample that differs by block, channel and sample, from -0.25 up to 0.249.
    // Example: block 1, channel 1, sample 0 gives (7 + 131) % 500 = 138, so 0.138 - 0.25 = -0.112.
    float inputSample (int block, int channel, int sample)
    {
        return 0.001f * (float) ((block * 7 + channel * 131 + sample) % 500) - 0.25f;
    }
}

/** An AudioThread of its own with the test plug-in, prepared for either transport. */
class SharedAudioStream : public ::testing::Test
{
protected:
    void SetUp() override
    {
        index = drawIndex();
        plugin = std::make_unique<TestAudioPlugin>();
        thread = std::make_unique<AudioThread> (index);
        // The plug-in has to be set before prepare() starts the thread.
        thread->setPlugin (plugin.get());
    }

    // The clients close before the thread goes, and destroying the thread removes the region. The
    // plug-in is reset last because the thread holds its pointer.
    void TearDown() override
    {
        shared.close();
        pipes.close();
        thread.reset();
        plugin.reset();
    }

    /** The prepare step as the "prepareToPlay" handler runs it, with the
        transport chosen: true when the shared region is in use. */
    bool prepare (int blockSize, int numChans, bool sharedMemory)
    {
        // The stop has to succeed before the block size and transport change under the thread.
        EXPECT_TRUE (thread->stopForPrepare());
        thread->setBlockSize (blockSize, numChans);
        // Returns whether the region is now in use, which is false whenever it was not asked for.
        const auto inUse = thread->useSharedRegion (sharedMemory);
        thread->attachPlayHead();
        plugin->prepareToPlay (44100.0, blockSize);
        thread->start();
        return inUse;
    }

    bool openShared()
    {
        // Takes the name from the thread instead of rebuilding it, so a name that does not match
        // the index shows up in the naming test rather than here.
        return shared.open (thread->getSharedRegionName());
    }

    std::vector<Answer> play (const std::vector<Block>& blocks, bool sharedMemory)
    {
        std::vector<Answer> answers;

        for (size_t b = 0; b < blocks.size(); ++b)
        {
            const auto& block = blocks[b];
            // The input is always 2 by 64. The block's own numChans and numSamples tell the client
            // how much of it to send.
            juce::AudioBuffer<float> input (2, 64);

            for (int c = 0; c < 2; ++c)
                for (int s = 0; s < 64; ++s)
                    input.setSample (c, s, inputSample ((int) b, c, s));

            Answer answer;
            answer.output.setSize (2, 64);
            answer.output.clear();
            // The plug-in's call count before the block. It is checked to grow by exactly one,
            // even for the zero-sample block, and it indexes that call.
            const auto callsBefore = plugin->getNumCalls();

            const bool ok = sharedMemory
                ? shared.process (input, block.numChans, block.numSamples, block.position, block.midi, answer.output, answer.midiOut)
                : pipes.process (input, block.numChans, block.numSamples, block.position, block.midi, answer.output, answer.midiOut);

            EXPECT_TRUE (ok) << "block " << b;
            EXPECT_EQ (plugin->getNumCalls(), callsBefore + 1) << "block " << b;
            answer.call = plugin->getCall (callsBefore);
            answers.push_back (std::move (answer));
        }

        return answers;
    }

    int index = 0;
    std::unique_ptr<TestAudioPlugin> plugin;
    std::unique_ptr<AudioThread> thread;
    AudioPipeClient pipes;
    SharedAudioClient shared;
};

//==============================================================================
TEST_F (SharedAudioStream, AnswersEqualThoseOfThePipesSampleForSample)
{
    // A gain other than 1 tells processed output apart from input passed straight through, as the
    // check on the first sample shows.
    plugin->gain = 0.75f;
    const auto blocks = someBlocks();

    // The pipes run first, so prepare() without the region returns false.
    ASSERT_FALSE (prepare (64, 2, false));
    ASSERT_TRUE (pipes.open (index));
    const auto throughPipes = play (blocks, false);

    // The cursor starts after the pipe run, so the counts at the end cover only the shared run.
    LogCursor log;
    ASSERT_TRUE (prepare (64, 2, true));
    ASSERT_TRUE (openShared());
    const auto throughRegion = play (blocks, true);

    ASSERT_EQ (throughPipes.size(), blocks.size());
    ASSERT_EQ (throughRegion.size(), blocks.size());

    for (size_t b = 0; b < blocks.size(); ++b)
    {
        SCOPED_TRACE ("block " + std::to_string (b));
        const auto& p = throughPipes[b];
        const auto& r = throughRegion[b];

        // Only the block's own channels and samples are compared; the rest of the 2 by 64 buffers
        // is not.
        for (int c = 0; c < blocks[b].numChans; ++c)
            for (int s = 0; s < blocks[b].numSamples; ++s)
                ASSERT_EQ (r.output.getSample (c, s), p.output.getSample (c, s)) << "channel " << c << " sample " << s;

        // Checking against the gain directly, not only against the pipes, fails even if both
        // transports went wrong in the same way.
        if (blocks[b].numSamples > 0)
            EXPECT_EQ (r.output.getSample (0, 0), 0.75f * inputSample ((int) b, 0, 0));

        // The raw MidiBuffer bytes are compared, so sample positions and event sizes have to match
        // too, not only the count of events.
        ASSERT_EQ (r.midiOut.data.size(), p.midiOut.data.size());
        EXPECT_TRUE (std::equal (r.midiOut.data.begin(), r.midiOut.data.end(), p.midiOut.data.begin()));
        EXPECT_EQ (r.midiOut.getNumEvents(), blocks[b].midi.getNumEvents());

        EXPECT_EQ (r.call.numSamples, p.call.numSamples);
        EXPECT_EQ (r.call.numChannels, p.call.numChannels);
        EXPECT_EQ (r.call.nonSilentChannels, p.call.nonSilentChannels);
        EXPECT_EQ (r.call.midiEvents, p.call.midiEvents);
        EXPECT_EQ (r.call.midiBytes, p.call.midiBytes);

        // The position record as the plug-in saw it, field by field.
        const auto& rp = r.call.position;
        const auto& pp = p.call.position;
        EXPECT_TRUE (r.call.positionPresent);
        EXPECT_EQ (rp.bpm, pp.bpm);
        EXPECT_EQ (rp.timeSigNumerator, pp.timeSigNumerator);
        EXPECT_EQ (rp.timeSigDenominator, pp.timeSigDenominator);
        EXPECT_EQ (rp.timeInSamples, pp.timeInSamples);
        EXPECT_EQ (rp.timeInSamples, blocks[b].position.timeInSamples);
        EXPECT_EQ (rp.timeInSeconds, pp.timeInSeconds);
        EXPECT_EQ (rp.editOriginTime, pp.editOriginTime);
        EXPECT_EQ (rp.ppqPosition, pp.ppqPosition);
        EXPECT_EQ (rp.ppqPositionOfLastBarStart, pp.ppqPositionOfLastBarStart);
        EXPECT_EQ (rp.isPlaying, pp.isPlaying);
        EXPECT_EQ (rp.isRecording, pp.isRecording);
        EXPECT_EQ (rp.ppqLoopStart, pp.ppqLoopStart);
        EXPECT_EQ (rp.ppqLoopEnd, pp.ppqLoopEnd);
        EXPECT_EQ (rp.isLooping, pp.isLooping);
        // Only the frame rate's base rate is compared.
        EXPECT_EQ (r.call.frameRate.getBaseRate(), p.call.frameRate.getBaseRate());
    }

    // The shared path's own lines; the pipe lines of the first block are not written.
    EXPECT_EQ (log.count ("created shared memory region: " + SharedAudioLayout::regionName (index) + " for 2 chans and 64 samples, "), 1);
    // Each first-block line appears once although six blocks pass.
    EXPECT_EQ (log.count ("first shared memory block: 2 chans and 64 samples"), 1);
    EXPECT_EQ (log.count ("first shared memory block completed with 2 chans and 64 samples"), 1);
    EXPECT_EQ (log.count ("first read of audio pipe succeeded"), 0);
}

TEST_F (SharedAudioStream, TheRegionIsOwnerOnlyNamedByTheIndexAndRemovedWithTheThread)
{
    // A region of this user left over under the name is replaced.
    {
        const auto name = SharedAudioLayout::regionName (index).toStdString();
        // A leftover region of this user with a wider mode. fchmod sets 0644 exactly, since the
        // umask may strip bits from the mode given to shm_open.
        const auto fd = ::shm_open (name.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE (fd, 0);
        ::fchmod (fd, 0644);
        ::close (fd);
    }

    ASSERT_TRUE (prepare (256, 2, true));
    EXPECT_EQ (thread->getSharedRegionName(), "/QARNAudioRegion" + juce::String (index));

    struct stat info {};
    // lstat rather than stat, so a link in place of the region would not pass the S_ISREG check.
    ASSERT_EQ (::lstat (regionFile (index).getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_TRUE (S_ISREG (info.st_mode));
    // The 07777 mask also takes in the setuid, setgid and sticky bits, so the mode must be exactly
    // 0600.
    EXPECT_EQ (info.st_mode & 07777, 0600u);
    EXPECT_EQ (info.st_uid, ::getuid());

    SharedAudioLayout expected;
    expected.channels = 2;
    expected.samples = 256;
    // The file is exactly the layout's total size for 2 channels by 256 samples.
    EXPECT_EQ ((size_t) info.st_size, expected.totalSize());
    EXPECT_EQ (thread->getSharedRegionSize(), expected.totalSize());

    ASSERT_TRUE (openShared());
    // The client takes these maxima from the region's header.
    EXPECT_EQ (shared.getMaxChannels(), 2);
    EXPECT_EQ (shared.getMaxSamples(), 256);

    // A later preparation that does not ask goes back to the pipes and removes the region.
    LogCursor log;
    // A preparation without the region returns false, deletes the file and writes the removal line
    // once.
    EXPECT_FALSE (prepare (256, 2, false));
    EXPECT_FALSE (regionFile (index).exists());
    EXPECT_EQ (log.count ("removing shared memory region: " + SharedAudioLayout::regionName (index)), 1);

    ASSERT_TRUE (prepare (128, 2, true));
    EXPECT_TRUE (regionFile (index).exists());
    // Destroying the thread alone is enough to remove the region.
    thread.reset();
    EXPECT_FALSE (regionFile (index).exists());
}

// The audio thread moves to the processor each block is posted from, so that
// the peer's wake-up and the answer stay on one processor; a peer that does
// not tell leaves the thread's processors as they were.
TEST_F (SharedAudioStream, TheAudioThreadFollowsTheProcessorOfThePeer)
{
    // The test thread's own processors are kept so they can be restored after each pin.
    cpu_set_t original;
    ASSERT_EQ (pthread_getaffinity_np (pthread_self(), sizeof (original), &original), 0);
    std::vector<int> allowed;

    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET (cpu, &original))
            allowed.push_back (cpu);

    // A move cannot be seen with a single processor.
    if (allowed.size() < 2)
        GTEST_SKIP() << "this process may run on one processor only";

    const auto pinTo = [] (pthread_t thread, int cpu)
    {
        cpu_set_t one;
        CPU_ZERO (&one);
        CPU_SET (cpu, &one);
        return pthread_setaffinity_np (thread, sizeof (one), &one) == 0;
    };

    const auto processorsOf = [] (pthread_t thread)
    {
        cpu_set_t set;
        CPU_ZERO (&set);
        // The set is zeroed first, so if the call fails the result is empty rather than undefined.
        pthread_getaffinity_np (thread, sizeof (set), &set);
        return set;
    };

    struct Case { bool tell; int peerCpu; };
    // The thread is told to move to the last allowed processor and then to the first, so a move
    // away from an earlier pin is seen. The last case does not tell, and runs on the last
    // processor.
    const Case cases[] { { true, allowed.back() }, { true, allowed.front() }, { false, allowed.back() } };

    juce::AudioBuffer<float> input (2, 64), output (2, 64);
    input.clear();
    juce::MidiBuffer midiIn, midiOut;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.tell ? "told" : "not told") + ", peer on processor " + std::to_string (c.peerCpu));

        // With the variable absent the thread follows the peer; "0" turns that off. It is set
        // before each prepare().
        if (c.tell)
            unsetenv ("QARN_HOSTLING_FOLLOWS_PEER");
        else
            setenv ("QARN_HOSTLING_FOLLOWS_PEER", "0", 1);

        ASSERT_TRUE (prepare (64, 2, true));
        ASSERT_TRUE (openShared());
        // The id is used as a pthread handle for the affinity calls.
        const auto audioThread = (pthread_t) thread->getThreadId();
        const auto before = processorsOf (audioThread);

        // The processor the test thread is pinned to while it posts the block is the peer's
        // processor the audio thread should take.
        ASSERT_TRUE (pinTo (pthread_self(), c.peerCpu));
        const bool answered = shared.process (input, 2, 64, {}, midiIn, output, midiOut);
        // The test thread's processors are restored before the assertion, because a failed ASSERT
        // returns at once and would leave the thread pinned.
        pthread_setaffinity_np (pthread_self(), sizeof (original), &original);
        ASSERT_TRUE (answered);

        const auto after = processorsOf (audioThread);

        if (c.tell)
        {
            // Following leaves the audio thread on exactly one processor, the peer's.
            EXPECT_EQ (CPU_COUNT (&after), 1);
            EXPECT_TRUE (CPU_ISSET (c.peerCpu, &after));
        }
        else
        {
            EXPECT_TRUE (CPU_EQUAL (&after, &before));
        }

        // Each case's prepare() makes the region again, so the client reopens it.
        shared.close();
    }

    // The variable is cleared so later tests find the default.
    unsetenv ("QARN_HOSTLING_FOLLOWS_PEER");
}

TEST_F (SharedAudioStream, AStopWhileIdleLeavesTheLoopWithItsLine)
{
    LogCursor log;
    ASSERT_TRUE (prepare (64, 2, true));
    ASSERT_TRUE (openShared());

    juce::AudioBuffer<float> input (2, 64), output (2, 64);
    input.clear();
    juce::MidiBuffer midiIn, midiOut;

    // No block has come: the thread can only be in its wait.
    ASSERT_TRUE (log.waitFor ("start audio thread", 2000));
    ASSERT_TRUE (thread->stopForPrepare());
    EXPECT_FALSE (thread->isThreadRunning());
    // The stop has to get the thread out of its wait, and that path writes its own line exactly
    // once.
    EXPECT_EQ (log.count ("leaving shared memory audio loop while waiting"), 1);

    // Stopped, the peer's block goes unanswered within its own time-out.
    shared.timeoutMs = 150;
    EXPECT_FALSE (shared.process (input, 2, 64, {}, midiIn, output, midiOut));
}

TEST_F (SharedAudioStream, ACorruptedRegionIsBoundedAndTheStreamGoesOn)
{
    ASSERT_TRUE (prepare (64, 2, true));
    ASSERT_TRUE (openShared());
    // Each refused block costs the client at most this wait before signalAndWait() returns false.
    shared.timeoutMs = 300;

    // Writing through the client's mapping sets fields the client would otherwise fill from a
    // well-formed block.
    auto* base = shared.getRegionBase();
    const auto size = shared.getRegionSize();

    const auto setField = [base] (int offset, juce::uint32 value) { SharedAudioSignal::setField (base, offset, value); };

    struct Case
    {
        const char* what;
        std::function<void()> corrupt;
        bool answered;
        const char* logLine;
    };

    // Channel or sample counts over the limits refuse the block, so there is no answer and no
    // plug-in call. A MIDI byte count over the limit, or bad MIDI, still gets the block processed,
    // but without MIDI.
    const Case cases[] = {
        { "more samples than prepared", [&] { setField (SharedAudioLayout::numChansOffset, 2);
                                              setField (SharedAudioLayout::numSamplesOffset, 65); },
          false, "shared memory block over limits, not processed: 2 chans and 65 samples" },
        { "negative sample count", [&] { setField (SharedAudioLayout::numChansOffset, 2);
                                         // The log shows -1, so the sample count is read as signed
                                         // there.
                                         setField (SharedAudioLayout::numSamplesOffset, (juce::uint32) -1); },
          false, "shared memory block over limits, not processed: 2 chans and -1 samples" },
        { "huge channel count", [&] { setField (SharedAudioLayout::numChansOffset, 0x41414141u);
                                      setField (SharedAudioLayout::numSamplesOffset, 64); },
          false, "shared memory block over limits, not processed: 1094795585 chans and 64 samples" },
        { "huge MIDI count", [&] { setField (SharedAudioLayout::numChansOffset, 2);
                                   setField (SharedAudioLayout::numSamplesOffset, 64);
                                   setField (SharedAudioLayout::midiInBytesOffset, 0x7fffffff); },
          true, "shared memory MIDI byte count over limit, block processed without MIDI: 2147483647" },
        { "malformed MIDI", [&] { setField (SharedAudioLayout::numChansOffset, 2);
                                  setField (SharedAudioLayout::numSamplesOffset, 64);
                                  setField (SharedAudioLayout::midiInBytesOffset, 9);
                                  // In the MidiBuffer record shape (a four-byte sample position, a
                                  // two-byte length, then the bytes) this claims 0xffff bytes with
                                  // only three after them.
                                  const juce::uint8 event[] = { 0, 0, 0, 0, 0xff, 0xff, 0x90, 60, 100 };
                                  std::memcpy (base + SharedAudioLayout::midiInOffset, event, sizeof (event)); },
          true, nullptr },
        { "garbage everywhere, header included", [&] { juce::Random random (7);
                                                      // The bytes from blockSequenceOffset through the
                                                      // four-byte answer sequence field are left alone so
                                                      // the signalling handshake still works. Everything
                                                      // else, the header included, becomes random from
                                                      // seed 7, so every run repeats it.
                                                      for (size_t i = 0; i < size; ++i)
                                                          if (i < SharedAudioLayout::blockSequenceOffset || i >= SharedAudioLayout::answerSequenceOffset + 4)
                                                              base[i] = (juce::uint8) random.nextInt (256); },
          false, "shared memory block over limits, not processed: " },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        LogCursor log;
        const auto callsBefore = plugin->getNumCalls();

        // Marker samples that must never show in the buffer of a refused block.
        SharedAudioLayout layout;
        layout.channels = 2;
        layout.samples = 64;

        // The marker is written before the corruption, so a refused block must never have copied
        // its channel data into the thread's buffer.
        for (int channel = 0; channel < 2; ++channel)
            juce::FloatVectorOperations::fill (reinterpret_cast<float*> (base + layout.channelOffset (channel)), 99.0f, 64);

        c.corrupt();
        // signalAndWait() posts whatever the region holds without the client writing a block
        // first.
        EXPECT_EQ (shared.signalAndWait(), c.answered);

        // The malformed-MIDI case has no line to wait for.
        if (c.logLine != nullptr)
            EXPECT_TRUE (log.waitFor (c.logLine, 2000)) << log.lines().joinIntoString (" | ");

        if (c.answered)
        {
            ASSERT_EQ (plugin->getNumCalls(), callsBefore + 1);
            // Bad or over-limit MIDI reaches the plug-in as no events at all.
            EXPECT_EQ (plugin->getCall (callsBefore).midiEvents, 0);
        }
        else
        {
            EXPECT_EQ (plugin->getNumCalls(), callsBefore);
            EXPECT_FALSE (holdsSample (thread->getBuffer(), 99.0f));
        }

        // The next well-formed block goes through as ever.
        juce::AudioBuffer<float> input (2, 64), output (2, 64);
        for (int channel = 0; channel < 2; ++channel)
            for (int s = 0; s < 64; ++s)
                input.setSample (channel, s, 0.001f * (float) s);

        juce::MidiBuffer midiIn, midiOut;
        midiIn.addEvent (juce::MidiMessage::noteOn (1, 64, (juce::uint8) 90), 4);
        ASSERT_TRUE (shared.process (input, 2, 64, {}, midiIn, output, midiOut));
        // This fixture leaves the plug-in's gain unset, and the expected output is twice the
        // input.
        EXPECT_EQ (output.getSample (1, 63), 2.0f * input.getSample (1, 63));
        // The one note sent in comes back as one event, so MIDI works again after the bad blocks.
        EXPECT_EQ (midiOut.getNumEvents(), 1);
    }

    // No corrupted block stops the audio thread.
    EXPECT_TRUE (thread->isThreadRunning());
}

TEST (SharedAudioRegionReader, ThePeerBoundsWhatHostlingWritesBack)
{
    SharedAudioLayout layout;
    layout.channels = 2;
    layout.samples = 64;
    // The true argument zero-fills the block, so every field the header does not set reads 0.
    juce::HeapBlock<juce::uint8> region (layout.totalSize(), true);
    SharedAudioRegion::writeHeader (region, layout);

    SharedAudioLayout found;
    // The exact size passes; one byte less fails on the next line.
    ASSERT_TRUE (SharedAudioRegion::readHeader (region, layout.totalSize(), found));
    EXPECT_EQ (found.channels, 2);
    EXPECT_EQ (found.samples, 64);

    // A header that claims more than the region holds, or other bounds, is refused.
    EXPECT_FALSE (SharedAudioRegion::readHeader (region, layout.totalSize() - 1, found));

    // Each case breaks one header field in a fresh copy of a good header.
    struct HeaderCase { const char* what; int offset; juce::uint32 value; };
    const HeaderCase headerCases[] = {
        { "magic",         SharedAudioLayout::magicOffset,        0x12345678 },
        { "version",       SharedAudioLayout::versionOffset,      2 },
        { "channels",      SharedAudioLayout::channelsOffset,     0xffffffff },
        { "no channels",   SharedAudioLayout::channelsOffset,     0 },
        { "samples",       SharedAudioLayout::samplesOffset,      1u << 20 },
        { "MIDI capacity", SharedAudioLayout::midiCapacityOffset, 1 },
        { "size",          SharedAudioLayout::sizeOffset,         1 },
    };

    for (auto& c : headerCases)
    {
        SCOPED_TRACE (c.what);
        juce::HeapBlock<juce::uint8> copy (layout.totalSize(), true);
        std::memcpy (copy, region, layout.totalSize());
        SharedAudioSignal::setField (copy, c.offset, c.value);
        EXPECT_FALSE (SharedAudioRegion::readHeader (copy, layout.totalSize(), found));
    }

    // The MIDI answer: the count bounded by the capacity, the events cut to complete ones.
    juce::MidiBuffer midiOut;
    // The claimed count is bounded by the MIDI capacity; what lies there is zeros, which give no
    // complete event, so nothing is copied.
    SharedAudioSignal::setField (region, SharedAudioLayout::midiOutBytesOffset, 0xffffffff);
    SharedAudioRegion::copyMidiOut (region, layout, midiOut);
    EXPECT_EQ (midiOut.data.size(), 0); // zeros: no complete event

    // Two records: a complete 9-byte one at sample 3, then one that claims 200 bytes with only one
    // present. It is cut, leaving 9 bytes and one event.
    const juce::uint8 events[] = { 3, 0, 0, 0, 3, 0, 0x90, 60, 100,   9, 0, 0, 0, 200, 0, 0x80 };
    std::memcpy (region + layout.midiOutOffset(), events, sizeof (events));
    SharedAudioSignal::setField (region, SharedAudioLayout::midiOutBytesOffset, (juce::uint32) sizeof (events));
    SharedAudioRegion::copyMidiOut (region, layout, midiOut);
    EXPECT_EQ (midiOut.data.size(), 9);
    EXPECT_EQ (midiOut.getNumEvents(), 1);
}
