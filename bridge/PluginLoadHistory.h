#pragma once

#include "BridgeIdentity.h"

namespace qarn
{

/** Whether a bridged copy's plug-in has loaded through the bridge before.

    A plug-in that has not (or whose files changed since) is loaded first in
    a Hostling of its own, so that a plug-in that crashes or hangs while it
    loads takes down only the instance that loads it, never the Hostling that
    every other instance of the workstation process shares. Once it has
    loaded there, the copy notes it and later instances go straight to the
    shared Hostling; a plug-in that later crashes or hangs while it loads in
    the shared one has its note removed and is tried alone again.

    The note is the copy's own file in ~/Library/Application Support/QARN/BridgeSettings
    (named like its information file; un-bridging removes it): the plug-in's
    file, and the size and time of its files when it loaded. Read and written
    from any thread; a file that cannot be read counts as no note.
*/
struct PluginLoadHistory
{
    /** The copy's note file. */
    static juce::File noteFileFor (const BridgeIdentity&);

    static bool hasLoadedBefore (const BridgeIdentity&);
    static void noteLoaded (const BridgeIdentity&);
    static void forget (const BridgeIdentity&);

    /** The size and newest modification time of a plug-in's file, or of the
        files inside its bundle folder, as one text. */
    static juce::String fingerprintOf (const juce::File& pluginFileOrBundle);
};

} // namespace qarn
