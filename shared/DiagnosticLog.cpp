#include "DiagnosticLog.h"
#include "Folders.h"

namespace qarn
{

static const char* const programVersionText = "1.1.9";

LogIdentity LogIdentity::hostling()
{
    return { "HostlingLog.txt", juce::String ("Welcome to v. ") + programVersionText };
}

LogIdentity LogIdentity::wrapdesk()
{
    return { "PontivexLog.txt", juce::String ("Welcome to v") + programVersionText };
}

DiagnosticLog::DiagnosticLog (const juce::File& logFile, const juce::String& welcomeMessage)
    : logger (logFile, welcomeMessage, maxInitialFileSize)
{
}

juce::String DiagnosticLog::makeLine (juce::int64 millisSinceEpoch, const juce::String& message)
{
    return juce::String (millisSinceEpoch) + " " + message;
}

void DiagnosticLog::write (const juce::String& message)
{
    logger.logMessage (makeLine (juce::Time::currentTimeMillis(), message));
}

static DiagnosticLog& getProcessLog()
{
    // A function-local static is created exactly once, even when two threads
    // log their first message at the same moment.
    static DiagnosticLog log (Folders::logFolder().getChildFile (getProgramLogIdentity().fileName),
                              getProgramLogIdentity().welcomeMessage);
    return log;
}

} // namespace qarn

void writeToLogFile (const juce::String& message)
{
    qarn::getProcessLog().write (message);
}
