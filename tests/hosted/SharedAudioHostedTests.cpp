/*
 * Checks how Hostling negotiates the audio transport in its prepareToPlay reply, and what it
 * leaves behind afterwards. The negotiation tests send raw prepareToPlay requests. They inspect
 * the reply's attributes, the region file under /dev/shm, and Hostling's log once it has exited.
 * The fault and load tests use Peer, which connects the test effect, sets parameter 0 to 0.5 and
 * prepares an AudioStreamClient on the transport it was built with. Each test closes its
 * connections, then requires Hostling to exit within 60 s before checking for leftover regions and
 * FIFOs.
 */
#include <gtest/gtest.h>
#include "AudioBlockFrame.h"
#include "AudioPipeFiles.h"
#include "AudioStreamClient.h"
#include "HostlingSession.h"
#include "TestPluginPaths.h"

#include <thread>

using namespace qarn;
using namespace qarn::test;

namespace
{
    juce::File regionFile (int pluginIndex)
    {
        // The shared memory region shows up as a file here, so its existence and size can be
        // checked directly.
        return juce::File ("/dev/shm" + SharedAudioLayout::regionName (pluginIndex));
    }

    bool noFifoLeft (int pluginIndex)
    {
        const auto name = AudioPipeFiles::pipeName (pluginIndex);
        // True only when both the "_in" and the "_out" FIFO of the index are gone.
        return ! AudioPipeFiles::fifoFile (name, "_in").exists() && ! AudioPipeFiles::fifoFile (name, "_out").exists();
    }

    // Counts lines that begin with the prefix, so the text that follows it in a line may vary.
    int count (const juce::StringArray& lines, const juce::String& prefix)
    {
        int n = 0;
        for (auto& line : lines)
            if (line.startsWith (prefix))
                ++n;
        return n;
    }

    /** A peer with its own effect at gain 0.5 on the transport it asks for. */
    struct Peer
    {
        explicit Peer (AudioStreamClient::Options options) : stream (options) {}

        bool open (HostlingSession& session, int blockSize)
        {
            std::unique_ptr<juce::XmlElement> reply;
            connection = session.connectWithPlugin (TestPluginPaths::effectVst3().getFullPathName(), &reply);

            if (connection == nullptr)
                return false;

            pluginIndex = reply->getIntAttribute ("pluginIndex");
            connection->setParameter (0, 0.5f);
            stream.setTimeoutMs (60000);
            // Two channels at 44100 Hz, with 60 s allowed for the reply. Fails if the stream
            // cannot be prepared.
            return stream.prepare (*connection, pluginIndex, 44100.0, blockSize, 2, 60000).has_value();
        }

        void play (int numBlocks, int blockSize)
        {
            // Left empty when every block streamed as expected. The load test reads it only after
            // the thread has been joined.
            failure = streamHalvedBlocks (stream, pluginIndex, numBlocks, blockSize, 0.0f);
        }

        std::unique_ptr<ControlConnection> connection;
        AudioStreamClient stream;
        int pluginIndex = 0;
        juce::String failure;
    };

    // The two option sets differ in both the transport and the second flag.
    const AudioStreamClient::Options sharedMemory { AudioStreamClient::Transport::sharedMemory, true };
    const AudioStreamClient::Options pipes { AudioStreamClient::Transport::pipes, false };
}

TEST (SharedAudioNegotiation, APeerThatAsksHowMuchMidiABlockMayCarryIsToldWithinHostlingsBound)
{
    HostlingSession session;
    ASSERT_TRUE (session.ready);

    std::unique_ptr<juce::XmlElement> created;
    auto connection = session.connectWithPlugin (TestPluginPaths::effectVst3().getFullPathName(), &created);
    ASSERT_NE (connection, nullptr);

    struct Case { int asked, told; };

    // 1 << 30 is cut down to AudioBlockFrame::maxMidiBytes, 100000 comes back unchanged, and a
    // negative request becomes 0.
    for (const auto c : { Case { 1 << 30, AudioBlockFrame::maxMidiBytes }, Case { 100000, 100000 }, Case { -5, 0 } })
    {
        SCOPED_TRACE (c.asked);
        auto request = connection->makeRequest ("prepareToPlay");
        request.setAttribute ("sampleRate", 44100.0);
        request.setAttribute ("samplesPerBlock", 256);
        request.setAttribute ("numChans", 2);
        request.setAttribute ("midiBytesPerBlock", c.asked);
        auto reply = connection->request (request, 30000);
        ASSERT_NE (reply, nullptr);
        EXPECT_EQ (reply->getIntAttribute ("midiBytesPerBlock", -1), c.told);
        // No transport was asked for, so the reply must not name one.
        EXPECT_FALSE (reply->hasAttribute ("audioTransport"));
    }

    connection->close();
    // With its only connection closed, Hostling is expected to exit within 60 s.
    ASSERT_TRUE (session.hostling.program.waitForExit (60000));
}

