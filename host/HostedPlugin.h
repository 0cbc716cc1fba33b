#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include "AudioThread.h"
#include "ParameterChangeGate.h"
#include "ParameterReportQueue.h"

#include <array>
#include <atomic>
#include <memory>

namespace qarn
{

/** The plug-in that one connection hosts for its peer: its creation from a
    file, its lifetime and state, the audio thread that runs it, its latency
    as the peer knows it, and its reports (parameter changes, gestures and
    latency announcements) on their way to the peer.

    Threads: the message thread, on which the connection delivers the peer's
    requests, owns everything here (asserted by creation, preparation, the
    audio thread's deletion and the report delivery), apart from two things.
    The plug-in calls its listener (this object) on any thread,
    often its audio thread inside processing: those calls only queue a report
    or set a flag and post an update, and the message thread sends what they
    queued. And `sendParameterReports` runs on whichever thread handles a
    request, since the connection sends the reports ahead of each reply.

    What is sent goes through the `Owner`, the connection; the reports are
    sent in the order the plug-in made them, so that a value always reaches
    the peer inside the gesture around it.
*/
class HostedPlugin : public juce::AudioProcessorListener,
                     private juce::AsyncUpdater
{
public:
    /** What the hosted plug-in needs of the connection that owns it. Called
        on the message thread. */
    struct Owner
    {
        virtual ~Owner() = default;

        virtual void sendParameterChanged (int parameterIndex, double newValue) = 0;
        virtual void sendChangeGestureBegin (int parameterIndex) = 0;
        virtual void sendChangeGestureEnd (int parameterIndex) = 0;
        virtual void sendLatencyChanged (int latencySamples, bool announced) = 0;

        /** The plug-in is about to be let go (replaced by another, or by
            nothing): the editors that show it go now. Its audio thread has
            gone already. */
        virtual void pluginGoing() = 0;
    };

    HostedPlugin (int pluginIndex, Owner&);

    /** Lets go of the plug-in; the audio thread and the editors must have
        gone (see `deleteAudioThread` and Owner::pluginGoing). */
    ~HostedPlugin() override;

    int getPluginIndex() const noexcept                     { return pluginIndex; }

    /** The hosted plug-in, or null. Message thread. */
    juce::AudioPluginInstance* getPlugin() const noexcept   { return plugin.get(); }

    /** The format that loaded the plug-in ("VST", "VST3", ...). */
    const juce::String& getFormatName() const noexcept      { return formatName; }

    /** Whether the peer that created the plug-in is Plexora (it keeps a
        program selector above the editor). */
    bool isLoadedInPlexora() const noexcept                 { return loadedInPlexora; }

    //==============================================================================
    // The peer's requests, each filling the reply with its attributes. Message thread.

    /** "SendPluginName": loads the plug-in the request names, in place of the
        current one, and fills the creation reply (or marks it failed). False
        when no plug-in could be made. */
    bool create (const juce::XmlElement& request, juce::XmlElement& reply);

    /** "prepareToPlay": stops the audio thread, sizes it, prepares the plug-in
        and starts the thread again. False when the request gets no reply
        (a block size of 0 while a thread exists). */
    bool prepareToPlay (const juce::XmlElement& request, juce::XmlElement& reply);

    /** "getStateInformation": the plug-in's state as the reply's text; false
        (no reply) without a plug-in. */
    bool getStateInformation (juce::XmlElement& reply);
    void setStateInformation (const juce::XmlElement& request);

    void getName (juce::XmlElement& reply);
    void acceptsMidi (juce::XmlElement& reply);
    void producesMidi (juce::XmlElement& reply);
    void getTailLengthSeconds (juce::XmlElement& reply);
    void getNumPrograms (juce::XmlElement& reply);
    void getCurrentProgram (juce::XmlElement& reply);
    void setCurrentProgram (const juce::XmlElement& request);
    void getProgramName (const juce::XmlElement& request, juce::XmlElement& reply);
    void changeProgramName (const juce::XmlElement& request);
    void getNumParameters (juce::XmlElement& reply);
    void getParameterName (const juce::XmlElement& request, juce::XmlElement& reply);
    void getParameterID (const juce::XmlElement& request, juce::XmlElement& reply);
    void getParameter (const juce::XmlElement& request, juce::XmlElement& reply);
    void getParameterText (const juce::XmlElement& request, juce::XmlElement& reply);
    void getParameterDefaultValue (const juce::XmlElement& request, juce::XmlElement& reply);
    void setParameter (const juce::XmlElement& request);
    void isParameterAutomatable (const juce::XmlElement& request, juce::XmlElement& reply);
    void isMetaParameter (const juce::XmlElement& request, juce::XmlElement& reply);
    void releaseResources();
    void isBusesLayoutSupported (const juce::XmlElement& request, juce::XmlElement& reply);

    /** Stops and deletes the audio thread. A thread that does not stop in
        time is inside the plug-in: it is left running, and it and the plug-in
        are never deleted, since killing it would leave the plug-in's locks
        held and deleting either would pull memory from under it. */
    void deleteAudioThread();

    //==============================================================================
    /** Sends, in order, every parameter report the plug-in has made since the
        last call; after an overflow of the queue, also every parameter's
        current value. The message thread, or the thread that handles a
        request (the connection sends the reports before each reply). */
    void sendParameterReports();

    /** Sends the reports queued so far and, when the plug-in announced a
        latency change since the last call, checks its latency: what the
        update posted by the listener calls does. Message thread. */
    void deliverReports();

    //==============================================================================
    // The plug-in's listener calls: any thread.
    void audioProcessorParameterChanged (juce::AudioProcessor*, int parameterIndex, float newValue) override;
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override;
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int parameterIndex) override;
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int parameterIndex) override;

    //==============================================================================
    // For the in-process tests and the fuzz harness, which hand the handlers a
    // plug-in or an audio thread made without a peer's creation request.

    /** Puts a plug-in in place of the current one, with no audio thread and
        not listened to. */
    void adoptPlugin (std::unique_ptr<juce::AudioPluginInstance>);

    /** Puts an audio thread (with no plug-in) in place of the current one. */
    void adoptAudioThread (std::unique_ptr<AudioThread>);

    const AudioThread* getAudioThread() const noexcept      { return audioThread.get(); }

