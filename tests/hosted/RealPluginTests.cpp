/*
 * Drives real installed plug-ins through a Hostling session from start to finish. For each
 * parameterised path, the creation reply is checked against the file's format and name. The
 * plug-in is then prepared for 44100 Hz blocks of 256 samples and fed a sine through an
 * AudioPipeClient for 100 blocks. A parameter change, a state save and a state restore follow,
 * with one block processed between each step. The saved state must read back unchanged, and output
 * energy summed over every block must end above zero.
 */
#include <gtest/gtest.h>
#include "AudioPipeClient.h"
#include "HostlingSession.h"

using namespace qarn;
using namespace qarn::test;

// Third-party plug-ins from the distribution's packages (zam-plugins and
// dragonfly-reverb-vst), built with a framework whose VST2 entry point is
// exported only as "main".
class RealPlugin : public ::testing::TestWithParam<const char*> {};

TEST_P (RealPlugin, IsCreatedDescribedPreparedRunAndKeepsItsState)
{
    const juce::File plugin (GetParam());
    ASSERT_TRUE (plugin.exists()) << "scripts/setup.sh installs it";

    HostlingSession session;
    ASSERT_TRUE (session.ready);
    std::unique_ptr<juce::XmlElement> reply;
    auto connection = session.connectWithPlugin (plugin.getFullPathName(), &reply);
    ASSERT_NE (connection, nullptr) << "created";

    auto* description = reply->getChildByName ("PLUGIN");
    ASSERT_NE (description, nullptr);
    EXPECT_EQ (description->getStringAttribute ("format"), plugin.hasFileExtension ("vst3") ? "VST3" : "VST");
    EXPECT_FALSE (reply->getStringAttribute ("name").isEmpty());
    // The connection's name is the reply's "name" with each space turned into an underscore, so
    // "My Comp" is expected as "My_Comp".
    EXPECT_EQ (connection->getName(), std::optional<juce::String> (reply->getStringAttribute ("name").replace (" ", "_")));

    auto numParameters = connection->getNumParameters();
    ASSERT_TRUE (numParameters.has_value());
    ASSERT_GT (*numParameters, 0);
    EXPECT_FALSE (connection->getParameterName (0).value_or (juce::String()).isEmpty());

    // At least two channels, or more if the main inputs or outputs need them: a mono plug-in still
    // gets 2, one with 2 in and 6 out gets 6.
    const auto numChans = juce::jmax (2, reply->getIntAttribute ("numMainInputChannels"),
                                      reply->getIntAttribute ("numMainOutputChannels"));
    const int blockSize = 256;
    ASSERT_TRUE (connection->prepareToPlay (44100.0, blockSize, numChans).has_value());

    AudioPipeClient pipe;
    pipe.timeoutMs = 20000;
    // The audio pipe is found by the pluginIndex the creation reply carries.
    ASSERT_TRUE (pipe.open (reply->getIntAttribute ("pluginIndex")));

    juce::AudioBuffer<float> input (numChans, blockSize), output (numChans, blockSize);
    juce::MidiBuffer midiIn, midiOut;
    juce::AudioPlayHead::CurrentPositionInfo position;
    position.resetToDefault();
    double energy = 0.0;
    int block = 0;

    // Advances the shared block counter, so the sine's phase and the failure messages continue
    // across calls. Returning an AssertionResult lets ASSERT_TRUE report which block failed.
    auto processBlocks = [&] (int numBlocks) -> ::testing::AssertionResult
    {
        for (int end = block + numBlocks; block < end; ++block)
        {
            for (int ch = 0; ch < numChans; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    input.setSample (ch, i, 0.5f * (float) std::sin (0.05 * (block * blockSize + i)));

            if (! pipe.process (input, numChans, blockSize, position, midiIn, output, midiOut))
                return ::testing::AssertionFailure() << "block " << block << " not answered";

            for (int ch = 0; ch < numChans; ++ch)
                for (int i = 0; i < blockSize; ++i)
                {
                    if (! std::isfinite (output.getSample (ch, i)))
                        return ::testing::AssertionFailure() << "block " << block << " is not finite";
                    // Summed over every call of processBlocks, not reset per call.
                    energy += output.getSample (ch, i) * output.getSample (ch, i);
                }
        }

        return ::testing::AssertionSuccess();
    };

    ASSERT_TRUE (processBlocks (100));

    // Parameters and state round-trip: whatever value the plug-in keeps for a
    // setting is what it has again after its state is restored. A VST3
    // processor hears of parameter changes with the next block it processes.
    connection->setParameter (0, 0.3f);
    // The comparison below uses whatever value the plug-in reports, not 0.3, since the two need
    // not match.
    auto kept = connection->getParameter (0);
    ASSERT_TRUE (kept.has_value());
    ASSERT_TRUE (processBlocks (1));
    auto state = connection->getStateInformation();
    ASSERT_TRUE (state.has_value());

    connection->setParameter (0, 0.9f);
    auto changed = connection->getParameter (0);
    ASSERT_TRUE (changed.has_value());
    // The second value must differ from the kept one, or the restore check below could pass
    // without anything being restored.
    EXPECT_NE (*changed, *kept);

    ASSERT_TRUE (processBlocks (1));
    connection->setStateInformation (*state);
    ASSERT_TRUE (processBlocks (1));
    EXPECT_EQ (connection->getStateInformation(), state);

    // These VST3 builds keep their parameter values out of the state that
    // their controllers read back, so only the VST2 forms restore them.
    if (! plugin.hasFileExtension ("vst3"))
    {
        auto restored = connection->getParameter (0);
        ASSERT_TRUE (restored.has_value());
        // Compared with a tolerance of 1e-4 rather than exactly.
        EXPECT_NEAR (*restored, *kept, 1.0e-4);
    }

    EXPECT_GT (energy, 0.0) << "the plug-in's output carries the signal";
}

INSTANTIATE_TEST_SUITE_P (DistributionPackages, RealPlugin,
                          ::testing::Values ("/usr/lib/vst/ZamComp-vst.so",
                                             "/usr/lib/vst/ZamEQ2-vst.so",
                                             "/usr/lib/vst3/ZamComp.vst3",
                                             "/usr/lib/vst3/ZamDelay.vst3",
                                             "/usr/lib/lxvst/DragonflyRoomReverb-vst.so",
                                             "/usr/lib/lxvst/DragonflyPlateReverb-vst.so"));
