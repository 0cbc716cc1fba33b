#include <gtest/gtest.h>
#include "AudioStreamClient.h"
#include "HostlingSession.h"
#include "TestPluginPaths.h"

#include <condition_variable>
#include <cstring>
#include <future>

using namespace qarn;
using namespace qarn::test;

namespace
{
    /** What Hostling sends a peer unasked, in the order it arrives. */
    class Reports
    {
    public:
        void listenTo (ControlConnection& connection)
        {
            connection.onParameterChanged   = [this] (int i, double v) { add ("value " + juce::String (i) + " " + juce::String (v, 2)); };
            connection.onChangeGestureBegin = [this] (int i)           { add ("begin " + juce::String (i)); };
            connection.onChangeGestureEnd   = [this] (int i)           { add ("end " + juce::String (i)); };
            connection.onLatencyChanged     = [this] (int samples, bool announced)
            {
                add ("latency " + juce::String (samples) + (announced ? " announced" : ""));
            };
        }

        juce::StringArray get() const
        {
            const std::lock_guard<std::mutex> guard (lock);
            return events;
        }

        bool contains (const juce::String& event) const    { return get().contains (event); }

        /** Waits until the report has arrived (false after a generous while). */
        bool waitFor (const juce::String& event, int timeoutMs = 30000)
        {
            std::unique_lock<std::mutex> guard (lock);
            return changed.wait_for (guard, std::chrono::milliseconds (timeoutMs), [&] { return events.contains (event); });
        }

    private:
        void add (const juce::String& event)
        {
            const std::lock_guard<std::mutex> guard (lock);
            events.add (event);
            changed.notify_all();
        }

        mutable std::mutex lock;
        std::condition_variable changed;
        juce::StringArray events;
    };

    /** "SendPluginName" with the attributes a peer may ask with. */
    std::unique_ptr<juce::XmlElement> createPlugin (ControlConnection& connection, const juce::File& plugin,
                                                    bool reportLatencyChanges, bool pluginDetails = false)
    {
        auto request = connection.makeRequest ("SendPluginName");
        request.setAttribute ("PluginName", plugin.getFullPathName());
        request.setAttribute ("fromPlexora", 0);

        if (reportLatencyChanges)
            request.setAttribute ("reportLatencyChanges", 1);

        if (pluginDetails)
            request.setAttribute ("pluginDetails", 1);

        return connection.request (request, 120000);
    }

    juce::AudioPlayHead::CurrentPositionInfo playing()
    {
        juce::AudioPlayHead::CurrentPositionInfo position;
        position.resetToDefault();
        position.isPlaying = true;
        return position;
    }

    constexpr int blockSize = 256;

    /** Streams silent stereo blocks. */
    struct Player
    {
        explicit Player (AudioStreamClient::Transport transport)
            : audio (AudioStreamClient::Options { transport, false }) {}

        bool playBlock()
        {
            input.clear();
            return audio.process (input, 2, blockSize, playing(), midiIn, output, midiOut);
        }

        AudioStreamClient audio;
        juce::AudioBuffer<float> input { 2, blockSize }, output { 2, blockSize };
        juce::MidiBuffer midiIn, midiOut;
    };

    class PluginFidelity : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (session.ready);
            connection = session.connect();
            ASSERT_NE (connection, nullptr);
            reports.listenTo (*connection);
        }

        HostlingSession session;
        std::unique_ptr<ControlConnection> connection;
        Reports reports;
    };
}