private:
    void handleAsyncUpdate() override;

    /** Compares the plug-in's latency with the one the peer last heard of,
        and tells the peer when it differs, or when the plug-in announced its
        latency (a workstation is told of a latency change only when the
        plug-in itself would have told it). Message thread. */
    void checkLatency (bool announced);

    /** The latency the plug-in reports now: for a VST2 plug-in the value in
        its effect record, which it may change without announcing it. */
    int currentPluginLatency() const;

    /** Puts a newly created plug-in (or nothing) in place of the current one,
        after stopping everything that may still call the current one. */
    void replacePlugin (std::unique_ptr<juce::AudioPluginInstance>);

    /** Stops listening to the plug-in and hands it to PluginDisposal: deleted,
        or abandoned when its audio thread could not be stopped. Call once
        everything else that calls it has gone. */
    void letGoOfPlugin();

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

    /** Sample rate and block size a plug-in is created with, before any "prepareToPlay". */
    static constexpr double initialSampleRate = 44100.0;
    static constexpr int initialBlockSize = 512;

    /** The most parameters (and program names) described in one creation
        reply; a peer asks for the rest one question at a time. */
    static constexpr int maxDescriptionsInReply = 1024;

    const int pluginIndex;
    Owner& owner;

    juce::AudioPluginFormatManager formatManager;

    // Message thread only, apart from what the audio thread is handed.
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<ParameterChangeGate> parameterGate;     // made with the plug-in; outlives the audio thread that uses it
    std::unique_ptr<AudioThread> audioThread;
    bool pluginHeldByStuckThread = false;
    juce::String formatName;
    bool loadedInPlexora = false;
    bool peerWantsLatencyChanges = false;
    int latencyPeerKnows = 0;

    /** The latency the plug-in last told its listener of (or had at its
        creation): the "prepareToPlay" reply when there is no thread to prepare.
        Written on the plug-in's threads and on the message thread. */
    std::atomic<int> lastListenedLatency { 0 };

    /** Set when the plug-in announced a latency change; taken by the next
        `deliverReports` on the message thread. */
    std::atomic<bool> latencyAnnounced { false };

    /** The plug-in's parameter reports, in order, until the message thread
        sends them. */
    ParameterReportQueue parameterReports;

    /** Where the reports taken from the queue are sent from. */
    std::unique_ptr<std::array<ParameterReportQueue::Report, ParameterReportQueue::capacity>> reportsToSend
        = std::make_unique<std::array<ParameterReportQueue::Report, ParameterReportQueue::capacity>>();

    /** Looks at the plug-in's latency a few times a second on the message
        thread, so that a change the plug-in does not announce still reaches
        the peer without any cost on the audio thread. */
    struct LatencyPoll : juce::Timer
    {
        explicit LatencyPoll (HostedPlugin& p) : hosted (p) {}
        void timerCallback() override    { hosted.checkLatency (false); }
        HostedPlugin& hosted;
    };

    LatencyPoll latencyPoll { *this };
    static constexpr int latencyPollIntervalMs = 50;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HostedPlugin)
};

} // namespace qarn
