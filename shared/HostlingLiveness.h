#pragma once

#include <juce_core/juce_core.h>
#include <optional>

namespace qarn
{

/** Hostling's liveness line, both ends of it.

    Hostling's message thread loads plug-ins and answers every control
    request, so while it loads one instance's plug-in (which may take many
    seconds) it answers no one else. A thread of Hostling's own answers
    every connection to a Unix socket in the meeting folder with one line:

        alive <silent ms> <task> <task ms>

    how long the message loop has gone without turning, what the message
    thread is busy with ("idle", "request" or "loading") and for how long.
    A copy whose request went unanswered asks it, and so tells a Hostling that
    is busy from one that hangs (its own thread does not answer either) or
    whose message thread has been stuck for longer than any load may take.

    The socket is "<Hostling's process ID>-liveness" in the meeting folder
    (owner-only, checked); a copy believes only a listener that the kernel
    says is the very process it asks about and of its own user. A Hostling
    without the socket (an older one) is judged from its process as before.
    The record of a Hostling that has ended is removed with the other
    records of ended processes.
*/
struct HostlingLiveness
{
    enum class Task { idle = 0, request = 1, loading = 2 };

    struct Report
    {
        int silentMs = 0;           /**< since the message loop last turned */
        Task task = Task::idle;     /**< what the message thread does now */
        int taskMs = 0;             /**< for how long it has done it */
    };

    /** The socket's name in the meeting folder. */
    static juce::String socketName (int processId);

    static const char* nameOf (Task);
    static juce::String format (const Report&);
    static std::optional<Report> parse (const juce::String& line);

    enum class Outcome
    {
        answered,   /**< `report` holds the answer */
        noSocket,   /**< no listener of that process there: an older Hostling, or one not yet listening */
        noAnswer    /**< its listener is there and took the connection, but no line came in time */
    };

    /** Asks the Hostling with this process ID, waiting at most `timeoutMs`
        for its line. */
    static Outcome ask (int processId, int timeoutMs, Report& report);
};

} // namespace qarn
