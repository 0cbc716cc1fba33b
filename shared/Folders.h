#pragma once

#include <juce_core/juce_core.h>

namespace qarn
{

/** Every folder and file location of both programs, in one place.

    All of them lie under the user's home folder in the layout the programs
    use on every platform (so a test redirects them with HOME), except the
    folder of installed bridge bundles, which is system-wide and can be moved
    with the environment variable QARN_BRIDGE_BUNDLE_FOLDER.
*/
struct Folders
{
    static constexpr const char* bridgeBundleFolderVariable = "QARN_BRIDGE_BUNDLE_FOLDER";

    /** What follows a plug-in executable's name inside a bundle's
        Contents/MacOS folder: ".so" on Linux, nothing on macOS. */
   #if JUCE_MAC
    static constexpr const char* pluginExecutableSuffix = "";
   #else
    static constexpr const char* pluginExecutableSuffix = ".so";
   #endif

    static juce::File homeFolder();

    /** ~/Library */
    static juce::File userLibraryFolder();

    /** ~/Library/Logs/QARN */
    static juce::File logFolder();
    static juce::File hostlingLogFile();
    static juce::File pontivexLogFile();

    /** ~/Library/Application Support/QARN */
    static juce::File applicationSupportFolder();
    /** ~/Library/Application Support/QARN/Wrapdesk.settings */
    static juce::File settingsFile();
    /** Where a settings file that could not be read is kept before a new one replaces it. */
    static juce::File unreadableSettingsFile();
    /** "RecentlyCrashedPluginsList" beside the settings file. */
    static juce::File crashedPluginsFile();
    /** "Settings" beside the settings file: the bridged copies' information files. */
    static juce::File informationFolder();
    /** "BridgeSettings" beside the settings file. */
    static juce::File bridgeSettingsFolder();

    /** ~/Library/Audio/Plug-Ins */
    static juce::File userPlugInsFolder();
    /** The user's VST folder: ~/.vst on Linux, where Linux workstations look
        for VST plug-ins; ~/Library/Audio/Plug-Ins/VST on macOS. */
    static juce::File userVstFolder();
    /** ~/Library/Audio/Plug-Ins/Components */
    static juce::File userComponentsFolder();
    /** /Library/Audio/Plug-Ins/Components */
    static juce::File systemComponentsFolder();

    /** The user folder that bridged copies of a plug-in format go to: the VST
        folder for the format "VST", the Components folder for any other. */
    static juce::File bridgedCopiesFolder (const juce::String& formatName);

    /** The file called `fileName` directly inside `folder`, with the name taken
        as it stands. Unlike File::getChildFile, a leading "~" or "." is not read
        as a path. Gives an invalid File when the name is empty, "." or "..",
        or holds a separator, so a name can never point outside the folder. */
    static juce::File fileInFolder (const juce::File& folder, const juce::String& fileName);

    /** The name of a bridged copy's information file, from the copy's file
        name: cut before its last ".", "_" and the extension without its dot
        appended, then the file extension made "xml" (replacing everything
        from the last "." on, or appended when there is none). Wrapdesk writes
        the file under this name and the bridged copy looks it up by it. */
    static juce::String informationFileName (const juce::String& copyFileName);

    /** Where the bridged copies of one user meet (their record of the shared
        Hostling) and where Hostling notes the files it has made: "QARNBridge"
        in $XDG_RUNTIME_DIR when that is an absolute path to a folder of this
        user that no one else may write to, otherwise /tmp/QARNBridge-<uid>.
        The folder is made owner-only when it is missing and must be a folder
        (not a symbolic link) of this user that only this user can reach;
        otherwise an invalid File is returned and `problem` says why. */
    static juce::File meetingFolder (juce::String& problem);

    /** Opens the meeting folder without following a link; returns the open
        descriptor (owned by the caller) or -1 with `problem` set. */
    static int openMeetingFolder (juce::String& problem);

    /** Installed bridge bundles: /Library/QARN on macOS, the common application
        data folder's "QARN" elsewhere, or QARN_BRIDGE_BUNDLE_FOLDER when set. */
    static juce::File bridgeBundleFolder();
};

} // namespace qarn
