#pragma once

#include <juce_events/juce_events.h>
#include <functional>
#include <optional>
#include <mutex>
#include <condition_variable>
#include <deque>
#include <map>
#include <vector>

namespace qarn
{

/** A control connection to Hostling over TCP on 127.0.0.1, as a bridge
    plug-in opens it: the protocol's frames (ProtocolCatalogue.h), each body
    one element in the binary XML envelope.

    Callbacks arrive on the connection's own reader thread, so no message loop
    is needed.

    Every send and every wait has a time limit, and no send raises SIGPIPE:
    frames go out through a descriptor of the connection's own with
    MSG_NOSIGNAL, one sender at a time, each with a time limit on waiting
    for Hostling to take more (a large frame that Hostling keeps reading is
    never cut off). A frame that Hostling stops taking (stopped with its
    socket buffer full) ends the connection, since the stream would be cut
    inside a frame; the loss is then reported as for any other. Replies are paired with their request by "messageID"; frames
    that are not replies (unasked notifications, empty frames) are handed to
    the notification callback and kept in a queue.

    Every request of the message catalogue has a typed call: those that
    Hostling answers wait for their reply (an empty optional on time-out);
    those it never answers only send. The four messages Hostling sends unasked
    reach their own callbacks, as does "LatencyChanged" for a peer that asked
    for it. Set the callbacks before connecting.
*/
class ControlConnection : private juce::InterprocessConnection
{
public:
    ControlConnection();
    ~ControlConnection() override;

    bool connect (int port, int timeoutMs = 3000);
    void close();
    bool isOpen() const;

    /** Sends one element in the envelope, within `sendTimeoutMs`. */
    bool send (const juce::XmlElement& element);

    /** Sends one element with the given time limit (on the wait for another
        sender and on each wait for Hostling to take more); a frame cut off
        by it ends the connection. */
    bool send (const juce::XmlElement& element, int timeoutMs);

    /** Sends a raw body as one frame, exactly as given. */
    bool sendRawBody (const juce::MemoryBlock& body);

    /** The time limit of a send: waiting for another sender, and waiting
        for Hostling to take more of the frame. */
    std::atomic<int> sendTimeoutMs { 10000 };

    /** Sends a request with a fresh "messageID" (unless it has one) and waits
        for the "return" element carrying that ID; null on time-out, and at
        once when the connection is lost while waiting.
    */
    std::unique_ptr<juce::XmlElement> request (juce::XmlElement requestElement, int timeoutMs = 5000);

    /** Sends all requests at once and then waits for all their replies, with
        one deadline for the lot: one round trip instead of one per request.
        The results are in the requests' order, null where no reply came. */
    std::vector<std::unique_ptr<juce::XmlElement>> requestAll (std::vector<juce::XmlElement> requestElements, int timeoutMs);

    /** Whether the last request that ended was answered (or none has ended
        yet): false once one timed out on an open connection, true again with
        the next reply that arrives. Callers that must not wait for a peer
        that hangs ask it before asking Hostling anything. */
    bool isAnswering() const noexcept   { return answering.load(); }

    /** How a wait for a reply tells a peer that hangs from one that is slow.
        Every `hangCheckMs` without a reply, `isPeerStopped` is asked: true
        ends the wait at once (a stopped process will not answer). When the
        request's own time is up, `isPeerWorking` is asked: true (Hostling
        is running, only slow, as on a busy machine) goes on waiting, up to
        `longestWaitMs` in all, and so do unread bytes on this side (a reply
        that only this process's reader has not taken yet). Both are called on the waiting thread; unset,
        a request ends at its own time. */
    std::function<bool()> isPeerStopped, isPeerWorking;
    std::atomic<int> hangCheckMs { 100 }, longestWaitMs { 0 };

    /** Asked while waiting: true ends every wait for a reply at once (the
        owner is going away). Wake waiters after it becomes true. */
    std::function<bool()> abandonWaitsWhen;
    void wakeWaiters();

    /** Waits for the next frame that is not a reply (decoded; null element for a
        frame that does not decode). Returns false on time-out.
    */
    bool waitForNotification (std::unique_ptr<juce::XmlElement>& element, int timeoutMs);

    /** Waits until the connection is lost. */
    bool waitForDisconnection (int timeoutMs);

    std::function<void (const juce::XmlElement&)> onNotification;

    /** Called on the reader thread when the connection to Hostling is lost. */
    std::function<void()> onConnectionLost;

    /** Whether frames that are not replies are also kept for
        waitForNotification. A long-lived peer that only uses the callbacks
        turns this off so that the queue cannot grow without end. */
    bool keepNotifications = true;

    /** Replies that nobody waits for any more (their request timed out) are
        kept up to this many; older ones are dropped. */
    static constexpr size_t maxUnclaimedReplies = 64;

    //==============================================================================
    /** The messages Hostling sends unasked, called on the reader thread. */
    std::function<void (int parameterIndex, double newValue)> onParameterChanged;
    std::function<void (int parameterIndex)> onChangeGestureBegin;
    std::function<void (int parameterIndex)> onChangeGestureEnd;
    std::function<void (bool inFocus)> onBridgeInFocus;

