#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include "AudioThread.h"
#include "ParameterReportQueue.h"
#include "PluginWindow.h"

namespace qarn
{

/** One control connection of Hostling to one peer (a bridge plug-in instance,
    or Plexora). It hosts at most one plug-in for its peer, with the plug-in's
    audio thread and editor window.

    Created on the socket server's accept thread, owned by HostlingApplication's
    `connections`; every callback is delivered on the message thread.
*/
class HostlingConnection : public juce::InterprocessConnection,
                           public juce::AudioProcessorListener,
                           public juce::Timer,
                           public juce::ChangeBroadcaster,
                           public juce::AsyncUpdater
{
public:
    static constexpr juce::uint32 messageHeaderNumber = 0xf2b49e2c;

    explicit HostlingConnection (int pluginIndexToUse);
    ~HostlingConnection() override;

    void connectionMade() override;
    void connectionLost() override;
    void messageReceived (const juce::MemoryBlock& message) override;
    void timerCallback() override;
    void audioProcessorParameterChanged (juce::AudioProcessor*, int parameterIndex, float newValue) override;
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override;
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int parameterIndex) override;
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int parameterIndex) override;
    void handleAsyncUpdate() override;

    juce::AudioPluginFormatManager formatManager;
    std::unique_ptr<juce::AudioPluginInstance> wrappedPlugin;
    std::unique_ptr<qarn::ParameterChangeGate> parameterGate;     // made with the plug-in; outlives the audio thread that uses it
    std::unique_ptr<AudioThread> audioThread;
    juce::AudioProcessorEditor* editor = nullptr;
    std::unique_ptr<PluginWindow> pluginWindow;
    int pluginIndex = 0;
    int latency = 0;
    bool dawInFocus = false;
    bool bridgeInFocus = false;
    juce::String pluginFormatName;
    juce::MemoryBlock replyBlock { 500 };
    juce::MemoryBlock notifyBlock { 500 };
    bool fromPlexora = false;

    /** The plug-in's parameter reports, in order, until the message thread
        sends them. */
    ParameterReportQueue parameterReports;
    juce::uint32 nativeParentHandle = 0;
    double scaleFactor = 1.0;

    /** The messages sent without a request. The parameter and gesture
        messages share `notifyBlock` under `notifyLock`; "BridgeInFocus" uses
        a block of its own. "LatencyChanged" goes only to a peer that asked
        for it ("reportLatencyChanges" in its "SendPluginName"). */
    void sendParameterChanged (int parameterIndex, double newValue);
    void sendChangeGestureBegin (int parameterIndex);
    void sendChangeGestureEnd (int parameterIndex);
    void sendBridgeInFocus (bool inFocus);
    void sendLatencyChanged (int latencySamples, bool announced);

    /** Sends, in order, every parameter report the plug-in has made since the
        last call; after an overflow of the queue, also every parameter's
        current value. Message thread. */
    void sendParameterReports();

    /** Compares the plug-in's latency with the one the peer last heard of,
        and tells the peer when it differs, or when the plug-in announced its
        latency (a workstation is told of a latency change only when the
        plug-in itself would have told it). Message thread. */
    void checkLatency (bool announced);

    /** The latency the plug-in reports now: for a VST2 plug-in the value in
        its effect record, which it may change without announcing it. */
    int currentPluginLatency() const;

