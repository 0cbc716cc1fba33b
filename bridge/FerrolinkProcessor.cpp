#include "FerrolinkProcessor.h"
#include "ProtocolCatalogue.h"
#include "BridgeLog.h"
#include "FerrolinkEditor.h"

#include <map>

namespace qarn
{
namespace msg = protocol::message;
namespace attr = protocol::attribute;
namespace elem = protocol::element;


namespace
{
    constexpr int maxParameters = 10000, maxPrograms = 1024;

    juce::AudioChannelSet channelSetFor (int numChannels)
    {
        if (numChannels == 1)   return juce::AudioChannelSet::mono();
        if (numChannels == 2)   return juce::AudioChannelSet::stereo();
        return juce::AudioChannelSet::discreteChannels (numChannels);
    }

    /** The copy's limits on its connection: sends from the interface thread
        are bounded like its waits; a Hostling seen working gets up to the
        query bound. */
    void configureSession (BridgedPluginSession& s)
    {
        s.connection.keepNotifications = false;
        s.connection.sendTimeoutMs = FerrolinkProcessor::interfaceWaitMs;
        s.connection.hangCheckMs = FerrolinkProcessor::interfaceWaitMs;
        s.connection.longestWaitMs = FerrolinkProcessor::queryTimeoutMs;
    }

}

//==============================================================================
double FerrolinkStartup::screenDpi (juce::Rectangle<int> editorScreenArea)
{
    // Only asked once the editor is on the screen, so the display is
    // already open for it.
    if (auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect (editorScreenArea))
        return display->dpi;

    return 0.0;
}

bool FerrolinkStartup::workstationHasDisplay()
{
    return juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty();
}

FerrolinkStartup::FerrolinkStartup (bool instrument)
    : identity (BridgeIdentity::forExecutable (BridgeIdentity::ownExecutable())),
      isInstrument (instrument)
{
    BridgeLog::setSource (identity.bundleName);
    BridgeLog::write ("created from " + identity.executable.getFullPathName());
    problem = identity.problem;

    if (! identity.isUsable())
    {
        BridgeLog::write ("not usable: " + problem);
        return;
    }

    session = std::make_shared<BridgedPluginSession>();
    configureSession (*session);
    connectCallbacks (*session);

    juce::String error;

    if (! session->start (identity, dpi, error))
    {
        problem = error;
        return;
    }

    fetchPluginDescription (*session);
}

void FerrolinkStartup::fetchPluginDescription (BridgedPluginSession& s)
{
    // The workstation needs the parameters and programs when it creates the
    // copy. Hostling describes them in its creation reply; an older one, and
    // any beyond what the reply holds, are asked in at most two round trips
    // (the counts, then everything else at once), each with one bound; when
    // the first finds Hostling not answering, the second is not made.
    auto& connection = s.connection;
    const auto timeout = FerrolinkProcessor::queryTimeoutMs;
    const auto* described = s.creationReply.get();
    const bool counted = described != nullptr && described->hasAttribute (attr::numParameters);
    std::vector<std::unique_ptr<juce::XmlElement>> countReplies;

    if (! counted)
    {
        std::vector<juce::XmlElement> counts;
        counts.push_back (connection.makeRequest (msg::getNumParameters));
        counts.push_back (connection.makeRequest (msg::getNumPrograms));
        counts.push_back (connection.makeRequest (msg::getCurrentProgram));
        countReplies = connection.requestAll (std::move (counts), timeout);
    }

    const auto countOf = [&] (int question, const char* name, int fallback)
    {
        const auto* reply = counted ? described : countReplies[(size_t) question].get();
        return reply != nullptr ? reply->getIntAttribute (name, fallback) : fallback;
    };

    const int numParameters = juce::jlimit (0, maxParameters, countOf (0, attr::numParameters, 0));
    const int numPrograms = juce::jlimit (1, maxPrograms, countOf (1, attr::numPrograms, 1));
    currentProgram = juce::jlimit (0, numPrograms - 1, countOf (2, attr::currentProgram, 0));

    const auto& parameterQuestions = protocol::parameterQuestions;
    constexpr int questionsPerParameter = (int) std::size (protocol::parameterQuestions);

    // Every answer by parameter (or program) and question: a child of the
    // creation reply, or the reply to a question of its own.
    std::vector<const juce::XmlElement*> answers ((size_t) (numParameters * questionsPerParameter + numPrograms), nullptr);
    const auto programAnswer = [&] (int i) -> const juce::XmlElement*& { return answers[(size_t) (numParameters * questionsPerParameter + i)]; };

    if (counted)
    {
        for (auto* child : described->getChildWithTagNameIterator (elem::parameter))
            if (const auto i = child->getIntAttribute (attr::index, -1); i >= 0 && i < numParameters)
                for (int question = 0; question < questionsPerParameter; ++question)
                    answers[(size_t) (i * questionsPerParameter + question)] = child;

        for (auto* child : described->getChildWithTagNameIterator (elem::program))
            if (const auto i = child->getIntAttribute (attr::index, -1); i >= 0 && i < numPrograms)
                programAnswer (i) = child;
    }

    std::vector<juce::XmlElement> questions;
    std::vector<size_t> asked;

    for (int i = 0; i < numParameters; ++i)
    {
        for (int question = 0; question < questionsPerParameter; ++question)
        {
            if (answers[(size_t) (i * questionsPerParameter + question)] != nullptr)
                continue;

            questions.push_back (connection.makeRequest (parameterQuestions[question].message));
            questions.back().setAttribute (attr::index, i);
            asked.push_back ((size_t) (i * questionsPerParameter + question));
        }
    }

    for (int i = 0; i < numPrograms; ++i)
    {
        if (programAnswer (i) != nullptr)
            continue;

        questions.push_back (connection.makeRequest (msg::getProgramName));
        questions.back().setAttribute (attr::index, i);
        asked.push_back ((size_t) (numParameters * questionsPerParameter + i));
    }

    std::vector<std::unique_ptr<juce::XmlElement>> replies;

    if (! questions.empty() && connection.isAnswering())
        replies = connection.requestAll (std::move (questions), timeout);

    for (size_t k = 0; k < replies.size() && k < asked.size(); ++k)
        answers[asked[k]] = replies[k].get();

    const auto answer = [&] (int i, int question) -> const juce::XmlElement*
    {
        const auto* reply = answers[(size_t) (i * questionsPerParameter + question)];
        return reply != nullptr && reply->hasAttribute (parameterQuestions[question].answer) ? reply : nullptr;
    };

    for (int i = 0; i < numParameters; ++i)
    {
        FerrolinkParameter::Info info;
        const auto text = [&] (int question, const juce::String& fallback)
        {
            auto* reply = answer (i, question);
            return reply != nullptr ? reply->getStringAttribute (parameterQuestions[question].answer) : fallback;
        };
        const auto number = [&] (int question, double fallback)
        {
            auto* reply = answer (i, question);
            return reply != nullptr ? reply->getDoubleAttribute (parameterQuestions[question].answer) : fallback;
        };
        const auto flag = [&] (int question, bool fallback)
        {
            auto* reply = answer (i, question);
            return reply != nullptr ? reply->getBoolAttribute (parameterQuestions[question].answer) : fallback;
        };

        info.name = text (0, "Parameter " + juce::String (i + 1));
        info.id = text (1, juce::String (i));
        info.value = (float) number (2, 0.0);
        info.defaultValue = (float) number (3, 0.0);
        info.text = text (4, {});
        info.automatable = flag (5, true);
        info.meta = flag (6, false);
        parameterInfos.add (info);
    }

    for (int i = 0; i < numPrograms; ++i)
    {
        const auto* reply = programAnswer (i);
        programNames.add (reply != nullptr ? reply->getStringAttribute (attr::programName) : juce::String());
    }

    BridgeLog::write ("plug-in has " + juce::String (numParameters) + " parameters and "
                        + juce::String (numPrograms) + " programs"
                        + (connection.isAnswering() ? juce::String() : juce::String (" (Hostling did not answer every question)")));

    // The descriptions are not needed again.
    s.creationReply.reset();
}


FerrolinkProcessor::BusesProperties FerrolinkProcessor::busesFor (const FerrolinkStartup& startup)
{
    int inputs = startup.isInstrument ? 0 : 2, outputs = 2;

    if (startup.session != nullptr && startup.problem.isEmpty())
    {
        inputs = startup.session->properties.numMainInputChannels;
        outputs = startup.session->properties.numMainOutputChannels;
    }

    BusesProperties buses;

    if (inputs > 0)
        buses = buses.withInput ("Input", channelSetFor (inputs), true);

    if (outputs > 0)
        buses = buses.withOutput ("Output", channelSetFor (outputs), true);

    return buses;
}

FerrolinkProcessor::FerrolinkProcessor (bool instrument)
    : FerrolinkStartup (instrument),
      AudioProcessor (busesFor (*this)),
      juce::Thread ("Ferrolink worker")
{
    {
        const juce::ScopedLock guard (router->lock);
        router->owner = this;
    }

    for (int i = 0; i < parameterInfos.size(); ++i)
        addParameter (new FerrolinkParameter (*this, i, parameterInfos.getReference (i)));

    if (session != nullptr && problem.isEmpty())
    {
        setLatencySamples (session->properties.latency);
        latencyHeardOnAudio = session->properties.latency;
        tailLengthSeconds = session->properties.tailLengthSeconds;
        session->connection.abandonWaitsWhen = [this] { return threadShouldExit(); };
        currentSession = session.get();
    }
    else if (session != nullptr)
    {
        // It failed while starting: a fresh start may help (a button in the editor).
        session.reset();
        broken = true;
        startFailed = true;
        lostReason = problem;
    }

    // The worker also starts the copy again, so it runs for every usable copy.
    if (identity.isUsable())
        startThread();
}

FerrolinkProcessor::~FerrolinkProcessor()
{
    {
        const juce::ScopedLock guard (router->lock);
        router->owner = nullptr;
    }

    // Every wait of the worker ends when it is asked to exit: those in
    // progress are woken here, later ones do not begin. Then it is joined,
    // however long its current step takes to return; never ended by force.
    signalThreadShouldExit();
    router->pending.signal();

    if (auto s = liveSession())
        s->connection.wakeWaiters();

    {
        const std::lock_guard<std::mutex> guard (startingLock);

        if (sessionBeingStarted != nullptr)
            sessionBeingStarted->connection.wakeWaiters();
    }

    stopThread (-1);

    std::shared_ptr<BridgedPluginSession> last;

    {
        const juce::ScopedLock audioGuard (audioLock);
        const std::lock_guard<std::mutex> guard (sessionLock);
        currentSession = nullptr;
        last = std::move (session);
    }

    if (last != nullptr)
    {
        last->connection.abandonWaitsWhen = nullptr;
        last->finish (interfaceWaitMs);
    }
}

void FerrolinkStartup::connectCallbacks (BridgedPluginSession& s)
{
    auto sharedRouter = router;
    auto* sessionPointer = &s;

    using Event = CallbackRouter::Event;

    s.connection.onParameterChanged = [sharedRouter] (int index, double value)
    {
        sharedRouter->push ({ Event::changed, index, (float) value });
    };

    s.connection.onChangeGestureBegin = [sharedRouter] (int index)
    {
        sharedRouter->push ({ Event::gestureBegin, index, 0.0f });
    };

    s.connection.onChangeGestureEnd = [sharedRouter] (int index)
    {
        sharedRouter->push ({ Event::gestureEnd, index, 0.0f });
    };

    s.connection.onLatencyChanged = [sharedRouter] (int samples, bool announced)
    {
        sharedRouter->push ({ Event::latency, samples, announced ? 1.0f : 0.0f });
    };

    s.connection.onConnectionLost = [sharedRouter, sessionPointer]
    {
        sessionPointer->markLost();
        const juce::ScopedLock guard (sharedRouter->lock);

        if (sharedRouter->owner != nullptr)
            sharedRouter->owner->sessionLost (*sessionPointer, "Hostling ended (it crashed or was stopped).");
    };
}

FerrolinkParameter* FerrolinkProcessor::parameterAt (int index) const
{
    return dynamic_cast<FerrolinkParameter*> (getParameters()[index]);
}

void FerrolinkProcessor::sessionLost (BridgedPluginSession& s, const juce::String& why)
{
    if (currentSession.load() == &s)
    {
        // A block waiting for its answer stops waiting within one slice, and
        // the watchers look at once whether the whole Hostling is gone.
        streamLost = true;
        health.askForVerdictSoon();
        markBroken (why);
    }
}

void FerrolinkProcessor::markBroken (const juce::String& why)
{
    {
        const juce::ScopedLock guard (statusLock);
        lostReason = why;
    }

    broken = true;
    BridgeLog::write ("lost: " + why);
}

//==============================================================================
const juce::String FerrolinkProcessor::getName() const
{
    return identity.displayName (isInstrument ? "FerrolinkInstrument" : "Ferrolink");
}

bool FerrolinkProcessor::acceptsMidi() const
{
    auto s = liveSession();
    return s != nullptr ? s->properties.acceptsMidi : isInstrument;
}

bool FerrolinkProcessor::producesMidi() const
{
    auto s = liveSession();
    return s != nullptr ? s->properties.producesMidi : false;
}

FerrolinkProcessor::PluginFacts FerrolinkProcessor::getPluginFacts()
{
    PluginFacts facts;
    facts.isInstrument = isInstrument;
    facts.acceptsMidi = acceptsMidi();
    facts.producesMidi = producesMidi();
    facts.tailLengthSeconds = tailLengthSeconds;

    auto s = liveSession();

    if (s == nullptr || ! identity.isUsable())
        return facts;

    const auto& p = s->properties;
    facts.known = true;
    facts.version = p.version;
    facts.isVst2 = p.isVst2;
    facts.vstFlags = p.vstFlags;
    facts.vstCategory = p.vstCategory;
    facts.vstVersion = p.vstVersion;
    facts.vstVendorVersion = p.vstVendorVersion;
    return facts;
}

FerrolinkProcessor::BridgeStatus FerrolinkProcessor::getStatus() const
{
    BridgeStatus status;

    if (! identity.isUsable())
    {
        status.problem = identity.problem;
        return status;
    }

    if (restarting.load() || restartWanted.load())
    {
        const juce::ScopedLock guard (statusLock);
        status.restarting = true;
        status.problem = "Starting the plug-in again: " + (restartStep.isNotEmpty() ? restartStep : juce::String ("waiting to begin"))
                           + "\nThe plug-in is silent until it runs again.";
        return status;
    }

    if (broken.load())
    {
        const juce::ScopedLock guard (statusLock);
        status.problem = (lostReason.isNotEmpty() ? lostReason : juce::String ("The audio stream to Hostling failed."))
                           + (startFailed.load() ? "\nThe plug-in is silent. Press \"Start again\" to try once more."
                                                 : "\nThe plug-in is silent until it starts again: press \"Start again\", "
                                                   "or stop and start playback.");
        status.canRestart = true;
    }

    return status;
}

int FerrolinkProcessor::getHostlingProcessId() const
{
    auto s = liveSession();
    return s != nullptr && ! broken.load() ? s->getHostlingProcessId() : 0;
}

std::shared_ptr<BridgedPluginSession> FerrolinkProcessor::liveSession() const
{
    const std::lock_guard<std::mutex> guard (sessionLock);
    return session;
}

bool FerrolinkProcessor::hangs (BridgedPluginSession& s)
{
    return s.isLost() || ! s.connection.isOpen() || ! s.connection.isAnswering() || s.hostlingIsStopped();
}

std::shared_ptr<BridgedPluginSession> FerrolinkProcessor::accessSession()
{
    auto s = liveSession();

    if (s == nullptr || broken.load() || hangs (*s))
        return {};

    return s;
}

//==============================================================================
bool FerrolinkProcessor::prepareSession (BridgedPluginSession& s)
{
    // A plug-in without audio channels (a MIDI effect) still exchanges one
    // silent channel: a block of no channels is no block to Hostling.
    preparedChannels = juce::jmax (1, getTotalNumInputChannels(), getTotalNumOutputChannels());

    const auto blockMs = preparedSampleRate > 0 ? 1000.0 * preparedBlockSize / preparedSampleRate : 0.0;
    realtimeWaitMs = juce::jlimit (minRealtimeWaitMs, maxRealtimeWaitMs, (int) std::ceil (4.0 * blockMs));
    offlineWait = s.isEmulated() ? 3 * offlineWaitMs : offlineWaitMs;
    s.audio.setTimeoutMs (realtimeWaitMs);

    // Everything a block touches is made here, so that a block allocates nothing.
    silenceSpare.setSize (preparedChannels, preparedBlockSize);
    silenceSpare.clear();

    if (channelPointerCount < preparedChannels)
    {
        channelPointers.allocate ((size_t) preparedChannels, true);
        channelPointerCount = preparedChannels;
    }

    // Room for one change of every parameter, taken with a block.
    if (blockParameterCapacity < getParameters().size())
    {
        blockParameterCapacity = getParameters().size();
        blockParameterChanges.allocate ((size_t) blockParameterCapacity * SharedAudioLayout::parameterChangeBytes, true);
    }

    constexpr int reservedMidiBytes = 65536;
    midiChunk.ensureSize (reservedMidiBytes);
    midiAnswer.ensureSize (reservedMidiBytes);
    midiOut.ensureSize (reservedMidiBytes);

    health.open (s.getHostlingProcessId());
    streamLost = false;
    consecutiveLate = 0;
    hung = false;

    const auto latency = s.audio.prepare (s.connection, s.properties.pluginIndex, preparedSampleRate,
                                          preparedBlockSize, preparedChannels, s.isEmulated() ? 90000 : 30000);

    if (! latency.has_value())
        return false;

    // A workstation reads the latency again as it switches a plug-in on;
    // a change found here is announced as well.
    if (juce::jmax (0, *latency) != getLatencySamples())
        latencyAnnouncementOwed = true;

    setLatencySamples (juce::jmax (0, *latency));
    latencyHeardOnAudio = juce::jmax (0, *latency);
    blocksCarryParameters = s.audio.carriesParameterChanges();
    BridgeLog::write ("prepared: " + juce::String (preparedSampleRate) + " Hz, " + juce::String (preparedBlockSize)
                        + " samples, " + juce::String (preparedChannels) + " channels, latency " + juce::String (*latency));
    return true;
}

void FerrolinkProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{

    {
        const juce::ScopedLock audioGuard (audioLock);
        preparedSampleRate = sampleRate;
        preparedBlockSize = juce::jmax (1, samplesPerBlock);
    }

    if (! identity.isUsable() || restarting.load())
        return;     // a fresh start under way prepares with these sizes

    auto s = liveSession();

    if (broken.load() || s == nullptr || s->isLost() || hangs (*s))
    {
        // A Hostling lost (or hung) while playing is started again, on the
        // worker; a plug-in that did not load (crashed or hung) is not tried
        // again on every prepare.
        if (s != nullptr && ! broken.load())
            markBroken ("Hostling does not answer (it is stopped or hangs).");

        if (! startFailed.load())
            requestRestart();

        return;
    }

    const juce::ScopedLock audioGuard (audioLock);

    if (! prepareSession (*s))
    {
        // Hostling went while it was asked (another instance's fresh start
        // ends a stopped Hostling, for one): started again like a Hostling
        // found gone before the request, not left silent until the next
        // prepare.
        markBroken ("Hostling did not answer the prepare request.");

        if (! startFailed.load())
            requestRestart();
    }
}

void FerrolinkProcessor::releaseResources()
{
    auto s = liveSession();

    if (s != nullptr && ! broken.load() && ! hangs (*s))
        s->connection.releaseResources();
}

void FerrolinkProcessor::requestRestart()
{
    if (! identity.isUsable())
        return;

    {
        const juce::ScopedLock guard (statusLock);

        if (! restarting.load())
            restartStep.clear();
    }

    restartWanted = true;
    router->pending.signal();
}

void FerrolinkProcessor::setRestartStep (const juce::String& step)
{
    {
        const juce::ScopedLock guard (statusLock);
        restartStep = step;
    }

    BridgeLog::write ("starting again: " + step);
}

void FerrolinkProcessor::restartOnWorker()
{
    restarting = true;
    restartWanted = false;
    setRestartStep ("ending the old session");

    std::shared_ptr<BridgedPluginSession> old;

    {
        const juce::ScopedLock audioGuard (audioLock);
        const std::lock_guard<std::mutex> guard (sessionLock);
        old = std::move (session);
        currentSession = nullptr;
        broken = true;
    }

    // A Hostling that still runs but no longer answers (or is stopped) would
    // be joined again by the fresh session; it is ended first.
    if (old != nullptr && (old->hostlingIsStopped() || (old->connection.isOpen() && ! old->hostlingAnswers())))
        old->stopHungHostling();

    if (old != nullptr)
        old->finish (queryTimeoutMs);

    old.reset();

    auto fresh = std::make_shared<BridgedPluginSession>();
    configureSession (*fresh);
    fresh->connection.abandonWaitsWhen = [this] { return threadShouldExit(); };
    connectCallbacks (*fresh);

    {
        const std::lock_guard<std::mutex> guard (startingLock);
        sessionBeingStarted = fresh.get();
    }

    const auto failed = [this] (const juce::String& why, bool withThePlugin)
    {
        {
            const std::lock_guard<std::mutex> guard (startingLock);
            sessionBeingStarted = nullptr;
        }

        {
            const juce::ScopedLock statusGuard (statusLock);
            lostReason = why;
        }

        // A plug-in that crashed or hung while loading is tried again only
        // from the editor's button; Hostling itself also with the next prepare.
        startFailed = withThePlugin;
        restarting = false;
        BridgeLog::write ("did not start again: " + why);
    };

    setRestartStep ("starting Hostling and loading the plug-in");
    juce::String error;

    if (threadShouldExit() || ! fresh->start (identity, dpi, error))
    {
        failed (error, fresh->failedWhileLoading());
        return;
    }

    // The copy keeps the parameters it was made with.
    fresh->creationReply.reset();

    setRestartStep ("restoring the plug-in's state");
    auto& connection = fresh->connection;
    router->discarding = true;
    connection.setCurrentProgram (getCurrentProgram());

    juce::MemoryBlock state;
    bool haveState = false;
    juce::uint32 stateStamp = 0;

    {
        const std::lock_guard<std::mutex> guard (stateLock);
        state = lastKnownState;
        haveState = hasKnownState;
        stateStamp = keptStateStamp;
    }

    if (haveState)
        connection.setStateInformation (state, stateSendTimeoutMs);

    restorePending = false;
    stateRestored.signal();

    // Then every value that changed after the kept state was made (all of
    // them when no state is known): the state never puts back an older value,
    // and a value never overrides a newer state.
    int resent = 0;

    for (auto* p : getParameters())
    {
        if (auto* parameter = dynamic_cast<FerrolinkParameter*> (p))
        {
            if (! haveState || parameter->getChangeStamp() > stateStamp)
            {
                connection.setParameter (parameter->getParameterIndex(), parameter->getValue());
                ++resent;
            }
        }
    }

    juce::StringArray names;
    juce::uint32 namesStamp = 0;

    {
        const juce::ScopedLock guard (programLock);
        names = programNames;
        namesStamp = programNamesStamp;
    }

    if (! haveState || namesStamp > stateStamp)
        for (int i = 0; i < names.size(); ++i)
            connection.changeProgramName (i, names[i]);

    // Hostling sends the reports the plug-in made before it answers a later
    // request: once this answer is here, the reports of the restore (older
    // values than the workstation's) have all been dropped.
    connection.getNumPrograms (queryTimeoutMs);
    router->discarding = false;

    BridgeLog::write ("restoring: state " + juce::String (haveState ? "kept" : "unknown") + ", "
                        + juce::String (resent) + " newer parameter values");

    setRestartStep ("preparing the audio");

    {
        const juce::ScopedLock audioGuard (audioLock);

        if (preparedBlockSize > 0 && preparedSampleRate > 0 && ! threadShouldExit() && ! prepareSession (*fresh))
        {
            failed ("Hostling did not answer the prepare request.", false);
            return;
        }

        const std::lock_guard<std::mutex> guard (sessionLock);
        session = fresh;
        currentSession = session.get();
        broken = false;
        startFailed = false;
    }

    {
        const std::lock_guard<std::mutex> guard (startingLock);
        sessionBeingStarted = nullptr;
    }

    restarting = false;
    BridgeLog::write ("started again, state " + juce::String (haveState ? "restored" : "not known"));
}

//==============================================================================
void FerrolinkProcessor::silence (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) noexcept
{
    buffer.clear();
    midi.clear();
}

void FerrolinkProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    const int numSamples = buffer.getNumSamples();
    const juce::ScopedTryLock audioGuard (audioLock);
    auto* s = currentSession.load();

