/*
 * Drives a running Hostling through a ControlConnection and checks its replies, its log and the
 * audio it returns. The HostedPlugin fixture starts a HostlingSession for each test, and SetUp
 * connects to it. Tests then send a plug-in name through create and read the XML reply, which
 * carries pluginIndex and bus counts. Audio needs a fixed order: the plug-in is created,
 * prepareToPlay is called, and only then is an AudioPipeClient opened on the reply's pluginIndex
 * and streamed with streamHalvedBlocks. Log checks use messagesFrom or findMessage to locate a
 * known first line and compare the lines that follow it.
 */
#include <gtest/gtest.h>
#include "AudioPipeClient.h"
#include "AudioPipeFiles.h"
#include "HostlingSession.h"
#include "TestPluginPaths.h"

using namespace qarn;
using namespace qarn::test;

namespace
{
    // The VST3 build of the test effect. Most tests load it, and creation replies must name this
    // exact path.
    juce::String effectPath()   { return TestPluginPaths::effectVst3().getFullPathName(); }

    /** The messages from the first one that starts with `prefix` on. */
    juce::StringArray messagesFrom (const HostlingSession& session, const juce::String& prefix)
    {
        // findMessage gives -1 when no message starts with the prefix. That case returns an empty
        // array, and otherwise the copy runs from the match to the last message.
        auto messages = session.hostling.messages();
        auto start = findMessage (messages, prefix);
        return start < 0 ? juce::StringArray() : juce::StringArray (messages.strings.getRawDataPointer() + start,
                                                                     messages.size() - start);
    }

    juce::String joinLines (std::initializer_list<juce::String> lines)
    {
        // Joined with "\n" so a whole sequence of log messages can be compared as one string, and
        // a difference shows in context.
        return juce::StringArray (lines.begin(), (int) lines.size()).joinIntoString ("\n");
    }

    // Names are collected in the element's own order, so comparing against a list checks the order
    // of the attributes as well as the names.
    juce::StringArray attributeNames (const juce::XmlElement& element)
    {
        juce::StringArray names;
        for (int i = 0; i < element.getNumAttributes(); ++i)
            names.add (element.getAttributeName (i));
        return names;
    }

    juce::AudioPlayHead::CurrentPositionInfo playingPosition()
    {
        juce::AudioPlayHead::CurrentPositionInfo position;
        // Defaults are reset before setting a 120 bpm playing transport, so no field is left
        // uninitialised.
        position.resetToDefault();
        position.bpm = 120.0;
        position.isPlaying = true;
        return position;
    }

    /** A stereo ramp that differs per block, so a stale answer would show. */
    void fillInput (juce::AudioBuffer<float>& input, int block)
    {
        for (int ch = 0; ch < input.getNumChannels(); ++ch)
            for (int i = 0; i < input.getNumSamples(); ++i)
                input.setSample (ch, i, 0.001f * (float) ((i + block + ch * 7) % 500) - 0.25f);
    }

    /** Runs `numBlocks` blocks through an effect whose gain is 0.5 and checks
        every sample came back halved. */
    ::testing::AssertionResult streamHalvedBlocks (AudioPipeClient& pipe, int numBlocks, int blockSize)
    {
        // The buffers are reused for every block. fillInput rewrites every input sample before
        // each block, and process is expected to fill output.
        juce::AudioBuffer<float> input (2, blockSize), output (2, blockSize);
        juce::MidiBuffer midiIn, midiOut;

        for (int block = 0; block < numBlocks; ++block)
        {
            fillInput (input, block);

            // A false result means no answer came within the pipe's timeoutMs. The failure names
            // the block, so a stall partway through can be told apart from one at the start.
            if (! pipe.process (input, 2, blockSize, playingPosition(), midiIn, output, midiOut))
                return ::testing::AssertionFailure() << "block " << block << " not answered";

            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    if (std::abs (output.getSample (ch, i) - 0.5f * input.getSample (ch, i)) > 1.0e-6f)
                        return ::testing::AssertionFailure() << "block " << block << " channel " << ch
                                                             << " sample " << i << ": " << output.getSample (ch, i)
                                                             << " for input " << input.getSample (ch, i);
        }

        return ::testing::AssertionSuccess();
    }

    // Cleanup of a plug-in's audio pipe is shown by both FIFO files, named from its index with the
    // "_in" and "_out" suffixes, being gone.
    bool noFifoLeft (int pluginIndex)
    {
        const auto name = AudioPipeFiles::pipeName (pluginIndex);
        return ! AudioPipeFiles::fifoFile (name, "_in").exists() && ! AudioPipeFiles::fifoFile (name, "_out").exists();
    }
}

