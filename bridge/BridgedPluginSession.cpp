#include "BridgedPluginSession.h"
#include "BridgeLog.h"
#include "ListeningSocketOwner.h"

namespace qarn
{

namespace
{
    /** The state letter of a process or thread from its stat file ("R", "S", "T", ...). */
    char stateIn (const juce::File& statFile)
    {
        const auto stat = statFile.loadFileAsString().fromLastOccurrenceOf (")", false, false).trim();
        return stat.isNotEmpty() ? (char) stat[0] : 0;
    }
}

BridgedPluginSession::BridgedPluginSession()
{
    connection.isPeerStopped = [this] { return lease.processId > 0 && (hostlingIsStopped() || ! SharedHostling::isAlive (lease.processId)); };
    connection.isPeerWorking = [this] { return hostlingIsWorking(); };
}

BridgedPluginSession::~BridgedPluginSession()
{
    finish();
}

bool BridgedPluginSession::hostlingIsStopped() const
{
    if (lease.processId <= 0)
        return false;

    const auto state = stateIn (juce::File ("/proc/" + juce::String (lease.processId) + "/stat"));
    return state == 'T' || state == 't';
}

bool BridgedPluginSession::hostlingIsWorking() const
{
    if (lease.processId <= 0 || ! SharedHostling::isAlive (lease.processId))
        return false;

    // Hostling's audio threads run with every block the workstation plays;
    // they say nothing about the threads that answer requests.
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc/" + juce::String (lease.processId) + "/task"),
                                                            false, "*", juce::File::findDirectories))
    {
        const auto state = stateIn (entry.getFile().getChildFile ("stat"));

        if ((state == 'R' || state == 'D')
             && ! entry.getFile().getChildFile ("comm").loadFileAsString().startsWith ("QARNAudio"))
            return true;
    }

    return false;
}

bool BridgedPluginSession::start (const BridgeIdentity& identity, double dpi, juce::String& error)
{
    const auto& plugin = identity.plugin;
    const auto architecture = SharedHostling::architectureOf (juce::File (plugin.fileOrIdentifier));
    emulated = architecture == SharedHostling::Architecture::i386 && ! SharedHostling::kernelRunsI386();

    // A Hostling started here that ends before it listens could not take its
    // port (another program took it after it was chosen): a fresh one is
    // started on another port, a few times.
    for (int attempt = 1;; ++attempt)
    {
        lease = SharedHostling::acquire (architecture, identity.bundle.getParentDirectory(), error);

        if (! lease.isValid())
        {
            error = "Hostling could not be started for \"" + plugin.name + "\": " + error + ".";
            BridgeLog::write (error);
            return false;
        }

        started = true;
        BridgeLog::write ((lease.startedNow ? "started Hostling " : "joined Hostling ")
                            + SharedHostling::nameOf (architecture) + (emulated ? " under qemu-i386" : "")
                            + ", process " + juce::String (lease.processId) + ", port " + juce::String (lease.port));

        const auto outcome = connectToOwnHostling (emulated ? emulatedConnectTimeoutMs : connectTimeoutMs, error);

        if (outcome == ConnectOutcome::connected)
            break;

        BridgeLog::write (error);

        if (outcome == ConnectOutcome::endedBeforeListening && lease.startedNow && attempt < maxStartAttempts)
        {
            SharedHostling::release (lease);
            started = false;
            continue;
        }

        return false;
    }

    if (dpi > 0)
        connection.sendDPI (dpi);

    const int creationTimeout = emulated ? emulatedCreationTimeoutMs : creationTimeoutMs;
    loadFailed = true;      // until the plug-in is loaded and its pipes are open
    auto creation = connection.makeRequest ("SendPluginName");
    creation.setAttribute ("PluginName", plugin.fileOrIdentifier);
    creation.setAttribute ("fromPlexora", 0);
    creation.setAttribute ("pluginDetails", 1);
    creation.setAttribute ("reportLatencyChanges", 1);
    auto reply = connection.request (creation, creationTimeout);

    if (reply == nullptr)
    {
        if (connection.abandonWaitsWhen != nullptr && connection.abandonWaitsWhen())
        {
            error = "The instance was closed while \"" + plugin.name + "\" was loading.";
            BridgeLog::write (error);
            return false;
        }

        if (! connection.isOpen())
        {
            error = "\"" + plugin.name + "\" crashed Hostling while it was loading.\n"
                    "The plug-in cannot be used through the bridge as it is.";
        }
        else
        {
            error = "\"" + plugin.name + "\" did not finish loading within "
                      + juce::String (creationTimeout / 1000) + " seconds, so Hostling was stopped.";
            connection.close();
            SharedHostling::kill (lease);
        }

        BridgeLog::write (error);
        return false;
    }

    if (reply->getBoolAttribute ("creationFailed"))
    {
        error = "Hostling could not load \"" + plugin.name + "\" from " + plugin.fileOrIdentifier + ".";
        BridgeLog::write (error);
        return false;
    }

    properties.pluginIndex = reply->getIntAttribute ("pluginIndex");
    properties.latency = juce::jmax (0, reply->getIntAttribute ("latency"));
    properties.numInputBuses = reply->getIntAttribute ("numInputBuses");
    properties.numMainInputChannels = juce::jlimit (0, 64, reply->getIntAttribute ("numMainInputChannels"));
    properties.numMainOutputChannels = juce::jlimit (0, 64, reply->getIntAttribute ("numMainOutputChannels"));
    properties.name = reply->getStringAttribute ("name");
    properties.manufacturer = reply->getStringAttribute ("manufacturer");
    properties.acceptsMidi = reply->getBoolAttribute ("acceptsMidi");
    properties.producesMidi = reply->getBoolAttribute ("producesMidi");
    properties.hasEditor = reply->getBoolAttribute ("hasEditor", true);
    properties.tailLengthSeconds = juce::jmax (0.0, reply->getDoubleAttribute ("tailLengthSeconds"));
    properties.isVst2 = reply->hasAttribute ("vstFlags");
    properties.vstFlags = reply->getIntAttribute ("vstFlags");
    properties.vstCategory = reply->getIntAttribute ("vstCategory");
    properties.vstVersion = reply->getIntAttribute ("vstVersion");
    properties.vstVendorVersion = reply->getIntAttribute ("vstVendorVersion");

    if (auto* description = reply->getChildByName ("PLUGIN"))
        properties.version = description->getStringAttribute ("version");

    if (! audio.pipes.open (properties.pluginIndex))
    {
        error = "The audio pipes of \"" + plugin.name + "\" could not be opened (only FIFOs of this user"
                " are used, never through a link).";
        BridgeLog::write (error);
        return false;
    }

    loadFailed = false;
    BridgeLog::write ("loaded " + plugin.fileOrIdentifier + " as plug-in " + juce::String (properties.pluginIndex));
    return true;
}

