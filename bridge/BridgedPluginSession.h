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

    BridgedPluginSession() = default;
    ~BridgedPluginSession();

    /** Starts; on failure `error` is a sentence for the bridge's editor. */
    bool start (const BridgeIdentity&, double dpi, juce::String& error);

    /** Ends the conversation (bounded waits); safe to call more than once. */
    void finish();

    /** Whether Hostling still answers on this connection within a short wait. */
    bool hostlingAnswers();

    /** Ends this session's Hostling, which no longer answers (every instance
        that uses it then starts a fresh one). */
    void stopHungHostling();

    bool isLost() const noexcept    { return lost.load(); }
    void markLost() noexcept        { lost = true; }

    bool isEmulated() const noexcept    { return emulated; }
    int getHostlingProcessId() const noexcept  { return lease.processId; }

    ControlConnection connection;

    /** Blocks go through the shared audio region that "prepareToPlay" asks
        for (with real-time scheduling of Hostling's audio thread), or through
        the audio pipe pair when Hostling keeps the pipes or when
        QARN_BRIDGE_AUDIO_TRANSPORT is "pipes". */
    AudioStreamClient audio { audioStreamOptions() };

    static AudioStreamClient::Options audioStreamOptions();
    Properties properties;

    /** Longest waits: connecting to a Hostling that is starting, and loading
        the plug-in, each longer for a Hostling run by qemu-i386. */
    static constexpr int connectTimeoutMs = 15000, emulatedConnectTimeoutMs = 60000;
    static constexpr int creationTimeoutMs = 30000, emulatedCreationTimeoutMs = 90000;

private:
    enum class ConnectOutcome { connected, endedBeforeListening, refused, timedOut };

    /** Connects to the leased Hostling once its own listening socket is up;
        a listener on the port of another process or user is refused. */
    ConnectOutcome connectToOwnHostling (int timeoutMs, juce::String& error);

    static constexpr int maxStartAttempts = 3;

    SharedHostling::Lease lease;
    std::atomic<bool> lost { false };
    bool started = false, finished = false, emulated = false;
};

} // namespace qarn
