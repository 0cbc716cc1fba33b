/*
 * Runs a HostlingConnection inside the test process. It connects over loopback to a listener,
 * whose accepted socket the tests read as the peer, and requests go straight to messageReceived on
 * the test thread, which serves as the message thread. This gives the tests direct access to the
 * hosted plug-in: they adopt a KnownPlugin or an AudioThread, queue parameter reports through the
 * listener callbacks and flush them with deliverReports. Checks cover the encoding and order of
 * unasked messages against replies, queue overflow, gestures from another thread, prepareToPlay
 * with an audio thread, and state transfer. The final two tests compare the message catalogue with
 * Hostling's dispatch and check that ControlConnection callbacks receive the unasked messages.
 */
#include <gtest/gtest.h>
#include "AudioPipeFiles.h"
#include "ControlConnection.h"
#include "HostlingConnection.h"
#include "ProtocolCatalogue.h"
#include "ProtocolTestSupport.h"

#include <optional>
#include <thread>

using namespace qarn;
using namespace qarn::test;

namespace
{
    /** A plug-in with known answers, for the handlers that ask one. */
    class KnownPlugin : public juce::AudioPluginInstance
    {
    public:
        // Stereo in and stereo out, so the default layout passes isBusesLayoutSupported.
        KnownPlugin()
            : juce::AudioPluginInstance (BusesProperties()
                                             .withInput ("In", juce::AudioChannelSet::stereo())
                                             .withOutput ("Out", juce::AudioChannelSet::stereo()))
        {
        }

        void fillInPluginDescription (juce::PluginDescription& d) const override   { d.name = getName(); }
        const juce::String getName() const override                { return "Known Plug In"; }
        void prepareToPlay (double, int) override                  {}
        void releaseResources() override                           {}
        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
        // Each answer here differs from the no-plug-in default: tail 1.5, MIDI in, 4 programs with
        // 2 current. A reply that shows one of them proves the handler asked the plug-in.
        double getTailLengthSeconds() const override               { return 1.5; }
        bool acceptsMidi() const override                          { return true; }
        bool producesMidi() const override                         { return false; }
        juce::AudioProcessorEditor* createEditor() override
        {
            // Records the calling thread before returning nullptr, so a test can tell whether the
            // editor was asked for on the message thread.
            editorAskedOnMessageThread = juce::MessageManager::existsAndIsCurrentThread();
            return nullptr;
        }

        bool hasEditor() const override                            { return false; }
        int getNumPrograms() override                              { return 4; }
        int getCurrentProgram() override                           { return 2; }
        void setCurrentProgram (int) override                      {}
        const juce::String getProgramName (int index) override     { return "Program " + juce::String (index); }
        void changeProgramName (int, const juce::String&) override {}
        // The state is kept as raw bytes and returned unchanged, so a round trip through base64
        // can be compared byte for byte, zero bytes included.
        void getStateInformation (juce::MemoryBlock& d) override   { d = state; }
        void setStateInformation (const void* data, int size) override { state.replaceAll (data, (size_t) size); }

        bool isBusesLayoutSupported (const BusesLayout& layout) const override
        {
            // Accepts only equal main input and output channel counts: 2 in and 2 out passes, 2 in
            // and 1 out fails.
            return layout.getMainInputChannels() == layout.getMainOutputChannels();
        }

        // Public so a test can read or compare what setStateInformation stored.
        juce::MemoryBlock state;

        /** Where the framework last asked for an editor; empty until it has. */
        std::optional<bool> editorAskedOnMessageThread;
    };

