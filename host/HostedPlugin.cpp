#include "HostedPlugin.h"
#include "AudioBlockFrame.h"
#include "AudioUnitPluginFormat.h"
#include "DiagnosticLog.h"
#include "PluginDisposal.h"
#include "ProtocolCatalogue.h"
#include "ProtocolValues.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>

namespace Vst2
{
#include <pluginterfaces/vst2.x/aeffect.h>
}

namespace qarn
{
namespace msg = protocol::message;
namespace attr = protocol::attribute;
namespace elem = protocol::element;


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
HostedPlugin::HostedPlugin (int pluginIndexToUse, Owner& ownerToTell)
    : pluginIndex (pluginIndexToUse), owner (ownerToTell)
{
    // The order decides which format gets the first chance to load a plug-in.
    formatManager.addFormat (new AudioUnitPluginFormat());
    formatManager.addFormat (new juce::VSTPluginFormat());
    formatManager.addFormat (new juce::VST3PluginFormat());
}

HostedPlugin::~HostedPlugin()
{
    JUCE_ASSERT_MESSAGE_THREAD
    jassert (audioThread == nullptr || pluginHeldByStuckThread);

    cancelPendingUpdate();
    letGoOfPlugin();
}

//==============================================================================
// The plug-in's reports. Each is queued in the order it was made, on whatever
// thread the plug-in makes it, and sent from the message thread, so that a
// value always reaches the peer inside the gesture around it.

void HostedPlugin::audioProcessorParameterChanged (juce::AudioProcessor*, int parameterIndex, float newValue)
{
    parameterReports.push (ParameterReportQueue::Kind::changed, parameterIndex, newValue);
    triggerAsyncUpdate();
}

void HostedPlugin::audioProcessorChanged (juce::AudioProcessor* processor, const ChangeDetails& details)
{
    if (processor == nullptr)
        return;

    lastListenedLatency = processor->getLatencySamples();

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

void HostedPlugin::audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int parameterIndex)
{
    parameterReports.push (ParameterReportQueue::Kind::gestureBegin, parameterIndex);
    triggerAsyncUpdate();
}

void HostedPlugin::audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int parameterIndex)
{
    parameterReports.push (ParameterReportQueue::Kind::gestureEnd, parameterIndex);
    triggerAsyncUpdate();
}

void HostedPlugin::handleAsyncUpdate()
{
    deliverReports();
}

void HostedPlugin::deliverReports()
{
    JUCE_ASSERT_MESSAGE_THREAD

    sendParameterReports();

    if (latencyAnnounced.exchange (false))
        checkLatency (true);
}

void HostedPlugin::sendParameterReports()
{
    bool overflowed = false;
    const auto count = parameterReports.takeAll (*reportsToSend, overflowed);

    for (int i = 0; i < count; ++i)
    {
        const auto& report = (*reportsToSend)[(size_t) i];

        switch (report.kind)
        {
            case ParameterReportQueue::Kind::changed:       owner.sendParameterChanged (report.parameterIndex, (double) report.value); break;
            case ParameterReportQueue::Kind::gestureBegin:  owner.sendChangeGestureBegin (report.parameterIndex); break;
            case ParameterReportQueue::Kind::gestureEnd:    owner.sendChangeGestureEnd (report.parameterIndex); break;
        }
    }

    if (! overflowed)
        return;

    // Reports were lost: the peer gets every value as it is now, so that it
    // ends with what the plug-in holds.
    const auto total = plugin != nullptr ? numParameters (*plugin) : 0;
    writeToLogFile ("parameter reports overflowed the queue; sending all " + juce::String (total) + " parameter values");

    for (int i = 0; i < total; ++i)
        owner.sendParameterChanged (i, (double) parameterValue (*plugin, i));
}

int HostedPlugin::currentPluginLatency() const
{
    if (plugin == nullptr)
        return 0;

    if (formatName == "VST")
    {
        // The plug-in writes its effect record's delay on its own threads,
        // and only some announce it; the one word is read as it stands.
        if (auto* effect = effectRecordOf (*plugin))
            return juce::jmax (0, (int) __atomic_load_n (&effect->initialDelay, __ATOMIC_RELAXED));
    }

    return juce::jmax (0, plugin->getLatencySamples());
}