private:
    /** What the dispatcher sends once a handler has run. */
    enum class Reply
    {
        none,        // no reply, or the handler has sent it itself
        reply,       // the reply element, encoded into replyBlock
        emptyFrame   // a frame whose body is empty
    };

    using Handler = Reply (HostlingConnection::*) (const juce::XmlElement& request, juce::XmlElement& reply);

    struct CatalogueEntry
    {
        const char* name;
        Handler handler;
    };

    /** The message catalogue, in the order in which names are compared. */
    static const CatalogueEntry messageCatalogue[];

    static const CatalogueEntry* findMessage (const juce::String& name);

    void sendReply (const juce::XmlElement& reply);
    void sendInOwnBlock (const juce::XmlElement& element);
    void sendNotification (const juce::XmlElement& element);

    // Editor window and focus
    Reply setScale (const juce::XmlElement&, juce::XmlElement&);
    Reply openEditorWindow (const juce::XmlElement&, juce::XmlElement&);
    Reply attachEditor (const juce::XmlElement&, juce::XmlElement&);
    Reply reportEditorSize (const juce::XmlElement&, juce::XmlElement&);
    Reply closeEditorWindow (const juce::XmlElement&, juce::XmlElement&);
    Reply moveEditorWindow (const juce::XmlElement&, juce::XmlElement&);
    Reply recordDawFocus (const juce::XmlElement&, juce::XmlElement&);
    Reply answerImage (const juce::XmlElement&, juce::XmlElement&);
    Reply orderEditorWindow (const juce::XmlElement&, juce::XmlElement&);
    void deleteEditor();
    /** Attaches the plug-in's editor (or a generic one) to the peer's window. Message thread. */
    void runEditorAction();
    void attachToPeerWindow (juce::AudioProcessorEditor&);
    void deleteOwnWindow();
    void removeAttachedEditor();

    /** The editor that the attach made for the peer's window.
        Declared after `wrappedPlugin`, so that it goes before the plug-in. */
    std::unique_ptr<juce::AudioProcessorEditor> attachedEditor;

    // The hosted plug-in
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

    /** Sample rate and block size a plug-in is created with, before any "prepareToPlay". */
    static constexpr double initialSampleRate = 44100.0;
    static constexpr int initialBlockSize = 512;

    /** Puts a newly created plug-in (or nothing) in place of the current one,
        after stopping everything that may still call the current one. */
    void replaceWrappedPlugin (std::unique_ptr<juce::AudioPluginInstance>);

    /** Stops listening to the plug-in and hands it to PluginDisposal: deleted,
        or abandoned when its audio thread could not be stopped. Call once
        everything else that calls it has gone. */
    void letGoOfWrappedPlugin();

    void fillCreationReply (juce::XmlElement& reply, const juce::PluginDescription&) const;

    /** The plug-in's details that a peer asks for with "pluginDetails": its
        editor and, for a VST2 plug-in, its flags, category and versions. */
    void addPluginDetails (juce::XmlElement& reply) const;

    /** What a peer that asks with "parameterDescriptions" (a count) gets with
        the creation reply instead of asking each question apart: the numbers
        of parameters and programs and the current program as attributes, and
        the first parameters and program names as children, each with the
        attributes that the single requests' replies carry. */
    void addParameterDescriptions (juce::XmlElement& reply, int count);

    /** The plug-in's tail; for a VST2 plug-in asked of it directly. */
    double pluginTailSeconds() const;

    /** Stops and deletes the audio thread. A thread that does not stop in
        time is inside the plug-in: it is left running, and it and the plug-in
        are never deleted, since killing it would leave the plug-in's locks
        held and deleting either would pull memory from under it. */
    void deleteAudioThread();
    bool pluginHeldByStuckThread = false;

    /** Guards `notifyBlock` from encoding to sending. */
    juce::CriticalSection notifyLock;

    /** Guards `latency`, which the plug-in's threads write. */
    juce::SpinLock listenerStateLock;

    /** Where the reports taken from the queue are sent from. */
    std::unique_ptr<std::array<ParameterReportQueue::Report, ParameterReportQueue::capacity>> reportsToSend
        = std::make_unique<std::array<ParameterReportQueue::Report, ParameterReportQueue::capacity>>();

    /** Looks at the plug-in's latency a few times a second on the message
        thread, so that a change the plug-in does not announce still reaches
        the peer without any cost on the audio thread. */
    struct LatencyPoll : juce::Timer
    {
        std::function<void()> check;
        void timerCallback() override    { check(); }
    };

    LatencyPoll latencyPoll;
    static constexpr int latencyPollIntervalMs = 50;

    /** The most parameters (and program names) described in one creation
        reply; a peer asks for the rest one question at a time. */
    static constexpr int maxDescriptionsInReply = 1024;

    bool peerWantsLatencyChanges = false;
    int latencyPeerKnows = 0;
    /** Set when the plug-in announced a latency change; taken by the next
        `checkLatency` on the message thread. */
    std::atomic<bool> latencyAnnounced { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HostlingConnection)
};

} // namespace qarn