TEST (SharedAudioNegotiation, APeerThatDoesNotAskGetsTodaysPipesAndReply)
{
    HostlingSession session;
    ASSERT_TRUE (session.ready);

    std::unique_ptr<juce::XmlElement> created;
    auto connection = session.connectWithPlugin (TestPluginPaths::effectVst3().getFullPathName(), &created);
    ASSERT_NE (connection, nullptr);
    const auto pluginIndex = created->getIntAttribute ("pluginIndex");

    auto request = connection->makeRequest ("prepareToPlay");
    request.setAttribute ("sampleRate", 44100.0);
    request.setAttribute ("samplesPerBlock", 256);
    request.setAttribute ("numChans", 2);
    auto reply = connection->request (request, 30000);
    ASSERT_NE (reply, nullptr);

    // The reply of old: the messageID and "latencySamples", nothing else.
    ASSERT_EQ (reply->getNumAttributes(), 2);
    EXPECT_EQ (reply->getAttributeName (0), "messageID");
    EXPECT_EQ (reply->getAttributeName (1), "latencySamples");
    // Pipes alone must not create a region.
    EXPECT_FALSE (regionFile (pluginIndex).exists());

    AudioPipeClient pipe;
    ASSERT_TRUE (pipe.open (pluginIndex));
    juce::AudioBuffer<float> input (2, 256), output (2, 256);
    input.clear();
    juce::MidiBuffer midiIn, midiOut;
    ASSERT_TRUE (pipe.process (input, 2, 256, stoppedPosition(), midiIn, output, midiOut));
    pipe.close();
    connection->close();

    ASSERT_TRUE (session.hostling.program.waitForExit (60000));
    const auto messages = session.hostling.messages();
    EXPECT_GE (findMessage (messages, "first audio callback completed with 2 chans and 256 samples"), 0);

    // Not one shared-memory or real-time line may appear when the peer never asked.
    for (auto prefix : { "audio transport", "created shared memory region", "shared memory", "audio thread real-time",
                         "first shared memory block", "removing shared memory region" })
        EXPECT_EQ (count (messages, prefix), 0) << prefix;
}

TEST (SharedAudioNegotiation, HostlingGrantsTheRegionAndReportsRealtimeScheduling)
{
    HostlingSession session;
    ASSERT_TRUE (session.ready);

    std::unique_ptr<juce::XmlElement> created;
    auto connection = session.connectWithPlugin (TestPluginPaths::effectVst3().getFullPathName(), &created);
    ASSERT_NE (connection, nullptr);
    const auto pluginIndex = created->getIntAttribute ("pluginIndex");

    struct Case { const char* transport; bool realtime; const char* granted; };
    // An unknown transport falls back to pipes. The fourth case asks for shared memory again
    // without real time, so the region is granted a second time and realtimePriority is absent.
    const Case cases[] = {
        { "sharedMemory",   true,  "sharedMemory" },
        { "pipes",          false, "pipes" },
        { "carrierPigeon",  false, "pipes" },
        { "sharedMemory",   false, "sharedMemory" },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.transport);
        auto request = connection->makeRequest ("prepareToPlay");
        request.setAttribute ("sampleRate", 48000.0);
        request.setAttribute ("samplesPerBlock", 128);
        request.setAttribute ("numChans", 2);
        request.setAttribute ("audioTransport", c.transport);

        if (c.realtime)
            request.setAttribute ("realtimePriority", 1);

        auto reply = connection->request (request, 30000);
        ASSERT_NE (reply, nullptr);
        EXPECT_EQ (reply->getAttributeName (1), "latencySamples");
        EXPECT_EQ (reply->getStringAttribute ("audioTransport"), c.granted);
        // The reply carries realtimePriority exactly when the request asked for it.
        EXPECT_EQ (reply->hasAttribute ("realtimePriority"), c.realtime);

        if (juce::String (c.granted) == "sharedMemory")
        {
            EXPECT_EQ (reply->getStringAttribute ("sharedMemoryName"), "/QARNAudioRegion" + juce::String (pluginIndex));
            // The size reported must equal the size of the file backing the region.
            EXPECT_EQ (reply->getIntAttribute ("sharedMemorySize"), (int) regionFile (pluginIndex).getSize());
        }
        else
        {
            EXPECT_FALSE (reply->hasAttribute ("sharedMemoryName"));
            // Switching to pipes removes the region granted by the previous case.
            EXPECT_FALSE (regionFile (pluginIndex).exists());
        }
    }

    connection->close();
    ASSERT_TRUE (session.hostling.program.waitForExit (60000));
    // The region must also be gone after exit.
    EXPECT_FALSE (regionFile (pluginIndex).exists());

    const auto messages = session.hostling.messages();
    // One line per request, all four cases included.
    EXPECT_EQ (count (messages, "audio transport asked for: "), 4);
    EXPECT_EQ (count (messages, "unknown audio transport, audio pipes kept: carrierPigeon"), 1);
    // Sized for the buffer: the effect's main and side-chain inputs, 4 channels.
    EXPECT_EQ (count (messages, "created shared memory region: /QARNAudioRegion" + juce::String (pluginIndex) + " for 4 chans and 128 samples"), 2);

    // Granted where the system allows it, else refused in one line; asked once here.
    EXPECT_EQ (count (messages, "audio thread real-time priority: SCHED_FIFO ")
                 + count (messages, "audio thread real-time priority refused, running at normal priority: "), 1);
}

