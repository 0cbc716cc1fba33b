#include "HostlingConnection.h"
#include "AudioBlockFrame.h"
#include "BinaryXmlEnvelope.h"
#include "DiagnosticLog.h"
#include "ProtocolValues.h"
#include "AudioUnitPluginFormat.h"
#include "PluginDisposal.h"
#include "LivenessResponder.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace Vst2
{
#include <pluginterfaces/vst2.x/aeffect.h>
}

namespace qarn
{


namespace
{
    // True on the thread that is preparing a plug-in, while it does: the
    // framework then reads the plug-in's latency itself, which the plug-in
    // did not announce.
    thread_local bool hostlingPreparesPlugin = false;

    // The framework's index-based parameter operations of AudioProcessor are
    // the ones the protocol names; they are marked deprecated.
    JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wdeprecated-declarations")

    int numParameters (juce::AudioProcessor& p)                         { return p.getNumParameters(); }
    juce::String parameterName (juce::AudioProcessor& p, int i)         { return p.getParameterName (i); }
    juce::String parameterID (juce::AudioProcessor& p, int i)           { return p.getParameterID (i); }
    float parameterValue (juce::AudioProcessor& p, int i)               { return p.getParameter (i); }
    juce::String parameterText (juce::AudioProcessor& p, int i)         { return p.getParameterText (i); }
    float parameterDefaultValue (juce::AudioProcessor& p, int i)        { return p.getParameterDefaultValue (i); }
    void setParameterValue (juce::AudioProcessor& p, int i, float v)    { p.setParameter (i, v); }
    bool parameterAutomatable (juce::AudioProcessor& p, int i)          { return p.isParameterAutomatable (i); }
    bool metaParameter (juce::AudioProcessor& p, int i)                 { return p.isMetaParameter (i); }

    JUCE_END_IGNORE_WARNINGS_GCC_LIKE

    /** Channel counts beyond this make no bus layout a plug-in could support. */
    constexpr int maxBusChannels = 1024;

    /** The VST2 request for the tail in samples. The interface header in use
        gives it no number of its own, so the framework's hosting never asks
        for it; its number is the one plug-ins answer to. */
    constexpr int vst2GetTailSizeOpcode = 52;

    /** The effect record of a VST2 plug-in; null for other formats. */
    Vst2::AEffect* effectRecordOf (juce::AudioPluginInstance& plugin)
    {
        struct Visitor : juce::ExtensionsVisitor
        {
            void visitVSTClient (const VSTClient& client) override
            {
                effect = reinterpret_cast<Vst2::AEffect*> (client.getAEffectPtr());
            }

            Vst2::AEffect* effect = nullptr;
        } visitor;

        plugin.getExtensions (visitor);
        return visitor.effect;
    }

