#include "LeftoverFiles.h"
#include "Folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace qarn
{

namespace
{
    constexpr const char* ledgerPrefix = "hostling-";
    constexpr const char* ledgerSuffix = ".files";

    juce::String ledgerNameOf (int processId, juce::uint64 startTime)
    {
        return ledgerPrefix + juce::String (processId) + "-" + juce::String ((juce::int64) startTime) + ledgerSuffix;
    }

    /** Reads a ledger in the meeting folder (a regular file of this user only). */
    juce::StringArray readLedger (int folder, const std::string& name)
    {
        juce::StringArray paths;
        const auto descriptor = ::openat (folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);

        if (descriptor < 0)
            return paths;

        struct stat info {};

        if (::fstat (descriptor, &info) == 0 && S_ISREG (info.st_mode) && info.st_uid == ::getuid()
             && info.st_size < 16 * 1024 * 1024)
        {
            juce::MemoryBlock text ((size_t) info.st_size);

            if (::read (descriptor, text.getData(), text.getSize()) == (ssize_t) text.getSize())
                paths.addLines (text.toString());
        }

        ::close (descriptor);
        paths.removeEmptyStrings();
        return paths;
    }

    /** The FIFO or region at a path, when it is one of this user's and not a link. */
    bool isOwnAudioFile (const juce::String& path)
    {
        struct stat info {};

        if (::lstat (path.toRawUTF8(), &info) != 0 || info.st_uid != ::getuid())
            return false;

        return path.startsWith ("/tmp/") ? S_ISFIFO (info.st_mode) : S_ISREG (info.st_mode);
    }
}

juce::uint64 LeftoverFiles::processStartTime (int processId)
{
    // Read from the main thread's entry, which holds the same start time as
    // the process's own: an emulator (qemu-i386 running a 32-bit Hostling)
    // answers the process's reads of /proc/<own id>/stat itself, with a start
    // time of its own making that differs from the kernel's, and every other
    // Hostling would then take the running one for ended and remove its
    // regions and FIFOs. The thread's entry is read from the kernel by all.
    const auto pid = juce::String (processId);
    const auto stat = juce::File ("/proc/" + pid + "/task/" + pid + "/stat").loadFileAsString();
    auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false), " ", {});
    fields.removeEmptyStrings();

    // After the name: state is the 3rd field of the line, the start time the 22nd.
    return fields.size() > 19 ? (juce::uint64) fields[19].getLargeIntValue() : 0;
}

bool LeftoverFiles::isAudioFileName (const juce::String& path)
{
    auto digitsBetween = [&path] (const juce::String& start, const juce::String& end)
    {
        if (! path.startsWith (start) || ! path.endsWith (end) || path.length() <= start.length() + end.length())
            return false;

        return path.substring (start.length(), path.length() - end.length()).containsOnly ("0123456789");
    };

    return digitsBetween ("/tmp/AudioPipe", "_in") || digitsBetween ("/tmp/AudioPipe", "_out")
            || digitsBetween ("/dev/shm/QARNAudioRegion", "");
}

void LeftoverFiles::note (const juce::String& path)
{
    static std::mutex lock;
    static int ledger = -1;
    const std::lock_guard<std::mutex> guard (lock);

    if (ledger < 0)
    {
        juce::String problem;
        const auto folder = Folders::openMeetingFolder (problem);

        if (folder < 0)
            return;

        const auto name = ledgerNameOf ((int) ::getpid(), processStartTime ((int) ::getpid())).toStdString();
        ledger = ::openat (folder, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        ::close (folder);

        if (ledger < 0)
            return;
    }

    const auto line = path + "\n";
    (void) ! ::write (ledger, line.toRawUTF8(), line.getNumBytesAsUTF8());
}

juce::StringArray LeftoverFiles::removeThoseOfEndedHostlings()
{
    juce::StringArray removed;
    juce::String problem;
    const auto folder = Folders::openMeetingFolder (problem);

    if (folder < 0)
        return removed;

    std::vector<std::string> ended;
    std::set<juce::String> inUse;

    if (auto* entries = ::fdopendir (::dup (folder)))
    {
        while (auto* entry = ::readdir (entries))
        {
            const juce::String name (entry->d_name);

            if (! name.startsWith (ledgerPrefix) || ! name.endsWith (ledgerSuffix))
                continue;

            const auto numbers = name.substring (juce::String (ledgerPrefix).length(),
                                                 name.length() - juce::String (ledgerSuffix).length());
            const auto processId = numbers.upToFirstOccurrenceOf ("-", false, false).getIntValue();
            const auto startTime = (juce::uint64) numbers.fromFirstOccurrenceOf ("-", false, false).getLargeIntValue();

            if (processId > 0 && startTime != 0 && processStartTime (processId) == startTime)
            {
                for (auto& path : readLedger (folder, entry->d_name))
                    inUse.insert (path);
            }
            else
            {
                ended.push_back (entry->d_name);
            }
        }

        ::closedir (entries);
    }

    for (auto& ledger : ended)
    {
        for (auto& path : readLedger (folder, ledger))
        {
            if (! isAudioFileName (path) || inUse.count (path) != 0 || ! isOwnAudioFile (path))
                continue;

            if (::unlink (path.toRawUTF8()) == 0)
                removed.add (path);
        }

        ::unlinkat (folder, ledger.c_str(), 0);
    }

    ::close (folder);
    return removed;
}

} // namespace qarn