//==============================================================================
class HostedPlugin : public ::testing::Test
{
protected:
    // A fatal failure here stops the test before its body runs, so test bodies may assume a ready
    // session and a non-null connection.
    void SetUp() override
    {
        ASSERT_TRUE (session.ready);
        connection = session.connect();
        ASSERT_NE (connection, nullptr);
    }

    std::unique_ptr<juce::XmlElement> create (const juce::String& name)
    {
        // Loading can take long, so the reply is awaited for up to 120 seconds.
        auto reply = connection->sendPluginName (name, false, 120000);
        // EXPECT rather than ASSERT because the helper returns a value; callers ASSERT on the null
        // result themselves.
        EXPECT_NE (reply, nullptr) << "no reply to the creation of " << name;
        return reply;
    }

    // The fixture is built anew for every test, so each test gets a fresh Hostling and no plug-in
    // is carried over from an earlier test.
    HostlingSession session;
    std::unique_ptr<ControlConnection> connection;
};

// The attribute list is compared in order, including numSideInputChannels, which this effect has
// because it has a second input bus.
TEST_F (HostedPlugin, EffectThatOnlyVst3UnderstandsIsDescribed)
{
    auto reply = create (effectPath());
    ASSERT_NE (reply, nullptr);

    EXPECT_EQ (attributeNames (*reply),
               juce::StringArray ({ "messageID", "pluginIndex", "latency", "numInputBuses", "numMainInputChannels",
                                    "numMainOutputChannels", "name", "manufacturer", "acceptsMidi", "producesMidi",
                                    "numSideInputChannels" }));
    EXPECT_EQ (reply->getIntAttribute ("numInputBuses"), 2);
    EXPECT_EQ (reply->getIntAttribute ("numMainInputChannels"), 2);
    EXPECT_EQ (reply->getIntAttribute ("numMainOutputChannels"), 2);
    EXPECT_EQ (reply->getIntAttribute ("numSideInputChannels"), 2);
    EXPECT_EQ (reply->getStringAttribute ("name"), "Qarn Test Effect");
    EXPECT_EQ (reply->getStringAttribute ("manufacturer"), "Velmor");
    EXPECT_EQ (reply->getStringAttribute ("acceptsMidi"), "1");
    EXPECT_EQ (reply->getStringAttribute ("producesMidi"), "1");

    // The reply holds exactly one child, the PLUGIN description. Its format and file attributes
    // show which format loaded the effect and from which path.
    auto* description = reply->getChildByName ("PLUGIN");
    ASSERT_NE (description, nullptr);
    EXPECT_EQ (reply->getNumChildElements(), 1);
    EXPECT_EQ (description->getStringAttribute ("manufacturer"), "-");
    EXPECT_EQ (description->getStringAttribute ("format"), "VST3");
    EXPECT_EQ (description->getStringAttribute ("file"), effectPath());
    EXPECT_EQ (attributeNames (*description),
               juce::StringArray ({ "name", "format", "category", "manufacturer", "version", "file", "uniqueId",
                                    "isInstrument", "fileTime", "infoUpdateTime", "numInputs", "numOutputs",
                                    "isShell", "uid" }));

    // The connection's name follows the reply's name with underscores where the name has spaces.
    EXPECT_EQ (connection->getName(), juce::String ("Qarn_Test_Effect"));

    const auto pluginIndex = reply->getStringAttribute ("pluginIndex");
    auto messages = messagesFrom (session, "Looking for format for ");
    // Only the first nine messages are kept: the format search from "Looking for format for " up
    // to "loaded as bridged plugin". Whatever is logged later is left out.
    messages.removeRange (9, messages.size());
    // Formats are tried in a fixed order, AudioUnit then VST then VST3, each logging either no
    // results or the instance it creates, before the audio pipes are created under the reply's
    // pluginIndex.
    EXPECT_EQ (messages.joinIntoString ("\n"),
               joinLines ({ "Looking for format for " + effectPath(),
                                    "checking format: AudioUnit", "no results from format AudioUnit",
                                    "checking format: VST", "no results from format VST",
                                    "checking format: VST3", "createInstance of Qarn Test Effect",
                                    "created audio pipes: " + pluginIndex,
                                    "loaded as bridged plugin" }));

    // The reply is logged last, as a whole XML document.
    const auto logText = session.hostling.logFile().loadFileAsString()
                             .fromFirstOccurrenceOf ("loaded as bridged plugin", false, false);
    // The logged document is cut from its XML declaration to the closing return tag that follows
    // the "loaded as bridged plugin" line.
    const auto document = logText.fromFirstOccurrenceOf ("<?xml", true, false)
                                 .upToFirstOccurrenceOf ("</return>", true, false);
    // The declaration is followed by CR LF, matching the log's line ends.
    EXPECT_TRUE (document.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"));
    auto logged = juce::parseXML (document);
    ASSERT_NE (logged, nullptr);
    // With false, attribute order must also match, so the logged document equals the sent reply
    // attribute for attribute.
    EXPECT_TRUE (logged->isEquivalentTo (reply.get(), false));
}

TEST_F (HostedPlugin, DescriptionOfBusesPerPlugin)
{
    // A sideInputs of -1 means the reply must not carry numSideInputChannels at all.
    struct Case { juce::File plugin; int numInputBuses; int mainInputs; int mainOutputs; int sideInputs; };

    const Case cases[] = {
        { TestPluginPaths::effectVst2(),         2, 2, 2, 2 },
        { TestPluginPaths::instrumentVst3(),     0, 0, 2, -1 },
        { TestPluginPaths::hangInProcessVst3(),  1, 2, 2, -1 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.plugin.getFullPathName().toStdString());
        auto reply = create (c.plugin.getFullPathName());
        ASSERT_NE (reply, nullptr);
        ASSERT_FALSE (reply->hasAttribute ("creationFailed"));

        EXPECT_EQ (reply->getIntAttribute ("numInputBuses"), c.numInputBuses);
        EXPECT_EQ (reply->getIntAttribute ("numMainInputChannels"), c.mainInputs);
        EXPECT_EQ (reply->getIntAttribute ("numMainOutputChannels"), c.mainOutputs);
        // The side-input attribute is present exactly when a second input bus has side channels to
        // report.
        EXPECT_EQ (reply->hasAttribute ("numSideInputChannels"), c.sideInputs >= 0);
        if (c.sideInputs >= 0)
            EXPECT_EQ (reply->getIntAttribute ("numSideInputChannels"), c.sideInputs);
    }
}

TEST_F (HostedPlugin, FailedCreationsLogEachFormatAndReplyCreationFailed)
{
    // An AudioUnit bundle taken from the test fixtures.
    const auto auBundle = sourceFile ("tests/fixtures/manager/Echo Delay.component").getFullPathName();
    const auto refusing = TestPluginPaths::refuseLoadVst3().getFullPathName();
    // A path inside the temporary home that nothing creates, so no format can find a plug-in
    // there.
    const auto missing = session.hostling.home.getFolder().getChildFile ("no such plugin.vst3").getFullPathName();

    struct Case { juce::String name; juce::StringArray lines; };
    const Case cases[] = {
        { missing, { "checking format: AudioUnit", "no results from format AudioUnit",
                     "checking format: VST", "no results from format VST",
                     "checking format: VST3", "no results from format VST3", "creationFailed" } },
        { auBundle, { "checking format: AudioUnit", "createInstance of Echo Delay", "nullptr instance created",
                      "checking format: VST", "no results from format VST",
                      "checking format: VST3", "no results from format VST3", "creationFailed" } },
        // The framework's VST3 format makes an instance to describe a plug-in,
        // so a factory that refuses every instance is not found at all.
        { refusing, { "checking format: AudioUnit", "no results from format AudioUnit",
                      "checking format: VST", "no results from format VST",
                      "checking format: VST3", "no results from format VST3", "creationFailed" } },
        { {},       { "checking format: AudioUnit", "no results from format AudioUnit",
                      "checking format: VST", "no results from format VST",
                      "checking format: VST3", "no results from format VST3", "creationFailed" } },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name.toStdString());
        // The message count before this case, so findMessage skips lines that earlier cases logged
        // for the same name.
        const auto before = session.hostling.messages().size();

        auto reply = create (c.name);
        ASSERT_NE (reply, nullptr);
        // A failed reply holds only messageID and creationFailed, with no bus counts and no PLUGIN
        // child.
        EXPECT_EQ (attributeNames (*reply).joinIntoString (" "), "messageID creationFailed");
        EXPECT_EQ (reply->getStringAttribute ("creationFailed"), "true");
        EXPECT_EQ (reply->getNumChildElements(), 0);

        auto messages = session.hostling.messages();
        const auto start = findMessage (messages, "Looking for format for " + c.name, before);
        ASSERT_GE (start, 0);
        EXPECT_EQ (messages[start], "Looking for format for " + c.name);
        // Dropping everything up to and including the "Looking for" line and comparing the rest
        // means nothing may follow creationFailed in the log.
        messages.removeRange (0, start + 1);
        EXPECT_EQ (messages.joinIntoString ("\n"), c.lines.joinIntoString ("\n"));

        // An answer of 0 parameters, rather than no answer, shows Hostling still responds with no
        // plug-in loaded.
        EXPECT_EQ (connection->getNumParameters(), std::optional<int> (0)) << "no plug-in after a failed creation";
    }
}