    /** The types a format finds in a plug-in file. Finding them loads and
        opens the plug-in once more, and a shared Hostling makes many
        instances of one plug-in (a workstation opening a session makes one
        per track and channel), so what was found in a file is kept for the
        life of this Hostling and looked for again only when the file has
        changed (its time or size). Files only: a bundle or an identifier is
        looked at every time. */
    void findTypesInFile (juce::AudioPluginFormat& format, juce::OwnedArray<juce::PluginDescription>& found,
                          const juce::String& fileOrIdentifier)
    {
        struct Known
        {
            juce::Time modified;
            juce::int64 size = 0;
            juce::Array<juce::PluginDescription> types;
        };

        static std::mutex lock;
        static std::map<juce::String, Known> knownFiles;

        const juce::File file (juce::File::isAbsolutePath (fileOrIdentifier) ? fileOrIdentifier : juce::String());

        if (! file.existsAsFile())
        {
            format.findAllTypesForFile (found, fileOrIdentifier);
            return;
        }

        const auto key = format.getName() + "\n" + file.getFullPathName();
        const auto modified = file.getLastModificationTime();
        const auto size = file.getSize();

        {
            const std::lock_guard<std::mutex> guard (lock);
            const auto known = knownFiles.find (key);

            if (known != knownFiles.end() && known->second.modified == modified && known->second.size == size)
            {
                for (const auto& type : known->second.types)
                    found.add (new juce::PluginDescription (type));

                return;
            }
        }

        format.findAllTypesForFile (found, fileOrIdentifier);

        // A file that gave nothing (or whose plug-in failed to load this
        // time) is looked at again next time.
        if (found.isEmpty())
            return;

        Known known { modified, size, {} };

        for (const auto* type : found)
            known.types.add (*type);

        const std::lock_guard<std::mutex> guard (lock);
        knownFiles[key] = std::move (known);
    }
}

//==============================================================================
HostlingConnection::HostlingConnection (int pluginIndexToUse)
    : juce::InterprocessConnection (true, messageHeaderNumber),
      pluginIndex (pluginIndexToUse)
{
    // The order decides which format gets the first chance to load a plug-in.
    formatManager.addFormat (new qarn::AudioUnitPluginFormat());
    formatManager.addFormat (new juce::VSTPluginFormat());
    formatManager.addFormat (new juce::VST3PluginFormat());

    latencyPoll.check = [this] { checkLatency (false); };
}

HostlingConnection::~HostlingConnection()
{
    latencyPoll.stopTimer();
    disconnect();
    deleteAudioThread();

    // The editors go before the plug-in, which may go on a later turn of the
    // message loop (see PluginDisposal).
    editor = nullptr;
    attachedEditor.reset();
    pluginWindow.reset();

    letGoOfWrappedPlugin();

    writeToLogFile ("connection deleted: " + juce::String (pluginIndex));
}

void HostlingConnection::connectionMade()
{
    writeToLogFile ("connectionMade: " + juce::String (pluginIndex));
}

void HostlingConnection::connectionLost()
{
    writeToLogFile ("connectionLost: " + juce::String (pluginIndex));
    sendChangeMessage();
}

//==============================================================================
const HostlingConnection::CatalogueEntry HostlingConnection::messageCatalogue[] =
{
    { "SendDPI",                   &HostlingConnection::setScale },
    { "SendPluginName",            &HostlingConnection::createPlugin },
    { "createEditor",              &HostlingConnection::openEditorWindow },
    { "transmitWindowHandle",      &HostlingConnection::attachEditor },
    { "getEditorSize",             &HostlingConnection::reportEditorSize },
    { "PluginDeleted",             &HostlingConnection::deletePlugin },
    { "LastPluginDeleted",         &HostlingConnection::lastPluginDeleted },
    { "prepareToPlay",             &HostlingConnection::prepareToPlay },
    { "getStateInformation",       &HostlingConnection::getStateInformation },
    { "setStateInformation",       &HostlingConnection::setStateInformation },
    { "getName",                   &HostlingConnection::getName },
    { "acceptsMidi",               &HostlingConnection::acceptsMidi },
    { "producesMidi",              &HostlingConnection::producesMidi },
    { "getTailLengthSeconds",      &HostlingConnection::getTailLengthSeconds },
    { "getNumPrograms",            &HostlingConnection::getNumPrograms },
    { "getCurrentProgram",         &HostlingConnection::getCurrentProgram },
    { "setCurrentProgram",         &HostlingConnection::setCurrentProgram },
    { "getProgramName",            &HostlingConnection::getProgramName },
    { "changeProgramName",         &HostlingConnection::changeProgramName },
    { "getNumParameters",          &HostlingConnection::getNumParameters },
    { "getParameterName",          &HostlingConnection::getParameterName },
    { "getParameterID",            &HostlingConnection::getParameterID },
    { "getParameter",              &HostlingConnection::getParameter },
    { "getParameterText",          &HostlingConnection::getParameterText },
    { "getParameterDefaultValue",  &HostlingConnection::getParameterDefaultValue },
    { "setParameter",              &HostlingConnection::setParameter },
    { "isParameterAutomatable",    &HostlingConnection::isParameterAutomatable },
    { "isMetaParameter",           &HostlingConnection::isMetaParameter },
    { "releaseResources",          &HostlingConnection::releaseResources },
    { "isBusesLayoutSupported",    &HostlingConnection::isBusesLayoutSupported },
    { "deleteEditor",              &HostlingConnection::closeEditorWindow },
    { "editorMoved",               &HostlingConnection::moveEditorWindow },
    { "dawInFocus",                &HostlingConnection::recordDawFocus },
    { "getImage",                  &HostlingConnection::answerImage },
    { "zOrder",                    &HostlingConnection::orderEditorWindow },
};

const HostlingConnection::CatalogueEntry* HostlingConnection::findMessage (const juce::String& name)
{
    for (auto& entry : messageCatalogue)
        if (name == entry.name)
            return &entry;

    return nullptr;
}

void HostlingConnection::messageReceived (const juce::MemoryBlock& message)
{
    auto request = qarn::BinaryXmlEnvelope::decode (message);

    if (request == nullptr)
    {
        writeToLogFile ("null xml received");
        return;
    }

    juce::XmlElement reply ("return");
    ProtocolValues::writeInt (reply, "messageID", ProtocolValues::readInt (*request, "messageID"));

    auto* entry = findMessage (request->getTagName());

    if (entry == nullptr)
    {
        writeToLogFile ("received unknown message: " + request->getTagName());
        return;
    }

    // What the liveness line tells a peer that waits: a load may take long,
    // and has its own bound at the peer that asked for it.
    const LivenessResponder::ScopedTask task (entry->handler == &HostlingConnection::createPlugin
                                                ? qarn::HostlingLiveness::Task::loading
                                                : qarn::HostlingLiveness::Task::request);

    const auto outcome = (this->*(entry->handler)) (*request, reply);

    // The plug-in's reports made so far go before the reply, so that a peer
    // that has its answer has every report made before it.
    sendParameterReports();

    switch (outcome)
    {
        case Reply::reply:       sendReply (reply); break;
        case Reply::emptyFrame:  sendMessage (juce::MemoryBlock()); break;
        case Reply::none:        break;
    }
}

void HostlingConnection::sendReply (const juce::XmlElement& reply)
{
    qarn::BinaryXmlEnvelope::encode (reply, replyBlock);
    sendMessage (replyBlock);
}

void HostlingConnection::sendInOwnBlock (const juce::XmlElement& element)
{
    sendMessage (qarn::BinaryXmlEnvelope::encode (element));
}

void HostlingConnection::sendNotification (const juce::XmlElement& element)
{
    const juce::ScopedLock sl (notifyLock);
    qarn::BinaryXmlEnvelope::encode (element, notifyBlock);
    sendMessage (notifyBlock);
}

//==============================================================================
void HostlingConnection::sendParameterChanged (int parameterIndex, double newValue)
{
    juce::XmlElement message ("ParameterChanged");
    ProtocolValues::writeInt (message, "parameterIndex", parameterIndex);
    ProtocolValues::writeDouble (message, "newValue", newValue);
    sendNotification (message);
}

void HostlingConnection::sendChangeGestureBegin (int parameterIndex)
{
    juce::XmlElement message ("ChangeGestureBegin");
    ProtocolValues::writeInt (message, "parameterIndex", parameterIndex);
    sendNotification (message);
}

void HostlingConnection::sendChangeGestureEnd (int parameterIndex)
{
    juce::XmlElement message ("ChangeGestureEnd");
    ProtocolValues::writeInt (message, "parameterIndex", parameterIndex);
    sendNotification (message);
}

void HostlingConnection::sendBridgeInFocus (bool inFocus)
{
    juce::XmlElement message ("BridgeInFocus");
    ProtocolValues::writeBool (message, "inFocus", inFocus);
    sendInOwnBlock (message);
}

void HostlingConnection::sendLatencyChanged (int latencySamples, bool announced)
{
    juce::XmlElement message ("LatencyChanged");
    ProtocolValues::writeInt (message, "latencySamples", latencySamples);
    ProtocolValues::writeBool (message, "announced", announced);
    sendNotification (message);
}

//==============================================================================
// The plug-in's reports. Each is queued in the order it was made, on whatever
// thread the plug-in makes it, and sent from the message thread, so that a
// value always reaches the peer inside the gesture around it.

void HostlingConnection::audioProcessorParameterChanged (juce::AudioProcessor*, int parameterIndex, float newValue)
{
    parameterReports.push (ParameterReportQueue::Kind::changed, parameterIndex, newValue);
    triggerAsyncUpdate();
}

void HostlingConnection::audioProcessorChanged (juce::AudioProcessor* processor, const ChangeDetails& details)
{
    if (processor == nullptr)
        return;

    const auto newLatency = processor->getLatencySamples();

    {
        const juce::SpinLock::ScopedLockType sl (listenerStateLock);
        latency = newLatency;
    }

    // The framework sets the latency itself from the effect record when it
    // loads and prepares a plug-in; only a change the plug-in made known on
    // its own (a VST2 plug-in's "I/O changed", a VST3 plug-in's restart, an
    // LV2 plug-in's latency port) is an announcement.
    if (details.latencyChanged && ! hostlingPreparesPlugin)
    {
        latencyAnnounced = true;
        triggerAsyncUpdate();
    }
}

void HostlingConnection::audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int parameterIndex)
{
    parameterReports.push (ParameterReportQueue::Kind::gestureBegin, parameterIndex);
    triggerAsyncUpdate();
}

