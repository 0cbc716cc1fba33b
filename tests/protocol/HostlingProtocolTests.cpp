/*
 * Drives a real Hostling process over its control socket. Each test starts it in a fresh temporary
 * home on a free port and speaks through a raw socket, so it can send exact bytes, empty frames
 * and malformed bodies. Results are checked in two ways: by the reply frames read back and by the
 * lines Hostling writes to its log under that home. After a request that gets no reply, the test
 * sends a probe request whose reply must be the very next frame, which shows that nothing was sent
 * in between. The last test speaks through ControlConnection instead of raw frames.
 */
#include <gtest/gtest.h>
#include "ControlConnection.h"
#include "ProtocolTestSupport.h"

using namespace qarn;
using namespace qarn::test;

namespace
{
    /** The real Hostling with its own HOME and a free port, spoken to at the
        level of frames (exact bytes, empty frames) and through the client. */
    class HostlingProtocol : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            port = findFreePort();
            started = program.start ({ builtProgram ("Hostling").getFullPathName(), juce::String (port) },
                                     home.getFolder().getChildFile ("hostling-output.txt"));
            // The test connects only once the port is listening, so it does not race the child's
            // startup. Waiting for the "connectionMade: " line means the connection is set up
            // before a test sends its first frame.
            ASSERT_TRUE (started);
            ASSERT_TRUE (waitForListeningPort (port, 10000));
            ASSERT_TRUE (socket.connect (port));
            ASSERT_TRUE (waitFor ("connectionMade: "));
        }

        void TearDown() override
        {
            // Closes this end first, then kills the child, which also ends a Hostling that a test
            // left running.
            socket.close();
            program.kill();
        }

        // The path is relative to the temporary home, so each test reads only its own Hostling's
        // log.
        juce::File logFile() const      { return home.getFolder().getChildFile ("Library/Logs/QARN/HostlingLog.txt"); }
        juce::StringArray messages() const   { return readLogMessages (logFile()); }

        bool waitFor (const juce::String& prefix, int timeoutMs = 10000, int occurrences = 1) const
        {
            return waitForLogMessage (logFile(), prefix, timeoutMs, occurrences);
        }

        int countOf (const juce::String& text) const
        {
            // Counts exact whole-line matches, not prefixes, so a test can check that a line was
            // logged exactly once. The log is read again on each call.
            int n = 0;
            for (auto& m : messages())
                if (m == text)
                    ++n;
            return n;
        }

        // Each request goes out as one frame holding the BinaryXmlEnvelope encoding of the
        // element.
        bool send (const juce::XmlElement& element)     { return socket.sendFrame (BinaryXmlEnvelope::encode (element)); }

        /** A request that every connection answers: its reply must be the next frame. */
        void expectNextReplyIsTheProbe (int probeId)
        {
            // getNumPrograms is answered even with no plug-in loaded, with numPrograms=1. So if
            // the next frame is anything else, an earlier request sent something it should not
            // have.
            ASSERT_TRUE (send (makeRequest ("getNumPrograms", probeId)));
            auto reply = readElement (socket);
            ASSERT_NE (reply, nullptr);
            // Both the order and the content matter: the echoed messageID must come first, then
            // the count.
            const juce::StringArray expected { "messageID=" + juce::String (probeId), juce::String ("numPrograms=1") };
            EXPECT_EQ (attributesOf (*reply), expected);
        }

        TemporaryHome home;
        ChildProgram program;
        RawControlSocket socket;
        int port = 0;
        bool started = false;
    };
}

TEST_F (HostlingProtocol, ARequestWithoutMessageIdIsAnsweredWithZero)
{
    // The element has no messageID attribute, yet the reply still carries one, as 0, ahead of the
    // value.
    ASSERT_TRUE (send (juce::XmlElement ("getNumPrograms")));
    auto reply = readElement (socket);
    ASSERT_NE (reply, nullptr);
    EXPECT_EQ (reply->getTagName(), "return");
    EXPECT_EQ (attributesOf (*reply), juce::StringArray ({ "messageID=0", "numPrograms=1" }));
}