    /** A HostlingConnection in this process, connected to a socket whose far
        end the test reads frame by frame. Requests are handed to
        messageReceived directly, on this (the message) thread. */
    class InProcessConnection : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            port = findFreePort();
            // The listener must exist before the connection connects. The accepted socket then
            // becomes the peer that the test reads replies from.
            ASSERT_TRUE (listener.createListener (port, "127.0.0.1"));
            connection = std::make_unique<HostlingConnection> (juce::Random::getSystemRandom().nextInt (1 << 30));
            ASSERT_TRUE (connection->connectToSocket ("127.0.0.1", port, 3000));
            std::unique_ptr<juce::StreamingSocket> accepted (listener.waitForNextConnection());
            ASSERT_NE (accepted, nullptr);
            peer = std::make_unique<RawControlSocket> (std::move (accepted));
        }

        void TearDown() override
        {
            connection.reset();
            peer.reset();
            listener.close();
        }

        void deliver (const juce::XmlElement& request)
        {
            // Hands the encoded envelope to messageReceived on the calling thread, bypassing the
            // socket for incoming data. Replies still go out through the socket to the peer.
            connection->messageReceived (BinaryXmlEnvelope::encode (request));
        }

        void expectNextReplyIsTheProbe (int probeId)
        {
            // getCurrentProgram serves as the probe here because it is answered with or without a
            // plug-in. Only messageID is checked, since the value depends on which plug-in was
            // adopted.
            deliver (makeRequest ("getCurrentProgram", probeId));
            auto reply = readElement (*peer);
            ASSERT_NE (reply, nullptr);
            EXPECT_EQ (reply->getStringAttribute ("messageID"), juce::String (probeId));
        }

        // Reads inProcessLogFile, which this whole process writes to, afresh on each call.
        juce::StringArray log() const    { return readLogMessages (inProcessLogFile); }

        int countInLog (const juce::String& line) const
        {
            int count = 0;

            for (auto& l : log())
                count += l == line ? 1 : 0;

            return count;
        }

        int port = 0;
        juce::StreamingSocket listener;
        std::unique_ptr<HostlingConnection> connection;
        std::unique_ptr<RawControlSocket> peer;
    };

    juce::String singleLine (const juce::XmlElement& e)
    {
        // Gives one line with no XML header, so a frame can be compared to a literal such as
        // <ChangeGestureEnd parameterIndex="4"/>.
        return e.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
    }
}

TEST_F (InProcessConnection, TheUnaskedMessagesAreEncodedWithoutMessageId)
{
    // Each call writes its own frame. The peer must read them in call order, and none carries a
    // messageID.
    connection->sendParameterChanged (3, 0.25);
    connection->sendChangeGestureBegin (4);
    connection->sendChangeGestureEnd (4);
    connection->sendBridgeInFocus (true);
    connection->sendBridgeInFocus (false);

    const char* expected[] = {
        "<ParameterChanged parameterIndex=\"3\" newValue=\"0.25\"/>",
        "<ChangeGestureBegin parameterIndex=\"4\"/>",
        "<ChangeGestureEnd parameterIndex=\"4\"/>",
        "<BridgeInFocus inFocus=\"1\"/>",
        "<BridgeInFocus inFocus=\"0\"/>",
    };

    for (auto* text : expected)
    {
        auto element = readElement (*peer);
        ASSERT_NE (element, nullptr);
        EXPECT_EQ (singleLine (*element), text);
    }
}

TEST_F (InProcessConnection, EveryReportBeforeTheUpdateIsSentInTheOrderMade)
{
    // Listener callbacks with a null processor only queue the reports. The first deliverReports
    // sends all four in the order they were made; the second finds the queue empty and sends
    // nothing, which the probe reply after them confirms.
    connection->getHostedPlugin().audioProcessorParameterChangeGestureBegin (nullptr, 3);
    connection->getHostedPlugin().audioProcessorParameterChanged (nullptr, 3, 0.125f);
    connection->getHostedPlugin().audioProcessorParameterChanged (nullptr, 5, 0.75f);
    connection->getHostedPlugin().audioProcessorParameterChangeGestureEnd (nullptr, 3);
    connection->getHostedPlugin().deliverReports();
    connection->getHostedPlugin().deliverReports();

    for (auto* text : { "<ChangeGestureBegin parameterIndex=\"3\"/>",
                        "<ParameterChanged parameterIndex=\"3\" newValue=\"0.125\"/>",
                        "<ParameterChanged parameterIndex=\"5\" newValue=\"0.75\"/>",
                        "<ChangeGestureEnd parameterIndex=\"3\"/>" })
    {
        auto element = readElement (*peer);
        ASSERT_NE (element, nullptr);
        EXPECT_EQ (singleLine (*element), text);
    }

    expectNextReplyIsTheProbe (9);
}

