#pragma once

#include "BridgedPluginSession.h"
#include "FerrolinkParameter.h"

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
            enum Kind { changed, gestureBegin, gestureEnd } kind;
            int index;
            float value;
        };

        std::mutex queueLock;
        std::deque<Event> queue;
        juce::WaitableEvent pending;

        void push (Event event)
        {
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
    double dpi = 0.0;

    static double screenDpi();

private:
    void fetchPluginDescription (ControlConnection&);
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

    bool hasEditor() const override                     { return true; }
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
    double getDpi() const noexcept                      { return dpi; }

    /** The editor size last reported by Hostling, to open at next time. */
    juce::Point<int> lastEditorSize { 400, 300 };

    //==============================================================================
    // For FerrolinkParameter and the connection's callbacks.
    void parameterSetByWorkstation();
    FerrolinkParameter* parameterAt (int index) const;
    void sessionLost (BridgedPluginSession&, const juce::String& why);

    /** The worker thread's part: Hostling's reports to the workstation, and
        the workstation's values to Hostling. */
    void handleHostlingEvents();
    std::optional<juce::String> askParameterText (int index);

    static constexpr int audioTimeoutMs = 500;
    static constexpr int queryTimeoutMs = 2000;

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
    juce::MemoryBlock lastKnownState;
    bool hasKnownState = false;

    double preparedSampleRate = 0.0;
    int preparedBlockSize = 0, preparedChannels = 0;
    double tailLengthSeconds = 0.0;

    juce::AudioBuffer<float> silenceSpare;
    juce::MidiBuffer midiChunk, midiAnswer, midiOut;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FerrolinkProcessor)
};

} // namespace qarn
