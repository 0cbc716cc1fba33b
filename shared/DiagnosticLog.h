#pragma once

#include <juce_core/juce_core.h>

/** Appends one time-stamped line to this program's diagnostic log.

    The line is the current time in milliseconds since 1970, one space and the
    message. The first call in a process creates the log (trimming an oversized
    file and writing the header block); a log that cannot be written drops the
    message silently. Safe to call from any thread.
*/
void writeToLogFile (const juce::String& message);

namespace qarn
{

/** Which log file a program writes and the welcome text of its header. */
struct LogIdentity
{
    juce::File logFile;
    juce::String welcomeMessage;

    static LogIdentity hostling();
    static LogIdentity wrapdesk();
};

/** Each program defines this once to name its own log. */
const LogIdentity& getProgramLogIdentity();

/** One diagnostic log file: trims it to its tail, writes the header block,
    and appends stamped lines. writeToLogFile uses one per process.
*/
class DiagnosticLog
{
public:
    static constexpr juce::int64 maxInitialFileSize = 128 * 1024;

    DiagnosticLog (const juce::File& logFile, const juce::String& welcomeMessage);
    ~DiagnosticLog();

    void write (const juce::String& message);

    const juce::File& getFile() const noexcept    { return logger.getLogFile(); }

    /** The stamped line for a message, without the line break. */
    static juce::String makeLine (juce::int64 millisSinceEpoch, const juce::String& message);

private:
    // The file logger trims the file and writes the header block; every line
    // after that is appended through a descriptor opened for appending, so
    // that two processes writing one log (Wrapdesk and its scanner worker)
    // never write over each other's lines.
    juce::FileLogger logger;
    int appendDescriptor = -1;

    JUCE_DECLARE_NON_COPYABLE (DiagnosticLog)
};

/** The "Crash! " entry that a crashing program writes from its signal handler.

    A handler may run while the crashing thread holds the heap's or the
    logger's lock, so writing the entry allocates nothing and takes no lock:
    everything it needs (the log file's descriptor, a scratch file for the
    backtrace, the backtrace machinery itself) is made ready at start-up by
    prepare(), and writeEntry() uses only async-signal-safe calls. The entry
    looks as the logger would have written it: the time stamp, "Crash! ", one
    backtrace frame a line, CR LF line ends and an empty line to close it.
*/
struct CrashLog
{
    /** Creates this program's log if needed and opens it for the crash entry.
        Call once at start-up, before the crash handler is installed. */
    static void prepare();

    /** Appends the crash entry to the log. Async-signal-safe; does nothing
        before prepare(), and only once per process. */
    static void writeEntry() noexcept;
};

} // namespace qarn