    if (! audioGuard.isLocked() || s == nullptr || broken.load() || s->isLost() || preparedBlockSize <= 0)
    {
        if (isNonRealtime())
            noteOfflineSilence (OfflineSilence::noSession);

        return silence (buffer, midi);
    }

    // A Hostling that some instance found stopped or gone costs no wait.
    if (health.getState() != HostlingHealth::serving)
    {
        health.noteSilentBlock();

        if (isNonRealtime())
            noteOfflineSilence (OfflineSilence::hostlingNotServing);

        return silence (buffer, midi);
    }

    const int numChans = juce::jmin (buffer.getNumChannels(), preparedChannels);
    const int streamChans = juce::jmax (1, numChans);

    juce::AudioPlayHead::CurrentPositionInfo position;
    position.resetToDefault();
    position.bpm = 120.0;
    position.timeSigNumerator = position.timeSigDenominator = 4;

    if (auto* head = getPlayHead())
    {
        if (auto info = head->getPosition())
        {
            position.bpm = info->getBpm().orFallback (120.0);

            if (auto signature = info->getTimeSignature())
            {
                position.timeSigNumerator = signature->numerator;
                position.timeSigDenominator = signature->denominator;
            }

            position.timeInSamples = info->getTimeInSamples().orFallback (0);
            position.timeInSeconds = info->getTimeInSeconds().orFallback (0.0);
            position.editOriginTime = info->getEditOriginTime().orFallback (0.0);
            position.ppqPosition = info->getPpqPosition().orFallback (0.0);
            position.ppqPositionOfLastBarStart = info->getPpqPositionOfLastBarStart().orFallback (0.0);
            position.isPlaying = info->getIsPlaying();
            position.isRecording = info->getIsRecording();
            position.isLooping = info->getIsLooping();

            if (auto loop = info->getLoopPoints())
            {
                position.ppqLoopStart = loop->ppqStart;
                position.ppqLoopEnd = loop->ppqEnd;
            }
        }
    }

