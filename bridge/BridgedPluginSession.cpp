/*
 * Runs one bridged plug-in instance against a Hostling process. start loads a plug-in that has
 * never loaded through the bridge in a throwaway session with a Hostling of its own, and only
 * after that succeeds loads it in the shared Hostling. startIn leases a Hostling, connects only
 * once the port is seen to belong to that process, sends the creation request, copies the reply
 * into properties and, when shared, opens the audio pipes. hostlingAnswers and the /proc readers
 * tell a busy Hostling from a hung one, and finish tells Hostling the plug-in is gone and gives
 * the lease back.
 */
#include "BridgedPluginSession.h"
#include "ProtocolCatalogue.h"
#include "MonotonicClock.h"
#include "BridgeLog.h"
#include "HostlingLiveness.h"
#include "ListeningSocketOwner.h"
#include "PluginLoadHistory.h"

namespace qarn
{
namespace msg = protocol::message;
namespace attr = protocol::attribute;
namespace elem = protocol::element;


namespace
{
    /** The state letter of a process or thread from its stat file ("R", "S", "T", ...). */
    char stateIn (const juce::File& statFile)
    {
        // A stat line reads "pid (name) state ...", and the name may hold spaces or parentheses,
        // so the state is the first character after the last ")"; a missing or empty file gives 0,
        // which matches no letter tested.
        const auto stat = statFile.loadFileAsString().fromLastOccurrenceOf (")", false, false).trim();
        return stat.isNotEmpty() ? (char) stat[0] : 0;
    }
}

BridgedPluginSession::BridgedPluginSession()
{
    // The peer can count as stopped only once a Hostling process is leased: then when it is
    // suspended or no longer alive.
    connection.isPeerStopped = [this] { return lease.processId > 0 && (hostlingIsStopped() || ! SharedHostling::isAlive (lease.processId)); };
    connection.isPeerWorking = [this] { return hostlingIsWorking(); };
}

BridgedPluginSession::~BridgedPluginSession()
{
    // finish returns at once if the session never started or has already finished, so this adds
    // nothing after an explicit finish.
    finish();
}

bool BridgedPluginSession::hostlingIsStopped() const
{
    if (lease.processId <= 0)
        return false;

    const auto state = stateIn (juce::File ("/proc/" + juce::String (lease.processId) + "/stat"));
    // 'T' is a stopped process and 't' one stopped under tracing.
    return state == 'T' || state == 't';
}

bool BridgedPluginSession::hostlingIsWorking() const
{
    // Hostling's audio threads run with every block the workstation plays;
    // they say nothing about the threads that answer requests.
    return hostlingHasRunnableThread ([] (const juce::String& name) { return ! name.startsWith ("QARNAudio"); });
}

bool BridgedPluginSession::hostlingHasRunnableThread (const std::function<bool (const juce::String&)>& counts) const
{
    if (lease.processId <= 0 || ! SharedHostling::isAlive (lease.processId))
        return false;

    // Each directory under /proc/<pid>/task is one thread; 'R' (running or runnable) and 'D'
    // (uninterruptible wait) count as working, and `counts` filters by the thread's name from its
    // comm file.
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc/" + juce::String (lease.processId) + "/task"),
                                                            false, "*", juce::File::findDirectories))
    {
        const auto state = stateIn (entry.getFile().getChildFile ("stat"));

        if ((state == 'R' || state == 'D') && counts (entry.getFile().getChildFile ("comm").loadFileAsString().trim()))
            return true;
    }

    return false;
}

bool BridgedPluginSession::start (const BridgeIdentity& identity, double dpi, juce::String& error)
{
    if (! PluginLoadHistory::hasLoadedBefore (identity))
    {
        BridgeLog::write ("\"" + identity.plugin.name + "\" has not loaded through the bridge before:"
                          " it is loaded in a Hostling of its own first");

        // Only to see that it loads: that Hostling ends as soon as it has.
        BridgedPluginSession trial;
        // The trial shares the abandon condition, so closing the instance also cuts the trial's
        // waits short.
        trial.connection.abandonWaitsWhen = connection.abandonWaitsWhen;
        const bool loaded = trial.startIn (identity, 0.0, error, true);
        // The trial's emulation and load result are copied before it ends, so the caller sees them
        // even when the load failed; finish then ends the trial's own Hostling.
        emulated = trial.emulated;
        loadFailed = trial.loadFailed;
        trial.finish();

        if (! loaded)
            return false;

        // Recorded only after a successful trial, so later starts go straight to the shared
        // Hostling.
        PluginLoadHistory::noteLoaded (identity);
        BridgeLog::write ("\"" + identity.plugin.name + "\" loaded in a Hostling of its own; it is loaded in the shared one");
    }

    return startIn (identity, dpi, error, false);
}