TEST_F (HostlingProtocol, ANameDifferingOnlyInCaseIsUnknown)
{
    // Names match case-sensitively. Each of these differs from a handled name only in case, or is
    // not handled at all, and each must give one log line and no reply.
    const char* names[] = { "getname", "GETNAME", "sendDPI", "GetImage", "plugindeleted", "unknownThing" };
    int probe = 100;

    for (auto* name : names)
    {
        SCOPED_TRACE (name);
        // Every request here uses messageID 7. The probe ids start at 101 so the two cannot be
        // confused.
        ASSERT_TRUE (send (makeRequest (name, 7)));
        expectNextReplyIsTheProbe (++probe);
        // The probe's reply arrives only after the unknown name has been handled, so its log line
        // is expected to be present when it is counted.
        EXPECT_EQ (countOf (juce::String ("received unknown message: ") + name), 1);
    }
}

TEST_F (HostlingProtocol, MessagesWithoutReplyGetNone)
{
    // The attributes are sent as listed; an empty list sends only the name and messageID.
    struct Case { const char* name; std::initializer_list<std::pair<const char*, juce::String>> attributes; };
    const Case cases[] = {
        { "SendDPI",              { { "DPI", "144.0" } } },
        { "createEditor",         {} },
        { "transmitWindowHandle", { { "windowHandle", "1A2b" } } },
        { "setStateInformation",  {} },
        { "setCurrentProgram",    { { "index", "1" } } },
        { "changeProgramName",    { { "index", "0" }, { "newName", "x" } } },
        { "setParameter",         { { "index", "0" }, { "value", "0.5" } } },
        { "releaseResources",     {} },
        { "deleteEditor",         {} },
        { "editorMoved",          { { "x", "1000" }, { "y", "800" } } },
        { "dawInFocus",           { { "inFocus", "1" } } },
        { "zOrder",               { { "z", "17" } } },
        { "getStateInformation",  {} }, // no plug-in: no reply
    };

    // Probe ids run from 201 upward, apart from the shared request id 9.
    int probe = 200;

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (send (makeRequest (c.name, 9, c.attributes)));
        expectNextReplyIsTheProbe (++probe);
    }

    // Over the whole run, handling getStateInformation and deleteEditor must each leave its line
    // exactly once.
    EXPECT_EQ (countOf ("getStateInformation:"), 1);
    EXPECT_EQ (countOf ("no wrappedPlugin in getStateInformation"), 1);
    EXPECT_EQ (countOf ("delete editor"), 1);
}

TEST_F (HostlingProtocol, SendDpiLogsItsThreeLines)
{
    // The DPI is sent as "144" and logged with two decimals, as "Received dpi: 144.00". The local
    // DPI and the scale must follow on the next two lines.
    ASSERT_TRUE (send (makeRequest ("SendDPI", 1, { { "DPI", "144" } })));
    expectNextReplyIsTheProbe (2);

    // The messages are read once, so the indexes below refer to the same snapshot of the log.
    auto all = messages();
    auto at = findMessage (all, "Received dpi: ");
    ASSERT_GE (at, 0);
    EXPECT_EQ (all[at], "Received dpi: 144.00");
    EXPECT_TRUE (all[at + 1].startsWith ("Local dpi: "));
    EXPECT_TRUE (all[at + 2].startsWith ("Scale: "));
}

TEST_F (HostlingProtocol, TransmitWindowHandleCompletesWithoutTheLongWait)
{
    // The time is measured from before the send until the probe's reply arrives, and must stay
    // under 5000 ms. The counter is unsigned, so the subtraction is compared with 5000u.
    auto started = juce::Time::getMillisecondCounter();
    ASSERT_TRUE (send (makeRequest ("transmitWindowHandle", 1, { { "windowHandle", "abCD12" } })));
    expectNextReplyIsTheProbe (2);
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 5000u);

    auto all = messages();
    // With no plug-in, editor creation gives nullptr. These three lines must appear back to back
    // in this order.
    auto at = findMessage (all, "AsyncUpdate: editor creation returned nullptr");
    ASSERT_GE (at, 0);
    EXPECT_EQ (all[at + 1], "AsyncUpdate: sending signal");
    EXPECT_EQ (all[at + 2], "transmitWindowHandle done");
}

TEST_F (HostlingProtocol, LastPluginDeletedGetsNoReplyAndEndsHostling)
{
    ASSERT_TRUE (send (makeRequest ("LastPluginDeleted", 5)));

    juce::MemoryBlock body;
    // The read must fail because Hostling closes the connection as it exits, not because a frame
    // arrived.
    EXPECT_FALSE (socket.readFrame (body, 5000)) << "no frame, then the connection closes";
    EXPECT_TRUE (program.waitForExit (10000));
    EXPECT_EQ (countOf ("LastPluginDeleted"), 1);
    // The exit line must be the last line of the log, so nothing is logged after it.
    EXPECT_EQ (messages()[messages().size() - 1], "proper exit of Hostling");
}

