/*
 * Runs the i386 build of Hostling as a peer would drive it, once under qemu-i386 and once started
 * directly. It checks the connection lifecycle, a 32-bit VST2 plug-in's audio, parameters and
 * state, and the loading of a 32-bit VST3 bundle. The fixture's SetUp starts the program on a free
 * port with its own HOME, polls until that port listens, and then opens the control connection
 * that every test uses. Helper functions choose the binary, the emulator and the plug-in folder,
 * and environment variables override their defaults. Tests skip rather than fail when the machine
 * lacks the build, the emulator, 32-bit support or the plug-ins.
 */
#include <gtest/gtest.h>
#include "AudioPipeClient.h"
#include "ControlConnection.h"
#include "HostlingProcess.h"

using namespace qarn;
using namespace qarn::test;

namespace
{

// The binary under test is QARN_I386_HOSTLING when that is set and non-empty; otherwise it is the
// Hostling in the build's i386 binary folder.
juce::File i386Hostling()
{
    auto overridden = juce::SystemStats::getEnvironmentVariable ("QARN_I386_HOSTLING", {});
    return overridden.isNotEmpty() ? juce::File (overridden)
                                   : juce::File (QARN_I386_BIN_DIR).getChildFile ("Hostling");
}

// Returns the first of the two usual qemu-i386 paths that exists as a file, or an empty File when
// neither does; SetUp compares against the empty File to decide whether to skip.
juce::File qemuI386()
{
    for (auto path : { "/usr/bin/qemu-i386", "/usr/bin/qemu-i386-static" })
        if (juce::File (path).existsAsFile())
            return juce::File (path);

    return {};
}

// The folder holding an unpacked i386 zam-plugins tree; QARN_ZAM_I386_DIR replaces the default
// when it is non-empty.
juce::File zamI386Folder()
{
    auto overridden = juce::SystemStats::getEnvironmentVariable ("QARN_ZAM_I386_DIR", {});
    return juce::File (overridden.isNotEmpty() ? overridden : "/var/lib/qarn/zam-plugins-i386");
}

// The suite is instantiated with both values, so every test runs once per launch method.
enum class Launch { underQemu, native };

/** The i386 Hostling with its own HOME, run either under qemu-i386 or, where
    the kernel runs 32-bit programs itself, directly. */
class I386Hostling : public ::testing::TestWithParam<Launch>
{
protected:
    void SetUp() override
    {
        if (! i386Hostling().existsAsFile())
            GTEST_SKIP() << "no i386 build of Hostling at " << i386Hostling().getFullPathName();

        juce::StringArray commandLine;

        // Under qemu the emulator comes first on the command line, and the Hostling path and port
        // become its arguments.
        if (GetParam() == Launch::underQemu)
        {
            if (qemuI386() == juce::File())
                GTEST_SKIP() << "qemu-i386 is not installed";

            commandLine.add (qemuI386().getFullPathName());
        }

        // The port is Hostling's only argument; it is kept so that the lifecycle test can compare
        // it with the first log message.
        port = findFreePort();
        commandLine.add (i386Hostling().getFullPathName());
        commandLine.add (juce::String (port));
        ASSERT_TRUE (program.start (commandLine, home.getFolder().getChildFile ("hostling-output.txt")));

        // A kernel without 32-bit support refuses the exec itself: the child
        // ends at once (exit status 127), so the test knows straight away
        // instead of waiting out the listening time-out.
        auto end = juce::Time::getMillisecondCounter() + 60000;

        while (! isPortListening (port))
        {
            // Liveness is checked before the deadline, so an early exit is reported with its
            // status rather than as a time-out.
            if (! program.isRunning())
            {
                // Exit status 127 counts as missing 32-bit support only for the native launch;
                // under qemu the same status fails the test.
                if (GetParam() == Launch::native && program.getExitStatus() == 127)
                    GTEST_SKIP() << "this machine does not run i386 programs directly";

                FAIL() << "the i386 Hostling ended before listening (exit status " << program.getExitStatus() << ")";
            }

            if (juce::Time::getMillisecondCounter() > end)
                FAIL() << "the i386 Hostling does not listen";

            juce::Thread::sleep (20);
        }

        ASSERT_TRUE (connection.connect (port, 10000));
    }

