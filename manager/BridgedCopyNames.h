#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace qarn
{

/** The names and places that bridging gives one plug-in: which installed
    bridge bundle it is copied from, the name and folder of its bridged copy,
    the copy's executable, its information file and the four-character code
    that tells copies apart. Computes only; touches no file.

    A plug-in name is outside input that becomes part of file names, so every
    file here is built as one name inside its folder (see Folders::fileInFolder):
    no name can place a copy or an information file anywhere else.

    Made on the stack wherever a plug-in is bridged or un-bridged.
*/
struct BridgedCopyNames
{
    explicit BridgedCopyNames (const juce::PluginDescription& plugin);

    juce::String baseName;              /**< "Ferrolink" or "FerrolinkInstrument" */
    juce::String copyExtension;         /**< ".vst" or ".component" */
    juce::String safeName;              /**< the plug-in's name with every "/" made "-" */
    juce::String baseExecutableName;    /**< the bundle's executable: base name + the plug-in suffix (".so" on Linux) */
    juce::String copyExecutableName;    /**< safe name + "QARNBridge" + the plug-in suffix */
    juce::String fourCharacterCode;
    juce::File destinationFolder;
    juce::File bridgedCopy;
    juce::File informationFile;

    /** The installed bundle the copy is made from. */
    juce::File getBridgeBundle (const juce::File& bridgeBundleFolder) const;

    static juce::String makeSafeName (const juce::String& pluginName);

    /** The first four lowercase hexadecimal digits of the MD5 digest of the
        safe name taken as UTF-32 little-endian code units. */
    static juce::String makeFourCharacterCode (const juce::String& safeName);

    /** The information file's name for a bridged copy's file name: cut before
        the copy name's last ".", "_" and the extension without its dot
        appended, then the file extension made "xml" (replacing everything from
        the last "." on, or appended when there is none). */
    static juce::String makeInformationFileName (const juce::String& copyFileName);

    /** The information file in the information folder for a bridged copy. */
    static juce::File informationFileFor (const juce::File& bridgedCopy);

    /** The bridge plug-in's own settings file for a bridged copy, in the
        BridgeSettings folder: the copy's name up to its last ".", "_", the
        extension without its dot, and ".xml". */
    static juce::File bridgeSettingsFileFor (const juce::File& bridgedCopy);

    /** Whether a path names a place where bridging puts copies: a folder called
        something + "QARNBridge.vst" directly in the user VST folder, or
        something + "QARNBridge.component" directly in the user Components folder.
        Only such a path is ever deleted as a bridged copy. */
    static bool isBridgedCopyPath (const juce::String& path);

    static constexpr const char* copySuffix = "QARNBridge";
};

} // namespace qarn
