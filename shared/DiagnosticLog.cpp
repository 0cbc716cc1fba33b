#include "DiagnosticLog.h"
#include "Folders.h"
#include "ProgramVersion.h"

#include <atomic>
#include <cerrno>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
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

//==============================================================================
namespace
{
    /** What the crash entry needs, made ready by CrashLog::prepare(). */
    struct CrashLogState
    {
        int logFd = -1;
        int scratchFd = -1;
        char logPath[4096] = {};
        std::atomic<bool> entryStarted { false };
    };

    CrashLogState crashLogState;

    /** Collects the entry in static memory and writes it in as few write()
        calls as it fits into. */
    class CrashEntryWriter
    {
    public:
        explicit CrashEntryWriter (int fdToUse) noexcept : fd (fdToUse) {}

        void append (const char* text, size_t length) noexcept
        {
            for (size_t i = 0; i < length; ++i)
            {
                if (used == sizeof (buffer))
                    flush();

                buffer[used++] = text[i];
            }
        }

        void append (const char* text) noexcept          { append (text, ::strlen (text)); }

        /** Appends text whose LF line ends become CR LF, as the logger writes them. */
        void appendLines (const char* text, size_t length) noexcept
        {
            for (size_t i = 0; i < length; ++i)
            {
                if (text[i] == '\n')
                    append ("\r\n", 2);
                else
                    append (text + i, 1);
            }
        }

        void appendNumber (juce::int64 value) noexcept
        {
            char digits[24];
            size_t count = 0;
            auto magnitude = (juce::uint64) (value < 0 ? -value : value);

            do
            {
                digits[sizeof (digits) - 1 - count++] = (char) ('0' + magnitude % 10);
                magnitude /= 10;
            }
            while (magnitude != 0 && count < sizeof (digits) - 1);

            if (value < 0)
                digits[sizeof (digits) - 1 - count++] = '-';

            append (digits + sizeof (digits) - count, count);
        }

        void flush() noexcept
        {
            size_t done = 0;

            while (done < used)
            {
                const auto written = ::write (fd, buffer + done, used - done);

                if (written < 0 && errno == EINTR)
                    continue;

                if (written <= 0)
                    break;

                done += (size_t) written;
            }

            used = 0;
        }

    private:
        int fd;
        size_t used = 0;

        // Static: a crashing thread's stack may be nearly used up. Only the
        // first crash of a process writes an entry, so one buffer serves.
        static char buffer[16384];
    };

    char CrashEntryWriter::buffer[16384];

    /** The log's descriptor; a log that another instance of the program has
        trimmed since (a new file under the same name) is opened afresh. */
    int crashLogDescriptor (int& reopened) noexcept
    {
        auto& state = crashLogState;
        struct stat opened, named;

        if (::fstat (state.logFd, &opened) == 0 && ::stat (state.logPath, &named) == 0
             && (opened.st_ino != named.st_ino || opened.st_dev != named.st_dev))
        {
            reopened = ::open (state.logPath, O_WRONLY | O_APPEND | O_CLOEXEC);

            if (reopened >= 0)
                return reopened;
        }

        return state.logFd;
    }
}

void CrashLog::prepare()
{
    auto& state = crashLogState;

    if (state.logFd >= 0)
        return;

    // Creates the log (trimmed, with its header) before its descriptor is
    // opened: trimming replaces the file.
    const auto path = getProcessLog().getFile().getFullPathName().toStdString();

    if (path.size() >= sizeof (state.logPath))
        return;

    path.copy (state.logPath, path.size());
    state.logPath[path.size()] = 0;
    state.logFd = ::open (state.logPath, O_WRONLY | O_APPEND | O_CLOEXEC);
    state.scratchFd = ::memfd_create ("crash-backtrace", MFD_CLOEXEC);

    // The first backtrace() of a process loads the unwinder library, which
    // allocates and takes the loader's lock: that happens here, not in a
    // signal handler.
    void* frame[2];
    ::backtrace (frame, 2);
}

void CrashLog::writeEntry() noexcept
{
    auto& state = crashLogState;

    if (state.logFd < 0 || state.entryStarted.exchange (true))
        return;

    const auto savedErrno = errno;
    int reopened = -1;
    const auto fd = crashLogDescriptor (reopened);
    CrashEntryWriter entry (fd);

    struct timespec now {};
    ::clock_gettime (CLOCK_REALTIME, &now);
    entry.appendNumber ((juce::int64) now.tv_sec * 1000 + (juce::int64) now.tv_nsec / 1000000);
    entry.append (" Crash! ");

    void* frames[128];
    const auto numFrames = ::backtrace (frames, (int) (sizeof (frames) / sizeof (frames[0])));

    if (state.scratchFd >= 0 && ::lseek (state.scratchFd, 0, SEEK_SET) == 0 && ::ftruncate (state.scratchFd, 0) == 0)
    {
        // The symbolised frames go to the scratch file first, so that their
        // line ends can be written as the logger writes them.
        ::backtrace_symbols_fd (frames, numFrames, state.scratchFd);
        ::lseek (state.scratchFd, 0, SEEK_SET);

        char chunk[1024];

        for (;;)
        {
            const auto got = ::read (state.scratchFd, chunk, sizeof (chunk));

            if (got < 0 && errno == EINTR)
                continue;

            if (got <= 0)
                break;

            entry.appendLines (chunk, (size_t) got);
        }
    }
    else
    {
        // Without a scratch file the frames keep their bare LF line ends.
        entry.flush();
        ::backtrace_symbols_fd (frames, numFrames, fd);
    }

    entry.append ("\r\n", 2);
    entry.flush();

    if (reopened >= 0)
        ::close (reopened);

    errno = savedErrno;
}

} // namespace qarn

void writeToLogFile (const juce::String& message)
{
    qarn::getProcessLog().write (message);
}