    // Offline (export, freeze), a block waits for its answer as long as a
    // Hostling that is alive may take; once the real-time wait has passed, the
    // watchers are asked to look at the process, so a stopped or dead Hostling
    // still ends the wait within a slice.
    const bool offline = isNonRealtime();
    ExchangeWait wait;
    wait.hostlingState = health.stateWord();
    wait.streamLost = &streamLost;

    // A hung stream only looks whether its late answer has come, and waits
    // again once it has.
    if (hung)
    {
        wait.limitMs = 0;
        const auto settled = s->audio.finishLateAnswer (wait);

        if (settled == ExchangeResult::failed)
            broken = true;

        if (settled != ExchangeResult::answered)
        {
            if (offline)
                noteOfflineSilence (OfflineSilence::lateAnswerPending);

            return silence (buffer, midi);
        }

        hung = false;
        consecutiveLate = 0;
    }

    // Offline, a state the workstation set reaches the plug-in before the
    // next block, as it would in the workstation's own process (a session
    // opened and exported at once). In real time the blocks go on meanwhile.
    if (offline && restorePending.load())
        waitForStateRestore();

    wait.limitMs = offline ? offlineWait : realtimeWaitMs;
    wait.startMs = MonotonicClock::nowMs();
    wait.attention = offline ? health.attentionWord() : nullptr;
    wait.attentionAfterMs = realtimeWaitMs;