// A name that no format knows, sent while a plug-in is loaded, fails like
// any other creation and leaves the loaded plug-in as it was.
TEST_F (HostedPlugin, ANameNoFormatKnowsLeavesTheLoadedPluginInPlace)
{
    ASSERT_NE (create (effectPath()), nullptr);
    const auto numParameters = connection->getNumParameters();
    // A parameter count above zero confirms the effect is loaded, so an unchanged count later
    // shows it survived the failed creation.
    ASSERT_TRUE (numParameters.has_value() && *numParameters > 0);

    const auto missing = session.hostling.home.getFolder().getChildFile ("no such plugin.vst3").getFullPathName();
    auto reply = create (missing);
    ASSERT_NE (reply, nullptr);
    EXPECT_EQ (attributeNames (*reply).joinIntoString (" "), "messageID creationFailed");

    EXPECT_EQ (connection->getNumParameters(), numParameters);
    // No crash entry may appear while the failed creation is handled.
    EXPECT_EQ (findMessage (session.hostling.messages(), "Crash!"), -1);
}

TEST_F (HostedPlugin, QueriesAndCommandsReachThePlugin)
{
    ASSERT_NE (create (effectPath()), nullptr);

    // These numbers are the test effect's own: 10 parameters, 3 programs, and a program at index 1
    // named "Bright".
    EXPECT_EQ (connection->getNumParameters(), std::optional<int> (10));
    EXPECT_EQ (connection->getNumPrograms(), std::optional<int> (3));
    EXPECT_EQ (connection->getProgramName (1), std::optional<juce::String> ("Bright"));
    EXPECT_EQ (connection->acceptsMidi(), std::optional<bool> (true));
    EXPECT_EQ (connection->producesMidi(), std::optional<bool> (true));
    // Only the presence of a tail length is checked, not its value.
    ASSERT_TRUE (connection->getTailLengthSeconds().has_value());

    connection->setCurrentProgram (2);
    EXPECT_EQ (connection->getCurrentProgram(), std::optional<int> (2));

    auto name = connection->getParameterName (0);
    ASSERT_TRUE (name.has_value());
    EXPECT_FALSE (name->isEmpty());
    EXPECT_TRUE (connection->getParameterID (0).has_value());
    EXPECT_TRUE (connection->isParameterAutomatable (0).has_value());
    EXPECT_TRUE (connection->isMetaParameter (0).has_value());
    ASSERT_TRUE (connection->getParameterDefaultValue (0).has_value());

    // The value read back must be the one just set, so the set reached the plug-in before the next
    // query was answered.
    connection->setParameter (0, 0.25f);
    auto value = connection->getParameter (0);
    ASSERT_TRUE (value.has_value());
    EXPECT_NEAR (*value, 0.25, 1.0e-6);
    EXPECT_TRUE (connection->getParameterText (0).has_value());

    struct Layout { juce::Array<int> inputs, outputs; bool supported; };
    // Only two input buses of 2 channels with a single 2-channel output bus are supported. A
    // missing side bus, an extra output bus or a 3-channel main input are all refused.
    const Layout layouts[] = {
        { { 2, 2 }, { 2 }, true },
        { { 2 },    { 2 }, false },
        { { 2, 2 }, { 2, 2 }, false },
        { { 3, 2 }, { 2 }, false },
    };

    for (auto& l : layouts)
    {
        SCOPED_TRACE (juce::String (l.inputs.size()) + " in, " + juce::String (l.outputs.size()) + " out");
        EXPECT_EQ (connection->isBusesLayoutSupported (l.inputs, l.outputs), std::optional<bool> (l.supported));
    }
}

