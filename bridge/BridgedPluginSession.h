#pragma once

#include "AudioStreamClient.h"
#include "BridgeIdentity.h"
#include "ControlConnection.h"
#include "SharedHostling.h"

namespace qarn
{

/** One conversation with Hostling about the bridged plug-in: joins (or
    starts) the process's Hostling of the plug-in's architecture, connects
    with a bounded wait to the listening socket of that very process (of this
    user; any other listener on its port is refused before anything is sent),
    sends "SendDPI" and "SendPluginName", and opens the
    audio pipe pair named by the "pluginIndex" of the reply; "prepareToPlay"
    then asks for the shared audio region. `finish` sends
    "PluginDeleted" and, for the last instance of the process,
    "LastPluginDeleted".

    Owned by the bridge processor; replaced by a fresh one when Hostling died.
    Set the connection's callbacks before calling `start`.
*/
class BridgedPluginSession
{
public:
    struct Properties
    {
        int pluginIndex = -1;
        int latency = 0;
        int numInputBuses = 0;
        int numMainInputChannels = 0;
        int numMainOutputChannels = 0;
        juce::String name, manufacturer;
        bool acceptsMidi = false, producesMidi = false;

        // What Hostling adds for a peer that asks with "pluginDetails".
        bool hasEditor = true;
        double tailLengthSeconds = 0.0;
        juce::String version;           /**< the plug-in's version text, e.g. "1.2.3" */
        bool isVst2 = false;            /**< the VST2 values below are the plug-in's own */
        int vstFlags = 0, vstCategory = 0, vstVersion = 0, vstVendorVersion = 0;
    };

    BridgedPluginSession();
    ~BridgedPluginSession();

    /** Starts; on failure `error` is a sentence for the bridge's editor.

        A plug-in that has not loaded through the bridge before (see
        PluginLoadHistory) is first loaded in a Hostling of its own, which
        ends once it has loaded; only then is it loaded in the shared
        Hostling. A plug-in that crashes or hangs while it loads so ends
        only its own Hostling, and the instances that share the other one
        play on. */
    bool start (const BridgeIdentity&, double dpi, juce::String& error);

    /** Ends the conversation; safe to call more than once. The wait for the
        reply to "PluginDeleted" is at most `replyWaitMs`, and none at all
        when Hostling is known not to answer (stopped, or a request already
        timed out). */
    void finish (int replyWaitMs = 2000);

    /** Whether Hostling still answers on this connection. A stopped or ended
        Hostling is known at once from its process; one that runs is asked,
        and while it does not answer, its liveness line (a thread of its own,
        see HostlingLiveness) says whether its message thread is busy (for
        instance loading another instance's plug-in, which has its own
        bound): a busy Hostling is waited for, up to the loading bound, and
        is not taken for a hung one. Hung is: no line from its own thread
        either, or a message thread stuck for longer than any load may take.
        A Hostling without the line is judged from its threads in /proc. */
    bool hostlingAnswers();

    /** Hostling's process is stopped (by a signal or a debugger). */
    bool hostlingIsStopped() const;

    /** A thread of Hostling's process is running or waiting for a processor:
        a late reply is then late, not lost. */
    bool hostlingIsWorking() const;

    /** A thread of Hostling's process whose name `counts` is running or
        waiting for a processor. */
    bool hostlingHasRunnableThread (const std::function<bool (const juce::String&)>& counts) const;

    /** Ends this session's Hostling, which no longer answers (every instance
        that uses it then starts a fresh one). */
    void stopHungHostling();

    bool isLost() const noexcept    { return lost.load(); }
    void markLost() noexcept        { lost = true; }

    bool isEmulated() const noexcept    { return emulated; }

    /** After a failed `start`: whether it failed with the plug-in (it crashed,
        hung or refused to load), rather than with starting or reaching Hostling. */
    bool failedWhileLoading() const noexcept    { return loadFailed; }
    int getHostlingProcessId() const noexcept  { return lease.processId; }

    ControlConnection connection;

    /** Blocks go through the shared audio region that "prepareToPlay" asks
        for (with real-time scheduling of Hostling's audio thread), or through
        the audio pipe pair when Hostling keeps the pipes or when
        QARN_BRIDGE_AUDIO_TRANSPORT is "pipes". */
    AudioStreamClient audio { audioStreamOptions() };

    static AudioStreamClient::Options audioStreamOptions();
    Properties properties;

    /** The creation reply, which also describes the first parameters and
        programs when Hostling knows how (see "parameterDescriptions"); null
        until the plug-in is loaded. */
    std::unique_ptr<juce::XmlElement> creationReply;

    /** How many parameters and program names the creation reply is asked to
        describe. */
    static constexpr int describedAtCreation = 1024;

    /** Longest waits: connecting to a Hostling that is starting, and loading
        the plug-in, each longer for a Hostling run by qemu-i386. */
    static constexpr int connectTimeoutMs = 15000, emulatedConnectTimeoutMs = 60000;
    static constexpr int creationTimeoutMs = 30000, emulatedCreationTimeoutMs = 90000;

    /** How long a liveness line may take to come (longer under qemu-i386). */
    static constexpr int livenessWaitMs = 1000, emulatedLivenessWaitMs = 3000;

private:
    enum class ConnectOutcome { connected, endedBeforeListening, refused, timedOut, abandoned };

    /** Starts in the shared Hostling, or (`alone`) loads the plug-in in a
        Hostling of its own only to see that it loads. */
    bool startIn (const BridgeIdentity&, double dpi, juce::String& error, bool alone);

    /** Connects to the leased Hostling once its own listening socket is up;
        a listener on the port of another process or user is refused. */
    ConnectOutcome connectToOwnHostling (int timeoutMs, juce::String& error);

    static constexpr int maxStartAttempts = 3;

    SharedHostling::Lease lease;
    std::atomic<bool> lost { false };
    bool started = false, finished = false, emulated = false, loadFailed = false;
};

} // namespace qarn