BridgedPluginSession::ConnectOutcome BridgedPluginSession::connectToOwnHostling (int timeoutMs, juce::String& error)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    // Nothing is sent before the listening socket is known to be the leased
    // Hostling's own: it is checked before connecting, and once more after,
    // so that a listener that took the port in between is found too.
    auto isOwnHostlingListening = [this, &error] (bool& foreign)
    {
        juce::String holder;
        const auto verdict = ListeningSocketOwner::check (lease.port, lease.processId, holder);
        foreign = verdict == ListeningSocketOwner::Verdict::someoneElse;

        if (foreign)
            error = "Refused to connect to Hostling " + juce::String (lease.processId) + ": " + holder
                      + ". Nothing was sent to it.";

        return verdict == ListeningSocketOwner::Verdict::thatProcess;
    };

    for (;;)
    {
        bool foreign = false;

        if (isOwnHostlingListening (foreign) && connection.connect (lease.port, 200))
        {
            if (isOwnHostlingListening (foreign))
                return ConnectOutcome::connected;

            connection.close();
        }

        if (foreign && ! SharedHostling::isAlive (lease.processId))
            foreign = false; // it ended and its port was taken: judged below

        if (connection.abandonWaitsWhen != nullptr && connection.abandonWaitsWhen())
        {
            error = "The instance was closed while Hostling was starting.";
            return ConnectOutcome::abandoned;
        }

        if (foreign)
        {
            // A Hostling started here cannot serve without its port; a
            // recorded one is no longer believed, so the next copy starts its own.
            if (lease.startedNow)
                SharedHostling::kill (lease);
            else
                SharedHostling::forget (lease);

            return ConnectOutcome::refused;
        }

        if (! SharedHostling::isAlive (lease.processId))
        {
            error = "Hostling ended before it accepted a connection.";
            return ConnectOutcome::endedBeforeListening;
        }

        if (juce::Time::getMillisecondCounter() > deadline)
        {
            error = "Hostling did not accept a connection in time.";
            SharedHostling::kill (lease);
            return ConnectOutcome::timedOut;
        }

        juce::Thread::sleep (20);
    }
}

AudioStreamClient::Options BridgedPluginSession::audioStreamOptions()
{
    AudioStreamClient::Options options;

    if (juce::SystemStats::getEnvironmentVariable ("QARN_BRIDGE_AUDIO_TRANSPORT", {}) == "pipes")
    {
        options.transport = AudioStreamClient::Transport::pipes;
        options.realtimePriority = false;
    }

    return options;
}

bool BridgedPluginSession::hostlingAnswers()
{
    const auto deadline = juce::Time::getMillisecondCounter()
                            + (juce::uint32) (emulated ? emulatedCreationTimeoutMs : creationTimeoutMs);

    for (;;)
    {
        if (! connection.isOpen() || hostlingIsStopped() || ! SharedHostling::isAlive (lease.processId))
            return false;

        if (connection.getNumPrograms (1000).has_value())
            return true;

        if (! hostlingIsWorking() || juce::Time::getMillisecondCounter() > deadline
             || (connection.abandonWaitsWhen != nullptr && connection.abandonWaitsWhen()))
            return false;
    }
}

void BridgedPluginSession::stopHungHostling()
{
    BridgeLog::write ("Hostling " + juce::String (lease.processId) + " does not answer; it is stopped");
    connection.close();
    SharedHostling::kill (lease);
}

void BridgedPluginSession::finish (int replyWaitMs)
{
    if (finished || ! started)
        return;

    finished = true;
    audio.close();

    const bool wasOpen = connection.isOpen();
    const bool hangs = hostlingIsStopped() || ! connection.isAnswering();

    // Without a wait when Hostling hangs: it handles "PluginDeleted" (or the
    // closed connection) in order whenever it runs again.
    if (wasOpen)
        connection.pluginDeleted (hangs ? 0 : replyWaitMs);

    const bool last = SharedHostling::release (lease);

    if (wasOpen && last)
        connection.lastPluginDeleted();

    connection.close();

    if (last)
    {
        BridgeLog::write ("last instance gone, Hostling " + juce::String (lease.processId) + " ends");
        SharedHostling::reap (lease.processId, hangs ? 0 : 3000);
    }
}

} // namespace qarn
