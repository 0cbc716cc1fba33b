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
    /** Hears the text of each failure, worded for a "Wrapping failed" message. */
    using FailureReport = std::function<void (const juce::String& text)>;

    /** Bridges the plug-ins in `plugins` in order and stops at the first
        failure. Every failure, and every folder that could not be made on the
        way, is handed to `reportFailure`, which by default shows it in a
        "Wrapping failed" box. Each plug-in bridged is changed in place: its
        file becomes the bridged copy. Returns true when all of them were
        bridged (also when there were none). The progress function, when
        given, hears the share of the plug-ins bridged after each one. */
    static bool createBridgedCopies (const juce::File& bridgeBundleFolder,
                                     juce::Array<juce::PluginDescription>& plugins,
                                     const std::function<void (double)>& progress = {},
                                     const FailureReport& reportFailure = FailureReport (showFailureBox));

    /** Shows a failure's text in the "Wrapping failed" box, as the window does. */
    static void showFailureBox (const juce::String& text);

    /** The title and button of the "Wrapping failed" box. */
    static constexpr const char* failureTitle = "Wrapping failed";
    static constexpr const char* failureButton = "Okay";

private:
    static bool createBridgedCopy (const juce::PluginDescription&, const BridgedCopyNames&,
                                   const juce::File& bridgeBundleFolder, const FailureReport&);
    static void createFolderOrWarn (const juce::File& folder, const juce::String& failureMessage,
                                    const FailureReport&);
    static bool copyBundle (const juce::File& source, const juce::File& copy);
    static bool renameExecutable (const BridgedCopyNames&);
    static bool editInfoPlist (const juce::PluginDescription&, const BridgedCopyNames&);
    static juce::String copyFailedText (const BridgedCopyNames&, int error);
};

} // namespace qarn
