/*
 * Creates, or vets and reuses, the two FIFO files of a pipe pair under /tmp. makeOrReuse either
 * makes a new owner-only FIFO or accepts an existing path only when isOwnFifo holds, then forces
 * its mode to 0600. prepare records both paths with LeftoverFiles first, handles the in file
 * before the out file, and on failure removes the in file only when this call created it.
 */
#include "AudioPipeFiles.h"
#include "LeftoverFiles.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace qarn
{

namespace
{
    enum class FifoResult { made, reused, refused };

    FifoResult makeOrReuse (const juce::File& file)
    {
        const auto path = file.getFullPathName().toStdString();

        if (::mkfifo (path.c_str(), S_IRUSR | S_IWUSR) == 0)
        {
            ::chmod (path.c_str(), S_IRUSR | S_IWUSR); // whatever the umask left
            return FifoResult::made;
        }

        // Any mkfifo error other than an existing path refuses, as does an existing path that is a
        // link, not a FIFO, or another user's.
        if (errno != EEXIST || ! AudioPipeFiles::isOwnFifo (file))
            return FifoResult::refused;

        struct stat info {};

        // The 07777 mask also covers setuid, setgid and sticky bits, so any extra bit triggers the
        // chmod.
        if (::lstat (path.c_str(), &info) == 0 && (info.st_mode & 07777) != (S_IRUSR | S_IWUSR))
            ::chmod (path.c_str(), S_IRUSR | S_IWUSR);

        return FifoResult::reused;
    }
}

juce::String AudioPipeFiles::pipeName (int pluginIndex)
{
    return "AudioPipe" + juce::String (pluginIndex);
}

juce::File AudioPipeFiles::fifoFile (const juce::String& pipeName, const juce::String& suffix)
{
    return juce::File ("/tmp/" + juce::File::createLegalFileName (pipeName) + suffix);
}

bool AudioPipeFiles::isOwnFifo (const juce::File& file)
{
    struct stat info {};

    if (::lstat (file.getFullPathName().toRawUTF8(), &info) != 0)
        return false;

    return S_ISFIFO (info.st_mode) && info.st_uid == ::getuid();
}

bool AudioPipeFiles::prepare (const juce::String& name)
{
    const auto inFile = fifoFile (name, "_in");
    const auto outFile = fifoFile (name, "_out");

    // Noted before they exist, so that a process killed at any moment
    // leaves nothing that a later start does not know of.
    LeftoverFiles::note (inFile.getFullPathName());
    LeftoverFiles::note (outFile.getFullPathName());

    const auto inResult = makeOrReuse (inFile);

    if (inResult == FifoResult::refused)
        return false;

    if (makeOrReuse (outFile) == FifoResult::refused)
    {
        // A reused in file is left in place.
        if (inResult == FifoResult::made)
            ::unlink (inFile.getFullPathName().toRawUTF8());

        return false;
    }

    return true;
}

} // namespace qarn
