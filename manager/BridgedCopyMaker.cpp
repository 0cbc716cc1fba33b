/*
 * Turns scanned plug-in descriptions into bridged plug-ins: for each one, copies a bridge bundle
 * under a derived name, renames its executable, rewrites its Info.plist and stores the description
 * as XML in the information folder. createBridgedCopies runs these steps in order, stops at the
 * first failure and repoints each finished description at its copy. Each copy step clears errno
 * and sets ENOENT for a missing file, so the failure text can show the system error of the step
 * that failed.
 */
#include "BridgedCopyMaker.h"
#include "BridgedCopyNames.h"
#include "BridgedInfoPlist.h"
#include "Folders.h"

#include <cerrno>
#include <cstring>

namespace qarn
{

bool BridgedCopyMaker::createBridgedCopies (const juce::File& bridgeBundleFolder,
                                            juce::Array<juce::PluginDescription>& plugins,
                                            const std::function<void (double)>& progress,
                                            const FailureReport& reportFailure)
{
    for (int i = 0; i < plugins.size(); ++i)
    {
        // Taken by value, changed and written back with set, so a description is only repointed
        // after its copy has succeeded.
        auto plugin = plugins.getReference (i);
        const BridgedCopyNames names (plugin);

        if (! createBridgedCopy (plugin, names, bridgeBundleFolder, reportFailure))
            return false;

        plugin.fileOrIdentifier = names.bridgedCopy.getFullPathName();
        plugins.set (i, plugin);

        // Reports the fraction done after each plug-in: with 4 plug-ins, 0.25, 0.5, 0.75 and 1.
        if (progress)
            progress ((double) (i + 1) / (double) plugins.size());
    }

    return true;
}

bool BridgedCopyMaker::createBridgedCopy (const juce::PluginDescription& plugin, const BridgedCopyNames& names,
                                          const juce::File& bridgeBundleFolder, const FailureReport& reportFailure)
{
    // Folder failures are only reported here; a missing folder then shows up as a failed copy.
    createFolderOrWarn (qarn::Folders::userPlugInsFolder(), "Couldn't create user plug-in folder", reportFailure);
    createFolderOrWarn (names.destinationFolder, plugin.pluginFormatName == "VST" ? "Couldn't create user VST folder"
                                                                                 : "Couldn't create user AU folder",
                        reportFailure);

    const auto source = names.getBridgeBundle (bridgeBundleFolder);
    const auto& copy = names.bridgedCopy;

    // A copy whose executable could not be renamed or whose Info.plist could
    // not be written is no working plug-in: it fails like a copy that could
    // not be made, and nothing half-made is left in the plug-in folder.
    if (! copyBundle (source, copy) || ! renameExecutable (names) || ! editInfoPlist (plugin, names))
    {
        // Read at once, because deleteRecursively and reportFailure may overwrite errno.
        const int error = errno;

        // Only a path recognised as a bridged copy is deleted recursively.
        if (copy.isDirectory() && BridgedCopyNames::isBridgedCopyPath (copy.getFullPathName()))
            copy.deleteRecursively();

        reportFailure (copyFailedText (names, error));
        return false;
    }

    const auto informationFolder = qarn::Folders::informationFolder();

    if (! informationFolder.isDirectory() && informationFolder.createDirectory().failed())
    {
        reportFailure ("Couldn't create plug-in settings folder");
        return false;
    }

    // A failure from here on reports an error, but the finished copy stays in the plug-in folder.
    const auto information = plugin.createXml();

    if (information == nullptr || ! information->writeTo (names.informationFile))
    {
        reportFailure ("Couldn't create plug-in info file");
        return false;
    }

    return true;
}

void BridgedCopyMaker::createFolderOrWarn (const juce::File& folder, const juce::String& failureMessage,
                                           const FailureReport& reportFailure)
{
    if (! folder.isDirectory() && folder.createDirectory().failed())
        reportFailure (failureMessage);
}

bool BridgedCopyMaker::copyBundle (const juce::File& source, const juce::File& copy)
{
    errno = 0;

    // An earlier copy goes first, so nothing of it is left in the new one. A
    // symbolic link in its place is removed itself, never what it points to.
    if (copy.isDirectory() && ! copy.deleteRecursively())
        return false;

    if (! source.exists())
    {
        errno = ENOENT;
        return false;
    }

    if (source.isDirectory())
        return copy.deleteFile() && source.copyDirectoryTo (copy);

    return source.copyFileTo (copy);
}

bool BridgedCopyMaker::renameExecutable (const BridgedCopyNames& names)
{
    const auto executables = names.bridgedCopy.getChildFile ("Contents").getChildFile ("MacOS");
    const auto bridgeExecutable = qarn::Folders::fileInFolder (executables, names.baseExecutableName);

    errno = 0;

    if (! bridgeExecutable.existsAsFile())
    {
        errno = ENOENT;
        return false;
    }

    // The bridge's executable in Contents/MacOS is given the copy's own executable name; a missing
    // one fails with ENOENT.
    return bridgeExecutable.moveFileTo (qarn::Folders::fileInFolder (executables, names.copyExecutableName));
}

bool BridgedCopyMaker::editInfoPlist (const juce::PluginDescription& plugin, const BridgedCopyNames& names)
{
    const auto plist = names.bridgedCopy.getChildFile ("Contents").getChildFile ("Info.plist");

    errno = 0;

    if (! plist.existsAsFile())
    {
        errno = ENOENT;
        return false;
    }

    const auto text = plist.loadFileAsString();

    // The whole plist text is rewritten with the copy's names, the plug-in's manufacturer and its
    // four-character code, then written back in one call.
    return plist.replaceWithText (BridgedInfoPlist::edit (text, names.baseName, names.safeName,
                                                          plugin.manufacturerName, names.fourCharacterCode));
}

juce::String BridgedCopyMaker::copyFailedText (const BridgedCopyNames& names, int error)
{
    // The failing step's errno is added as system error text below the message.
    return "Couldn't copy bridge plugin.\nEither " + names.baseName
             + " is missing or you need to run this program with admin rights...\n\n"
             + juce::String (std::strerror (error));
}

void BridgedCopyMaker::showFailureBox (const juce::String& text)
{
    // Asynchronous, so the call returns before the box is dismissed.
    juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, failureTitle, text, failureButton);
}

} // namespace qarn
