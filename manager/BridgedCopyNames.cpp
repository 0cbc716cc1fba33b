/*
 * Derives every name and file that bridging gives one plug-in in the constructor, then offers
 * static helpers that map a bridged copy back to its information and settings files and decide
 * whether a path is a place where copies go. Each file is built through Folders::fileInFolder as
 * one name inside a known folder.
 */
#include "BridgedCopyNames.h"
#include "Folders.h"

#include <juce_cryptography/juce_cryptography.h>

namespace qarn
{

BridgedCopyNames::BridgedCopyNames (const juce::PluginDescription& plugin)
{
    // Any format other than "VST" is given the ".component" extension.
    const bool isVst = plugin.pluginFormatName == "VST";

    baseName = plugin.isInstrument ? "FerrolinkInstrument" : "Ferrolink";
    copyExtension = isVst ? ".vst" : ".component";
    safeName = makeSafeName (plugin.name);
    baseExecutableName = baseName + qarn::Folders::pluginExecutableSuffix;
    // For a plug-in called "A/B" the safe name is "A-B" and the copy's executable is
    // "A-BQARNBridge" plus the platform suffix.
    copyExecutableName = safeName + copySuffix + qarn::Folders::pluginExecutableSuffix;
    // Taken from the safe name alone, so the same name always gives the same code, and a copy made
    // again keeps it.
    fourCharacterCode = makeFourCharacterCode (safeName);
    destinationFolder = qarn::Folders::bridgedCopiesFolder (plugin.pluginFormatName);
    bridgedCopy = qarn::Folders::fileInFolder (destinationFolder, safeName + copySuffix + copyExtension);
    informationFile = informationFileFor (bridgedCopy);
}

juce::File BridgedCopyNames::getBridgeBundle (const juce::File& bridgeBundleFolder) const
{
    return qarn::Folders::fileInFolder (bridgeBundleFolder, baseName + copyExtension);
}

juce::String BridgedCopyNames::makeSafeName (const juce::String& pluginName)
{
    // Only "/" is replaced; every other character passes through unchanged.
    return pluginName.replaceCharacter ('/', '-');
}

juce::String BridgedCopyNames::makeFourCharacterCode (const juce::String& safeName)
{
    return juce::MD5::fromUTF32 (safeName).toHexString().substring (0, 4);
}

juce::String BridgedCopyNames::makeInformationFileName (const juce::String& copyFileName)
{
    return qarn::Folders::informationFileName (copyFileName);
}

juce::File BridgedCopyNames::informationFileFor (const juce::File& bridgedCopy)
{
    return qarn::Folders::fileInFolder (qarn::Folders::informationFolder(),
                                        makeInformationFileName (bridgedCopy.getFileName()));
}

juce::File BridgedCopyNames::bridgeSettingsFileFor (const juce::File& bridgedCopy)
{
    auto copyName = bridgedCopy.getFileName();
    // For "SynthQARNBridge.vst" this gives "SynthQARNBridge_vst.xml".
    auto settingsName = copyName.upToLastOccurrenceOf (".", false, false) + "_"
                          + copyName.fromLastOccurrenceOf (".", false, false) + ".xml";

    return qarn::Folders::fileInFolder (qarn::Folders::bridgeSettingsFolder(), settingsName);
}

bool BridgedCopyNames::isBridgedCopyPath (const juce::String& path)
{
    // A relative, home-relative or non-file identifier is refused before any juce::File is built
    // from it.
    if (! path.startsWithChar (juce::File::getSeparatorChar()))
        return false;

    const juce::File copy (path);
    auto name = copy.getFileName();
    auto folder = copy.getParentDirectory();

    // The parent must equal the user folder exactly, so a copy nested deeper is refused; the
    // suffix is checked on the file name, e.g. "SynthQARNBridge.vst".
    return (folder == qarn::Folders::userVstFolder() && name.endsWith (juce::String (copySuffix) + ".vst"))
        || (folder == qarn::Folders::userComponentsFolder() && name.endsWith (juce::String (copySuffix) + ".component"));
}

} // namespace qarn