void HostedPlugin::checkLatency (bool announced)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (plugin == nullptr)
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
        owner.sendLatencyChanged (now, announced);
}

//==============================================================================
// Creation and lifetime.

bool HostedPlugin::create (const juce::XmlElement& request, juce::XmlElement& reply)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto pluginName = ProtocolValues::readString (request, attr::pluginName);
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
        replacePlugin (std::move (instance));

        if (plugin != nullptr)
            break;

        writeToLogFile ("nullptr instance created");
    }

    // No format knowing the file is a failed creation too; a plug-in loaded
    // before stays as it is.
    if (plugin == nullptr || description == nullptr)
    {
        writeToLogFile ("creationFailed");
        reply.setAttribute (attr::creationFailed, "true");
        return false;
    }

    formatName = description->pluginFormatName;

    parameterGate = std::make_unique<ParameterChangeGate> (numParameters (*plugin));
    audioThread = std::make_unique<AudioThread> (pluginIndex);
    audioThread->setPlugin (plugin.get());
    audioThread->setParameterGate (parameterGate.get());

    if (auto* effect = formatName == "VST" ? effectRecordOf (*plugin) : nullptr)
        audioThread->setLatencyWord (reinterpret_cast<const int*> (&effect->initialDelay));

    peerWantsLatencyChanges = ProtocolValues::readBool (request, attr::reportLatencyChanges);
    latencyPeerKnows = currentPluginLatency();
    lastListenedLatency = latencyPeerKnows;

    fillCreationReply (reply, *description);

    if (ProtocolValues::readBool (request, attr::pluginDetails))
        addPluginDetails (reply);

    // The log shows the creation reply without the descriptions.
    const auto logged = reply.toString();

    if (request.hasAttribute (attr::parameterDescriptions))
        addParameterDescriptions (reply, ProtocolValues::readInt (request, attr::parameterDescriptions));

    // Listened to from now on; what it reports is sent after the creation
    // reply, which the connection sends once this returns.
    plugin->addListener (this);
    latencyPoll.startTimer (latencyPollIntervalMs);

    loadedInPlexora = ProtocolValues::readBool (request, attr::fromPlexora);
    writeToLogFile (loadedInPlexora ? "loaded in Plexora" : "loaded as bridged plugin");
    writeToLogFile (logged);
    return true;
}

void HostedPlugin::replacePlugin (std::unique_ptr<juce::AudioPluginInstance> newPlugin)
{
    // Everything that may still call the old plug-in goes first: its audio
    // thread (stopped and deleted), its editors, and this object as its
    // listener.
    deleteAudioThread();
    owner.pluginGoing();

    letGoOfPlugin();
    plugin = std::move (newPlugin);
}

void HostedPlugin::adoptPlugin (std::unique_ptr<juce::AudioPluginInstance> newPlugin)
{
    replacePlugin (std::move (newPlugin));
}

void HostedPlugin::adoptAudioThread (std::unique_ptr<AudioThread> thread)
{
    deleteAudioThread();
    audioThread = std::move (thread);
}

void HostedPlugin::letGoOfPlugin()
{
    latencyPoll.stopTimer();

    if (plugin != nullptr)
        plugin->removeListener (this);

    // One that an audio thread stuck in it may still run is never deleted.
    if (pluginHeldByStuckThread)
        PluginDisposal::abandon (std::move (plugin));
    else
        PluginDisposal::deleteLater (std::move (plugin));

    pluginHeldByStuckThread = false;
}

