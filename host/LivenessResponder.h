#pragma once

#include <juce_events/juce_events.h>
#include "HostlingLiveness.h"

namespace qarn
{

/** Hostling's liveness line (see qarn::HostlingLiveness): a thread of its
    own that answers every connection to "<process ID>-liveness" in the
    meeting folder with what the message thread is doing, so that a peer can
    tell a Hostling busy loading a plug-in from one that hangs.

    The message thread says what it does through `ScopedTask` (the request
    dispatcher marks each request, and the load of a plug-in as loading);
    this thread also posts itself a small message now and then and notes when
    the message loop ran it, so that a message loop stuck anywhere else shows
    as silent too. Only peers of Hostling's own user are answered.

    Owned by HostlingApplication; ended (cooperatively, within one poll of
    50 ms) before the message loop goes.
*/
class LivenessResponder  : private juce::Thread
{
public:
    LivenessResponder();
    ~LivenessResponder() override;

    /** Opens the socket and starts answering; false (with `problem`) when the
        socket cannot be made, in which case peers judge Hostling as they judge
        an older one. */
    bool start (juce::String& problem);
    void stop();

    /** Marks what the message thread does while it lives. */
    struct ScopedTask
    {
        explicit ScopedTask (qarn::HostlingLiveness::Task);
        ~ScopedTask();

        qarn::HostlingLiveness::Task previous;
        juce::int64 previousSince;
    };

    /** What a peer is told now. */
    static qarn::HostlingLiveness::Report currentReport();

private:
    void run() override;
    void answer (int connection);
    void keepMessageLoopBeat();

    int listening = -1;
    juce::String socketPath;

    JUCE_DECLARE_NON_COPYABLE (LivenessResponder)
};

} // namespace qarn