TEST_F (HostedPlugin, StateRoundTripsAndIsNotAnsweredWithoutPlugin)
{
    // With no plug-in loaded the state request gets no reply. The short 1.5-second timeout keeps
    // the wait brief, and the log line explains the silence.
    EXPECT_FALSE (connection->getStateInformation (1500).has_value());
    EXPECT_TRUE (session.hostling.waitFor ("no wrappedPlugin in getStateInformation"));

    ASSERT_NE (create (effectPath()), nullptr);
    connection->setParameter (0, 0.125f);
    connection->setCurrentProgram (1);
    // The saved state is taken after parameter 0 is set to 0.125 and program 1 is selected.
    auto state = connection->getStateInformation();
    ASSERT_TRUE (state.has_value());
    EXPECT_GT (state->getSize(), 0u);

    // Changing the parameter and then restoring the state must bring back 0.125, so the state
    // carries parameter values.
    connection->setParameter (0, 0.875f);
    connection->setStateInformation (*state);
    auto value = connection->getParameter (0);
    ASSERT_TRUE (value.has_value());
    EXPECT_NEAR (*value, 0.125, 1.0e-6);
}

TEST_F (HostedPlugin, AudioThroughTheEffectIsHalvedAndMidiTransposed)
{
    auto reply = create (effectPath());
    ASSERT_NE (reply, nullptr);
    const auto pluginIndex = reply->getIntAttribute ("pluginIndex");

    // With parameter 0 at 0.5 the effect halves its input, which is what streamHalvedBlocks checks
    // for.
    connection->setParameter (0, 0.5f);
    // A latency of 0 is expected. The pipe is opened only after this call, because prepareToPlay
    // starts the audio thread with its channel count and block size.
    ASSERT_EQ (connection->prepareToPlay (44100.0, 256, 2), std::optional<int> (0));

    AudioPipeClient pipe;
    pipe.timeoutMs = 20000;
    ASSERT_TRUE (pipe.open (pluginIndex));
    // Fifty blocks of 256 samples must each come back halved.
    EXPECT_TRUE (streamHalvedBlocks (pipe, 50, 256));

    juce::AudioBuffer<float> input (2, 256), output (2, 256);
    input.clear();
    juce::MidiBuffer midiIn, midiOut;
    // A note-on at sample 10 with silent audio, so only the MIDI path is being tested.
    midiIn.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 10);
    ASSERT_TRUE (pipe.process (input, 2, 256, playingPosition(), midiIn, output, midiOut));

    int notes = 0;
    for (const auto metadata : midiOut)
    {
        auto message = metadata.getMessage();
        if (message.isNoteOn())
        {
            ++notes;
            // The effect transposes up 12 semitones, so note 60 comes back as 72 at the same
            // sample position.
            EXPECT_EQ (message.getNoteNumber(), 72);
            EXPECT_EQ (metadata.samplePosition, 10);
        }
    }
    EXPECT_EQ (notes, 1);

    // A new block size restarts the thread with the new size.
    ASSERT_EQ (connection->prepareToPlay (48000.0, 64, 2), std::optional<int> (0));
    // The same pipe, still open, is reused at 64 samples a block; only prepareToPlay changed.
    EXPECT_TRUE (streamHalvedBlocks (pipe, 20, 64));
}