    juce::File log() const    { return home.getFolder().getChildFile ("Library/Logs/QARN/HostlingLog.txt"); }

    /** Creates the plug-in and prepares it for stereo blocks of 512 samples. */
    int createAndPrepare (const juce::File& plugin)
    {
        // Waits up to two minutes for the reply element. A null reply or a creationFailed
        // attribute is reported together with the log's messages and yields -1, which each
        // caller's ASSERT_GE rejects.
        auto reply = connection.sendPluginName (plugin.getFullPathName(), false, 120000);
        EXPECT_NE (reply, nullptr);

        if (reply == nullptr || reply->hasAttribute ("creationFailed"))
        {
            ADD_FAILURE() << "creation failed: " << readLogMessages (log()).joinIntoString ("\n");
            return -1;
        }

        EXPECT_NE (reply->getChildByName ("PLUGIN"), nullptr);
        // Prepares at 44.1 kHz with blockSize samples and two channels; the pluginIndex is still
        // returned when preparation fails, which leaves that failure to the EXPECT.
        EXPECT_TRUE (connection.prepareToPlay (44100.0, blockSize, 2, 60000).has_value());
        return reply->getIntAttribute ("pluginIndex");
    }

    /** Streams blocks of a sine with a running transport and one note; returns
        the largest difference between what went in and what came back. */
    float streamAudio (int pluginIndex, int numBlocks)
    {
        AudioPipeClient pipe;
        pipe.timeoutMs = 20000;

        // A pipe that fails to open returns 0; ADD_FAILURE marks the test failed even where the
        // caller ignores the value.
        if (! pipe.open (pluginIndex))
        {
            ADD_FAILURE() << "the audio pipe pair could not be opened";
            return 0.0f;
        }

        juce::AudioBuffer<float> input (2, blockSize), output (2, blockSize);
        juce::AudioPlayHead::CurrentPositionInfo position;
        position.bpm = 100.0;
        position.timeSigNumerator = 3;
        position.timeSigDenominator = 4;
        position.isPlaying = true;

        float largestDifference = 0.0f;

        for (int block = 0; block < numBlocks; ++block)
        {
            // The phase uses the absolute sample index, so the sine runs on across blocks: in
            // block 2, sample 10 is index 1034, giving 0.5·sin(51.7).
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    input.setSample (ch, i, 0.5f * std::sin ((float) (block * blockSize + i) * 0.05f));

            juce::MidiBuffer midiIn, midiOut;
            // Only the first block carries a note-on (channel 1, key 60, velocity 100), at sample
            // 0.
            if (block == 0)
                midiIn.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);

            // The transport moves one block per iteration: block 3 starts at sample 1536, which is
            // 1536/44100 ≈ 0.0348 s, and at 100 bpm that is ≈ 0.058 ppq.
            position.timeInSamples = (juce::int64) block * blockSize;
            position.timeInSeconds = (double) position.timeInSamples / 44100.0;
            position.ppqPosition = position.timeInSeconds * position.bpm / 60.0;

            // Cleared so that samples the pipe leaves unwritten compare as silence rather than as
            // the previous block's output.
            output.clear();

            // The first unanswered block stops the loop; the difference gathered so far is still
            // returned.
            if (! pipe.process (input, 2, blockSize, position, midiIn, output, midiOut))
            {
                ADD_FAILURE() << "block " << block << " was not answered";
                break;
            }

            // Keeps the largest absolute difference over both channels and all blocks, so an
            // unchanged pass-through gives 0.
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    largestDifference = juce::jmax (largestDifference, std::abs (output.getSample (ch, i) - input.getSample (ch, i)));
        }

        return largestDifference;
    }

    // Shared by prepareToPlay and streamAudio, so the streamed blocks match the prepared size.
    static constexpr int blockSize = 512;

    TemporaryHome home;
    ChildProgram program;
    ControlConnection connection;
    int port = 0;
};

} // namespace