    /** The plug-in's latency changed, or the plug-in announced it (then
        `announced` is true, also for a value heard of before); sent only to
        a peer that asked with "reportLatencyChanges" in its "SendPluginName". */
    std::function<void (int latencySamples, bool announced)> onLatencyChanged;

    //==============================================================================
    /** Requests that Hostling answers. */
    static constexpr int defaultTimeoutMs = 5000;

    /** The whole reply: on success "pluginIndex" and the plug-in's properties with
        a "PLUGIN" child, on failure "creationFailed" = "true". */
    std::unique_ptr<juce::XmlElement> sendPluginName (const juce::String& pluginName, bool fromPlexora,
                                                      int timeoutMs = 60000);
    std::optional<std::pair<int, int>> getEditorSize (int timeoutMs = defaultTimeoutMs);
    bool pluginDeleted (int timeoutMs = defaultTimeoutMs);
    std::optional<int> prepareToPlay (double sampleRate, int samplesPerBlock, int numChans,
                                      int timeoutMs = 30000);
    std::optional<juce::MemoryBlock> getStateInformation (int timeoutMs = defaultTimeoutMs);
    std::optional<juce::String> getName (int timeoutMs = defaultTimeoutMs);
    std::optional<bool> acceptsMidi (int timeoutMs = defaultTimeoutMs);
    std::optional<bool> producesMidi (int timeoutMs = defaultTimeoutMs);
    std::optional<double> getTailLengthSeconds (int timeoutMs = defaultTimeoutMs);
    std::optional<int> getNumPrograms (int timeoutMs = defaultTimeoutMs);
    std::optional<int> getCurrentProgram (int timeoutMs = defaultTimeoutMs);
    std::optional<juce::String> getProgramName (int index, int timeoutMs = defaultTimeoutMs);
    std::optional<int> getNumParameters (int timeoutMs = defaultTimeoutMs);
    std::optional<juce::String> getParameterName (int index, int timeoutMs = defaultTimeoutMs);
    std::optional<juce::String> getParameterID (int index, int timeoutMs = defaultTimeoutMs);
    std::optional<double> getParameter (int index, int timeoutMs = defaultTimeoutMs);
    std::optional<juce::String> getParameterText (int index, int timeoutMs = defaultTimeoutMs);
    std::optional<double> getParameterDefaultValue (int index, int timeoutMs = defaultTimeoutMs);
    std::optional<bool> isParameterAutomatable (int index, int timeoutMs = defaultTimeoutMs);
    std::optional<bool> isMetaParameter (int index, int timeoutMs = defaultTimeoutMs);
    std::optional<bool> isBusesLayoutSupported (const juce::Array<int>& inputBusChannels,
                                                const juce::Array<int>& outputBusChannels,
                                                int timeoutMs = defaultTimeoutMs);

    /** Requests that Hostling never answers; each carries a fresh "messageID".
        ("getImage" is answered by an empty frame, which a framework connection
        does not deliver, so it too is only sent.) */
    bool sendDPI (double dpi);
    bool createEditor();
    bool transmitWindowHandle (juce::uint32 windowHandle);
    bool lastPluginDeleted();
    /** A state can be large: it may be given more time than `sendTimeoutMs`. */
    bool setStateInformation (const juce::MemoryBlock& state, int timeoutMs = -1);
    bool setCurrentProgram (int index);
    bool changeProgramName (int index, const juce::String& newName);
    /** `sequence`, when not 0, is the peer's number of this value ("sequence"):
        Hostling drops a value older than one it applied from a block. */
    bool setParameter (int index, float value, juce::uint32 sequence = 0);
    bool releaseResources();
    bool deleteEditor();
    bool editorMoved (int x, int y);
    bool dawInFocus (bool inFocus);
    bool getImage();
    bool zOrder (int windowNumber);

    /** A request element with a fresh "messageID" as its first attribute. */
    juce::XmlElement makeRequest (const juce::String& messageName);

    /** The "prepareToPlay" request with the three values every peer sends;
        AudioStreamClient adds what it asks for besides. */
    juce::XmlElement makePrepareToPlay (double sampleRate, int samplesPerBlock, int numChans);

private:
    void connectionMade() override;
    void connectionLost() override;
    void messageReceived (const juce::MemoryBlock& message) override;


    bool dispatchUnasked (const juce::XmlElement& element);
    bool writeFrame (const juce::MemoryBlock& body, int timeoutMs);
    bool replyIsArriving();
    void closeSendDescriptor();
    std::unique_ptr<juce::XmlElement> takeAwaited (int messageId);
    int prepareRequest (juce::XmlElement& requestElement);
    bool waitForReplies (const std::vector<int>& messageIds, int timeoutMs, std::unique_lock<std::mutex>&);

    mutable std::mutex lock;
    std::condition_variable changed;
    std::deque<std::unique_ptr<juce::XmlElement>> replies, notifications;
    std::map<int, std::unique_ptr<juce::XmlElement>> awaited;   // IDs someone waits for, with their reply once it came
    bool connected = false;
    int nextMessageId = 1;
    std::atomic<bool> answering { true };

    std::timed_mutex sendLock;      // one frame at a time, so that frames never interleave
    int sendDescriptor = -1;        // guarded by sendLock

    JUCE_DECLARE_NON_COPYABLE (ControlConnection)
};

} // namespace qarn
