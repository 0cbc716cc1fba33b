#include "BridgedCopyMaker.h"
#include "BridgedCopyNames.h"
#include "BridgedInfoPlist.h"
#include "CustomPluginListComponent.h"
#include "Folders.h"
#include "MainContentComponent.h"

#include <cerrno>
#include <cstring>

namespace
{
    /** Shows a progress bar in the middle of a component while it exists. */
    struct ProgressDisplay
    {
        explicit ProgressDisplay (juce::Component& parentToUse)
            : parent (parentToUse)
        {
            bar.setBounds (parent.getWidth() / 2 - 50, parent.getHeight() / 2, 100, 20);
            parent.addAndMakeVisible (bar);
        }

        ~ProgressDisplay()
        {
            parent.removeChildComponent (&bar);
        }

        juce::Component& parent;
        double progress = 0.0;
        juce::ProgressBar bar { progress };
    };
}

bool BridgedCopyMaker::createBridgedCopies (CustomPluginListComponent& parent,
                                            juce::Array<juce::PluginDescription>& plugins)
{
    ProgressDisplay display (parent);

    if (plugins.isEmpty())
        return true;

    const auto bridgeBundleFolder = parent.getOwner().getBridgeBundleFolder();

    for (int i = 0; i < plugins.size(); ++i)
    {
        auto plugin = plugins.getReference (i);
        const BridgedCopyNames names (plugin);

        if (! createBridgedCopy (plugin, names, bridgeBundleFolder))
            return false;

        plugin.fileOrIdentifier = names.bridgedCopy.getFullPathName();
        plugins.set (i, plugin);
        display.progress = (double) (i + 1) / (double) plugins.size();
    }

    return true;
}

bool BridgedCopyMaker::createBridgedCopy (const juce::PluginDescription& plugin, const BridgedCopyNames& names,
                                          const juce::File& bridgeBundleFolder)
{
    createFolderOrWarn (qarn::Folders::userPlugInsFolder(), "Couldn't create user plug-in folder");
    createFolderOrWarn (names.destinationFolder, plugin.pluginFormatName == "VST" ? "Couldn't create user VST folder"
                                                                                 : "Couldn't create user AU folder");

    const auto source = names.getBridgeBundle (bridgeBundleFolder);
    const auto& copy = names.bridgedCopy;

    if (! copyBundle (source, copy))
    {
        const int error = errno;
        showWrappingFailed ("Couldn't copy bridge plugin.\nEither " + names.baseName
                              + " is missing or you need to run this program with admin rights...\n\n"
                              + juce::String (std::strerror (error)));
        return false;
    }

    // The executable keeps the platform's plug-in suffix when it has one
    // (Contents/MacOS/Ferrolink.so on Linux becomes <safe name>QARNBridge.so).
    const auto executables = copy.getChildFile ("Contents").getChildFile ("MacOS");

    for (auto* suffix : { "", ".so" })
        if (auto executable = qarn::Folders::fileInFolder (executables, names.baseName + suffix); executable.existsAsFile())
            executable.moveFileTo (qarn::Folders::fileInFolder (executables, names.copyExecutableName + suffix));

    editInfoPlist (plugin, names);

    const auto informationFolder = qarn::Folders::informationFolder();

    if (! informationFolder.isDirectory() && informationFolder.createDirectory().failed())
    {
        showWrappingFailed ("Couldn't create plug-in settings folder");
        return false;
    }

    const auto information = plugin.createXml();

    if (information == nullptr || ! information->writeTo (names.informationFile))
    {
        showWrappingFailed ("Couldn't create plug-in info file");
        return false;
    }

    return true;
}

void BridgedCopyMaker::createFolderOrWarn (const juce::File& folder, const juce::String& failureMessage)
{
    if (! folder.isDirectory() && folder.createDirectory().failed())
        showWrappingFailed (failureMessage);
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

void BridgedCopyMaker::editInfoPlist (const juce::PluginDescription& plugin, const BridgedCopyNames& names)
{
    const auto plist = names.bridgedCopy.getChildFile ("Contents").getChildFile ("Info.plist");
    const auto text = plist.loadFileAsString();

    plist.replaceWithText (BridgedInfoPlist::edit (text, names.baseName, names.safeName,
                                                   plugin.manufacturerName, names.fourCharacterCode));
}

void BridgedCopyMaker::showWrappingFailed (const juce::String& message)
{
    juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, "Wrapping failed", message, "Okay");
}