void HostlingConnection::audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int parameterIndex)
{
    parameterReports.push (ParameterReportQueue::Kind::gestureEnd, parameterIndex);
    triggerAsyncUpdate();
}

void HostlingConnection::handleAsyncUpdate()
{
    sendParameterReports();

    if (latencyAnnounced.exchange (false))
        checkLatency (true);
}

void HostlingConnection::sendParameterReports()
{
    bool overflowed = false;
    const auto count = parameterReports.takeAll (*reportsToSend, overflowed);

    for (int i = 0; i < count; ++i)
    {
        const auto& report = (*reportsToSend)[(size_t) i];

        switch (report.kind)
        {
            case ParameterReportQueue::Kind::changed:       sendParameterChanged (report.parameterIndex, (double) report.value); break;
            case ParameterReportQueue::Kind::gestureBegin:  sendChangeGestureBegin (report.parameterIndex); break;
            case ParameterReportQueue::Kind::gestureEnd:    sendChangeGestureEnd (report.parameterIndex); break;
        }
    }

    if (! overflowed)
        return;

    // Reports were lost: the peer gets every value as it is now, so that it
    // ends with what the plug-in holds.
    const auto total = wrappedPlugin != nullptr ? numParameters (*wrappedPlugin) : 0;
    writeToLogFile ("parameter reports overflowed the queue; sending all " + juce::String (total) + " parameter values");

    for (int i = 0; i < total; ++i)
        sendParameterChanged (i, (double) parameterValue (*wrappedPlugin, i));
}