TEST_F (InProcessConnection, ReportsMadeBeforeARequestAreSentBeforeItsReply)
{
    // The report is only queued here. Handling the request flushes it first, so the peer reads the
    // report before the reply.
    connection->getHostedPlugin().audioProcessorParameterChanged (nullptr, 2, 0.5f);
    deliver (makeRequest ("getCurrentProgram", 31));

    auto first = readElement (*peer);
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (singleLine (*first), "<ParameterChanged parameterIndex=\"2\" newValue=\"0.5\"/>");

    auto reply = readElement (*peer);
    ASSERT_NE (reply, nullptr);
    EXPECT_EQ (reply->getStringAttribute ("messageID"), "31");
}

TEST_F (InProcessConnection, AnOverflowingBurstIsLoggedAndNoneOfTheKeptReportsIsLost)
{
    // Ten more reports than the queue holds.
    const int made = ParameterReportQueue::capacity + 10;

    for (int i = 0; i < made; ++i)
        connection->getHostedPlugin().audioProcessorParameterChanged (nullptr, i, 0.5f);

    // Read while the update sends, as the peer does: the socket holds far
    // fewer frames than the queue.
    std::atomic<int> inOrder { 0 };
    // Expects parameterIndex 0, 1, 2 and so on up to capacity - 1, in that order. It stops at the
    // first frame that is missing or out of order, which leaves inOrder short of capacity.
    std::thread reader ([&]
    {
        for (int i = 0; i < ParameterReportQueue::capacity; ++i)
        {
            auto element = readElement (*peer, 20000);

            if (element == nullptr || element->getIntAttribute ("parameterIndex") != i)
                return;

            ++inOrder;
        }
    });

    // Flushes on this thread while the reader drains the socket. join then waits until the reader
    // has seen capacity frames or given up after its 20 s read timeout.
    connection->getHostedPlugin().deliverReports();
    reader.join();

    EXPECT_EQ (inOrder.load(), ParameterReportQueue::capacity);
    // After the burst the probe's reply must be the next frame, so nothing was sent beyond the
    // kept reports.
    expectNextReplyIsTheProbe (9);
    // The expected line gives 0 as its count of parameter values; no plug-in is adopted in this
    // test.
    EXPECT_TRUE (log().contains ("parameter reports overflowed the queue; sending all 0 parameter values"));
}

