#include "DiagnosticLog.h"
#include "Folders.h"
#include "ProgramVersion.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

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
    appendDescriptor = ::open (logFile.getFullPathName().toRawUTF8(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

DiagnosticLog::~DiagnosticLog()
{
    if (appendDescriptor >= 0)
        ::close (appendDescriptor);
}

juce::String DiagnosticLog::makeLine (juce::int64 millisSinceEpoch, const juce::String& message)
{
    return juce::String (millisSinceEpoch) + " " + message;
}

void DiagnosticLog::write (const juce::String& message)
{
    if (appendDescriptor < 0)
        return;

    // One write call per line: with O_APPEND the kernel places each whole
    // line at the end of the file, whichever process writes it.
    const auto line = makeLine (juce::Time::currentTimeMillis(), message) + "\r\n";
    const auto* text = line.toRawUTF8();
    auto remaining = (ssize_t) line.getNumBytesAsUTF8();

    while (remaining > 0)
    {
        const auto written = ::write (appendDescriptor, text, (size_t) remaining);

        if (written < 0 && errno == EINTR)
            continue;

        if (written <= 0)
            return;

        text += written;
        remaining -= written;
    }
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