int HostlingConnection::currentPluginLatency() const
{
    if (wrappedPlugin == nullptr)
        return 0;

    if (pluginFormatName == "VST")
    {
        // The plug-in writes its effect record's delay on its own threads,
        // and only some announce it; the one word is read as it stands.
        if (auto* effect = effectRecordOf (*wrappedPlugin))
            return juce::jmax (0, (int) __atomic_load_n (&effect->initialDelay, __ATOMIC_RELAXED));
    }

    return juce::jmax (0, wrappedPlugin->getLatencySamples());
}

void HostlingConnection::checkLatency (bool announced)
{
    if (wrappedPlugin == nullptr)
        return;

    // The plug-in object's own latency is left as the framework keeps it, so
    // that an announcement of a value already seen here still changes it and
    // is heard.
    const auto now = currentPluginLatency();

    if (now == latencyPeerKnows && ! announced)
        return;

    if (now != latencyPeerKnows)
        writeToLogFile ("latency changed: " + juce::String (latencyPeerKnows) + " to " + juce::String (now) + " samples");

    if (announced)
        writeToLogFile ("latency announced by the plug-in: " + juce::String (now) + " samples");

    latencyPeerKnows = now;

    if (peerWantsLatencyChanges)
        sendLatencyChanged (now, announced);
}

//==============================================================================
// The hosted plug-in's operations.

HostlingConnection::Reply HostlingConnection::createPlugin (const juce::XmlElement& request, juce::XmlElement& reply)
{
    const auto pluginName = ProtocolValues::readString (request, "PluginName");
    writeToLogFile ("Looking for format for " + pluginName);

    std::unique_ptr<juce::PluginDescription> description;

    for (auto* format : formatManager.getFormats())
    {
        writeToLogFile ("checking format: " + format->getName());

        juce::OwnedArray<juce::PluginDescription> found;
        findTypesInFile (*format, found, pluginName);

        if (found.isEmpty())
        {
            writeToLogFile ("no results from format " + format->getName());
            continue;
        }

        description.reset (found.removeAndReturn (0));
        writeToLogFile ("createInstance of " + description->name);

        juce::String errorMessage;
        auto instance = format->createInstanceFromDescription (*description, initialSampleRate,
                                                               initialBlockSize, errorMessage);
        replaceWrappedPlugin (std::move (instance));

        if (wrappedPlugin != nullptr)
            break;

        writeToLogFile ("nullptr instance created");
    }

    // No format knowing the file is a failed creation too; a plug-in loaded
    // before stays as it is.
    if (wrappedPlugin == nullptr || description == nullptr)
    {
        writeToLogFile ("creationFailed");
        reply.setAttribute ("creationFailed", "true");
        sendInOwnBlock (reply);
        return Reply::none;
    }

    pluginFormatName = description->pluginFormatName;

    parameterGate = std::make_unique<qarn::ParameterChangeGate> (numParameters (*wrappedPlugin));
    audioThread = std::make_unique<AudioThread> (pluginIndex);
    audioThread->plugin = wrappedPlugin.get();
    audioThread->setParameterGate (parameterGate.get());

    if (auto* effect = pluginFormatName == "VST" ? effectRecordOf (*wrappedPlugin) : nullptr)
        audioThread->setLatencyWord (reinterpret_cast<const int*> (&effect->initialDelay));

    peerWantsLatencyChanges = ProtocolValues::readBool (request, "reportLatencyChanges");
    latencyPeerKnows = currentPluginLatency();

    {
        const juce::SpinLock::ScopedLockType sl (listenerStateLock);
        latency = latencyPeerKnows;
    }

    fillCreationReply (reply, *description);

    if (ProtocolValues::readBool (request, "pluginDetails"))
        addPluginDetails (reply);

    // The log shows the creation reply without the descriptions.
    const auto logged = reply.toString();

    if (request.hasAttribute ("parameterDescriptions"))
        addParameterDescriptions (reply, ProtocolValues::readInt (request, "parameterDescriptions"));

    sendInOwnBlock (reply);

    wrappedPlugin->addListener (this);
    latencyPoll.startTimer (latencyPollIntervalMs);

    fromPlexora = ProtocolValues::readBool (request, "fromPlexora");
    writeToLogFile (fromPlexora ? "loaded in Plexora" : "loaded as bridged plugin");
    writeToLogFile (logged);
    return Reply::none;
}

void HostlingConnection::replaceWrappedPlugin (std::unique_ptr<juce::AudioPluginInstance> newPlugin)
{
    // Everything that may still call the old plug-in goes first: its audio
    // thread (stopped and deleted), its editor window, and this connection as
    // its listener.
    deleteAudioThread();

    if (pluginWindow != nullptr)
        deleteEditor();

    removeAttachedEditor();

    letGoOfWrappedPlugin();
    wrappedPlugin = std::move (newPlugin);
}