TEST (SharedAudioFaults, PeerGoneInTheMiddleOfABlockIsCleanedUp)
{
    HostlingSession session;
    ASSERT_TRUE (session.ready);

    Peer peer (sharedMemory);
    ASSERT_TRUE (peer.open (session, 256));
    ASSERT_EQ (peer.stream.getTransport(), AudioStreamClient::Transport::sharedMemory);
    ASSERT_TRUE (regionFile (peer.pluginIndex).exists());

    // Half a block written into the region, never posted; then the peer's
    // mapping and socket close as they do when its process is killed.
    auto* base = peer.stream.shared.getRegionBase();
    // The header is filled in as if a block had begun, but the block is never posted, so Hostling
    // is left waiting in its loop.
    SharedAudioSignal::setField (base, SharedAudioLayout::numChansOffset, 2);
    SharedAudioSignal::setField (base, SharedAudioLayout::numSamplesOffset, 256);
    std::memset (base + SharedAudioLayout::positionOffset, 0x5a, 40);
    peer.stream.close();
    peer.connection->close();

    // Hostling must notice the lost peer, leave its wait and exit with status 0.
    ASSERT_TRUE (session.hostling.program.waitForExit (60000)) << "nothing hangs";
    EXPECT_EQ (session.hostling.program.getExitStatus(), 0);

    const auto messages = session.hostling.messages();
    EXPECT_GE (findMessage (messages, "connectionLost: " + juce::String (peer.pluginIndex)), 0);
    EXPECT_GE (findMessage (messages, "leaving shared memory audio loop while waiting"), 0);
    EXPECT_GE (findMessage (messages, "connection deleted: " + juce::String (peer.pluginIndex)), 0);
    // The exit line must be the last line logged.
    EXPECT_EQ (messages.strings.getLast(), "proper exit of Hostling");
    EXPECT_FALSE (regionFile (peer.pluginIndex).exists());
    EXPECT_TRUE (noFifoLeft (peer.pluginIndex));
}

TEST (SharedAudioLoad, SixteenConnectionsWithMixedTransportsStreamAtOnce)
{
    HostlingSession session;
    ASSERT_TRUE (session.ready);

    std::vector<std::unique_ptr<Peer>> peers;

    for (int i = 0; i < 16; ++i)
    {
        // Even peers use shared memory and odd peers use pipes, eight of each.
        auto peer = std::make_unique<Peer> (i % 2 == 0 ? sharedMemory : pipes);
        ASSERT_TRUE (peer->open (session, 256)) << "peer " << i;
        EXPECT_EQ (peer->stream.getTransport(), i % 2 == 0 ? AudioStreamClient::Transport::sharedMemory
                                                           : AudioStreamClient::Transport::pipes);
        peers.push_back (std::move (peer));
    }

    std::vector<std::thread> streams;
    for (auto& peer : peers)
        streams.emplace_back ([p = peer.get()] { p->play (200, 256); });
    for (auto& s : streams)
        s.join();

    std::vector<int> indexes;

    for (auto& peer : peers)
    {
        EXPECT_TRUE (peer->failure.isEmpty()) << "peer " << peer->pluginIndex << ": " << peer->failure;
        // While connected, a region exists exactly for the shared-memory peers.
        EXPECT_EQ (regionFile (peer->pluginIndex).exists(), peer->stream.getTransport() == AudioStreamClient::Transport::sharedMemory);
        // Indexes are kept here because the peers are erased below, before the final checks.
        indexes.push_back (peer->pluginIndex);
    }

    juce::Random random;

    while (! peers.empty())
    {
        // Connections close in random order, so cleanup must not depend on order.
        auto position = random.nextInt ((int) peers.size());
        peers[(size_t) position]->stream.close();
        peers[(size_t) position]->connection->close();
        peers.erase (peers.begin() + position);
    }

    ASSERT_TRUE (session.hostling.program.waitForExit (60000));
    EXPECT_EQ (session.hostling.program.getExitStatus(), 0);
    EXPECT_EQ (session.hostling.messages().strings.getLast(), "proper exit of Hostling");

    for (auto index : indexes)
    {
        EXPECT_FALSE (regionFile (index).exists()) << index;
        EXPECT_TRUE (noFifoLeft (index)) << index;
    }
}