//==============================================================================
// The raw effect reports 0 samples when it is switched on and writes its real
// 64 into its effect record after its first block, telling no one.
TEST_F (PluginFidelity, LatencyChangesReachAPeerThatAskedAnnouncedOrNot)
{
    auto reply = createPlugin (*connection, TestPluginPaths::rawEffectVst2(), true);
    ASSERT_NE (reply, nullptr);
    ASSERT_FALSE (reply->hasAttribute ("creationFailed"));
    EXPECT_EQ (reply->getIntAttribute ("latency"), 0);

    Player player (AudioStreamClient::Transport::pipes);
    EXPECT_EQ (player.audio.prepare (*connection, reply->getIntAttribute ("pluginIndex"), 44100.0, blockSize, 2),
               std::optional<int> (0));
    ASSERT_TRUE (player.playBlock());
    EXPECT_TRUE (reports.waitFor ("latency 64")) << reports.get().joinIntoString (", ");

    // Switched off and on again it says 0, then 64 after a block: each change is told.
    connection->releaseResources();
    EXPECT_EQ (player.audio.prepare (*connection, reply->getIntAttribute ("pluginIndex"), 44100.0, blockSize, 2),
               std::optional<int> (0));
    ASSERT_TRUE (player.playBlock());
    ASSERT_TRUE (session.hostling.waitFor ("latency changed: 0 to 64 samples", 30000, 2));

    // What Hostling sent at the change arrives before this answer.
    EXPECT_TRUE (connection->getNumPrograms().has_value());
    EXPECT_EQ (reports.get(), juce::StringArray ({ "latency 64", "latency 64" }));
}

// A framework-made effect calls setLatencySamples from its "Latency"
// parameter (index 6, 0 to 4096 samples): as a VST3 plug-in it restarts its
// component, as a VST2 plug-in it writes its effect record and then tells its
// host that the I/O changed. Either way the peer hears that it was announced,
// even when Hostling read the new value from the effect record first.
class AnnouncedLatency  : public PluginFidelity, public ::testing::WithParamInterface<const char*> {};

TEST_P (AnnouncedLatency, ReachesThePeerAsAnnounced)
{
    const auto plugin = juce::String (GetParam()) == "VST3" ? TestPluginPaths::effectVst3() : TestPluginPaths::effectVst2();
    auto reply = createPlugin (*connection, plugin, true);
    ASSERT_NE (reply, nullptr);
    ASSERT_FALSE (reply->hasAttribute ("creationFailed"));

    connection->setParameter (6, 0.25f);
    EXPECT_TRUE (reports.waitFor ("latency 1024 announced")) << reports.get().joinIntoString (", ");
}

INSTANTIATE_TEST_SUITE_P (Formats, AnnouncedLatency, ::testing::Values ("VST3", "VST2"),
                          [] (const auto& info) { return std::string (info.param); });

TEST_F (PluginFidelity, APeerThatDidNotAskHearsOfNoLatencyChange)
{
    auto reply = createPlugin (*connection, TestPluginPaths::rawEffectVst2(), false);
    ASSERT_NE (reply, nullptr);

    Player player (AudioStreamClient::Transport::pipes);
    ASSERT_TRUE (player.audio.prepare (*connection, reply->getIntAttribute ("pluginIndex"), 44100.0, blockSize, 2).has_value());
    ASSERT_TRUE (player.playBlock());
    ASSERT_TRUE (session.hostling.waitFor ("latency changed: 0 to 64 samples", 30000));

    // Anything sent at the change would have arrived before this answer.
    EXPECT_TRUE (connection->getNumPrograms().has_value());
    EXPECT_TRUE (reports.get().isEmpty()) << reports.get().joinIntoString (", ");
}

//==============================================================================
TEST_F (PluginFidelity, ABurstOfChangesInOneBlockArrivesCompleteAndInOrder)
{
    auto reply = createPlugin (*connection, TestPluginPaths::rawEffectVst2(), false);
    ASSERT_NE (reply, nullptr);

    Player player (AudioStreamClient::Transport::sharedMemory);
    ASSERT_TRUE (player.audio.prepare (*connection, reply->getIntAttribute ("pluginIndex"), 44100.0, blockSize, 2).has_value());

    // "Burst" (6) makes the next block move "Step 1" to "Step 6" on the audio thread.
    connection->setParameter (6, 1.0f);
    EXPECT_TRUE (connection->getParameter (6).has_value());
    ASSERT_TRUE (player.playBlock());
    ASSERT_TRUE (reports.waitFor ("end 5")) << reports.get().joinIntoString (", ");

    juce::StringArray expected;

    for (int k = 0; k < 6; ++k)
        expected.addArray ({ "begin " + juce::String (k), "value " + juce::String (k) + " " + juce::String ((k + 1) / 10.0, 2),
                             "end " + juce::String (k) });

    EXPECT_EQ (reports.get(), expected);
}