void HostlingConnection::letGoOfWrappedPlugin()
{
    latencyPoll.stopTimer();

    if (wrappedPlugin != nullptr)
        wrappedPlugin->removeListener (this);

    // One that an audio thread stuck in it may still run is never deleted.
    if (pluginHeldByStuckThread)
        qarn::PluginDisposal::abandon (std::move (wrappedPlugin));
    else
        qarn::PluginDisposal::deleteLater (std::move (wrappedPlugin));

    pluginHeldByStuckThread = false;
}

void HostlingConnection::deleteAudioThread()
{
    if (audioThread == nullptr)
        return;

    if (! audioThread->stopWithinTimeout())
    {
        writeToLogFile ("thread couldn't be stopped");

        // Closing the pipe pair removes its files; any later read or write of
        // the stuck thread fails at once.
        audioThread->closePipe();
        audioThread.release();
        pluginHeldByStuckThread = true;
        return;
    }

    audioThread.reset();
}

void HostlingConnection::fillCreationReply (juce::XmlElement& reply, const juce::PluginDescription& description) const
{
    auto& plugin = *wrappedPlugin;
    const auto numInputBuses = plugin.getBusCount (true);
    const auto mainChannels = [&plugin] (bool isInput)
    {
        auto* bus = plugin.getBus (isInput, 0);
        return bus != nullptr ? bus->getNumberOfChannels() : 0;
    };
    const auto numMainInputChannels = mainChannels (true);

    ProtocolValues::writeInt (reply, "pluginIndex", pluginIndex);
    ProtocolValues::writeInt (reply, "latency", latencyPeerKnows);
    ProtocolValues::writeInt (reply, "numInputBuses", numInputBuses);
    ProtocolValues::writeInt (reply, "numMainInputChannels", numMainInputChannels);
    ProtocolValues::writeInt (reply, "numMainOutputChannels", mainChannels (false));
    ProtocolValues::writeString (reply, "name", plugin.getName());
    ProtocolValues::writeString (reply, "manufacturer", description.manufacturerName == "-" ? juce::String ("Velmor")
                                                                                            : description.manufacturerName);
    ProtocolValues::writeBool (reply, "acceptsMidi", plugin.acceptsMidi());
    ProtocolValues::writeBool (reply, "producesMidi", plugin.producesMidi());

    if (numInputBuses > 1)
        ProtocolValues::writeInt (reply, "numSideInputChannels", plugin.getTotalNumInputChannels() - numMainInputChannels);

    auto element = description.createXml();

    // The peer's description carries the attributes up to "uid" only.
    element->removeAttribute ("hasARAExtension");
    reply.addChildElement (element.release());
}

double HostlingConnection::pluginTailSeconds() const
{
    if (wrappedPlugin == nullptr)
        return 0.0;

    if (pluginFormatName == "VST")
    {
        if (auto* effect = effectRecordOf (*wrappedPlugin))
        {
            if ((effect->flags & Vst2::effFlagsNoSoundInStop) != 0)
                return 0.0;

            const auto samples = (juce::int64) effect->dispatcher (effect, vst2GetTailSizeOpcode, 0, 0, nullptr, 0.0f);
            const auto sampleRate = wrappedPlugin->getSampleRate();

            // 1 is how a plug-in says "no tail"; 2^31 - 1 and more, "for ever".
            if (samples >= std::numeric_limits<juce::int32>::max())
                return std::numeric_limits<double>::infinity();

            return samples > 1 && sampleRate > 0 ? (double) samples / sampleRate : 0.0;
        }
    }

    return wrappedPlugin->getTailLengthSeconds();
}

void HostlingConnection::addPluginDetails (juce::XmlElement& reply) const
{
    auto& plugin = *wrappedPlugin;
    ProtocolValues::writeBool (reply, "hasEditor", plugin.hasEditor());
    ProtocolValues::writeDouble (reply, "tailLengthSeconds", pluginTailSeconds());

    if (pluginFormatName != "VST")
        return;

    if (auto* effect = effectRecordOf (plugin))
    {
        ProtocolValues::writeInt (reply, "vstFlags", effect->flags);
        ProtocolValues::writeInt (reply, "vstVersion", effect->version);
        ProtocolValues::writeInt (reply, "vstCategory", (int) effect->dispatcher (effect, Vst2::effGetPlugCategory, 0, 0, nullptr, 0.0f));
        ProtocolValues::writeInt (reply, "vstVendorVersion", (int) effect->dispatcher (effect, Vst2::effGetVendorVersion, 0, 0, nullptr, 0.0f));
    }
}