TEST_F (HostlingProtocol, GetImageIsAnsweredWithAnEmptyFrame)
{
    ASSERT_TRUE (send (makeRequest ("getImage", 3)));

    juce::MemoryBlock body;
    // getImage is answered by a frame with a zero-byte body rather than an envelope. The probe
    // after it shows that nothing else followed.
    ASSERT_TRUE (socket.readFrame (body, 5000));
    EXPECT_EQ (body.getSize(), 0u);

    expectNextReplyIsTheProbe (4);
}

TEST_F (HostlingProtocol, BodiesThatAreNoEnvelopeAreNullXml)
{
    // Builds a body by hand: four magic bytes, a 32-bit length field, the UTF-8 text and an
    // optional terminating zero. The length is written as given, not measured, so it can disagree
    // with the text. For example, 0xffffffff cast to int is written as -1.
    auto envelope = [] (const char* magic, juce::int64 length, const juce::String& text, bool zero)
    {
        juce::MemoryOutputStream out;
        out.write (magic, 4);
        out.writeInt ((int) (juce::uint32) length);
        out.write (text.toRawUTF8(), text.getNumBytesAsUTF8());
        if (zero) out.writeByte (0);
        return out.getMemoryBlock();
    };

    const juce::String xml ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <getNumPrograms messageID=\"3\"/>");
    // The length counts the UTF-8 bytes of the text, without the terminating zero.
    const auto length = (juce::int64) xml.getNumBytesAsUTF8();

    struct Case { const char* what; juce::MemoryBlock body; };
    // Hostling must reject each body as null XML. Some are malformed envelopes: too short, a wrong
    // magic, a length of zero or one that is negative as a signed value, or text that does not
    // parse. Others carry XML that the parser itself must not be given.
    const Case cases[] = {
        { "a body of 8 bytes",       envelope ("VC2!", 1, {}, false) },
        { "a wrong magic",           envelope ("VC3!", length, xml, true) },
        { "a length of 0",           envelope ("VC2!", 0, xml, true) },
        { "a negative length",       envelope ("VC2!", 0xffffffff, xml, true) },
        { "text that is not XML",    envelope ("VC2!", 9, "not < xml", true) },
        { "a body of 3 bytes",       juce::MemoryBlock ("VC2", 3) },
        { "a processing instruction inside the element (hangs the framework's parser)",
                                     envelope ("VC2!", 42, "<getNumPrograms><?x?>text</getNumPrograms>", true) },
        { "a document type declaration",
                                     envelope ("VC2!", 200, "<!DOCTYPE a [<!ENTITY e \"&e;&e;\">]> <getNumPrograms messageID=\"3\">&e;</getNumPrograms>", true) },
        { "an open hexadecimal character reference at the end (the framework's parser reads past the text)",
                                     envelope ("VC2!", 35, "<getNumPrograms messageID=\"3\">&#x41", true) },
        { "a cut-short UTF-8 sequence at the end", [&]
            {
                juce::MemoryOutputStream out;
                out.write ("VC2!", 4);
                // The length covers the xml plus one extra byte, 0xf0, which is a UTF-8 lead byte
                // with no continuation bytes and no zero after it.
                out.writeInt ((int) length + 1);
                out.write (xml.toRawUTF8(), (size_t) length);
                out.writeByte ((char) 0xf0);
                return out.getMemoryBlock();
            }() },
        { "an invalid UTF-8 byte inside", [&]
            {
                auto body = envelope ("VC2!", length, xml, true);
                // Offset 8 skips the magic and the length field. Offset 45 into the text falls
                // inside the getNumPrograms tag name, and 0xff is never valid in UTF-8.
                static_cast<char*> (body.getData())[8 + 45] = (char) 0xff;
                return body;
            }() },
    };

    int probe = 300;

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Counted before each send, so each case must add exactly one null xml line. The probe
        // still being answered shows that a bad body does not end the connection.
        const auto before = countOf ("null xml received");
        ASSERT_TRUE (socket.sendFrame (c.body));
        expectNextReplyIsTheProbe (++probe);
        EXPECT_EQ (countOf ("null xml received"), before + 1);
    }

    // A length beyond the body parses what is there.
    ASSERT_TRUE (socket.sendFrame (envelope ("VC2!", length + 1000, xml, true)));
    // The stated length exceeds the body by 1000 bytes, yet the request is still answered as
    // messageID 3.
    auto reply = readElement (socket);
    ASSERT_NE (reply, nullptr);
    EXPECT_EQ (attributesOf (*reply), juce::StringArray ({ "messageID=3", "numPrograms=1" }));
}

