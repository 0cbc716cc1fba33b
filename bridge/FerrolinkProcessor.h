#pragma once

#include "BridgedPluginSession.h"
#include "FerrolinkParameter.h"
#include "HostlingHealth.h"
#include "SharedAudioRegion.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace qarn
{

/** What the bridge learns before the workstation sees the plug-in: its
    identity and, for a usable copy, a running session with the plug-in's
    buses, parameters and programs. A base of the processor, so that all of it
    exists when the processor's buses and parameters are made (a VST2 host
    asks for their counts at once).
*/
class FerrolinkProcessor;

struct FerrolinkStartup
{
    explicit FerrolinkStartup (bool isInstrument);

    /** Passes the connection's callbacks (on its reader thread) to the
        processor while it exists; shared with the callbacks, so a late one
        never meets a destroyed router. */
    struct CallbackRouter
    {
        juce::CriticalSection lock;
        FerrolinkProcessor* owner = nullptr;

        /** What Hostling reported, in its order, for the processor's worker
            thread (which may ask Hostling questions, unlike the reader thread). */
        struct Event
        {
            enum Kind { changed, gestureBegin, gestureEnd, latency } kind;
            int index;          /**< the parameter, or the latency in samples */
            float value;        /**< the value; for a latency, 1 when the plug-in announced it */
        };

        /** The worker's wake-up. The workstation may set a parameter on its
            audio thread, so giving it takes no lock and allocates nothing:
            a word and, when it was clear, one futex wake. */
        struct WakeSignal
        {
            void signal() noexcept
            {
                if (__atomic_exchange_n (&word, 1u, __ATOMIC_ACQ_REL) == 0)
                    SharedAudioSignal::wake (reinterpret_cast<juce::uint8*> (&word));
            }

            void wait (int timeoutMs) noexcept
            {
                if (__atomic_exchange_n (&word, 0u, __ATOMIC_ACQ_REL) == 0)
                {
                    SharedAudioSignal::waitWhileEqual (reinterpret_cast<juce::uint8*> (&word), 0, timeoutMs);
                    __atomic_store_n (&word, 0u, __ATOMIC_RELEASE);
                }
            }

            juce::uint32 word = 0;
        };

        std::mutex queueLock;
        std::deque<Event> queue;
        WakeSignal pending;

        /** While a fresh start restores the plug-in, what the plug-in reports
            about the restore is not news to the workstation: it is dropped. */
        std::atomic<bool> discarding { false };

        void push (Event event)
        {
            if (discarding.load())
                return;

            {
                const std::lock_guard<std::mutex> guard (queueLock);

                if (queue.size() < 65536)
                    queue.push_back (event);
            }

            pending.signal();
        }
    };

    std::shared_ptr<CallbackRouter> router = std::make_shared<CallbackRouter>();

    /** Sets the session's callbacks; done before it connects. */
    void connectCallbacks (BridgedPluginSession&);

    BridgeIdentity identity;
    std::shared_ptr<BridgedPluginSession> session;
    juce::String problem;
    juce::Array<FerrolinkParameter::Info> parameterInfos;
    juce::StringArray programNames;
    int currentProgram = 0;
    bool isInstrument;

    /** The resolution sent with "SendDPI": unknown (0, not sent) until an
        editor has been opened, so that loading and rendering never open a
        display; then that of the display the editor is on. */
    std::atomic<double> dpi { 0.0 };

    /** The resolution of the display that holds a showing editor's area. */
    static double screenDpi (juce::Rectangle<int> editorScreenArea);

    /** Whether the workstation process has a display to open (DISPLAY set). */
    static bool workstationHasDisplay();

private:
    void fetchPluginDescription (BridgedPluginSession&);
};

/** The bridge plug-in, the processor of every bridged copy ("Ferrolink" for
    effects, "FerrolinkInstrument" for instruments).

    Everything the workstation does with it goes to Hostling: each audio
    block with its transport and MIDI through the audio pipes, parameters,
    programs, state, bus layouts and the editor through the control
    connection. A template or a copy that cannot reach its plug-in passes
    silence and explains itself in its editor.

    If Hostling ends or stops answering, blocks are silent from the next one
    on; the next prepare (or the editor's button) starts a fresh session and
    restores the last known state and parameter values. The audio thread
    never waits for a lock, and every pipe operation is bounded.

    Threads: no call of the workstation's interface thread waits longer than
    `interfaceWaitMs` for a Hostling that hangs (stopped, or not answering
    with none of its threads working); a Hostling that is seen working but
    slow is given up to `queryTimeoutMs`, once, and after any unanswered
    request no call waits for it at all until it answers again. Long work
    runs on the copy's own worker thread: starting again, restoring a state,
    the queries after a program or state change. The session is shared by
    the threads that use it and held under the session lock only while the
    pointer is read or replaced, so that nobody waits for another thread's
    conversation with Hostling. Deleting the copy wakes every wait of the
    worker and joins it; no thread is ended by force.
*/
class FerrolinkProcessor  : private FerrolinkStartup,
                            public juce::AudioProcessor,
                            private juce::Thread
{
    // The worker thread ("Ferrolink worker") passes Hostling's reports on to
    // the workstation in their order (a gesture's end after its value) and
    // sends the values the workstation set.
public:
    explicit FerrolinkProcessor (bool isInstrument);
    ~FerrolinkProcessor() override;

    //==============================================================================
    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using AudioProcessor::processBlock;
    bool isBusesLayoutSupported (const BusesLayout&) const override;

    bool acceptsMidi() const override;
    bool producesMidi() const override;
    double getTailLengthSeconds() const override        { return tailLengthSeconds; }

    /** What the workstation is told about the plug-in beyond the processor's
        own answers (for the VST2 effect record and dispatcher). `known` is
        false for the template and for a copy that cannot reach its plug-in. */
    struct PluginFacts
    {
        bool known = false;
        bool isInstrument = false, acceptsMidi = false, producesMidi = false;
        double tailLengthSeconds = 0.0;
        juce::String version;
        bool isVst2 = false;
        int vstFlags = 0, vstCategory = 0, vstVersion = 0, vstVendorVersion = 0;
    };

    PluginFacts getPluginFacts();

    /** No editor where the workstation has no display: the bridge never
        opens a display of its own choosing. */
    bool hasEditor() const override                     { return workstationHasDisplay(); }
    juce::AudioProcessorEditor* createEditor() override;

    int getNumPrograms() override                       { return juce::jmax (1, programNames.size()); }
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    //==============================================================================
    /** What the editor shows. */
    struct BridgeStatus
    {
        juce::String problem;       /**< empty while the plug-in runs */
        bool canRestart = false;    /**< a fresh start may help */
        bool restarting = false;    /**< a fresh start is under way; `problem` says how far */
    };

    BridgeStatus getStatus() const;

    /** Asks the worker thread to start a fresh session (after Hostling was
        lost) and restore the last known state; returns at once. The editor
        shows the progress. */
    void requestRestart();

    /** The running session for the editor's messages; null when there is
        none, it is lost, or Hostling is known not to answer. */
    std::shared_ptr<BridgedPluginSession> accessSession();

    const BridgeIdentity& getIdentity() const noexcept  { return identity; }
    int getHostlingProcessId() const;
    double getDpi() const noexcept                      { return dpi.load(); }

    /** Called by the editor with the resolution of its display; sent to
        Hostling by the editor and with every fresh start. */
    void setDpi (double newDpi) noexcept                { dpi = newDpi; }

    /** The editor size last reported by Hostling, to open at next time. */
    juce::Point<int> lastEditorSize { 400, 300 };

    //==============================================================================
    // For FerrolinkParameter and the connection's callbacks.
    void parameterSetByWorkstation();

    /** The delay word of this copy's effect record, which the workstation
        reads as it stands; given by the plug-in's entry point. */
    void setEffectDelayWord (int* word) noexcept        { effectDelayWord = word; }

    /** True once for each time the workstation is to be told that the I/O
        changed: a latency change the plug-in announced, or one found when the
        copy was prepared. A change the plug-in made silently (as plug-ins
        with a look-ahead do after their first block) is only written into the
        effect record, as the plug-in itself does, so that a workstation
        compensates the copy exactly as it compensates the plug-in. */
    bool takeLatencyAnnouncement() noexcept             { return latencyAnnouncementOwed.exchange (false); }

    /** A number that grows with every change to the plug-in's parameters or
        programs; a change stamped after the state kept for a fresh start is
        put back after that state. */
    juce::uint32 stampChange() noexcept;
    FerrolinkParameter* parameterAt (int index) const;
    void sessionLost (BridgedPluginSession&, const juce::String& why);

    /** The worker thread's part: Hostling's reports to the workstation, and
        the workstation's values to Hostling. */
    void handleHostlingEvents();
    std::optional<juce::String> askParameterText (int index);

    /** How long a block waits for its answer. In real time: a few blocks'
        worth, at least `minRealtimeWaitMs`; a late block is silent, and the
        stream finds its step again by itself. In non-real-time processing
        (export, freeze): until the answer comes, bounded only by
        `offlineWaitMs` (three times that for an emulated Hostling), which a
        hung Hostling reaches. */
    static constexpr int minRealtimeWaitMs = 100, maxRealtimeWaitMs = 500;
    static constexpr int offlineWaitMs = 30000;

    /** Blocks late in a row after which this stream counts as hung: from then
        on a block only looks whether the answer has come, without waiting,
        until one does. */
    static constexpr int lateBlocksForHung = 4;

    /** The longest wait for the watchers' verdict on Hostling's process after
        a late block. */
    static constexpr int verdictWaitMs = 500;

    static constexpr int queryTimeoutMs = 2000;

    /** The real-time wait of the last prepare. */
    int getRealtimeWaitMs() const noexcept              { return realtimeWaitMs; }

    /** The longest wait of a call on the workstation's interface thread when
        Hostling hangs. */
    static constexpr int interfaceWaitMs = 100;

    /** The time a state has to reach Hostling (from the worker thread). */
    static constexpr int stateSendTimeoutMs = 5000;

private:
    static BusesProperties busesFor (const FerrolinkStartup&);
    void markBroken (const juce::String& why);
    bool prepareSession (BridgedPluginSession&);
    void refreshAfterChange (BridgedPluginSession&);
    void sendUnsentParameters (BridgedPluginSession&);
    void run() override;
    void restartOnWorker();
    void setRestartStep (const juce::String&);
    void runPendingWork (BridgedPluginSession&);
    std::shared_ptr<BridgedPluginSession> liveSession() const;
    static bool hangs (BridgedPluginSession&);

    /** What the interface thread hands to the worker, in its order. */
    struct Job
    {
        enum Kind { program, programName, state } kind;
        int index = 0;
        juce::String name;
    };

    /** Asks Hostling for the plug-in's state and keeps it for a fresh start,
        with the stamp of the last change it holds, waiting at most
        `timeoutMs`. */
    bool keepCurrentState (BridgedPluginSession&, int timeoutMs);

    /** Keeps the state again once changes have settled, so that a fresh
        start after a crash puts back what was last heard. Worker thread. */
    void keepStateAfterChanges (BridgedPluginSession&);

    std::atomic<BridgedPluginSession*> currentSession { nullptr };
    mutable std::mutex sessionLock;         // the `session` pointer only; never held while talking to Hostling
    juce::CriticalSection audioLock;        // held by a block in progress; the audio thread only tries it
    std::atomic<bool> broken { false };
    std::atomic<bool> startFailed { false };   // the plug-in did not load: only the editor's button tries again
    std::atomic<bool> restartWanted { false }, restarting { false }, refreshWanted { false };
    mutable juce::CriticalSection statusLock;
    juce::String lostReason, restartStep;

    std::mutex jobLock;
    std::deque<Job> jobs;
    std::atomic<bool> restorePending { false };    // a state set by the workstation is not yet with Hostling

    std::mutex startingLock;
    BridgedPluginSession* sessionBeingStarted = nullptr;    // the worker's fresh session, woken when the copy goes

    mutable juce::CriticalSection programLock;     // program names and the current program, set by the worker
    mutable std::mutex stateLock;
    std::mutex parameterSendLock;           // held while the values the workstation set are sent

    /** The number of the next value sent to Hostling, on either road (with
        a block, or over the control connection): Hostling drops a value
        older than one it applied. Taken after a value's unsent mark and
        before its value, so the newest value always goes with the highest
        number. */
    juce::uint32 nextSendSequence() noexcept        { return ++sendSequence; }
    std::atomic<juce::uint32> sendSequence { 0 };
    /** Offline, waits (bounded) until the worker has passed on the state the
        workstation set; see processBlock. */
    void waitForStateRestore();
    juce::WaitableEvent stateRestored;
    std::atomic<bool> restoreWaitGaveUp { false };
    std::atomic<bool> parametersPending { false };   // a value was set since the audio thread last looked
    std::atomic<juce::int64> lastBlockMs { 0 };       // when the workstation last asked for a block
    std::atomic<bool> blocksCarryParameters { false };  // the prepared stream takes values with its blocks
    static constexpr int blockTakesValuesMs = 250;      // how long after the last block the worker leaves values to the blocks
    int takeParameterChangesForBlock() noexcept;
    void putBackParameterChanges (int count) noexcept;

    void followLatency (int latency) noexcept;
    std::atomic<int*> effectDelayWord { nullptr };
    int latencyHeardOnAudio = 0;            // the audio thread's; set at prepare
    std::atomic<int> latencyToReport { -1 };
    std::atomic<bool> latencyAnnouncementOwed { false };
    void followLatencyOnWorker (int latency, bool announced);

    /** Why an offline block (export, freeze) came out silent, for the worker
        to log: a render that lost a block says so, once for the first block
        of each run of silent blocks (`offlineSilenceNoted`, the audio
        thread's, until a block is answered again). */
    enum class OfflineSilence : int { none, noSession, hostlingNotServing, waitEnded, lateAnswerPending };
    std::atomic<int> offlineSilenceToReport { (int) OfflineSilence::none };
    bool offlineSilenceNoted = false;
    void noteOfflineSilence (OfflineSilence) noexcept;
    static const char* describe (OfflineSilence) noexcept;
    juce::MemoryBlock lastKnownState;       // under stateLock
    bool hasKnownState = false;

    std::atomic<juce::uint32> changeCounter { 0 };
    juce::uint32 keptStateStamp = 0;         // the last change the kept state holds; under stateLock
    juce::uint32 keptStateStampSeen = 0;     // the worker's view of it
    juce::uint32 programNamesStamp = 0;      // the last change of a program name; under programLock
    std::atomic<juce::uint32> lastChangeTime { 0 };
    static constexpr juce::uint32 settleTimeMs = 300;

    double preparedSampleRate = 0.0;
    int preparedBlockSize = 0, preparedChannels = 0;
    double tailLengthSeconds = 0.0;

    // The audio path's own state; only the audio thread (and a prepare,
    // under audioLock) touches it.
    void silence (juce::AudioBuffer<float>&, juce::MidiBuffer&) noexcept;
    HostlingHealth health;
    std::atomic<bool> streamLost { false };
    int realtimeWaitMs = minRealtimeWaitMs, offlineWait = offlineWaitMs;
    int consecutiveLate = 0;
    bool hung = false;

    juce::AudioBuffer<float> silenceSpare;
    juce::HeapBlock<float*> channelPointers;
    int channelPointerCount = 0;
    juce::MidiBuffer midiChunk, midiAnswer, midiOut;
    juce::HeapBlock<juce::uint8> blockParameterChanges;     // SharedAudioLayout::parameterChangeBytes each
    int blockParameterCapacity = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FerrolinkProcessor)
};

} // namespace qarn