void HostlingConnection::addParameterDescriptions (juce::XmlElement& reply, int count)
{
    // Each child is answered by the handler of the single request, so the
    // two ways of asking always agree.
    static constexpr Handler parameterQuestions[] = {
        &HostlingConnection::getParameterName, &HostlingConnection::getParameterID,
        &HostlingConnection::getParameter, &HostlingConnection::getParameterDefaultValue,
        &HostlingConnection::getParameterText, &HostlingConnection::isParameterAutomatable,
        &HostlingConnection::isMetaParameter
    };

    const juce::XmlElement none ("none");
    getNumParameters (none, reply);
    getNumPrograms (none, reply);
    getCurrentProgram (none, reply);

    const auto limit = juce::jlimit (0, maxDescriptionsInReply, count);
    const auto parameters = juce::jmin (limit, reply.getIntAttribute ("numParameters"));
    const auto programs = juce::jmin (limit, reply.getIntAttribute ("numPrograms"));

    for (int i = 0; i < parameters; ++i)
    {
        juce::XmlElement question ("question");
        ProtocolValues::writeInt (question, "index", i);
        auto* answer = reply.createNewChildElement ("parameter");
        ProtocolValues::writeInt (*answer, "index", i);

        for (auto handler : parameterQuestions)
            (this->*handler) (question, *answer);
    }

    for (int i = 0; i < programs; ++i)
    {
        juce::XmlElement question ("question");
        ProtocolValues::writeInt (question, "index", i);
        auto* answer = reply.createNewChildElement ("program");
        ProtocolValues::writeInt (*answer, "index", i);
        getProgramName (question, *answer);
    }
}

