/*
 * Builds every path the programs use from the home folder, and for the meeting folder also creates
 * and checks it on disk. Most functions only join names onto a parent and never touch the file
 * system. openMeetingFolder is the one that makes the meeting folder, opens it without following a
 * link and keeps it only when it belongs to this user and is closed to everyone else.
 * meetingFolder calls it and returns the path only after those checks pass, and bridgeBundleFolder
 * lets an absolute environment variable replace the platform folder.
 */
#include "Folders.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qarn
{

using juce::File;

File Folders::homeFolder()
{
    return File::getSpecialLocation (File::userHomeDirectory);
}

File Folders::userLibraryFolder()           { return homeFolder().getChildFile ("Library"); }
File Folders::logFolder()                   { return userLibraryFolder().getChildFile ("Logs").getChildFile ("QARN"); }
File Folders::hostlingLogFile()             { return logFolder().getChildFile ("HostlingLog.txt"); }
File Folders::pontivexLogFile()             { return logFolder().getChildFile ("PontivexLog.txt"); }

File Folders::applicationSupportFolder()    { return userLibraryFolder().getChildFile ("Application Support").getChildFile ("QARN"); }
File Folders::settingsFile()                { return applicationSupportFolder().getChildFile ("Wrapdesk.settings"); }
File Folders::unreadableSettingsFile()     { return settingsFile().getSiblingFile ("Wrapdesk.settings.unreadable"); }
File Folders::crashedPluginsFile()          { return settingsFile().getSiblingFile ("RecentlyCrashedPluginsList"); }
File Folders::informationFolder()           { return settingsFile().getSiblingFile ("Settings"); }
File Folders::bridgeSettingsFolder()        { return settingsFile().getSiblingFile ("BridgeSettings"); }

File Folders::userPlugInsFolder()           { return userLibraryFolder().getChildFile ("Audio").getChildFile ("Plug-Ins"); }
File Folders::userVstFolder()
{
   #if JUCE_MAC
    return userPlugInsFolder().getChildFile ("VST");
   #else
    return homeFolder().getChildFile (".vst");
   #endif
}

File Folders::userComponentsFolder()        { return userPlugInsFolder().getChildFile ("Components"); }
File Folders::systemComponentsFolder()      { return File ("/Library/Audio/Plug-Ins/Components"); }

juce::String Folders::informationFileName (const juce::String& copyFileName)
{
    // Example: "Synth.component" gives extension "component" and name "Synth_component", so
    // "Synth_component.xml"; "a.b.vst" gives "a.b_vst", which still holds a dot and is cut to "a",
    // so "a.xml".
    auto extension = copyFileName.fromLastOccurrenceOf (".", false, false);
    auto name = copyFileName.upToLastOccurrenceOf (".", false, false) + "_" + extension;

    if (name.containsChar ('.'))
        name = name.upToLastOccurrenceOf (".", false, false);

    return name + ".xml";
}

File Folders::bridgedCopiesFolder (const juce::String& formatName)
{
    return formatName == "VST" ? userVstFolder() : userComponentsFolder();
}

File Folders::fileInFolder (const File& folder, const juce::String& fileName)
{
    // Both '/' and the platform separator are refused, as is a default-constructed folder, so the
    // result never names anything but a direct child of a real folder.
    if (fileName.isEmpty() || fileName == "." || fileName == ".."
         || fileName.containsChar ('/') || fileName.containsChar (File::getSeparatorChar())
         || folder == File())
        return {};

    return File (folder.getFullPathName() + File::getSeparatorString() + fileName);
}

namespace
{
    /** Whether a path is a folder of this user that no other user may write to. */
    bool isPrivateFolderOfThisUser (const juce::String& path)
    {
        struct stat info {};
        // lstat, not stat, so a symbolic link to a folder does not pass; any group or other write
        // bit also fails the test.
        return ::lstat (path.toRawUTF8(), &info) == 0 && S_ISDIR (info.st_mode)
                && info.st_uid == ::getuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }

    File meetingFolderPath()
    {
        const auto runtime = juce::SystemStats::getEnvironmentVariable ("XDG_RUNTIME_DIR", {});

        // An unset, relative or unsafe XDG_RUNTIME_DIR falls back to /tmp, with the user ID in the
        // name so each user gets a folder of their own.
        if (File::isAbsolutePath (runtime) && isPrivateFolderOfThisUser (runtime))
            return File (runtime).getChildFile ("QARNBridge");

        return File ("/tmp/QARNBridge-" + juce::String ((juce::int64) ::getuid()));
    }
}

int Folders::openMeetingFolder (juce::String& problem)
{
    const auto folder = meetingFolderPath();
    const auto path = folder.getFullPathName();

    // EEXIST only says something already has this name; it may be a file or a link, so the checks
    // below on the opened descriptor decide whether it is used.
    if (::mkdir (path.toRawUTF8(), S_IRWXU) != 0 && errno != EEXIST)
    {
        problem = "the folder " + path + " cannot be made: " + juce::String (strerror (errno));
        return -1;
    }

    // O_DIRECTORY with O_NOFOLLOW makes the open fail on a link or a non-folder, and the checks
    // then run on the descriptor, so they judge the very folder that was opened.
    const auto descriptor = ::open (path.toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};

    if (descriptor < 0 || ::fstat (descriptor, &info) != 0)
    {
        struct stat linkInfo {};

        // This lstat only picks the message; the folder has already been refused.
        if (::lstat (path.toRawUTF8(), &linkInfo) == 0 && S_ISLNK (linkInfo.st_mode))
            problem = "the folder " + path + " is a symbolic link, which is not followed";
        else
            problem = "the folder " + path + " cannot be opened: " + juce::String (strerror (errno))
                        + " (it must be a folder, not a link)";

        if (descriptor >= 0)
            ::close (descriptor);

        return -1;
    }

    if (info.st_uid != ::getuid())
        problem = "the folder " + path + " belongs to another user (" + juce::String ((juce::int64) info.st_uid) + ")";
    else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        problem = "the folder " + path + " is open to other users (mode "
                    + juce::String::formatted ("%04o", (unsigned int) (info.st_mode & 07777)) + ")";
    else
        return descriptor;

    ::close (descriptor);
    return -1;
}

File Folders::meetingFolder (juce::String& problem)
{
    const auto descriptor = openMeetingFolder (problem);

    if (descriptor < 0)
        return {};

    ::close (descriptor);
    // The descriptor is closed and only the path is handed back, worked out the same way as inside
    // openMeetingFolder.
    return meetingFolderPath();
}

File Folders::bridgeBundleFolder()
{
    auto overridden = juce::SystemStats::getEnvironmentVariable (bridgeBundleFolderVariable, {});

    // A relative override is ignored and the platform folder used instead.
    if (overridden.isNotEmpty() && File::isAbsolutePath (overridden))
        return File (overridden);

   #if JUCE_MAC
    return File ("/Library/QARN");
   #else
    return File::getSpecialLocation (File::commonApplicationDataDirectory).getChildFile ("QARN");
   #endif
}

} // namespace qarn