TEST_F (HostedPlugin, LatencyChangeIsReportedByPrepare)
{
    ASSERT_NE (create (effectPath()), nullptr);
    // The parameter's name is read only to make a failure message readable.
    auto latencyName = connection->getParameterName (6);
    ASSERT_TRUE (latencyName.has_value());

    connection->setParameter (6, 1.0f);
    auto latency = connection->prepareToPlay (44100.0, 512, 2);
    ASSERT_TRUE (latency.has_value());
    // Setting parameter 6 to its maximum must give the effect a latency, which the next
    // prepareToPlay reports.
    EXPECT_GT (*latency, 0) << "after setting " << *latencyName;
}

TEST_F (HostedPlugin, DeletedPluginStillAnswersAndPrepareOnlyLogs)
{
    ASSERT_NE (create (effectPath()), nullptr);
    // A value set before the deletion lets the test see whether the plug-in's parameters still
    // answer afterwards.
    connection->setParameter (0, 0.375f);

    ASSERT_TRUE (connection->pluginDeleted());
    auto value = connection->getParameter (0);
    ASSERT_TRUE (value.has_value());
    // After pluginDeleted the parameter still reads back 0.375, so queries are still answered by
    // the plug-in object.
    EXPECT_NEAR (*value, 0.375, 1.0e-6);

    EXPECT_TRUE (connection->prepareToPlay (44100.0, 256, 2).has_value());
    // prepareToPlay still replies, but the audio thread is not resized; the log says so.
    EXPECT_TRUE (session.hostling.waitFor ("couldn't change audio thread chan and block size"));
}

