#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace qarn
{

/** How a bridged copy stands now, judged from the files it reads when a
    workstation loads it: the copy itself, its information file, the plug-in
    that file names, and the installed bridge bundle it was copied from.

    Computes only; changes nothing. Made by the command line's status report
    for each entry of the bridged list.
*/
struct BridgedCopyStatus
{
    enum class State
    {
        working,            /**< everything in place and as it was bridged */
        copyMissing,        /**< the bridged copy is gone from the plug-in folder */
        informationMissing, /**< its information file is gone or unreadable: the copy passes silence */
        pluginGone,         /**< the plug-in it stands for no longer exists */
        pluginChanged,      /**< the plug-in's file changed since it was scanned and bridged */
        bridgeOutdated      /**< the copy's bridge code differs from the installed bridge bundle's */
    };

    /** Judges the copy named by an entry of the bridged list; the formats
        answer whether the plug-in still exists and whether it changed. */
    static BridgedCopyStatus of (const juce::PluginDescription& bridgedEntry,
                                 juce::AudioPluginFormatManager& formats,
                                 const juce::File& bridgeBundleFolder);

    /** The word the command line prints for a state, e.g. "plugin-changed". */
    static juce::String wordFor (State);

    State state = State::working;
    juce::File copy;
    juce::String pluginFile;   /**< what the information file names, when it could be read */
    juce::String detail;       /**< a sentence for a person, empty when working */
};

} // namespace qarn