    midiOut.clear();

    // Blocks larger than the prepared size go in parts of at most that size.
    for (int start = 0; start < numSamples; start += preparedBlockSize)
    {
        const int length = juce::jmin (preparedBlockSize, numSamples - start);

        for (int channel = 0; channel < streamChans; ++channel)
        {
            if (channel < numChans)
            {
                channelPointers[channel] = buffer.getWritePointer (channel, start);
            }
            else
            {
                channelPointers[channel] = silenceSpare.getWritePointer (channel);
                juce::FloatVectorOperations::clear (channelPointers[channel], length);
            }
        }

        midiChunk.clear();
        midiChunk.addEvents (midi, start, length, -start);

        // The values the workstation set before this block reach the
        // plug-in before it (where the transport carries them).
        auto result = ExchangeResult::answered;

        if (start == 0 && s->audio.carriesParameterChanges())
        {
            lastBlockMs = MonotonicClock::nowMs();

            if (const auto changes = takeParameterChangesForBlock(); changes > 0)
            {
                result = s->audio.sendParameterChanges (blockParameterChanges.get(), changes, wait);

                if (result != ExchangeResult::answered)
                    putBackParameterChanges (changes);
            }
        }

        if (result == ExchangeResult::answered)
            result = s->audio.exchange (channelPointers.get(), streamChans, length, position, midiChunk,
                                        channelPointers.get(), midiAnswer, wait);

        if (result == ExchangeResult::failed)
        {
            // The stream cannot go on: silence now, a fresh start on the next prepare.
            broken = true;
            return silence (buffer, midi);
        }

        if (result == ExchangeResult::late)
        {
            // This block is lost, not the stream. Whether Hostling itself is
            // stopped or gone is settled before the next instance waits.
            health.noteFullWait();

            if (health.getState() == HostlingHealth::serving && ! streamLost.load())
                health.askForVerdict (verdictWaitMs);

            // Offline, one wait to the limit is enough to call it hung.
            hung = ++consecutiveLate >= (offline ? 1 : lateBlocksForHung);

            if (offline)
                noteOfflineSilence (streamLost.load() ? OfflineSilence::noSession
                                  : health.getState() != HostlingHealth::serving ? OfflineSilence::hostlingNotServing
                                  : OfflineSilence::waitEnded);

            return silence (buffer, midi);
        }

        consecutiveLate = 0;
        hung = false;
        midiOut.addEvents (midiAnswer, 0, length, start);
        followLatency (s->audio.latencyAfterLastBlock());

        position.timeInSamples += length;

        if (preparedSampleRate > 0)
        {
            const auto seconds = length / preparedSampleRate;
            position.timeInSeconds += seconds;
            position.ppqPosition += seconds * position.bpm / 60.0;
        }
    }

