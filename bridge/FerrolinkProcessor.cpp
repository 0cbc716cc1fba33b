#include "FerrolinkProcessor.h"
#include "BridgeLog.h"
#include "FerrolinkEditor.h"

namespace qarn
{

namespace
{
    constexpr int maxParameters = 10000, maxPrograms = 1024;

    juce::AudioChannelSet channelSetFor (int numChannels)
    {
        if (numChannels == 1)   return juce::AudioChannelSet::mono();
        if (numChannels == 2)   return juce::AudioChannelSet::stereo();
        return juce::AudioChannelSet::discreteChannels (numChannels);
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

    session = std::make_unique<BridgedPluginSession>();
    session->connection.keepNotifications = false;
    connectCallbacks (*session);

    juce::String error;

    if (! session->start (identity, dpi, error))
    {
        problem = error;
        return;
    }

    auto& connection = session->connection;
    const int numParameters = juce::jlimit (0, maxParameters, connection.getNumParameters (FerrolinkProcessor::queryTimeoutMs).value_or (0));

    for (int i = 0; i < numParameters; ++i)
    {
        FerrolinkParameter::Info info;
        info.name = connection.getParameterName (i, FerrolinkProcessor::queryTimeoutMs).value_or ("Parameter " + juce::String (i + 1));
        info.id = connection.getParameterID (i, FerrolinkProcessor::queryTimeoutMs).value_or (juce::String (i));
        info.value = (float) connection.getParameter (i, FerrolinkProcessor::queryTimeoutMs).value_or (0.0);
        info.defaultValue = (float) connection.getParameterDefaultValue (i, FerrolinkProcessor::queryTimeoutMs).value_or (0.0);
        info.text = connection.getParameterText (i, FerrolinkProcessor::queryTimeoutMs).value_or (juce::String());
        info.automatable = connection.isParameterAutomatable (i, FerrolinkProcessor::queryTimeoutMs).value_or (true);
        info.meta = connection.isMetaParameter (i, FerrolinkProcessor::queryTimeoutMs).value_or (false);
        parameterInfos.add (info);
    }

    const int numPrograms = juce::jlimit (1, maxPrograms, connection.getNumPrograms (FerrolinkProcessor::queryTimeoutMs).value_or (1));

    for (int i = 0; i < numPrograms; ++i)
        programNames.add (connection.getProgramName (i, FerrolinkProcessor::queryTimeoutMs).value_or (juce::String()));

    currentProgram = juce::jlimit (0, numPrograms - 1, connection.getCurrentProgram (FerrolinkProcessor::queryTimeoutMs).value_or (0));

    BridgeLog::write ("plug-in has " + juce::String (numParameters) + " parameters and "
                        + juce::String (numPrograms) + " programs");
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
        tailLengthSeconds = session->properties.tailLengthSeconds;
        currentSession = session.get();
        startThread();
    }
    else if (session != nullptr)
    {
        // It failed while starting: a fresh start may help (a button in the editor).
        session.reset();
        broken = true;
        startFailed = true;
        lostReason = problem;
    }
}

FerrolinkProcessor::~FerrolinkProcessor()
{
    {
        const juce::ScopedLock guard (router->lock);
        router->owner = nullptr;
    }

    stopThread (3000);

    const juce::ScopedLock guard (sessionLock);
    currentSession = nullptr;
    session.reset();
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

    s.connection.onLatencyChanged = [sharedRouter] (int samples)
    {
        sharedRouter->push ({ Event::latency, samples, 0.0f });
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
    return session != nullptr ? session->properties.acceptsMidi : isInstrument;
}

bool FerrolinkProcessor::producesMidi() const
{
    return session != nullptr ? session->properties.producesMidi : false;
}

FerrolinkProcessor::PluginFacts FerrolinkProcessor::getPluginFacts()
{
    PluginFacts facts;
    facts.isInstrument = isInstrument;
    facts.acceptsMidi = acceptsMidi();
    facts.producesMidi = producesMidi();
    facts.tailLengthSeconds = tailLengthSeconds;

    const juce::ScopedLock guard (sessionLock);

    if (session == nullptr || ! identity.isUsable())
        return facts;

    const auto& p = session->properties;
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
    auto* s = currentSession.load();
    return s != nullptr ? s->getHostlingProcessId() : 0;
}

std::unique_ptr<FerrolinkProcessor::SessionAccess> FerrolinkProcessor::accessSession()
{
    auto access = std::unique_ptr<SessionAccess> (new SessionAccess { juce::ScopedTryLock (sessionLock), nullptr });

    if (access->lock.isLocked() && session != nullptr && ! broken.load() && ! session->isLost())
        access->session = session.get();

    return access;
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

    setLatencySamples (juce::jmax (0, *latency));
    BridgeLog::write ("prepared: " + juce::String (preparedSampleRate) + " Hz, " + juce::String (preparedBlockSize)
                        + " samples, " + juce::String (preparedChannels) + " channels, latency " + juce::String (*latency));
    return true;
}

void FerrolinkProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    const juce::ScopedLock guard (sessionLock);

    {
        const juce::ScopedLock audioGuard (audioLock);
        preparedSampleRate = sampleRate;
        preparedBlockSize = juce::jmax (1, samplesPerBlock);
    }

    if (! identity.isUsable())
        return;

    if (broken.load() || session == nullptr || session->isLost())
    {
        // A Hostling lost while playing is started again; a plug-in that did
        // not load (crashed or hung) is not tried again on every prepare.
        if (! startFailed.load())
            restart();

        return;
    }

    const juce::ScopedLock audioGuard (audioLock);

    if (! prepareSession (*session))
        markBroken ("Hostling did not answer the prepare request.");
}

void FerrolinkProcessor::releaseResources()
{
    const juce::ScopedLock guard (sessionLock);

    if (session != nullptr && ! broken.load())
        session->connection.releaseResources();
}

bool FerrolinkProcessor::restart()
{
    const juce::ScopedLock guard (sessionLock);

    if (! identity.isUsable())
        return false;

    std::unique_ptr<BridgedPluginSession> old;

    {
        const juce::ScopedLock audioGuard (audioLock);
        old = std::move (session);
        currentSession = nullptr;
        broken = true;
    }

    // A Hostling that still runs but no longer answers would be joined again
    // by the fresh session; it is stopped first.
    if (old != nullptr && old->connection.isOpen() && ! old->hostlingAnswers())
        old->stopHungHostling();

    old.reset();

    auto fresh = std::make_unique<BridgedPluginSession>();
    fresh->connection.keepNotifications = false;
    connectCallbacks (*fresh);
    BridgeLog::write ("starting again");

    juce::String error;

    if (! fresh->start (identity, dpi, error))
    {
        const juce::ScopedLock statusGuard (statusLock);
        lostReason = error;
        startFailed = true;
        return false;
    }

    auto& connection = fresh->connection;
    router->discarding = true;
    connection.setCurrentProgram (currentProgram);

    if (hasKnownState)
        connection.setStateInformation (lastKnownState);

    // Then every value that changed after the kept state was made (all of
    // them when no state is known): the state never puts back an older value,
    // and a value never overrides a newer state.
    int resent = 0;

    for (auto* p : getParameters())
    {
        if (auto* parameter = dynamic_cast<FerrolinkParameter*> (p))
        {
            if (! hasKnownState || parameter->getChangeStamp() > keptStateStamp)
            {
                connection.setParameter (parameter->getParameterIndex(), parameter->getValue());
                ++resent;
            }
        }
    }

    if (! hasKnownState || programNamesStamp > keptStateStamp)
        for (int i = 0; i < programNames.size(); ++i)
            connection.changeProgramName (i, programNames[i]);

    // Hostling sends the reports the plug-in made before it answers a later
    // request: once this answer is here, the reports of the restore (older
    // values than the workstation's) have all been dropped.
    connection.getNumPrograms (queryTimeoutMs);
    router->discarding = false;

    BridgeLog::write ("restoring: state " + juce::String (hasKnownState ? "kept" : "unknown") + ", "
                        + juce::String (resent) + " newer parameter values");

    if (preparedBlockSize > 0 && preparedSampleRate > 0 && ! prepareSession (*fresh))
    {
        const juce::ScopedLock statusGuard (statusLock);
        lostReason = "Hostling did not answer the prepare request.";
        return false;
    }

    {
        const juce::ScopedLock audioGuard (audioLock);
        session = std::move (fresh);
        currentSession = session.get();
        broken = false;
        startFailed = false;
    }

    if (! isThreadRunning())
        startThread();

    BridgeLog::write ("started again, state " + juce::String (hasKnownState ? "restored" : "not known"));
    return true;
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
        return silence (buffer, midi);

    // A Hostling that some instance found stopped or gone costs no wait.
    if (health.getState() != HostlingHealth::serving)
    {
        health.noteSilentBlock();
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
            return silence (buffer, midi);

        hung = false;
        consecutiveLate = 0;
    }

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

        const auto result = s->audio.exchange (channelPointers.get(), streamChans, length, position, midiChunk,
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
            return silence (buffer, midi);
        }

        consecutiveLate = 0;
        hung = false;
        midiOut.addEvents (midiAnswer, 0, length, start);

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

    midi.swapWith (midiOut);
}

bool FerrolinkProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto mainIn = layouts.getMainInputChannels(), mainOut = layouts.getMainOutputChannels();