bool BridgedPluginSession::startIn (const BridgeIdentity& identity, double dpi, juce::String& error, bool alone)
{
    const auto& plugin = identity.plugin;
    const auto architecture = SharedHostling::architectureOf (juce::File (plugin.fileOrIdentifier));
    // Emulation means an i386 plug-in on a kernel that cannot run 32-bit programs, and it selects
    // the longer connect and creation timeouts.
    emulated = architecture == SharedHostling::Architecture::i386 && ! SharedHostling::kernelRunsI386();

    // A Hostling started here that ends before it listens could not take its
    // port (another program took it after it was chosen): a fresh one is
    // started on another port, a few times.
    for (int attempt = 1;; ++attempt)
    {
        lease = alone ? SharedHostling::startOwn (architecture, identity.bundle.getParentDirectory(), error)
                      : SharedHostling::acquire (architecture, identity.bundle.getParentDirectory(), error);

        if (! lease.isValid())
        {
            error = "Hostling could not be started for \"" + plugin.name + "\": " + error + ".";
            BridgeLog::write (error);
            return false;
        }

        // Marks that a lease is held, so finish releases it even if a later step fails.
        started = true;
        BridgeLog::write ((alone ? "started a Hostling of its own " : lease.startedNow ? "started Hostling " : "joined Hostling ")
                            + SharedHostling::nameOf (architecture) + (emulated ? " under qemu-i386" : "")
                            + ", process " + juce::String (lease.processId) + ", port " + juce::String (lease.port));

        const auto outcome = connectToOwnHostling (emulated ? emulatedConnectTimeoutMs : connectTimeoutMs, error);

        if (outcome == ConnectOutcome::connected)
            break;

        BridgeLog::write (error);

        // Only a Hostling this session started, which ended before listening, is released and
        // replaced, up to maxStartAttempts; a joined Hostling, a refusal, a time-out or
        // abandonment fails at once, with the lease still held until finish.
        if (outcome == ConnectOutcome::endedBeforeListening && lease.startedNow && attempt < maxStartAttempts)
        {
            SharedHostling::release (lease);
            started = false;
            continue;
        }

        return false;
    }

    // The trial passes a dpi of 0 and so sends none.
    if (dpi > 0)
        connection.sendDPI (dpi);

    const int creationTimeout = emulated ? emulatedCreationTimeoutMs : creationTimeoutMs;
    loadFailed = true;      // until the plug-in is loaded and its pipes are open
    auto creation = connection.makeRequest (msg::sendPluginName);
    creation.setAttribute (attr::pluginName, plugin.fileOrIdentifier);
    creation.setAttribute (attr::fromPlexora, 0);
    creation.setAttribute (attr::pluginDetails, 1);
    creation.setAttribute (attr::reportLatencyChanges, 1);
    creation.setAttribute (attr::parameterDescriptions, describedAtCreation);
    auto reply = connection.request (creation, creationTimeout);

    if (reply == nullptr)
    {
        // Abandonment is the instance's doing, not the plug-in's, so the load history is kept.
        if (connection.abandonWaitsWhen != nullptr && connection.abandonWaitsWhen())
        {
            error = "The instance was closed while \"" + plugin.name + "\" was loading.";
            BridgeLog::write (error);
            return false;
        }

        // Alone, no other instance was touched; in the shared Hostling the
        // plug-in had loaded before, and is tried alone again next time.
        const juce::String which = alone ? "its own Hostling" : "Hostling";
        const juce::String others = alone ? "\nNo other instance was touched." : juce::String();

        // Forgetting the history makes the next start load the plug-in alone first again.
        if (! alone)
            PluginLoadHistory::forget (identity);

        // A connection closed during loading is taken as a crash; an open one means the load timed
        // out, so Hostling is stopped rather than left busy with it.
        if (! connection.isOpen())
        {
            error = "\"" + plugin.name + "\" crashed " + which + " while it was loading.\n"
                    "The plug-in cannot be used through the bridge as it is." + others;
        }
        else
        {
            error = "\"" + plugin.name + "\" did not finish loading within "
                      + juce::String (creationTimeout / 1000) + " seconds, so " + which + " was stopped." + others;
            connection.close();
            SharedHostling::kill (lease);
        }

        BridgeLog::write (error);
        return false;
    }

    if (reply->getBoolAttribute (attr::creationFailed))
    {
        error = "Hostling could not load \"" + plugin.name + "\" from " + plugin.fileOrIdentifier + ".";
        BridgeLog::write (error);
        return false;
    }

    properties.pluginIndex = reply->getIntAttribute (attr::pluginIndex);
    // Reply values are bounded: latency and tail length at least zero, main channel counts between
    // 0 and 64.
    properties.latency = juce::jmax (0, reply->getIntAttribute (attr::latency));
    properties.numInputBuses = reply->getIntAttribute (attr::numInputBuses);
    properties.numMainInputChannels = juce::jlimit (0, 64, reply->getIntAttribute (attr::numMainInputChannels));
    properties.numMainOutputChannels = juce::jlimit (0, 64, reply->getIntAttribute (attr::numMainOutputChannels));
    properties.name = reply->getStringAttribute (attr::name);
    properties.manufacturer = reply->getStringAttribute (attr::manufacturer);
    properties.acceptsMidi = reply->getBoolAttribute (attr::acceptsMidi);
    properties.producesMidi = reply->getBoolAttribute (attr::producesMidi);
    // A reply without hasEditor is taken as having an editor.
    properties.hasEditor = reply->getBoolAttribute (attr::hasEditor, true);
    properties.tailLengthSeconds = juce::jmax (0.0, reply->getDoubleAttribute (attr::tailLengthSeconds));
    // isVst2 rests on whether vstFlags is present at all, not on its value.
    properties.isVst2 = reply->hasAttribute (attr::vstFlags);
    properties.vstFlags = reply->getIntAttribute (attr::vstFlags);
    properties.vstCategory = reply->getIntAttribute (attr::vstCategory);
    properties.vstVersion = reply->getIntAttribute (attr::vstVersion);
    properties.vstVendorVersion = reply->getIntAttribute (attr::vstVendorVersion);

    if (auto* description = reply->getChildByName (elem::pluginDescription))
        properties.version = description->getStringAttribute ("version");

    creationReply = std::move (reply);

    // A session alone only proves that the plug-in loads, so no audio pipes are opened.
    if (alone)
    {
        loadFailed = false;
        BridgeLog::write ("loaded " + plugin.fileOrIdentifier + " in a Hostling of its own");
        return true;
    }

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
    const auto deadline = MonotonicClock::deadlineIn (timeoutMs);

    // Nothing is sent before the listening socket is known to be the leased
    // Hostling's own: it is checked before connecting, and once more after,
    // so that a listener that took the port in between is found too.
    auto isOwnHostlingListening = [this, &error] (bool& foreign)
    {
        juce::String holder;
        const auto verdict = ListeningSocketOwner::check (lease.port, lease.processId, holder);
        // Only a listener known to be another process counts as foreign; any other verdict that is
        // not thatProcess just means trying again.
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

        // Checked before a refusal is judged, so a closed instance reports abandonment and leaves
        // the lease alone.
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

        // A dead Hostling gives endedBeforeListening, the only outcome startIn retries with a
        // fresh one.
        if (! SharedHostling::isAlive (lease.processId))
        {
            error = "Hostling ended before it accepted a connection.";
            return ConnectOutcome::endedBeforeListening;
        }

        // Past the deadline the Hostling is killed; otherwise the loop polls again after 20 ms.
        if (MonotonicClock::nowMs() > deadline)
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

    // Only the value "pipes" changes the defaults, selecting the pipe transport without real-time
    // priority.
    if (juce::SystemStats::getEnvironmentVariable ("QARN_BRIDGE_AUDIO_TRANSPORT", {}) == "pipes")
    {
        options.transport = AudioStreamClient::Transport::pipes;
        options.realtimePriority = false;
    }

    return options;
}

bool BridgedPluginSession::hostlingAnswers()
{
    // The wait is bounded by the time a load may take, so a Hostling busy loading another plug-in
    // is waited for. Each turn asks for the program count with a 1 s wait and returns true on an
    // answer; a closed connection, a stopped or dead Hostling, abandonment, a hang or the deadline
    // return false.
    const int loadingBoundMs = emulated ? emulatedCreationTimeoutMs : creationTimeoutMs;
    const auto deadline = MonotonicClock::deadlineIn (loadingBoundMs);
    const auto hostling = "Hostling " + juce::String (lease.processId);
    // The busy and starved notes are each written once per call, so repeated turns do not flood
    // the log.
    bool toldBusy = false, toldStarved = false;

    for (;;)
    {
        if (! connection.isOpen() || hostlingIsStopped() || ! SharedHostling::isAlive (lease.processId))
            return false;

        if (connection.getNumPrograms (1000).has_value())
        {
            if (toldBusy)
                BridgeLog::write (hostling + " answers again");

            return true;
        }

        if (connection.abandonWaitsWhen != nullptr && connection.abandonWaitsWhen())
            return false;

        HostlingLiveness::Report report;
        const auto outcome = HostlingLiveness::ask (lease.processId, emulated ? emulatedLivenessWaitMs : livenessWaitMs, report);

        if (outcome == HostlingLiveness::Outcome::noAnswer)
        {
            // A liveness thread that waits for a processor has not answered
            // because the machine is busy, not because Hostling hangs.
            if (! hostlingHasRunnableThread ([] (const juce::String& name) { return name == "QARNLiveness"; }))
            {
                BridgeLog::write (hostling + " does not answer, not even on its own thread: it hangs");
                return false;
            }

            if (! toldStarved)
                BridgeLog::write (hostling + "'s own thread is waiting for a processor: the machine is busy; waiting for it");

            toldStarved = true;
        }

        if (outcome == HostlingLiveness::Outcome::answered)
        {
            // Every load has its bound at the instance that asked for it;
            // a message loop still stuck after that will not come back.
            if (report.silentMs > loadingBoundMs)
            {
                BridgeLog::write (hostling + "'s message thread has not turned for " + juce::String (report.silentMs)
                                    + " ms (" + HostlingLiveness::nameOf (report.task) + "): it hangs");
                return false;
            }

            if (! toldBusy)
            {
                BridgeLog::write (hostling + " is busy: its message thread has been "
                                    + (report.task == HostlingLiveness::Task::loading ? juce::String ("loading a plug-in")
                                                                                      : juce::String ("answering a request"))
                                    + " for " + juce::String (report.taskMs) + " ms; waiting for it");
                toldBusy = true;
            }
        }
        else if (! hostlingIsWorking())
        {
            return false;   // no liveness line (an older Hostling), and none of its threads works
        }

        // Checked at the end of each turn, after the waits above.
        if (MonotonicClock::nowMs() > deadline)
        {
            BridgeLog::write (hostling + " was busy for longer than a load may take");
            return false;
        }
    }
}

void BridgedPluginSession::stopHungHostling()
{
    BridgeLog::write ("Hostling " + juce::String (lease.processId) + " does not answer; it is stopped");
    // Closes the connection and kills the leased process; the lease itself is released later by
    // finish.
    connection.close();
    SharedHostling::kill (lease);
}

void BridgedPluginSession::finish (int replyWaitMs)
{
    // Runs at most once, and only after startIn took a lease.
    if (finished || ! started)
        return;

    finished = true;
    audio.close();

    const bool wasOpen = connection.isOpen();
    // A stopped Hostling or one that does not answer counts as hung, and gets no reply wait here
    // nor any reap wait below.
    const bool hangs = hostlingIsStopped() || ! connection.isAnswering();

    // Without a wait when Hostling hangs: it handles "PluginDeleted" (or the
    // closed connection) in order whenever it runs again.
    if (wasOpen)
        connection.pluginDeleted (hangs ? 0 : replyWaitMs);

    // release reports whether this was the last instance on the Hostling; only then is
    // lastPluginDeleted sent and the process reaped, waiting up to 3 s unless it hangs.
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
