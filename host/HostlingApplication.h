#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include "HostlingConnection.h"
#include "LivenessResponder.h"
#include "ProgramVersion.h"

namespace qarn
{

/** Hostling, the bridge host server: listens on 127.0.0.1 at the port of its
    command line (ending at once, with a log line and a non-zero exit status,
    when it cannot listen there), makes one HostlingConnection per accepted socket and quits
    when the last connection has gone and nobody reconnects within a second.
    It has no main window.
*/
class HostlingApplication : public juce::JUCEApplication,
                            public juce::InterprocessConnectionServer,
                            public juce::ChangeListener
{
public:
    HostlingApplication();
    ~HostlingApplication() override;

    const juce::String getApplicationName() override       { return "Hostling"; }
    const juce::String getApplicationVersion() override    { return qarn::ProgramVersion::text; }
    bool moreThanOneInstanceAllowed() override             { return true; }

    void initialise (const juce::String& commandLine) override;
    void shutdown() override;

    juce::InterprocessConnection* createConnectionObject() override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    static constexpr int gracePeriodMs = 1000;

    /** The exit status of a Hostling that could not open its listening socket. */
    static constexpr int cannotListenExitCode = 2;

private:
    static int drawPluginIndex();
    bool isPeerOfOwnUser();
    void endWithoutListening (const juce::String& reason);

    int listeningPort = 0;

    /** The connections this Hostling serves: added on the server's accept
        thread as each is made, removed (and deleted) on the message thread
        when it is lost or as the application ends, under `connectionsLock`. */
    juce::OwnedArray<HostlingConnection> connections;
    juce::CriticalSection connectionsLock;

    /** Answers peers that ask whether Hostling is alive, off the message thread. */
    LivenessResponder liveness;

    JUCE_DECLARE_NON_COPYABLE (HostlingApplication)
};

} // namespace qarn