HostlingConnection::Reply HostlingConnection::deletePlugin (const juce::XmlElement&, juce::XmlElement&)
{
    writeToLogFile ("PluginDeleted");
    deleteAudioThread();
    deleteEditor();
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::lastPluginDeleted (const juce::XmlElement&, juce::XmlElement&)
{
    writeToLogFile ("LastPluginDeleted");
    juce::JUCEApplicationBase::quit();
    return Reply::none;
}

namespace
{
    const char* const audioTransportAttribute = "audioTransport";
    const char* const sharedMemoryTransport = "sharedMemory";
    const char* const pipesTransport = "pipes";
}

HostlingConnection::Reply HostlingConnection::prepareToPlay (const juce::XmlElement& request, juce::XmlElement& reply)
{
    const auto sampleRate = ProtocolValues::readDouble (request, "sampleRate");
    const auto samplesPerBlock = ProtocolValues::readInt (request, "samplesPerBlock");
    const auto numChans = ProtocolValues::readInt (request, "numChans");

    writeToLogFile ("prepareToPlay: " + juce::String (pluginIndex) + " with chans: " + juce::String (numChans)
                      + " and samples " + juce::String (samplesPerBlock));

    int latencySamples;

    {
        const juce::SpinLock::ScopedLockType sl (listenerStateLock);
        latencySamples = latency;
    }

    // The optional audio transport and real-time scheduling, asked for with
    // attributes that a peer which does not know them never sends; the reply
    // carries the outcome only to a peer that asked.
    const bool transportAsked = request.hasAttribute (audioTransportAttribute);
    const auto transportWanted = ProtocolValues::readString (request, audioTransportAttribute);
    const bool sharedMemoryWanted = transportWanted == sharedMemoryTransport;
    const bool realtimeAsked = request.hasAttribute ("realtimePriority") && ProtocolValues::readBool (request, "realtimePriority");
    bool realtimeGranted = false;

    // A peer that sends more MIDI in one block than the 64 KiB that every
    // Hostling takes asks how much this one takes.
    const bool midiBytesAsked = request.hasAttribute ("midiBytesPerBlock");

    if (transportAsked)
        writeToLogFile ("audio transport asked for: " + transportWanted);

    if (transportAsked && ! sharedMemoryWanted && transportWanted != pipesTransport)
        writeToLogFile ("unknown audio transport, audio pipes kept: " + transportWanted);

    if (audioThread != nullptr)
    {
        if (samplesPerBlock == 0)
            return Reply::none;

        writeToLogFile ("stop audio thread...");
        const auto stopped = audioThread->stopForPrepare();
        writeToLogFile ("...done! Set buffer size and sample rate...");

        if (! stopped)
        {
            writeToLogFile ("couldn't set them because audio thread still running");
        }
        else
        {
            audioThread->setBlockSize (samplesPerBlock, numChans);
            writeToLogFile ("...done!");

            // Only a peer that asks changes anything here: the region is made
            // (or removed) while the thread is stopped.
            if (transportAsked || audioThread->isUsingSharedRegion())
                audioThread->useSharedRegion (sharedMemoryWanted);
        }

        if (wrappedPlugin != nullptr)
        {
            writeToLogFile ("prepareToPlay plugin...");
            audioThread->attachPlayHead();
            hostlingPreparesPlugin = true;
            wrappedPlugin->prepareToPlay (sampleRate, juce::jlimit (0, AudioThread::maxBlockSize, samplesPerBlock));
            hostlingPreparesPlugin = false;
            latencySamples = currentPluginLatency();
            latencyPeerKnows = latencySamples;
            writeToLogFile ("prepareToPlay done!");
        }

        realtimeGranted = audioThread->start (realtimeAsked);
    }
    else
    {
        writeToLogFile ("couldn't change audio thread chan and block size");
    }

    ProtocolValues::writeInt (reply, "latencySamples", latencySamples);

    if (transportAsked)
    {
        const bool shared = audioThread != nullptr && audioThread->isUsingSharedRegion();
        ProtocolValues::writeString (reply, audioTransportAttribute, shared ? sharedMemoryTransport : pipesTransport);

        if (shared)
        {
            ProtocolValues::writeString (reply, "sharedMemoryName", audioThread->getSharedRegionName());
            ProtocolValues::writeInt (reply, "sharedMemorySize", (int) audioThread->getSharedRegionSize());
        }
    }

    if (realtimeAsked)
        ProtocolValues::writeBool (reply, "realtimePriority", realtimeGranted);

    if (midiBytesAsked)
        ProtocolValues::writeInt (reply, "midiBytesPerBlock",
                                  juce::jlimit (0, qarn::AudioBlockFrame::maxMidiBytes, ProtocolValues::readInt (request, "midiBytesPerBlock")));

    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::getStateInformation (const juce::XmlElement&, juce::XmlElement& reply)
{
    writeToLogFile ("getStateInformation:");

    if (wrappedPlugin == nullptr)
    {
        writeToLogFile ("no wrappedPlugin in getStateInformation");
        return Reply::none;
    }

    // The plug-in makes its state while its audio thread goes on processing,
    // as workstations ask for it; neither the plug-in's call nor the writing
    // of the reply holds anything that the audio thread needs.
    writeToLogFile ("requesting info from wrapped plugin...");
    juce::MemoryBlock state;
    wrappedPlugin->getStateInformation (state);
    writeToLogFile ("done!");

    reply.addTextElement (ProtocolValues::encodeStateText (state));
    sendReply (reply);
    return Reply::none;
}

HostlingConnection::Reply HostlingConnection::setStateInformation (const juce::XmlElement& request, juce::XmlElement&)
{
    if (auto* text = request.getFirstChildElement())
    {
        juce::MemoryBlock state;

        if (ProtocolValues::decodeStateText (text->getText(), state) && wrappedPlugin != nullptr)
            wrappedPlugin->setStateInformation (state.getData(), (int) state.getSize());
    }

    return Reply::none;
}

HostlingConnection::Reply HostlingConnection::getName (const juce::XmlElement&, juce::XmlElement& reply)
{
    ProtocolValues::writeString (reply, "name", wrappedPlugin != nullptr ? wrappedPlugin->getName().replace (" ", "_")
                                                                         : juce::String());
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::acceptsMidi (const juce::XmlElement&, juce::XmlElement& reply)
{
    ProtocolValues::writeBool (reply, "acceptsMidi", wrappedPlugin != nullptr && wrappedPlugin->acceptsMidi());
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::producesMidi (const juce::XmlElement&, juce::XmlElement& reply)
{
    ProtocolValues::writeBool (reply, "producesMidi", wrappedPlugin != nullptr && wrappedPlugin->producesMidi());
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::getTailLengthSeconds (const juce::XmlElement&, juce::XmlElement& reply)
{
    ProtocolValues::writeDouble (reply, "tailLengthSeconds", pluginTailSeconds());
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::getNumPrograms (const juce::XmlElement&, juce::XmlElement& reply)
{
    ProtocolValues::writeInt (reply, "numPrograms", wrappedPlugin != nullptr ? wrappedPlugin->getNumPrograms() : 1);
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::getCurrentProgram (const juce::XmlElement&, juce::XmlElement& reply)
{
    ProtocolValues::writeInt (reply, "currentProgram", wrappedPlugin != nullptr ? wrappedPlugin->getCurrentProgram() : 0);
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::setCurrentProgram (const juce::XmlElement& request, juce::XmlElement&)
{
    if (wrappedPlugin != nullptr)
        wrappedPlugin->setCurrentProgram (ProtocolValues::readInt (request, "index"));

    return Reply::none;
}

HostlingConnection::Reply HostlingConnection::getProgramName (const juce::XmlElement& request, juce::XmlElement& reply)
{
    ProtocolValues::writeString (reply, "programName",
                                 wrappedPlugin != nullptr ? wrappedPlugin->getProgramName (ProtocolValues::readInt (request, "index"))
                                                          : juce::String());
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::changeProgramName (const juce::XmlElement& request, juce::XmlElement&)
{
    if (wrappedPlugin != nullptr)
        wrappedPlugin->changeProgramName (ProtocolValues::readInt (request, "index"),
                                          ProtocolValues::readString (request, "newName"));

    return Reply::none;
}

HostlingConnection::Reply HostlingConnection::getNumParameters (const juce::XmlElement&, juce::XmlElement& reply)
{
    ProtocolValues::writeInt (reply, "numParameters", wrappedPlugin != nullptr ? numParameters (*wrappedPlugin) : 0);
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::getParameterName (const juce::XmlElement& request, juce::XmlElement& reply)
{
    ProtocolValues::writeString (reply, "parameterName",
                                 wrappedPlugin != nullptr ? parameterName (*wrappedPlugin, ProtocolValues::readInt (request, "index"))
                                                          : juce::String());
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::getParameterID (const juce::XmlElement& request, juce::XmlElement& reply)
{
    ProtocolValues::writeString (reply, "parameterID",
                                 wrappedPlugin != nullptr ? parameterID (*wrappedPlugin, ProtocolValues::readInt (request, "index"))
                                                          : juce::String());
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::getParameter (const juce::XmlElement& request, juce::XmlElement& reply)
{
    if (wrappedPlugin != nullptr)
        ProtocolValues::writeDouble (reply, "parameter",
                                     (double) parameterValue (*wrappedPlugin, ProtocolValues::readInt (request, "index")));
    else
        ProtocolValues::writeInt (reply, "parameter", 0);

    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::getParameterText (const juce::XmlElement& request, juce::XmlElement& reply)
{
    ProtocolValues::writeString (reply, "parameterText",
                                 wrappedPlugin != nullptr ? parameterText (*wrappedPlugin, ProtocolValues::readInt (request, "index"))
                                                          : juce::String());
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::getParameterDefaultValue (const juce::XmlElement& request, juce::XmlElement& reply)
{
    if (wrappedPlugin != nullptr)
        ProtocolValues::writeDouble (reply, "parameterDefaultValue",
                                     (double) parameterDefaultValue (*wrappedPlugin, ProtocolValues::readInt (request, "index")));
    else
        ProtocolValues::writeInt (reply, "parameterDefaultValue", 0);

    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::setParameter (const juce::XmlElement& request, juce::XmlElement&)
{
    // A numbered value ("sequence") older than one that came with a block
    // in the meantime is dropped by the gate.
    if (wrappedPlugin != nullptr && parameterGate != nullptr)
        parameterGate->apply (*wrappedPlugin, ProtocolValues::readInt (request, "index"),
                              (float) ProtocolValues::readDouble (request, "value"),
                              (juce::uint32) request.getStringAttribute ("sequence").getLargeIntValue());
    else if (wrappedPlugin != nullptr)
        setParameterValue (*wrappedPlugin, ProtocolValues::readInt (request, "index"),
                           (float) ProtocolValues::readDouble (request, "value"));

    return Reply::none;
}

HostlingConnection::Reply HostlingConnection::isParameterAutomatable (const juce::XmlElement& request, juce::XmlElement& reply)
{
    ProtocolValues::writeBool (reply, "parameterAutomatable",
                               wrappedPlugin == nullptr || parameterAutomatable (*wrappedPlugin, ProtocolValues::readInt (request, "index")));
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::isMetaParameter (const juce::XmlElement& request, juce::XmlElement& reply)
{
    ProtocolValues::writeBool (reply, "metaParameter",
                               wrappedPlugin == nullptr || metaParameter (*wrappedPlugin, ProtocolValues::readInt (request, "index")));
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::releaseResources (const juce::XmlElement&, juce::XmlElement&)
{
    if (wrappedPlugin != nullptr)
        wrappedPlugin->releaseResources();

    return Reply::none;
}

HostlingConnection::Reply HostlingConnection::isBusesLayoutSupported (const juce::XmlElement& request, juce::XmlElement& reply)
{
    bool supported = false;

    if (wrappedPlugin != nullptr)
    {
        const auto numInputBuses = ProtocolValues::readInt (request, "numInputBuses");
        const auto numOutputBuses = ProtocolValues::readInt (request, "numOutputBuses");

        // A layout with other bus counts than the plug-in's is never supported;
        // checking that first bounds what the peer's numbers may size.
        if (numInputBuses == wrappedPlugin->getBusCount (true) && numOutputBuses == wrappedPlugin->getBusCount (false))
        {
            juce::AudioProcessor::BusesLayout layout;
            bool plausible = true;

            auto addBuses = [&] (juce::Array<juce::AudioChannelSet>& buses, int count, const char* prefix)
            {
                for (int i = 0; i < count; ++i)
                {
                    const auto channels = ProtocolValues::readInt (request, prefix + juce::String (i));
                    plausible = plausible && juce::isPositiveAndNotGreaterThan (channels, maxBusChannels);
                    buses.add (plausible ? juce::AudioChannelSet::canonicalChannelSet (channels) : juce::AudioChannelSet());
                }
            };

            addBuses (layout.inputBuses, numInputBuses, "inputbus");
            addBuses (layout.outputBuses, numOutputBuses, "outputbus");

            supported = plausible && wrappedPlugin->checkBusesLayoutSupported (layout);
        }
    }

    ProtocolValues::writeBool (reply, "isBusesLayoutSupported", supported);
    return Reply::reply;
}

} // namespace qarn