    for (int channel = numChans; channel < buffer.getNumChannels(); ++channel)
        buffer.clear (channel, 0, numSamples);

    offlineSilenceNoted = false;
    midi.swapWith (midiOut);
}

bool FerrolinkProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto mainIn = layouts.getMainInputChannels(), mainOut = layouts.getMainOutputChannels();

    if (mainIn == getMainBusNumInputChannels() && mainOut == getMainBusNumOutputChannels())
        return true;

    if (layouts.inputBuses.size() > 1 || layouts.outputBuses.size() > 1)
        return false;

    const bool hasInput = layouts.inputBuses.size() > 0, hasOutput = layouts.outputBuses.size() > 0;

    // The framework asks for many layouts while it makes each instance (every
    // channel count up to 64, several layouts of each, for each bus), and
    // they come down to a few questions of channel counts, the same for every
    // instance of the plug-in: each is asked of Hostling once per process.
    // Every bridged copy is a plug-in file of its own, so what this loaded
    // file keeps is its plug-in's; the key is two numbers (-1 for no bus),
    // found without building or comparing any text, as the framework asks
    // some thousands of times per instance.
    static std::mutex answersLock;
    static std::map<std::pair<int, int>, bool> answers;
    const std::pair<int, int> key { hasInput ? mainIn : -1, hasOutput ? mainOut : -1 };

    {
        const std::lock_guard<std::mutex> guard (answersLock);

        if (const auto known = answers.find (key); known != answers.end())
            return known->second;
    }

    auto s = liveSession();

    if (s == nullptr || broken.load() || hangs (*s))
        return false;

    juce::Array<int> inputs, outputs;

    if (hasInput)
        inputs.add (mainIn);

    if (hasOutput)
        outputs.add (mainOut);

    const auto answer = s->connection.isBusesLayoutSupported (inputs, outputs, interfaceWaitMs);

    if (! answer.has_value())
        return false;

    const std::lock_guard<std::mutex> guard (answersLock);
    answers[key] = *answer;
    return *answer;
}