TEST_F (HostlingProtocol, EveryQueryAnswersItsNoPluginValue)
{
    struct Case
    {
        const char* name;
        std::initializer_list<std::pair<const char*, juce::String>> attributes;
        // The attributes expected after messageID, in order; an empty list means the reply carries
        // messageID alone.
        juce::StringArray reply;
    };

    // Sent with no plug-in loaded. SendPluginName names a path with no plug-in, so creation fails,
    // and each query after it must answer its empty default.
    const Case cases[] = {
        { "SendPluginName",          { { "PluginName", "/nowhere/None.vst3" }, { "fromPlexora", "0" } }, { "creationFailed=true" } },
        { "getEditorSize",           {},                       { "width=0", "height=0" } },
        { "prepareToPlay",           { { "sampleRate", "44100.0" }, { "samplesPerBlock", "512" }, { "numChans", "2" } }, { "latencySamples=0" } },
        { "getName",                 {},                       { "name=" } },
        { "acceptsMidi",             {},                       { "acceptsMidi=0" } },
        { "producesMidi",            {},                       { "producesMidi=0" } },
        { "getTailLengthSeconds",    {},                       { "tailLengthSeconds=0.0" } },
        { "getNumPrograms",          {},                       { "numPrograms=1" } },
        { "getCurrentProgram",       {},                       { "currentProgram=0" } },
        { "getProgramName",          { { "index", "0" } },     { "programName=" } },
        { "getNumParameters",        {},                       { "numParameters=0" } },
        { "getParameterName",        { { "index", "0" } },     { "parameterName=" } },
        { "getParameterID",          { { "index", "0" } },     { "parameterID=" } },
        { "getParameter",            { { "index", "0" } },     { "parameter=0" } },
        { "getParameterText",        { { "index", "0" } },     { "parameterText=" } },
        { "getParameterDefaultValue", { { "index", "0" } },    { "parameterDefaultValue=0" } },
        { "isParameterAutomatable",  { { "index", "0" } },     { "parameterAutomatable=1" } },
        { "isMetaParameter",         { { "index", "0" } },     { "metaParameter=1" } },
        { "isBusesLayoutSupported",  { { "numInputBuses", "1" }, { "numOutputBuses", "1" }, { "inputbus0", "2" }, { "outputbus0", "2" } },
                                                               { "isBusesLayoutSupported=0" } },
        { "PluginDeleted",           {},                       {} },
    };

    int id = 400;

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Ids run from 401 upward, one per case, so each reply is matched to its own request.
        ASSERT_TRUE (send (makeRequest (c.name, ++id, c.attributes)));
        auto reply = readElement (socket);
        ASSERT_NE (reply, nullptr);
        EXPECT_EQ (reply->getTagName(), "return");

        juce::StringArray expected ("messageID=" + juce::String (id));
        expected.addArray (c.reply);
        // On failure, the actual attributes are printed on one line.
        EXPECT_EQ (attributesOf (*reply), expected) << attributesOf (*reply).joinIntoString (" ");
        // No reply to these queries carries child elements.
        EXPECT_EQ (reply->getNumChildElements(), 0);
    }

    // With no audio thread, prepareToPlay must log exactly once that the settings could not be
    // changed.
    EXPECT_EQ (countOf ("couldn't change audio thread chan and block size"), 1);
    EXPECT_EQ (countOf ("PluginDeleted"), 1);
    EXPECT_EQ (countOf ("creationFailed"), 1);

    auto all = messages();
    // Takes the connection's index from the text after ": " in the "connection created: " line,
    // then checks that the prepareToPlay line names that index with the 2 channels and 512 samples
    // sent.
    auto created = all[findMessage (all, "connection created: ")].fromFirstOccurrenceOf (": ", false, false);
    EXPECT_EQ (countOf ("prepareToPlay: " + created + " with chans: 2 and samples 512"), 1);
}