//==============================================================================
struct TransportCase { AudioStreamClient::Transport transport; const char* name; };

class StateDuringPlayback : public PluginFidelity, public ::testing::WithParamInterface<TransportCase> {};

// The raw effect takes a second to make its state, and marks every block it
// processes meanwhile. Each block must come back within the bridge's own
// bound (500 ms) while the state is made and sent.
TEST_P (StateDuringPlayback, EveryBlockIsAnsweredWhileTheStateIsMade)
{
    auto reply = createPlugin (*connection, TestPluginPaths::rawEffectVst2(), false);
    ASSERT_NE (reply, nullptr);

    Player player (GetParam().transport);
    ASSERT_TRUE (player.audio.prepare (*connection, reply->getIntAttribute ("pluginIndex"), 44100.0, blockSize, 2).has_value());
    player.audio.setTimeoutMs (500);
    connection->setParameter (3, 0.5f);

    auto state = std::async (std::launch::async, [&] { return connection->getStateInformation (10000); });
    int blocks = 0, blocksDuringTheSave = 0, saves = 0;

    while (state.wait_for (std::chrono::seconds (0)) != std::future_status::ready || blocksDuringTheSave == 0)
    {
        ASSERT_TRUE (player.playBlock()) << "block " << blocks << " was not answered in time";
        ++blocks;

        if (player.output.getSample (0, 0) == 0.25f)
            ++blocksDuringTheSave;

        // A save that ended before any block reached the effect shows
        // nothing: the peer saves again (a few times).
        if (blocksDuringTheSave == 0 && state.wait_for (std::chrono::seconds (0)) == std::future_status::ready)
        {
            ASSERT_TRUE (state.get().has_value());
            ASSERT_LT (++saves, 5) << "no block reached the effect while it made its state (" << blocks << " blocks)";
            state = std::async (std::launch::async, [&] { return connection->getStateInformation (10000); });
        }
    }

    // The effect's chunk (its seven values) ends the state Hostling sends.
    const auto saved = state.get();
    ASSERT_TRUE (saved.has_value());
    ASSERT_GE (saved->getSize(), 7 * sizeof (float));
    float values[7];
    std::memcpy (values, static_cast<const char*> (saved->getData()) + saved->getSize() - sizeof (values), sizeof (values));
    EXPECT_EQ (values[3], 0.5f);
    EXPECT_GT (blocksDuringTheSave, 0);
}

