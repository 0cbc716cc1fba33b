#include "DiagnosticLog.h"
#include "Folders.h"
#include "ProgramVersion.h"

namespace qarn
{

LogIdentity LogIdentity::hostling()
{
    return { Folders::hostlingLogFile(), juce::String ("Welcome to v. ") + ProgramVersion::text };
}

LogIdentity LogIdentity::wrapdesk()
{
    return { Folders::pontivexLogFile(), juce::String ("Welcome to v") + ProgramVersion::text };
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
    static DiagnosticLog log (getProgramLogIdentity().logFile,
                              getProgramLogIdentity().welcomeMessage);
    return log;
}

} // namespace qarn

void writeToLogFile (const juce::String& message)
{
    qarn::getProcessLog().write (message);
}