TEST_F (HostlingProtocol, AReplyIsOneEnvelopeWithMessageIdFirst)
{
    ASSERT_TRUE (send (makeRequest ("getEditorSize", 12)));

    juce::MemoryBlock body;
    ASSERT_TRUE (socket.readFrame (body, 5000));

    // The whole body must match byte for byte: magic, the text's UTF-8 length, the text with its
    // XML header, the attributes in the order messageID, width, height, and a trailing zero that
    // the length does not count.
    const juce::String text ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <return messageID=\"12\" width=\"0\" height=\"0\"/>");
    juce::MemoryOutputStream expected;
    expected.write ("VC2!", 4);
    expected.writeInt ((int) text.getNumBytesAsUTF8());
    expected.write (text.toRawUTF8(), text.getNumBytesAsUTF8());
    expected.writeByte (0);

    EXPECT_EQ (body, expected.getMemoryBlock()) << body.toString();
}

TEST_F (HostlingProtocol, TheClientSpeaksEveryRequest)
{
    // The raw socket is closed, and the rest goes through ControlConnection, whose methods build
    // each request and decode its reply.
    socket.close();
    ControlConnection client;
    ASSERT_TRUE (client.connect (port));

    EXPECT_EQ (client.getEditorSize(), std::make_pair (0, 0));
    EXPECT_EQ (client.prepareToPlay (48000.0, 256, 2), 0);
    EXPECT_EQ (client.getName(), juce::String());
    EXPECT_EQ (client.acceptsMidi(), false);
    EXPECT_EQ (client.producesMidi(), false);
    EXPECT_EQ (client.getTailLengthSeconds(), 0.0);
    EXPECT_EQ (client.getNumPrograms(), 1);
    EXPECT_EQ (client.getCurrentProgram(), 0);
    EXPECT_EQ (client.getProgramName (2), juce::String());
    EXPECT_EQ (client.getNumParameters(), 0);
    EXPECT_EQ (client.getParameterName (1), juce::String());
    EXPECT_EQ (client.getParameterID (1), juce::String());
    EXPECT_EQ (client.getParameter (1), 0.0);
    EXPECT_EQ (client.getParameterText (1), juce::String());
    EXPECT_EQ (client.getParameterDefaultValue (1), 0.0);
    EXPECT_EQ (client.isParameterAutomatable (1), true);
    EXPECT_EQ (client.isMetaParameter (1), true);
    // Two input buses of 2 and 1 channels and one output of 2. With no plug-in the answer is
    // false.
    EXPECT_EQ (client.isBusesLayoutSupported ({ 2, 1 }, { 2 }), false);

    // The reply element itself comes back, so its creationFailed attribute can be read.
    auto creation = client.sendPluginName ("/nowhere/None.vst3", false);
    ASSERT_NE (creation, nullptr);
    EXPECT_EQ (creation->getStringAttribute ("creationFailed"), "true");

    // Each of these must report success, even though Hostling answers none of them with an
    // envelope.
    EXPECT_TRUE (client.sendDPI (96.0));
    EXPECT_TRUE (client.createEditor());
    EXPECT_TRUE (client.transmitWindowHandle (0x1234abcd));
    EXPECT_TRUE (client.setStateInformation (juce::MemoryBlock ("state", 5)));
    EXPECT_TRUE (client.setCurrentProgram (1));
    EXPECT_TRUE (client.changeProgramName (1, "name"));
    EXPECT_TRUE (client.setParameter (0, 0.5f));
    EXPECT_TRUE (client.releaseResources());
    EXPECT_TRUE (client.deleteEditor());
    EXPECT_TRUE (client.editorMoved (10, 20));
    EXPECT_TRUE (client.dawInFocus (true));
    EXPECT_TRUE (client.getImage());
    EXPECT_TRUE (client.zOrder (3));

    // Nothing of the above is answered; the state query has no plug-in to ask.
    EXPECT_FALSE (client.getStateInformation (500).has_value());
    EXPECT_TRUE (client.pluginDeleted());
    // Waits until the asynchronous window-handle work has logged that it finished, before the
    // final request.
    EXPECT_TRUE (waitFor ("transmitWindowHandle done"));

    // This request ends Hostling: the client must see the disconnect and the process must exit.
    EXPECT_TRUE (client.lastPluginDeleted());
    EXPECT_TRUE (client.waitForDisconnection (10000));
    EXPECT_TRUE (program.waitForExit (10000));
}