    if (mainIn == getMainBusNumInputChannels() && mainOut == getMainBusNumOutputChannels())
        return true;

    auto* self = const_cast<FerrolinkProcessor*> (this);
    const juce::ScopedTryLock guard (self->sessionLock);

    if (! guard.isLocked() || session == nullptr || broken.load() || layouts.inputBuses.size() > 1
         || layouts.outputBuses.size() > 1)
        return false;

    juce::Array<int> inputs, outputs;

    if (layouts.inputBuses.size() > 0)
        inputs.add (mainIn);

    if (layouts.outputBuses.size() > 0)
        outputs.add (mainOut);

    return session->connection.isBusesLayoutSupported (inputs, outputs, queryTimeoutMs).value_or (false);
}

//==============================================================================
void FerrolinkProcessor::setCurrentProgram (int index)
{
    if (! juce::isPositiveAndBelow (index, getNumPrograms()))
        return;

    currentProgram = index;
    stampChange();
    const juce::ScopedLock guard (sessionLock);

    if (session != nullptr && ! broken.load())
    {
        session->connection.setCurrentProgram (index);
        refreshAfterChange (*session);
    }
}

const juce::String FerrolinkProcessor::getProgramName (int index)
{
    return programNames[index];
}

void FerrolinkProcessor::changeProgramName (int index, const juce::String& newName)
{
    if (! juce::isPositiveAndBelow (index, programNames.size()))
        return;

    programNames.set (index, newName);
    programNamesStamp = stampChange();
    const juce::ScopedLock guard (sessionLock);

    if (session != nullptr && ! broken.load())
        session->connection.changeProgramName (index, newName);
}

