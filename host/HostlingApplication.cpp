#include "HostlingApplication.h"
#include "DiagnosticLog.h"
#include "Folders.h"
#include "LeftoverFiles.h"
#include "PeerOwnership.h"
#include "PluginDisposal.h"
#include "PortArgument.h"

#include <cstdio>
#include <cstdlib>
#include <signal.h>
#include <unistd.h>

#if JUCE_LINUX && defined (__i386__)
 #include <sys/personality.h>
#endif

namespace qarn
{

static void hostlingCrashHandler (void*)
{
    // Runs in a signal handler, perhaps with the heap's or the logger's lock
    // held by the crashed thread: the entry is written with async-signal-safe
    // calls only, and the process ends at once.
    qarn::CrashLog::writeEntry();
    ::kill (::getpid(), SIGKILL);
}

HostlingApplication::HostlingApplication()
{
    qarn::CrashLog::prepare();
    juce::SystemStats::setApplicationCrashHandler (hostlingCrashHandler);

   #if JUCE_LINUX && defined (__i386__)
    // A VST3 bundle keeps its binary in a folder named after the machine that
    // the kernel reports. A 32-bit Hostling on a 64-bit kernel would be told
    // "x86_64" and look for the 64-bit binary; with the 32-bit personality it
    // is told "i686" and finds the bundle's "Contents/i686-linux" binary.
    ::personality (PER_LINUX32);
   #endif
}

HostlingApplication::~HostlingApplication()
{
    {
        const juce::ScopedLock sl (connectionsLock);
        connections.clear();
    }

    // The message loop has stopped: plug-ins still waiting to be deleted on a
    // later turn of it go now.
    qarn::PluginDisposal::deleteAllNow();

    writeToLogFile ("proper exit of Hostling");

    // Close the listening socket and end the accept thread while this object
    // is still whole, so no connection can be made for a half-destroyed server.
    stop();

    // A plug-in left to an audio thread stuck in it: the framework's shutdown
    // would unload its file while that thread, or the plug-in's own threads,
    // still run code in it. The process ends here, with nothing unloaded.
    if (qarn::PluginDisposal::mustEndWithoutUnloading())
    {
        writeToLogFile ("a plug-in is still held by an audio thread that could not be stopped: ending without unloading plug-ins");
        std::fflush (nullptr);
        std::_Exit (0);
    }
}

void HostlingApplication::initialise (const juce::String& commandLine)
{
    auto port = qarn::PortArgument::parse (commandLine);
    writeToLogFile ("opening port " + juce::String (port));

    // A Hostling without its listening socket could serve nobody, and the
    // peer that started it would reach whatever program holds the port: it
    // ends at once, saying why. (The socket layer would also silently wrap a
    // port outside the valid range into it, so such a port is not tried.)
    if (! qarn::PortArgument::isListenablePort (port))
    {
        endWithoutListening ("port " + juce::String (port) + " is not a TCP port (1 to 65535)");
        return;
    }

    listeningPort = (int) port;

    if (! beginWaitingForSocket (listeningPort, "127.0.0.1"))
    {
        endWithoutListening ("cannot listen on 127.0.0.1 port " + juce::String (port)
                               + ": it is in use by another program, or not allowed");
        return;
    }

    // Audio FIFOs and regions of Hostlings of this user that were killed
    // before they could remove them.
    if (juce::String problem; qarn::Folders::meetingFolder (problem) == juce::File())
        writeToLogFile ("the files this Hostling makes cannot be noted for a later clean-up: " + problem);

    for (auto& path : qarn::LeftoverFiles::removeThoseOfEndedHostlings())
        writeToLogFile ("removed a file left by an ended Hostling: " + path);

    // Peers ask this line when a request of theirs goes unanswered, so that a
    // message thread busy loading a plug-in is not taken for a hung Hostling.
    if (juce::String problem; ! liveness.start (problem))
        writeToLogFile ("no liveness line: " + problem);
}

void HostlingApplication::endWithoutListening (const juce::String& reason)
{
    writeToLogFile (reason + "; Hostling ends");
    setApplicationReturnValue (cannotListenExitCode);
    quit();
}

void HostlingApplication::shutdown()
{
    liveness.stop();
}

int HostlingApplication::drawPluginIndex()
{
    static juce::Random random;
    auto value = (juce::int64) random.nextInt();
    return (int) (std::abs (value) & 0x7fffffff);
}

bool HostlingApplication::isPeerOfOwnUser()
{
    std::set<int> claimedSockets;

    {
        const juce::ScopedLock sl (connectionsLock);

        for (auto* connection : connections)
            if (auto* socket = connection->getSocket())
                claimedSockets.insert (socket->getRawSocketHandle());
    }

    auto owner = qarn::PeerOwnership::findNewPeerOwner (listeningPort, claimedSockets);

    if (owner.has_value() && *owner == ::getuid())
        return true;

    writeToLogFile ("refused connection from another user: "
                    + (owner.has_value() ? juce::String ((juce::int64) *owner) : juce::String ("unknown")));
    return false;
}

juce::InterprocessConnection* HostlingApplication::createConnectionObject()
{
    // The server's accept thread.
    jassert (! juce::MessageManager::existsAndIsCurrentThread());

    if (! isPeerOfOwnUser())
        return nullptr; // the framework closes the accepted socket

    auto* connection = new HostlingConnection (drawPluginIndex());

    writeToLogFile ("connection created: " + juce::String (connection->getPluginIndex()));

    {
        // The lock is held from posting to appending, so the registration,
        // which looks the connection up under the same lock, always finds it
        // unless it has been deleted in the meantime.
        const juce::ScopedLock sl (connectionsLock);

        juce::MessageManager::callAsync ([this, connection]
        {
            const juce::ScopedLock innerLock (connectionsLock);

            if (connections.contains (connection))
                connection->addChangeListener (this);
        });

        connections.add (connection);
    }

    writeToLogFile ("returning new connection");
    return connection;
}

void HostlingApplication::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    JUCE_ASSERT_MESSAGE_THREAD

    writeToLogFile ("notified of lost connection");

    {
        const juce::ScopedLock sl (connectionsLock);

        for (int i = 0; i < connections.size(); ++i)
        {
            if (static_cast<juce::ChangeBroadcaster*> (connections[i]) == source)
            {
                connections.remove (i);

                if (auto remaining = connections.size(); remaining != 0)
                {
                    writeToLogFile ("still " + juce::String (remaining) + " connections left");
                    return;
                }

                break;
            }
        }
    }

    writeToLogFile ("noMoreConnections");
    juce::WaitableEvent().wait (gracePeriodMs);

    const juce::ScopedLock sl (connectionsLock);

    if (connections.size() != 0)
    {
        writeToLogFile ("New connection arrived, continuing...");
        return;
    }

    writeToLogFile ("still none, quitting app");
    quit();
}

} // namespace qarn