TEST_F (HostedPlugin, SecondCreationReplacesPluginAndAudioThread)
{
    auto first = create (effectPath());
    ASSERT_NE (first, nullptr);
    const auto pluginIndex = first->getIntAttribute ("pluginIndex");
    connection->setParameter (0, 0.5f);
    ASSERT_TRUE (connection->prepareToPlay (44100.0, 128, 2).has_value());

    AudioPipeClient pipe;
    pipe.timeoutMs = 20000;
    ASSERT_TRUE (pipe.open (pluginIndex));
    // The first plug-in's stream must work before the replacement. The pipe is closed before
    // creating the second plug-in.
    ASSERT_TRUE (streamHalvedBlocks (pipe, 10, 128));
    pipe.close();

    auto second = create (TestPluginPaths::effectVst2().getFullPathName());
    ASSERT_NE (second, nullptr);
    ASSERT_FALSE (second->hasAttribute ("creationFailed"));
    // The replacement keeps the same pluginIndex, so the peer reopens the pipe under the same
    // index.
    EXPECT_EQ (second->getIntAttribute ("pluginIndex"), pluginIndex);
    EXPECT_EQ (second->getChildByName ("PLUGIN")->getStringAttribute ("format"), "VST");

    auto messages = messagesFrom (session, "Looking for format for " + TestPluginPaths::effectVst2().getFullPathName());
    // The log under the second creation shows the old pipe closed and a new one created for that
    // same index.
    EXPECT_GE (findMessage (messages, "closing audio pipe: " + juce::String (pluginIndex)), 0);
    EXPECT_GE (findMessage (messages, "created audio pipes: " + juce::String (pluginIndex)), 0);

    // The new plug-in starts from its own defaults, and plays on the new thread.
    EXPECT_EQ (connection->getNumParameters(), std::optional<int> (8));
    connection->setParameter (0, 0.5f);
    ASSERT_TRUE (connection->prepareToPlay (44100.0, 128, 2).has_value());
    // The pipe is reopened only after prepareToPlay starts the new audio thread.
    ASSERT_TRUE (pipe.open (pluginIndex));
    EXPECT_TRUE (streamHalvedBlocks (pipe, 10, 128));
}

TEST_F (HostedPlugin, PluginsOwnGesturesAndChangesReachThePeer)
{
    // The callbacks can run on a connection thread while the test reads, so every access to events
    // holds this lock.
    std::mutex lock;
    std::vector<juce::String> events;

    connection->onChangeGestureBegin = [&] (int index) { std::lock_guard<std::mutex> l (lock); events.push_back ("begin " + juce::String (index)); };
    connection->onChangeGestureEnd   = [&] (int index) { std::lock_guard<std::mutex> l (lock); events.push_back ("end " + juce::String (index)); };
    connection->onParameterChanged   = [&] (int index, double value)
    {
        std::lock_guard<std::mutex> l (lock);
        events.push_back ("changed " + juce::String (index) + " " + juce::String (value, 2));
    };

    ASSERT_NE (create (effectPath()), nullptr);
    // Setting parameter 7 makes the effect move parameters 3 and 5 itself, with gestures around
    // each change.
    connection->setParameter (7, 1.0f);

    auto snapshot = [&]
    {
        std::lock_guard<std::mutex> l (lock);
        return events;
    };

    // The effect's own move, in the order it made it, each value inside its
    // gesture; the answer to a later request comes after all of it.
    const std::vector<juce::String> expected { "begin 3", "changed 3 0.75", "end 3", "begin 5", "changed 5 0.75", "end 5" };

    // The echo of the test's own change to parameter 7 is removed, since only the effect's own
    // events are compared.
    auto withoutTrigger = [&]
    {
        auto e = snapshot();
        e.erase (std::remove (e.begin(), e.end(), juce::String ("changed 7 1.00")), e.end());
        return e;
    };

    // Each getNumPrograms round trip gives the events time to arrive. The loop asks up to 600
    // times and stops once enough events are in.
    for (int i = 0; i < 600 && withoutTrigger().size() < expected.size(); ++i)
        ASSERT_TRUE (connection->getNumPrograms().has_value());

    // Exact order matters: begin, changed and end for 3 must all come before begin for 5.
    EXPECT_EQ (withoutTrigger(), expected);
}