TEST_F (InProcessConnection, GesturesFromAnotherThreadNeverCorruptAParameterChanged)
{
    // The other thread queues 2000 begin and end pairs while this thread interleaves direct sends
    // with flushes. Every frame the reader gets must be whole and well formed.
    constexpr int count = 2000;
    std::atomic<bool> gesturesDone { false };

    std::thread gestures ([&]
    {
        for (int i = 0; i < count; ++i)
        {
            connection->getHostedPlugin().audioProcessorParameterChangeGestureBegin (nullptr, i);
            connection->getHostedPlugin().audioProcessorParameterChangeGestureEnd (nullptr, i);
        }

        gesturesDone = true;
    });

    std::atomic<int> changes { 0 }, begins { 0 }, ends { 0 }, broken { 0 };

    std::thread reader ([&]
    {
        // Reads until 6000 frames (3 × 2000) have arrived. A read that times out counts as broken
        // and stops the reader.
        while (changes + begins + ends < 3 * count)
        {
            auto element = readElement (*peer, 10000);

            if (element == nullptr)                               { ++broken; return; }
            if (element->hasTagName ("ParameterChanged"))
            {
                const auto i = element->getIntAttribute ("parameterIndex");
                // Each value must come back as the float that was sent, widened to double. For i =
                // 500 that is (float) 0.5. Any difference above 1e-9 counts as broken.
                if (std::abs (element->getDoubleAttribute ("newValue") - (double) (float) (i * 0.001)) > 1.0e-9) ++broken;
                ++changes;
            }
            else if (element->hasTagName ("ChangeGestureBegin"))  ++begins;
            else if (element->hasTagName ("ChangeGestureEnd"))    ++ends;
            else                                                  ++broken;
        }
    });

    // This thread is the message thread: it sends values while the gestures
    // of the other thread are queued, and sends those as the update does.
    for (int i = 0; i < count; ++i)
    {
        // Sends directly from this thread, then flushes whatever gestures the other thread has
        // queued by then.
        connection->sendParameterChanged (i, (double) (float) (i * 0.001));
        connection->getHostedPlugin().deliverReports();
    }

    gestures.join();
    // One last flush after the gesture thread ends, which sends any gestures queued after the
    // loop's final flush.
    connection->getHostedPlugin().deliverReports();
    reader.join();

    EXPECT_TRUE (gesturesDone.load());
    EXPECT_EQ (broken.load(), 0);
    EXPECT_EQ (changes.load(), count);
    EXPECT_EQ (begins.load(), count);
    EXPECT_EQ (ends.load(), count);
}

TEST_F (InProcessConnection, PrepareToPlayWithZeroSamplesWhileAThreadExistsGetsNoReply)
{
    const auto index = connection->getPluginIndex();
    // The thread is made for this connection's index, which also names the pipe file checked at
    // the end.
    connection->getHostedPlugin().adoptAudioThread (std::make_unique<AudioThread> (index));

    // samplesPerBlock 0 with a thread present gets no reply and leaves the thread stopped; the
    // probe must be the next frame.
    deliver (makeRequest ("prepareToPlay", 20, { { "sampleRate", "44100" }, { "samplesPerBlock", "0" }, { "numChans", "2" } }));
    expectNextReplyIsTheProbe (21);
    EXPECT_FALSE (connection->getHostedPlugin().getAudioThread()->isThreadRunning());

    // A valid prepareToPlay restarts the thread with a buffer of the size sent, 3 channels by 128
    // samples, and the reply carries the latency.
    deliver (makeRequest ("prepareToPlay", 22, { { "sampleRate", "44100" }, { "samplesPerBlock", "128" }, { "numChans", "3" } }));
    auto reply = readElement (*peer);
    ASSERT_NE (reply, nullptr);
    EXPECT_EQ (attributesOf (*reply), juce::StringArray ({ "messageID=22", "latencySamples=0" }));
    EXPECT_TRUE (connection->getHostedPlugin().getAudioThread()->isThreadRunning());
    EXPECT_EQ (connection->getHostedPlugin().getAudioThread()->getPreparedBlockSize(), 128);
    EXPECT_EQ (connection->getHostedPlugin().getAudioThread()->getBuffer().getNumChannels(), 3);
    EXPECT_EQ (connection->getHostedPlugin().getAudioThread()->getBuffer().getNumSamples(), 128);

    auto lines = log();
    // The log must show the prepare line followed by stopping the thread and setting the sizes, in
    // this order.
    auto at = lines.indexOf ("prepareToPlay: " + juce::String (index) + " with chans: 3 and samples 128");
    ASSERT_GE (at, 0);
    EXPECT_EQ (lines[at + 1], "stop audio thread...");
    EXPECT_EQ (lines[at + 2], "...done! Set buffer size and sample rate...");
    EXPECT_EQ (lines[at + 3], "...done!");

    // "PluginDeleted" deletes the thread, and with it the pipe pair.
    deliver (makeRequest ("PluginDeleted", 23));
    reply = readElement (*peer);
    ASSERT_NE (reply, nullptr);
    EXPECT_EQ (attributesOf (*reply), juce::StringArray ({ "messageID=23" }));
    EXPECT_EQ (connection->getHostedPlugin().getAudioThread(), nullptr);
    // The input fifo named from this index must no longer exist once the thread is gone.
    EXPECT_FALSE (AudioPipeFiles::fifoFile (AudioPipeFiles::pipeName (index), "_in").exists());
}