void HostedPlugin::deleteAudioThread()
{
    JUCE_ASSERT_MESSAGE_THREAD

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

void HostedPlugin::fillCreationReply (juce::XmlElement& reply, const juce::PluginDescription& description) const
{
    auto& p = *plugin;
    const auto numInputBuses = p.getBusCount (true);
    const auto mainChannels = [&p] (bool isInput)
    {
        auto* bus = p.getBus (isInput, 0);
        return bus != nullptr ? bus->getNumberOfChannels() : 0;
    };
    const auto numMainInputChannels = mainChannels (true);

    ProtocolValues::writeInt (reply, attr::pluginIndex, pluginIndex);
    ProtocolValues::writeInt (reply, attr::latency, latencyPeerKnows);
    ProtocolValues::writeInt (reply, attr::numInputBuses, numInputBuses);
    ProtocolValues::writeInt (reply, attr::numMainInputChannels, numMainInputChannels);
    ProtocolValues::writeInt (reply, attr::numMainOutputChannels, mainChannels (false));
    ProtocolValues::writeString (reply, attr::name, p.getName());
    ProtocolValues::writeString (reply, attr::manufacturer, description.manufacturerName == "-" ? juce::String ("Velmor")
                                                                                            : description.manufacturerName);
    ProtocolValues::writeBool (reply, attr::acceptsMidi, p.acceptsMidi());
    ProtocolValues::writeBool (reply, attr::producesMidi, p.producesMidi());

    if (numInputBuses > 1)
        ProtocolValues::writeInt (reply, attr::numSideInputChannels, p.getTotalNumInputChannels() - numMainInputChannels);

    auto element = description.createXml();

    // The peer's description carries the attributes up to "uid" only.
    element->removeAttribute ("hasARAExtension");
    reply.addChildElement (element.release());
}

double HostedPlugin::pluginTailSeconds() const
{
    if (plugin == nullptr)
        return 0.0;

    if (formatName == "VST")
    {
        if (auto* effect = effectRecordOf (*plugin))
        {
            if ((effect->flags & Vst2::effFlagsNoSoundInStop) != 0)
                return 0.0;

            const auto samples = (juce::int64) effect->dispatcher (effect, vst2GetTailSizeOpcode, 0, 0, nullptr, 0.0f);
            const auto sampleRate = plugin->getSampleRate();

            // 1 is how a plug-in says "no tail"; 2^31 - 1 and more, "for ever".
            if (samples >= std::numeric_limits<juce::int32>::max())
                return std::numeric_limits<double>::infinity();

            return samples > 1 && sampleRate > 0 ? (double) samples / sampleRate : 0.0;
        }
    }

    return plugin->getTailLengthSeconds();
}

void HostedPlugin::addPluginDetails (juce::XmlElement& reply) const
{
    auto& p = *plugin;
    ProtocolValues::writeBool (reply, attr::hasEditor, p.hasEditor());
    ProtocolValues::writeDouble (reply, attr::tailLengthSeconds, pluginTailSeconds());

    if (formatName != "VST")
        return;

    if (auto* effect = effectRecordOf (p))
    {
        ProtocolValues::writeInt (reply, attr::vstFlags, effect->flags);
        ProtocolValues::writeInt (reply, attr::vstVersion, effect->version);
        ProtocolValues::writeInt (reply, attr::vstCategory, (int) effect->dispatcher (effect, Vst2::effGetPlugCategory, 0, 0, nullptr, 0.0f));
        ProtocolValues::writeInt (reply, attr::vstVendorVersion, (int) effect->dispatcher (effect, Vst2::effGetVendorVersion, 0, 0, nullptr, 0.0f));
    }
}

void HostedPlugin::addParameterDescriptions (juce::XmlElement& reply, int count)
{
    // Each child is answered by the operation behind the single request, so
    // the two ways of asking always agree.
    using Question = void (HostedPlugin::*) (const juce::XmlElement&, juce::XmlElement&);

    struct Answerer
    {
        const char* message;
        Question answer;
    };

    static constexpr Answerer parameterQuestions[] = {
        { msg::getParameterName,          &HostedPlugin::getParameterName },
        { msg::getParameterID,            &HostedPlugin::getParameterID },
        { msg::getParameter,              &HostedPlugin::getParameter },
        { msg::getParameterDefaultValue,  &HostedPlugin::getParameterDefaultValue },
        { msg::getParameterText,          &HostedPlugin::getParameterText },
        { msg::isParameterAutomatable,    &HostedPlugin::isParameterAutomatable },
        { msg::isMetaParameter,           &HostedPlugin::isMetaParameter },
    };

    // A parameter child answers the protocol's list of parameter questions,
    // all of them and nothing else.
    static_assert (std::size (parameterQuestions) == std::size (protocol::parameterQuestions));
    static_assert ([]
    {
        for (size_t i = 0; i < std::size (parameterQuestions); ++i)
            if (std::string_view (parameterQuestions[i].message) != protocol::parameterQuestions[i].message)
                return false;

        return true;
    }());

    getNumParameters (reply);
    getNumPrograms (reply);
    getCurrentProgram (reply);

    const auto limit = juce::jlimit (0, maxDescriptionsInReply, count);
    const auto parameters = juce::jmin (limit, reply.getIntAttribute (attr::numParameters));
    const auto programs = juce::jmin (limit, reply.getIntAttribute (attr::numPrograms));

    for (int i = 0; i < parameters; ++i)
    {
        juce::XmlElement question ("question");
        ProtocolValues::writeInt (question, attr::index, i);
        auto* answer = reply.createNewChildElement (elem::parameter);
        ProtocolValues::writeInt (*answer, attr::index, i);

        for (const auto& asked : parameterQuestions)
            (this->*asked.answer) (question, *answer);
    }

    for (int i = 0; i < programs; ++i)
    {
        juce::XmlElement question ("question");
        ProtocolValues::writeInt (question, attr::index, i);
        auto* answer = reply.createNewChildElement (elem::program);
        ProtocolValues::writeInt (*answer, attr::index, i);
        getProgramName (question, *answer);
    }
}

//==============================================================================
// The peer's requests.

bool HostedPlugin::prepareToPlay (const juce::XmlElement& request, juce::XmlElement& reply)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto sampleRate = ProtocolValues::readDouble (request, attr::sampleRate);
    const auto samplesPerBlock = ProtocolValues::readInt (request, attr::samplesPerBlock);
    const auto numChans = ProtocolValues::readInt (request, attr::numChans);

    writeToLogFile ("prepareToPlay: " + juce::String (pluginIndex) + " with chans: " + juce::String (numChans)
                      + " and samples " + juce::String (samplesPerBlock));

    int latencySamples = lastListenedLatency;

    // The optional audio transport and real-time scheduling, asked for with
    // attributes that a peer which does not know them never sends; the reply
    // carries the outcome only to a peer that asked.
    const bool transportAsked = request.hasAttribute (attr::audioTransport);
    const auto transportWanted = ProtocolValues::readString (request, attr::audioTransport);
    const bool sharedMemoryWanted = transportWanted == protocol::transport::sharedMemory;
    const bool realtimeAsked = request.hasAttribute (attr::realtimePriority) && ProtocolValues::readBool (request, attr::realtimePriority);
    bool realtimeGranted = false;

    // A peer that sends more MIDI in one block than the 64 KiB that every
    // Hostling takes asks how much this one takes.
    const bool midiBytesAsked = request.hasAttribute (attr::midiBytesPerBlock);

    if (transportAsked)
        writeToLogFile ("audio transport asked for: " + transportWanted);

    if (transportAsked && ! sharedMemoryWanted && transportWanted != protocol::transport::pipes)
        writeToLogFile ("unknown audio transport, audio pipes kept: " + transportWanted);

    if (audioThread != nullptr)
    {
        if (samplesPerBlock == 0)
            return false;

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

        if (plugin != nullptr)
        {
            writeToLogFile ("prepareToPlay plugin...");
            audioThread->attachPlayHead();
            hostlingPreparesPlugin = true;
            plugin->prepareToPlay (sampleRate, juce::jlimit (0, AudioThread::maxBlockSize, samplesPerBlock));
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

    ProtocolValues::writeInt (reply, attr::latencySamples, latencySamples);

    if (transportAsked)
    {
        const bool shared = audioThread != nullptr && audioThread->isUsingSharedRegion();
        ProtocolValues::writeString (reply, attr::audioTransport, shared ? protocol::transport::sharedMemory : protocol::transport::pipes);

        if (shared)
        {
            ProtocolValues::writeString (reply, attr::sharedMemoryName, audioThread->getSharedRegionName());
            ProtocolValues::writeInt (reply, attr::sharedMemorySize, (int) audioThread->getSharedRegionSize());
        }
    }

    if (realtimeAsked)
        ProtocolValues::writeBool (reply, attr::realtimePriority, realtimeGranted);

    if (midiBytesAsked)
        ProtocolValues::writeInt (reply, attr::midiBytesPerBlock,
                                  juce::jlimit (0, AudioBlockFrame::maxMidiBytes, ProtocolValues::readInt (request, attr::midiBytesPerBlock)));

    return true;
}

bool HostedPlugin::getStateInformation (juce::XmlElement& reply)
{
    writeToLogFile ("getStateInformation:");

    if (plugin == nullptr)
    {
        writeToLogFile ("no wrappedPlugin in getStateInformation");
        return false;
    }

    // The plug-in makes its state while its audio thread goes on processing,
    // as workstations ask for it; neither the plug-in's call nor the writing
    // of the reply holds anything that the audio thread needs.
    writeToLogFile ("requesting info from wrapped plugin...");
    juce::MemoryBlock state;
    plugin->getStateInformation (state);
    writeToLogFile ("done!");

    reply.addTextElement (ProtocolValues::encodeStateText (state));
    return true;
}

void HostedPlugin::setStateInformation (const juce::XmlElement& request)
{
    if (auto* text = request.getFirstChildElement())
    {
        juce::MemoryBlock state;

        if (ProtocolValues::decodeStateText (text->getText(), state) && plugin != nullptr)
            plugin->setStateInformation (state.getData(), (int) state.getSize());
    }
}

void HostedPlugin::getName (juce::XmlElement& reply)
{
    ProtocolValues::writeString (reply, attr::name, plugin != nullptr ? plugin->getName().replace (" ", "_")
                                                                  : juce::String());
}

void HostedPlugin::acceptsMidi (juce::XmlElement& reply)
{
    ProtocolValues::writeBool (reply, attr::acceptsMidi, plugin != nullptr && plugin->acceptsMidi());
}

void HostedPlugin::producesMidi (juce::XmlElement& reply)
{
    ProtocolValues::writeBool (reply, attr::producesMidi, plugin != nullptr && plugin->producesMidi());
}

void HostedPlugin::getTailLengthSeconds (juce::XmlElement& reply)
{
    ProtocolValues::writeDouble (reply, attr::tailLengthSeconds, pluginTailSeconds());
}

void HostedPlugin::getNumPrograms (juce::XmlElement& reply)
{
    ProtocolValues::writeInt (reply, attr::numPrograms, plugin != nullptr ? plugin->getNumPrograms() : 1);
}

void HostedPlugin::getCurrentProgram (juce::XmlElement& reply)
{
    ProtocolValues::writeInt (reply, attr::currentProgram, plugin != nullptr ? plugin->getCurrentProgram() : 0);
}

void HostedPlugin::setCurrentProgram (const juce::XmlElement& request)
{
    if (plugin != nullptr)
        plugin->setCurrentProgram (ProtocolValues::readInt (request, attr::index));
}

void HostedPlugin::getProgramName (const juce::XmlElement& request, juce::XmlElement& reply)
{
    ProtocolValues::writeString (reply, attr::programName,
                                 plugin != nullptr ? plugin->getProgramName (ProtocolValues::readInt (request, attr::index))
                                                   : juce::String());
}

void HostedPlugin::changeProgramName (const juce::XmlElement& request)
{
    if (plugin != nullptr)
        plugin->changeProgramName (ProtocolValues::readInt (request, attr::index),
                                   ProtocolValues::readString (request, attr::newName));
}

void HostedPlugin::getNumParameters (juce::XmlElement& reply)
{
    ProtocolValues::writeInt (reply, attr::numParameters, plugin != nullptr ? numParameters (*plugin) : 0);
}

void HostedPlugin::getParameterName (const juce::XmlElement& request, juce::XmlElement& reply)
{
    ProtocolValues::writeString (reply, attr::parameterName,
                                 plugin != nullptr ? parameterName (*plugin, ProtocolValues::readInt (request, attr::index))
                                                   : juce::String());
}

void HostedPlugin::getParameterID (const juce::XmlElement& request, juce::XmlElement& reply)
{
    ProtocolValues::writeString (reply, attr::parameterID,
                                 plugin != nullptr ? parameterID (*plugin, ProtocolValues::readInt (request, attr::index))
                                                   : juce::String());
}

void HostedPlugin::getParameter (const juce::XmlElement& request, juce::XmlElement& reply)
{
    if (plugin != nullptr)
        ProtocolValues::writeDouble (reply, attr::parameter,
                                     (double) parameterValue (*plugin, ProtocolValues::readInt (request, attr::index)));
    else
        ProtocolValues::writeInt (reply, attr::parameter, 0);
}

void HostedPlugin::getParameterText (const juce::XmlElement& request, juce::XmlElement& reply)
{
    ProtocolValues::writeString (reply, attr::parameterText,
                                 plugin != nullptr ? parameterText (*plugin, ProtocolValues::readInt (request, attr::index))
                                                   : juce::String());
}

void HostedPlugin::getParameterDefaultValue (const juce::XmlElement& request, juce::XmlElement& reply)
{
    if (plugin != nullptr)
        ProtocolValues::writeDouble (reply, attr::parameterDefaultValue,
                                     (double) parameterDefaultValue (*plugin, ProtocolValues::readInt (request, attr::index)));
    else
        ProtocolValues::writeInt (reply, attr::parameterDefaultValue, 0);
}

void HostedPlugin::setParameter (const juce::XmlElement& request)
{
    // A numbered value ("sequence") older than one that came with a block
    // in the meantime is dropped by the gate.
    if (plugin != nullptr && parameterGate != nullptr)
        parameterGate->apply (*plugin, ProtocolValues::readInt (request, attr::index),
                              (float) ProtocolValues::readDouble (request, attr::value),
                              (juce::uint32) request.getStringAttribute (attr::sequence).getLargeIntValue());
    else if (plugin != nullptr)
        setParameterValue (*plugin, ProtocolValues::readInt (request, attr::index),
                           (float) ProtocolValues::readDouble (request, attr::value));
}

void HostedPlugin::isParameterAutomatable (const juce::XmlElement& request, juce::XmlElement& reply)
{
    ProtocolValues::writeBool (reply, attr::parameterAutomatable,
                               plugin == nullptr || parameterAutomatable (*plugin, ProtocolValues::readInt (request, attr::index)));
}

void HostedPlugin::isMetaParameter (const juce::XmlElement& request, juce::XmlElement& reply)
{
    ProtocolValues::writeBool (reply, attr::metaParameter,
                               plugin == nullptr || metaParameter (*plugin, ProtocolValues::readInt (request, attr::index)));
}

void HostedPlugin::releaseResources()
{
    if (plugin != nullptr)
        plugin->releaseResources();
}

void HostedPlugin::isBusesLayoutSupported (const juce::XmlElement& request, juce::XmlElement& reply)
{
    bool supported = false;

    if (plugin != nullptr)
    {
        const auto numInputBuses = ProtocolValues::readInt (request, attr::numInputBuses);
        const auto numOutputBuses = ProtocolValues::readInt (request, attr::numOutputBuses);

        // A layout with other bus counts than the plug-in's is never supported;
        // checking that first bounds what the peer's numbers may size.
        if (numInputBuses == plugin->getBusCount (true) && numOutputBuses == plugin->getBusCount (false))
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

            addBuses (layout.inputBuses, numInputBuses, attr::inputBusPrefix);
            addBuses (layout.outputBuses, numOutputBuses, attr::outputBusPrefix);

            supported = plausible && plugin->checkBusesLayoutSupported (layout);
        }
    }

    ProtocolValues::writeBool (reply, attr::isBusesLayoutSupported, supported);
}

} // namespace qarn
