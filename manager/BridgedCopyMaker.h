#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace qarn
{

struct BridgedCopyNames;

/** Bridges plug-ins: for each one it copies the installed bridge bundle of the
    right kind into the user's plug-in folder under the plug-in's own name,
    renames the copy's executable, edits its Info.plist and writes the
    information file that tells the copy which plug-in it stands for.

    Holds no state between calls; runs on the message thread and blocks it
    while it works.
*/
class BridgedCopyMaker
{
public:
    /** Bridges the plug-ins in `plugins` in order and stops at the first
        failure, which it reports in a "Wrapping failed" box. Each plug-in
        bridged is changed in place: its file becomes the bridged copy.
        Returns true when all of them were bridged (also when there were none).
        The progress function, when given, hears the share of the plug-ins
        bridged after each one. */
    static bool createBridgedCopies (const juce::File& bridgeBundleFolder,
                                     juce::Array<juce::PluginDescription>& plugins,
                                     const std::function<void (double)>& progress = {});

private:
    static bool createBridgedCopy (const juce::PluginDescription&, const BridgedCopyNames&,
                                   const juce::File& bridgeBundleFolder);
    static void createFolderOrWarn (const juce::File& folder, const juce::String& failureMessage);
    static bool copyBundle (const juce::File& source, const juce::File& copy);
    static bool renameExecutable (const BridgedCopyNames&);
    static bool editInfoPlist (const juce::PluginDescription&, const BridgedCopyNames&);
    static void showCopyFailed (const BridgedCopyNames&, int error);
    static void showBridgingFailed (const juce::String& message);
};

} // namespace qarn