//==============================================================================
int FerrolinkProcessor::getCurrentProgram()
{
    const juce::ScopedLock guard (programLock);
    return currentProgram;
}

void FerrolinkProcessor::setCurrentProgram (int index)
{
    if (! juce::isPositiveAndBelow (index, getNumPrograms()))
        return;

    {
        const juce::ScopedLock guard (programLock);
        currentProgram = index;
        stampChange();
    }

    {
        const std::lock_guard<std::mutex> guard (jobLock);
        jobs.push_back ({ Job::program, index, {} });
    }

    router->pending.signal();
}

const juce::String FerrolinkProcessor::getProgramName (int index)
{
    const juce::ScopedLock guard (programLock);
    return programNames[index];
}

void FerrolinkProcessor::changeProgramName (int index, const juce::String& newName)
{
    {
        const juce::ScopedLock guard (programLock);

        if (! juce::isPositiveAndBelow (index, programNames.size()))
            return;

        programNames.set (index, newName);
        programNamesStamp = stampChange();
    }

    {
        const std::lock_guard<std::mutex> guard (jobLock);
        jobs.push_back ({ Job::programName, index, newName });
    }

    router->pending.signal();
}

void FerrolinkProcessor::refreshAfterChange (BridgedPluginSession& s)
{
    // One round trip for every value and name, on the worker thread.
    std::vector<juce::XmlElement> questions;
    juce::Array<FerrolinkParameter*> parameters;
    juce::Array<float> asked;

    for (auto* p : getParameters())
    {
        if (auto* parameter = dynamic_cast<FerrolinkParameter*> (p))
        {
            parameters.add (parameter);
            asked.add (parameter->getValue());
            questions.push_back (s.connection.makeRequest (msg::getParameter));
            questions.back().setAttribute (attr::index, parameter->getParameterIndex());
        }
    }

    questions.push_back (s.connection.makeRequest (msg::getCurrentProgram));
    const int numNames = getNumPrograms();

    for (int i = 0; i < numNames; ++i)
    {
        questions.push_back (s.connection.makeRequest (msg::getProgramName));
        questions.back().setAttribute (attr::index, i);
    }

    const auto replies = s.connection.requestAll (std::move (questions), queryTimeoutMs);
    size_t next = 0;

    // A value the workstation set while the questions were on their way is
    // newer than the answer and stays (it goes to Hostling on its own).
    for (int i = 0; i < parameters.size(); ++i)
    {
        const auto& reply = replies[next++];

        if (reply != nullptr && reply->hasAttribute (attr::parameter))
            parameters[i]->refreshFromHostlingAskedAt (asked[i], (float) reply->getDoubleAttribute (attr::parameter));
    }

    const juce::ScopedLock guard (programLock);

    if (const auto& reply = replies[next++]; reply != nullptr && reply->hasAttribute (attr::currentProgram))
        currentProgram = juce::jlimit (0, getNumPrograms() - 1, reply->getIntAttribute (attr::currentProgram));

    for (int i = 0; i < numNames; ++i)
        if (const auto& reply = replies[next++]; reply != nullptr && reply->hasAttribute (attr::programName))
            programNames.set (i, reply->getStringAttribute (attr::programName));
}

//==============================================================================
bool FerrolinkProcessor::keepCurrentState (BridgedPluginSession& s, int timeoutMs)
{
    // Every change stamped so far reaches Hostling before this request: a
    // value the workstation set is marked unsent before it is stamped, and
    // the unsent ones are sent next.
    const auto stamp = changeCounter.load();
    sendUnsentParameters (s);

    if (auto state = s.connection.getStateInformation (timeoutMs))
    {
        const std::lock_guard<std::mutex> guard (stateLock);
        lastKnownState = *state;
        hasKnownState = true;
        keptStateStamp = stamp;
        return true;
    }

    return false;
}

void FerrolinkProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // A state the workstation set and the worker has not yet passed on is
    // the plug-in's state; otherwise Hostling is asked, within the interface
    // bound, and the last known state stands in when it does not answer. Never
    // holding what processBlock needs: a plug-in whose state is slow to make
    // delays no audio block.
    auto s = liveSession();

    if (s != nullptr && ! broken.load() && ! hangs (*s) && ! restorePending.load())
        if (! keepCurrentState (*s, interfaceWaitMs))
            BridgeLog::write ("Hostling did not give the state in time; the last known state is given");

    const std::lock_guard<std::mutex> guard (stateLock);

    if (hasKnownState)
        destData = lastKnownState;
}

void FerrolinkProcessor::waitForStateRestore()
{
    // Bounded like an offline block's answer; a Hostling found stopped or
    // gone ends the wait at once, and a restore that did not come in time is
    // waited for again only when the workstation sets another state.
    const auto deadline = MonotonicClock::deadlineIn (offlineWait);

    while (restorePending.load() && ! restoreWaitGaveUp.load())
    {
        if (broken.load() || streamLost.load() || health.getState() != HostlingHealth::serving)
            return;

        if (MonotonicClock::nowMs() >= deadline)
        {
            restoreWaitGaveUp = true;
            BridgeLog::write ("a block went without the state the workstation set: Hostling did not take it in "
                                + juce::String (offlineWait) + " ms");
            return;
        }

        stateRestored.wait (10);
    }
}

void FerrolinkProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes < 0)
        return;

    {
        const std::lock_guard<std::mutex> guard (stateLock);
        lastKnownState = juce::MemoryBlock (data, (size_t) sizeInBytes);
        hasKnownState = true;
        keptStateStamp = changeCounter.load();
    }

    // Passed on by the worker (a state can be large, and the values and
    // programs are read back after it); a fresh start restores it as well.
    restorePending = true;
    restoreWaitGaveUp = false;

    {
        const std::lock_guard<std::mutex> guard (jobLock);
        jobs.push_back ({ Job::state, 0, {} });
    }

    router->pending.signal();
}

//==============================================================================
void FerrolinkProcessor::followLatency (int latency) noexcept
{
    // The plug-in changed its latency in this block: the workstation reads
    // the effect record's delay as it stands, so it is written now, in the
    // same block, as the plug-in writes its own; the worker then tells the
    // workstation that the I/O changed, off the audio thread.
    if (latency < 0 || latency == latencyHeardOnAudio)
        return;

    latencyHeardOnAudio = latency;

    if (auto* word = effectDelayWord.load())
        __atomic_store_n (word, latency, __ATOMIC_RELAXED);

    latencyToReport = latency;
    router->pending.signal();
}

void FerrolinkProcessor::followLatencyOnWorker (int latency, bool announced)
{
    // JUCE's VST2 wrapper puts the latency into the effect record at once and
    // tells the workstation that the I/O changed on its message thread; the
    // entry point passes that on only when an announcement is owed.
    if (announced)
        latencyAnnouncementOwed = true;

    if (latency != getLatencySamples())
        setLatencySamples (latency);
    else if (announced)
        updateHostDisplay (ChangeDetails().withLatencyChanged (true));
}

void FerrolinkProcessor::noteOfflineSilence (OfflineSilence why) noexcept
{
    if (offlineSilenceNoted)
        return;

    offlineSilenceNoted = true;
    offlineSilenceToReport = (int) why;
    router->pending.signal();
}

const char* FerrolinkProcessor::describe (OfflineSilence why) noexcept
{
    switch (why)
    {
        case OfflineSilence::noSession:             return "no working connection to Hostling";
        case OfflineSilence::hostlingNotServing:    return "Hostling was found stopped or gone";
        case OfflineSilence::waitEnded:             return "the wait for its answer ended";
        case OfflineSilence::lateAnswerPending:     return "an earlier block's answer had not come";
        case OfflineSilence::none:                  break;
    }

    return "";
}

void FerrolinkProcessor::parameterSetByWorkstation()
{
    parametersPending = true;
    router->pending.signal();
}

juce::uint32 FerrolinkProcessor::stampChange() noexcept
{
    lastChangeTime = juce::Time::getMillisecondCounter();
    return ++changeCounter;
}

void FerrolinkProcessor::keepStateAfterChanges (BridgedPluginSession& s)
{
    if (changeCounter.load() == keptStateStampSeen)
        return;

    if (juce::Time::getMillisecondCounter() - lastChangeTime.load() < settleTimeMs)
        return;

    if (s.isLost() || hangs (s) || restorePending.load())
        return;

    if (keepCurrentState (s, queryTimeoutMs))
    {
        juce::uint32 stamp = 0;
        size_t size = 0;

        {
            const std::lock_guard<std::mutex> guard (stateLock);
            stamp = keptStateStamp;
            size = lastKnownState.getSize();
        }

        BridgeLog::write ("state kept for a fresh start: " + juce::String ((int) size) + " bytes");
        keptStateStampSeen = stamp;
    }
}

void FerrolinkProcessor::sendUnsentParameters (BridgedPluginSession& s)
{
    // One sender at a time: a request that follows (the state, a parameter's
    // text) must find every value taken before it already on its way, also
    // one the worker thread took a moment earlier and is still sending.
    const std::lock_guard<std::mutex> guard (parameterSendLock);

    for (auto* p : getParameters())
        if (auto* parameter = dynamic_cast<FerrolinkParameter*> (p))
            if (parameter->takeUnsentChange())
            {
                const auto sequence = nextSendSequence();
                s.connection.setParameter (parameter->getParameterIndex(), parameter->getValue(), sequence);
            }
}