// The path the product exists for: a 64-bit peer driving a 32-bit Hostling.
TEST_P (I386Hostling, NativePeerConnectsAndHostlingQuitsAfterIt)
{
    // Waiting for connectionMade makes sure Hostling has registered the peer; closing afterwards
    // leaves it with no connections, and the test expects it to exit on its own.
    ASSERT_TRUE (waitForLogMessage (log(), "connectionMade: ", 60000));
    connection.close();

    ASSERT_TRUE (program.waitForExit (60000));

    // readLogMessages gives the stamped messages, while readLogLines counts raw file lines, so
    // index 2 there is the third line of the file.
    auto messages = readLogMessages (log());
    EXPECT_EQ (messages[0], "opening port " + juce::String (port));
    EXPECT_GE (findMessage (messages, "connection created: "), 0);
    EXPECT_GE (findMessage (messages, "still none, quitting app"), 0);
    EXPECT_EQ (messages[messages.size() - 1], "proper exit of Hostling");
    EXPECT_EQ (readLogLines (log())[2], "Welcome to v. 1.1.9");
}

TEST_P (I386Hostling, Runs32BitVst2PluginWithAudioParametersAndState)
{
    const juce::File reverb ("/usr/lib/vst/ZynReverb.so");

    if (! reverb.existsAsFile())
        GTEST_SKIP() << "zynaddsubfx-vst:i386 is not installed";

    auto index = createAndPrepare (reverb);
    ASSERT_GE (index, 0);

    // The reverb really ran: what comes back is not what went in.
    EXPECT_GT (streamAudio (index, 40), 1.0e-3f);

    // A round trip: set 0.3, capture the state, move to 0.8, then restore the saved state, which
    // must bring parameter 0 back to 0.3.
    auto numParameters = connection.getNumParameters();
    ASSERT_TRUE (numParameters.has_value());
    ASSERT_GT (*numParameters, 0);

    ASSERT_TRUE (connection.setParameter (0, 0.3f));
    auto value = connection.getParameter (0);
    ASSERT_TRUE (value.has_value());
    EXPECT_NEAR (*value, 0.3, 0.01);

    auto state = connection.getStateInformation (20000);
    ASSERT_TRUE (state.has_value());
    EXPECT_GT (state->getSize(), 0u);

    ASSERT_TRUE (connection.setParameter (0, 0.8f));
    EXPECT_NEAR (connection.getParameter (0).value_or (-1.0), 0.8, 0.01);

    ASSERT_TRUE (connection.setStateInformation (*state));
    EXPECT_NEAR (connection.getParameter (0, 20000).value_or (-1.0), 0.3, 0.01);

    EXPECT_TRUE (connection.pluginDeleted (30000));
}

TEST_P (I386Hostling, Loads32BitVst3BundleFromItsI686Folder)
{
    auto bundle = zamI386Folder().getChildFile ("usr/lib/vst3/ZamComp.vst3");

    // Looks for the i686-linux binary inside the bundle, not just the bundle folder, before
    // running.
    if (! bundle.getChildFile ("Contents/i686-linux/ZamComp.so").existsAsFile())
        GTEST_SKIP() << "no unpacked zam-plugins:i386 at " << zamI386Folder().getFullPathName();

    auto index = createAndPrepare (bundle);
    ASSERT_GE (index, 0);

    auto messages = readLogMessages (log());
    // The log must show that the AudioUnit format was tried without results and that an instance
    // was then created.
    EXPECT_GE (findMessage (messages, "no results from format AudioUnit"), 0);
    EXPECT_GE (findMessage (messages, "createInstance of "), 0);

    EXPECT_GT (connection.getNumParameters().value_or (0), 0);
    // The difference is not checked here; the streaming only has to be answered block by block.
    streamAudio (index, 10);
    EXPECT_TRUE (connection.pluginDeleted (30000));
}

// The name generator gives each instance the suffix UnderQemu or Native.
INSTANTIATE_TEST_SUITE_P (UnderQemuAndNatively, I386Hostling,
                          ::testing::Values (Launch::underQemu, Launch::native),
                          [] (const auto& info) { return info.param == Launch::underQemu ? "UnderQemu" : "Native"; });