void FerrolinkProcessor::refreshAfterChange (BridgedPluginSession& s)
{
    for (auto* p : getParameters())
        if (auto* parameter = dynamic_cast<FerrolinkParameter*> (p))
            if (auto value = s.connection.getParameter (parameter->getParameterIndex(), queryTimeoutMs))
                parameter->refreshFromHostling ((float) *value);

    if (auto program = s.connection.getCurrentProgram (queryTimeoutMs))
        currentProgram = juce::jlimit (0, getNumPrograms() - 1, *program);

    for (int i = 0; i < programNames.size(); ++i)
        if (auto name = s.connection.getProgramName (i, queryTimeoutMs))
            programNames.set (i, *name);
}

//==============================================================================
bool FerrolinkProcessor::keepCurrentState (BridgedPluginSession& s)
{
    // Every change stamped so far reaches Hostling before this request: a
    // value the workstation set is marked unsent before it is stamped, and
    // the unsent ones are sent next.
    const auto stamp = changeCounter.load();
    sendUnsentParameters (s);

    if (auto state = s.connection.getStateInformation (5000))
    {
        lastKnownState = *state;
        hasKnownState = true;
        keptStateStamp = stamp;
        return true;
    }

    return false;
}

void FerrolinkProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // Asked on the workstation's own thread, never holding what processBlock
    // needs: a plug-in whose state is slow to make delays no audio block.
    const juce::ScopedLock guard (sessionLock);

    if (session != nullptr && ! broken.load() && ! session->isLost())
        keepCurrentState (*session);

    if (hasKnownState)
        destData = lastKnownState;
}

void FerrolinkProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes < 0)
        return;

    const juce::ScopedLock guard (sessionLock);
    lastKnownState = juce::MemoryBlock (data, (size_t) sizeInBytes);
    hasKnownState = true;
    keptStateStamp = changeCounter.load();

    if (session != nullptr && ! broken.load() && ! session->isLost())
    {
        session->connection.setStateInformation (lastKnownState);
        refreshAfterChange (*session);
    }
}

//==============================================================================
void FerrolinkProcessor::parameterSetByWorkstation()
{
    router->pending.signal();
}

juce::uint32 FerrolinkProcessor::stampChange() noexcept
{
    lastChangeTime = juce::Time::getMillisecondCounter();
    return ++changeCounter;
}

void FerrolinkProcessor::keepStateAfterChanges()
{
    if (changeCounter.load() == keptStateStampSeen)
        return;

    if (juce::Time::getMillisecondCounter() - lastChangeTime.load() < settleTimeMs)
        return;

    const juce::ScopedTryLock guard (sessionLock);

    if (! guard.isLocked() || session == nullptr || broken.load() || session->isLost())
        return;

    if (keepCurrentState (*session))
        BridgeLog::write ("state kept for a fresh start: " + juce::String ((int) lastKnownState.getSize()) + " bytes");

    keptStateStampSeen = keptStateStamp;
}

void FerrolinkProcessor::sendUnsentParameters (BridgedPluginSession& s)
{
    for (auto* p : getParameters())
        if (auto* parameter = dynamic_cast<FerrolinkParameter*> (p))
            if (parameter->takeUnsentChange())
                s.connection.setParameter (parameter->getParameterIndex(), parameter->getValue());
}

std::optional<juce::String> FerrolinkProcessor::askParameterText (int index)
{
    const juce::ScopedTryLock guard (sessionLock);

    if (! guard.isLocked() || session == nullptr || broken.load() || session->isLost())
        return std::nullopt;

    sendUnsentParameters (*session);
    return session->connection.getParameterText (index, 500);
}

void FerrolinkProcessor::run()
{
    while (! threadShouldExit())
    {
        router->pending.wait (100);
        handleHostlingEvents();

        {
            const juce::ScopedLock guard (sessionLock);

            if (session != nullptr && ! broken.load())
                sendUnsentParameters (*session);
        }

        keepStateAfterChanges();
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
            // JUCE's VST2 wrapper puts it into the effect record at once and
            // tells the workstation on its message thread.
            BridgeLog::write ("latency changed to " + juce::String (event.index) + " samples");
            setLatencySamples (juce::jmax (0, event.index));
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