TEST_F (InProcessConnection, HandlersAskThePluginWhenThereIsOne)
{
    // The raw pointer stays usable after adoptPlugin takes ownership, so the test can read the
    // plug-in's state later.
    auto* plugin = new KnownPlugin();
    connection->getHostedPlugin().adoptPlugin (std::unique_ptr<juce::AudioPluginInstance> (plugin));

    struct Case
    {
        const char* name;
        std::initializer_list<std::pair<const char*, juce::String>> attributes;
        juce::StringArray reply;
    };

    // Every answer comes from KnownPlugin. The name comes back with underscores for its spaces,
    // and getParameter gives 0.0 where the no-plug-in reply gives 0. Layouts pass only when one
    // input bus and one output bus have equal counts; a second input bus, unequal counts, or
    // 2000000000 channels each give 0.
    const Case cases[] = {
        { "getName",                 {},                   { "name=Known_Plug_In" } },
        { "acceptsMidi",             {},                   { "acceptsMidi=1" } },
        { "producesMidi",            {},                   { "producesMidi=0" } },
        { "getTailLengthSeconds",    {},                   { "tailLengthSeconds=1.5" } },
        { "getNumPrograms",          {},                   { "numPrograms=4" } },
        { "getCurrentProgram",       {},                   { "currentProgram=2" } },
        { "getProgramName",          { { "index", "3" } }, { "programName=Program 3" } },
        { "getNumParameters",        {},                   { "numParameters=0" } },
        { "getParameter",            { { "index", "0" } }, { "parameter=0.0" } },
        { "isBusesLayoutSupported",  { { "numInputBuses", "1" }, { "numOutputBuses", "1" }, { "inputbus0", "2" }, { "outputbus0", "2" } },
                                                           { "isBusesLayoutSupported=1" } },
        { "isBusesLayoutSupported",  { { "numInputBuses", "1" }, { "numOutputBuses", "1" }, { "inputbus0", "2" }, { "outputbus0", "1" } },
                                                           { "isBusesLayoutSupported=0" } },
        { "isBusesLayoutSupported",  { { "numInputBuses", "2" }, { "numOutputBuses", "1" }, { "inputbus0", "2" }, { "outputbus0", "2" } },
                                                           { "isBusesLayoutSupported=0" } },
        { "isBusesLayoutSupported",  { { "numInputBuses", "1" }, { "numOutputBuses", "1" }, { "inputbus0", "2000000000" }, { "outputbus0", "2000000000" } },
                                                           { "isBusesLayoutSupported=0" } },
    };

    int id = 500;

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Ids run from 501 upward, one per case.
        deliver (makeRequest (c.name, ++id, c.attributes));
        auto reply = readElement (*peer);
        ASSERT_NE (reply, nullptr);
        juce::StringArray expected ("messageID=" + juce::String (id));
        expected.addArray (c.reply);
        EXPECT_EQ (attributesOf (*reply), expected);
    }

    // State text both ways; a byte count larger than the text can carry is refused.
    juce::XmlElement set ("setStateInformation");
    set.setAttribute ("messageID", 600);
    // The state is 7 bytes with a zero in the middle, so the zero byte must survive the base64
    // round trip.
    set.addTextElement (juce::MemoryBlock ("abc\0def", 7).toBase64Encoding());
    // setStateInformation is not answered, so nothing is read from the peer.
    deliver (set);
    EXPECT_EQ (plugin->state, juce::MemoryBlock ("abc\0def", 7));

    juce::XmlElement huge ("setStateInformation");
    huge.setAttribute ("messageID", 601);
    // In JUCE's MemoryBlock base64 form, the number before the dot is the byte count: here
    // 2000000000 bytes against four characters of data. It must be refused, leaving the earlier
    // state in place.
    huge.addTextElement ("2000000000.AAAA");
    deliver (huge);
    EXPECT_EQ (plugin->state, juce::MemoryBlock ("abc\0def", 7));

    // The reply's only attribute is messageID; the state comes back as its text, in the same
    // base64 form.
    deliver (makeRequest ("getStateInformation", 602));
    auto reply = readElement (*peer);
    ASSERT_NE (reply, nullptr);
    EXPECT_EQ (attributesOf (*reply), juce::StringArray ({ "messageID=602" }));
    EXPECT_EQ (reply->getAllSubText(), juce::MemoryBlock ("abc\0def", 7).toBase64Encoding());
}