INSTANTIATE_TEST_SUITE_P (Transports, StateDuringPlayback,
                          ::testing::Values (TransportCase { AudioStreamClient::Transport::pipes, "pipes" },
                                             TransportCase { AudioStreamClient::Transport::sharedMemory, "sharedMemory" }),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST_F (PluginFidelity, DetailsAreAddedOnlyForAPeerThatAsks)
{
    auto plain = createPlugin (*connection, TestPluginPaths::rawEffectVst2(), false, false);
    ASSERT_NE (plain, nullptr);
    EXPECT_FALSE (plain->hasAttribute ("vstFlags") || plain->hasAttribute ("hasEditor") || plain->hasAttribute ("tailLengthSeconds"));

    auto detailed = createPlugin (*connection, TestPluginPaths::rawEffectVst2(), false, true);
    ASSERT_NE (detailed, nullptr);
    EXPECT_EQ (detailed->getIntAttribute ("vstFlags"), 0x30);
    EXPECT_EQ (detailed->getIntAttribute ("vstCategory"), 4);
    EXPECT_EQ (detailed->getIntAttribute ("vstVersion"), 7);
    EXPECT_EQ (detailed->getIntAttribute ("vstVendorVersion"), 0x020304);
    EXPECT_FALSE (detailed->getBoolAttribute ("hasEditor", true));
    EXPECT_NEAR (detailed->getDoubleAttribute ("tailLengthSeconds"), 2205.0 / 44100.0, 1.0e-9);

    // The tail is asked of a VST2 plug-in directly in the query too.
    EXPECT_NEAR (connection->getTailLengthSeconds().value_or (0.0), 2205.0 / 44100.0, 1.0e-9);
}

//==============================================================================
// A peer that asks for the descriptions in the creation reply gets the counts
// and, up to the number it asked for, each parameter's and program's answers
// exactly as the single questions give them; a peer that does not ask gets
// none of it.
TEST_F (PluginFidelity, DescriptionsInTheCreationReplyAnswerAsTheSingleQuestions)
{
    auto plain = createPlugin (*connection, TestPluginPaths::effectVst2(), false);
    ASSERT_NE (plain, nullptr);
    EXPECT_FALSE (plain->hasAttribute ("numParameters"));
    EXPECT_EQ (plain->getNumChildElements(), 1);    // the plug-in's description only

    static const char* const questions[][2] = {
        { "getParameterName", "parameterName" }, { "getParameterID", "parameterID" },
        { "getParameter", "parameter" }, { "getParameterDefaultValue", "parameterDefaultValue" },
        { "getParameterText", "parameterText" }, { "isParameterAutomatable", "parameterAutomatable" },
        { "isMetaParameter", "metaParameter" }
    };

    for (const int asked : { 3, 1024 })
    {
        SCOPED_TRACE (asked);
        auto request = connection->makeRequest ("SendPluginName");
        request.setAttribute ("PluginName", TestPluginPaths::effectVst2().getFullPathName());
        request.setAttribute ("parameterDescriptions", asked);
        auto reply = connection->request (request, 120000);
        ASSERT_NE (reply, nullptr);
        ASSERT_FALSE (reply->hasAttribute ("creationFailed"));

        const auto numParameters = connection->getNumParameters().value_or (-1);
        const auto numPrograms = connection->getNumPrograms().value_or (-1);
        ASSERT_GE (numParameters, 8);
        EXPECT_EQ (reply->getIntAttribute ("numParameters", -1), numParameters);
        EXPECT_EQ (reply->getIntAttribute ("numPrograms", -1), numPrograms);
        EXPECT_EQ (reply->getIntAttribute ("currentProgram", -1), connection->getCurrentProgram().value_or (-2));

        int parameters = 0, programs = 0;

        for (auto* child : reply->getChildWithTagNameIterator ("parameter"))
        {
            const auto index = child->getIntAttribute ("index", -1);
            EXPECT_EQ (index, parameters++);

            for (const auto& question : questions)
            {
                auto single = connection->makeRequest (question[0]);
                single.setAttribute ("index", index);
                const auto answer = connection->request (single, 30000);
                ASSERT_NE (answer, nullptr);
                EXPECT_EQ (child->getStringAttribute (question[1]), answer->getStringAttribute (question[1]))
                    << question[0] << " " << index;
            }
        }

        for (auto* child : reply->getChildWithTagNameIterator ("program"))
        {
            const auto index = child->getIntAttribute ("index", -1);
            EXPECT_EQ (index, programs++);
            EXPECT_EQ (child->getStringAttribute ("programName"), connection->getProgramName (index).value_or ("?"));
        }

        EXPECT_EQ (parameters, juce::jmin (asked, numParameters));
        EXPECT_EQ (programs, juce::jmin (asked, numPrograms));
    }
}
