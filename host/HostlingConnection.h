#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include "EditorHost.h"
#include "HostedPlugin.h"

namespace qarn
{

/** One control connection of Hostling to one peer (a bridge plug-in instance,
    or Plexora): reads the peer's requests, hands each to its handler by
    name (the message catalogue), and sends the replies and the messages
    sent without a request. The plug-in hosted for the peer is its
    HostedPlugin; the plug-in's editor, its EditorHost.

    Created on the socket server's accept thread, owned by HostlingApplication's
    `connections`, deleted on the message thread. It is made with the
    framework's callbacks on the message thread: connectionMade,
    connectionLost and messageReceived come there, never on the socket's
    reader thread (the in-process tests and the fuzz harness call
    messageReceived directly, on the thread that runs their message loop).
    The hosted plug-in calls its listener on any thread; see HostedPlugin.
*/
class HostlingConnection : public juce::InterprocessConnection,
                           public juce::ChangeBroadcaster,
                           private HostedPlugin::Owner
{
public:
    explicit HostlingConnection (int pluginIndexToUse);
    ~HostlingConnection() override;

    void connectionMade() override;

    /** Tells the change listeners (HostlingApplication), which delete the connection. */
    void connectionLost() override;
    void messageReceived (const juce::MemoryBlock& message) override;

    int getPluginIndex() const noexcept          { return hostedPlugin.getPluginIndex(); }

    /** The names of the messages this connection handles. */
    static juce::StringArray handledMessages();

    /** The plug-in hosted for the peer; the in-process tests and the fuzz
        harness reach it here. */
    HostedPlugin& getHostedPlugin() noexcept     { return hostedPlugin; }

    /** The messages sent without a request. The parameter and gesture
        messages share `notifyBlock` under `notifyLock`; "BridgeInFocus" uses
        a block of its own. "LatencyChanged" goes only to a peer that asked
        for it ("reportLatencyChanges" in its "SendPluginName"). */
    void sendParameterChanged (int parameterIndex, double newValue) override;
    void sendChangeGestureBegin (int parameterIndex) override;
    void sendChangeGestureEnd (int parameterIndex) override;
    void sendBridgeInFocus (bool inFocus);
    void sendLatencyChanged (int latencySamples, bool announced) override;

private:
    /** What the dispatcher sends once a handler has run. */
    enum class Reply
    {
        none,        // no reply, or the handler has sent it itself
        reply,       // the reply element, encoded into replyBlock
        emptyFrame   // a frame whose body is empty
    };

    using Handler = Reply (HostlingConnection::*) (const juce::XmlElement& request, juce::XmlElement& reply);

    struct Dispatch
    {
        const char* name;   // a message of the protocol's catalogue
        Handler handler;
    };

    /** A handler per message that a peer sends, in the order in which names
        are compared. */
    static const Dispatch handlers[];

    static const Dispatch* findHandler (const juce::String& name);

    void sendReply (const juce::XmlElement& reply);
    void sendInOwnBlock (const juce::XmlElement& element);
    void sendNotification (const juce::XmlElement& element);

    void pluginGoing() override;

    // Editor window and focus: handed to the EditorHost.
    Reply setScale (const juce::XmlElement&, juce::XmlElement&);
    Reply openEditorWindow (const juce::XmlElement&, juce::XmlElement&);
    Reply attachEditor (const juce::XmlElement&, juce::XmlElement&);
    Reply reportEditorSize (const juce::XmlElement&, juce::XmlElement&);
    Reply closeEditorWindow (const juce::XmlElement&, juce::XmlElement&);
    Reply moveEditorWindow (const juce::XmlElement&, juce::XmlElement&);
    Reply recordDawFocus (const juce::XmlElement&, juce::XmlElement&);
    Reply answerImage (const juce::XmlElement&, juce::XmlElement&);
    Reply orderEditorWindow (const juce::XmlElement&, juce::XmlElement&);

    // The hosted plug-in: handed to the HostedPlugin.
    Reply createPlugin (const juce::XmlElement&, juce::XmlElement&);
    Reply deletePlugin (const juce::XmlElement&, juce::XmlElement&);
    Reply lastPluginDeleted (const juce::XmlElement&, juce::XmlElement&);
    Reply prepareToPlay (const juce::XmlElement&, juce::XmlElement&);
    Reply getStateInformation (const juce::XmlElement&, juce::XmlElement&);
    Reply setStateInformation (const juce::XmlElement&, juce::XmlElement&);
    Reply getName (const juce::XmlElement&, juce::XmlElement&);
    Reply acceptsMidi (const juce::XmlElement&, juce::XmlElement&);
    Reply producesMidi (const juce::XmlElement&, juce::XmlElement&);
    Reply getTailLengthSeconds (const juce::XmlElement&, juce::XmlElement&);
    Reply getNumPrograms (const juce::XmlElement&, juce::XmlElement&);
    Reply getCurrentProgram (const juce::XmlElement&, juce::XmlElement&);
    Reply setCurrentProgram (const juce::XmlElement&, juce::XmlElement&);
    Reply getProgramName (const juce::XmlElement&, juce::XmlElement&);
    Reply changeProgramName (const juce::XmlElement&, juce::XmlElement&);
    Reply getNumParameters (const juce::XmlElement&, juce::XmlElement&);
    Reply getParameterName (const juce::XmlElement&, juce::XmlElement&);
    Reply getParameterID (const juce::XmlElement&, juce::XmlElement&);
    Reply getParameter (const juce::XmlElement&, juce::XmlElement&);
    Reply getParameterText (const juce::XmlElement&, juce::XmlElement&);
    Reply getParameterDefaultValue (const juce::XmlElement&, juce::XmlElement&);
    Reply setParameter (const juce::XmlElement&, juce::XmlElement&);
    Reply isParameterAutomatable (const juce::XmlElement&, juce::XmlElement&);
    Reply isMetaParameter (const juce::XmlElement&, juce::XmlElement&);
    Reply releaseResources (const juce::XmlElement&, juce::XmlElement&);
    Reply isBusesLayoutSupported (const juce::XmlElement&, juce::XmlElement&);

    /** Where replies are encoded; the dispatcher's (message) thread only. */
    juce::MemoryBlock replyBlock { 500 };

    /** Where the parameter and gesture messages are encoded, under `notifyLock`
        from encoding to sending. */
    juce::MemoryBlock notifyBlock { 500 };
    juce::CriticalSection notifyLock;

    // The editor host goes before the hosted plug-in, whose editors it holds.
    HostedPlugin hostedPlugin;
    EditorHost editorHost;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HostlingConnection)
};

} // namespace qarn