// A handle that names no window: the editor is made, and refused by the window layer.
static const std::initializer_list<std::pair<const char*, juce::String>> unknownWindow { { "windowHandle", "1FFFFFF0" } };

TEST_F (InProcessConnection, AnAttachRunsOnceAndNotAgainWithTheReportsAfterIt)
{
    connection->getHostedPlugin().adoptPlugin (std::make_unique<KnownPlugin>());
    // Counted beforehand because the log file is shared by the whole process and may hold lines
    // from earlier tests.
    const auto attachesBefore = countInLog ("AsyncUpdate: starting with editor");

    // The attach runs while the request is handled, so the log already has one more start line
    // when deliver returns.
    deliver (makeRequest ("transmitWindowHandle", 40, unknownWindow));
    EXPECT_EQ (countInLog ("AsyncUpdate: starting with editor"), attachesBefore + 1);

    // The plug-in reports; the update that sends the report attaches nothing.
    connection->getHostedPlugin().audioProcessorParameterChanged (nullptr, 0, 0.5f);
    // A flush that only sends a report must not repeat the attach, so the count stays one above
    // where it started.
    connection->getHostedPlugin().deliverReports();
    auto report = readElement (*peer);
    ASSERT_NE (report, nullptr);
    EXPECT_EQ (singleLine (*report), "<ParameterChanged parameterIndex=\"0\" newValue=\"0.5\"/>");

    EXPECT_EQ (countInLog ("AsyncUpdate: starting with editor"), attachesBefore + 1);
}

TEST_F (InProcessConnection, AnAttachAskedOnAnotherThreadIsMadeOnTheMessageThreadBeforeItsRequestIsDone)
{
    auto* plugin = new KnownPlugin();
    connection->getHostedPlugin().adoptPlugin (std::unique_ptr<juce::AudioPluginInstance> (plugin));

    std::atomic<bool> handled { false };
    // Written by the request thread and read only after join.
    std::optional<bool> askedWhenHandled;

    std::thread requestThread ([&]
    {
        // Handled on a second thread while this thread runs its dispatch loop in 10 ms slices. By
        // the time deliver returns there, the plug-in must already have been asked for an editor
        // on the message thread.
        deliver (makeRequest ("transmitWindowHandle", 41, unknownWindow));
        askedWhenHandled = plugin->editorAskedOnMessageThread;
        handled = true;
    });

    // This thread is the message thread; it runs its loop until the request is done.
    while (! handled)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);

    requestThread.join();
    EXPECT_EQ (askedWhenHandled, std::optional<bool> (true));
}