int FerrolinkProcessor::takeParameterChangesForBlock() noexcept
{
    if (! parametersPending.exchange (false))
        return 0;

    int count = 0;

    for (auto* p : getParameters())
    {
        if (count >= blockParameterCapacity)
        {
            parametersPending = true;   // the rest with the next block
            break;
        }

        auto* parameter = dynamic_cast<FerrolinkParameter*> (p);

        if (parameter == nullptr || ! parameter->takeChangeForBlock())
            continue;

        const auto sequence = nextSendSequence();
        const auto value = parameter->getValue();
        juce::uint32 bits = 0;
        std::memcpy (&bits, &value, sizeof (bits));

        const juce::uint32 fields[] { juce::ByteOrder::swapIfBigEndian ((juce::uint32) parameter->getParameterIndex()),
                                      juce::ByteOrder::swapIfBigEndian (bits),
                                      juce::ByteOrder::swapIfBigEndian (sequence) };
        std::memcpy (blockParameterChanges.get() + count * SharedAudioLayout::parameterChangeBytes, fields, sizeof (fields));
        ++count;
    }

    return count;
}

void FerrolinkProcessor::putBackParameterChanges (int count) noexcept
{
    // Changes that did not reach Hostling go again with the next block.
    const auto& parameters = getParameters();

    for (int i = 0; i < count; ++i)
    {
        const auto index = (int) juce::ByteOrder::littleEndianInt (blockParameterChanges.get() + i * SharedAudioLayout::parameterChangeBytes);

        if (auto* parameter = dynamic_cast<FerrolinkParameter*> (parameters[index]))
            parameter->markUnsentToBlocks();
    }

    parametersPending = true;
}

std::optional<juce::String> FerrolinkProcessor::askParameterText (int index)
{
    auto s = liveSession();

    if (s == nullptr || broken.load() || hangs (*s))
        return std::nullopt;

    sendUnsentParameters (*s);
    return s->connection.getParameterText (index, interfaceWaitMs);
}

void FerrolinkProcessor::runPendingWork (BridgedPluginSession& s)
{
    for (;;)
    {
        Job job;

        {
            const std::lock_guard<std::mutex> guard (jobLock);

            if (jobs.empty())
                break;

            job = jobs.front();
            jobs.pop_front();
        }

        switch (job.kind)
        {
            case Job::program:
                s.connection.setCurrentProgram (job.index);
                refreshWanted = true;
                break;

            case Job::programName:
                s.connection.changeProgramName (job.index, job.name);
                break;

            case Job::state:
            {
                juce::MemoryBlock state;

                {
                    const std::lock_guard<std::mutex> guard (stateLock);
                    state = lastKnownState;
                }

                // Hostling answers requests in order: once a question sent
                // after the state is answered, the plug-in holds the state.
                if (s.connection.setStateInformation (state, stateSendTimeoutMs))
                    s.connection.getCurrentProgram (stateSendTimeoutMs);

                refreshWanted = true;
                break;
            }
        }
    }

    {
        const std::lock_guard<std::mutex> guard (jobLock);

        if (jobs.empty())
            restorePending = false;
    }

    if (! restorePending.load())
        stateRestored.signal();

    // While blocks carry the values, each block takes the values set before
    // it and Hostling applies them just before processing it; the values go
    // over the control connection too once the workstation has stopped
    // processing for a while, so a stopped transport still reaches the
    // plug-in (the numbers keep the two roads from undoing each other).
    if (! blocksCarryParameters.load() || MonotonicClock::nowMs() - lastBlockMs.load() >= blockTakesValuesMs)
        sendUnsentParameters (s);

    if (refreshWanted.exchange (false))
        refreshAfterChange (s);
}

void FerrolinkProcessor::run()
{
    while (! threadShouldExit())
    {
        router->pending.wait (100);

        if (threadShouldExit())
            break;

        if (restartWanted.load())
        {
            restartOnWorker();
            continue;
        }

        handleHostlingEvents();

        if (const auto why = (OfflineSilence) offlineSilenceToReport.exchange ((int) OfflineSilence::none); why != OfflineSilence::none)
            BridgeLog::write (juce::String ("a block of an offline render came out silent: ") + describe (why));

        if (const auto latency = latencyToReport.exchange (-1); latency >= 0 && latency != getLatencySamples())
        {
            BridgeLog::write ("latency changed to " + juce::String (latency) + " samples (heard with a block)");
            followLatencyOnWorker (latency, false);
        }

        auto s = liveSession();

        if (s == nullptr || broken.load())
        {
            // Changes made while there is no session are kept for the next
            // one: its state, program and values are set when it starts.
            const std::lock_guard<std::mutex> guard (jobLock);
            jobs.clear();
            continue;
        }

        // A Hostling that left a request unanswered is asked again from
        // here, so that the interface thread knows when it answers again.
        if (! s->connection.isAnswering() && ! s->isLost())
            s->connection.getNumPrograms (queryTimeoutMs);

        runPendingWork (*s);

        keepStateAfterChanges (*s);
    }
}

void FerrolinkProcessor::handleHostlingEvents()
{
    using Event = CallbackRouter::Event;

    for (;;)
    {
        Event event;

        {
            const std::lock_guard<std::mutex> guard (router->queueLock);

            if (router->queue.empty())
                return;

            event = router->queue.front();
            router->queue.pop_front();
        }

        if (event.kind == Event::latency)
        {
            const bool announced = event.value != 0.0f;
            BridgeLog::write ("latency changed to " + juce::String (event.index) + " samples"
                                + (announced ? " (announced by the plug-in)" : ""));
            followLatencyOnWorker (juce::jmax (0, event.index), announced);
            continue;
        }

        auto* parameter = parameterAt (event.index);

        if (parameter == nullptr)
            continue;

        // Hostling sends the plug-in's reports in the order it made them, so
        // a value reaches the workstation inside the gesture around it.
        switch (event.kind)
        {
            case Event::changed:
                parameter->setChangeStamp (stampChange());
                parameter->refreshFromHostling (event.value);
                break;

            case Event::gestureBegin:
                parameter->beginChangeGesture();
                break;

            case Event::gestureEnd:
                parameter->endChangeGesture();
                break;

            case Event::latency:
                break;
        }
    }
}

juce::AudioProcessorEditor* FerrolinkProcessor::createEditor()
{
    return new FerrolinkEditor (*this);
}

} // namespace qarn
