#pragma once

#include <juce_core/juce_core.h>
#include "ChildProgram.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace qarn::test
{

/** A fresh, empty HOME for one test: set on construction, restored and
    deleted on destruction. Every user folder of the programs follows it.
*/
class TemporaryHome
{
public:
    TemporaryHome();
    ~TemporaryHome();

    const juce::File& getFolder() const noexcept    { return folder; }

private:
    juce::File folder;
    juce::String previousHome;

    JUCE_DECLARE_NON_COPYABLE (TemporaryHome)
};

/** A built program of this project, by name (e.g. "Hostling"). */
juce::File builtProgram (const juce::String& name);

/** A test fixture or other file of the source tree. */
juce::File sourceFile (const juce::String& relativePath);

/** Reads a log file's lines (CR LF or LF ends). */
juce::StringArray readLogLines (const juce::File& logFile);

/** The messages of a diagnostic log: each stamped line without its stamp. */
juce::StringArray readLogMessages (const juce::File& logFile);

/** Waits until the log has a message that starts with `prefix`, checking
    every 20 ms; returns whether it appeared before the time-out. */
bool waitForLogMessage (const juce::File& logFile, const juce::String& prefix, int timeoutMs,
                        int occurrences = 1);

/** Index of the first message at or after `start` that starts with `prefix`, or -1. */
int findMessage (const juce::StringArray& messages, const juce::String& prefix, int start = 0);

/** A TCP port on 127.0.0.1 that nobody listens on at the moment. */
int findFreePort();

/** Whether something listens on TCP at the port (any local address). */
bool isPortListening (int port);

/** Waits until something listens on 127.0.0.1 at the port. */
bool waitForListeningPort (int port, int timeoutMs);

/** Runs the message loop until every message posted before the call has been
    handled, and what those handlers posted in turn: messages arrive in the
    order they were posted, so a marker posted now arrives after them. */
void deliverPendingMessages();

/** Sets an environment variable for a scope and puts the old value back. */
struct ScopedEnvironment
{
    ScopedEnvironment (const char* variableName, const char* value) : name (variableName)
    {
        if (const auto* old = std::getenv (name))
            previous = old;

        if (value != nullptr)
            ::setenv (name, value, 1);
        else
            ::unsetenv (name);
    }

    ~ScopedEnvironment()
    {
        if (previous.has_value())
            ::setenv (name, previous->c_str(), 1);
        else
            ::unsetenv (name);
    }

    const char* name;
    std::optional<std::string> previous;
};

} // namespace qarn::test