//==============================================================================
namespace
{
    struct TestServer : public juce::InterprocessConnectionServer
    {
        juce::InterprocessConnection* createConnectionObject() override
        {
            // Makes a HostlingConnection with index 77 for each incoming connection, replacing any
            // kept before, so the test can send through the latest one.
            connection = std::make_unique<HostlingConnection> (77);
            return connection.get();
        }

        std::unique_ptr<HostlingConnection> connection;
    };
}

// Hostling's dispatch and the catalogue the peers build their requests from
// name the same messages: a message added to one and not the other, or a
// name written twice, shows here.
TEST (MessageCatalogue, HostlingHandlesEveryMessageAPeerSendsAndNoOther)
{
    juce::StringArray sentByPeers, all;

    for (const auto& message : protocol::catalogue)
    {
        all.add (message.name);

        // Only messages sent by peers must be handled; the rest of the catalogue is left out of
        // the comparison.
        if (message.sender == protocol::Sender::peer)
            sentByPeers.add (message.name);
    }

    auto handled = HostlingConnection::handledMessages();
    // Comparing sizes first gives a clear failure when the counts differ.
    EXPECT_EQ (handled.size(), sentByPeers.size());

    // The sort is case-sensitive, matching the case-sensitive dispatch.
    handled.sort (false);
    sentByPeers.sort (false);
    EXPECT_EQ (handled, sentByPeers);

    auto distinct = all;
    // Removing duplicates case-sensitively, so names that differ only in case count as distinct;
    // any name written twice makes the sizes differ.
    distinct.removeDuplicates (false);
    EXPECT_EQ (distinct.size(), all.size());

    // Every parameter question must name a message that peers send.
    for (const auto& question : protocol::parameterQuestions)
        EXPECT_TRUE (sentByPeers.contains (question.message)) << question.message;
}

TEST (ClientCallbacks, TheUnaskedMessagesReachTheirCallbacks)
{
    TestServer server;
    const auto port = findFreePort();
    ASSERT_TRUE (server.beginWaitingForSocket (port, "127.0.0.1"));

    std::mutex lock;
    juce::StringArray received;
    // The callbacks may run on the client's own thread, so received is only touched under lock.
    auto note = [&] (const juce::String& s) { std::lock_guard<std::mutex> g (lock); received.add (s); };

    ControlConnection client;
    client.onParameterChanged   = [&] (int i, double v) { note ("changed " + juce::String (i) + " " + juce::String (v)); };
    client.onChangeGestureBegin = [&] (int i)           { note ("begin " + juce::String (i)); };
    client.onChangeGestureEnd   = [&] (int i)           { note ("end " + juce::String (i)); };
    client.onBridgeInFocus      = [&] (bool f)          { note (juce::String ("focus ") + (f ? "1" : "0")); };
    ASSERT_TRUE (client.connect (port));

    // Waits up to about 2 s (200 × 10 ms) for the server to create and connect its
    // HostlingConnection before sending through it.
    for (int i = 0; i < 200 && (server.connection == nullptr || ! server.connection->isConnected()); ++i)
        juce::Thread::sleep (10);

    ASSERT_NE (server.connection, nullptr);
    // The callbacks must see the messages in the order they are sent here; 0.5 is formatted back
    // as "0.5".
    server.connection->sendParameterChanged (6, 0.5);
    server.connection->sendChangeGestureBegin (6);
    server.connection->sendChangeGestureEnd (6);
    server.connection->sendBridgeInFocus (true);

    // Polls under the lock for up to about 2 s until four callbacks have run.
    for (int i = 0; i < 200; ++i)
    {
        {
            std::lock_guard<std::mutex> g (lock);
            if (received.size() >= 4)
                break;
        }
        juce::Thread::sleep (10);
    }

    std::lock_guard<std::mutex> g (lock);
    EXPECT_EQ (received, juce::StringArray ({ "changed 6 0.5", "begin 6", "end 6", "focus 1" }));

    // The client is closed before the server stops.
    client.close();
    server.stop();
}
