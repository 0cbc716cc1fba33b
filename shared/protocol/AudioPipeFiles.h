#pragma once

#include <juce_core/juce_core.h>

namespace qarn
{

/** The FIFO files of an audio pipe pair, in the safe form: before the
    framework's NamedPipe opens the pair, each of /tmp/<name>_in and
    /tmp/<name>_out is made here owner-only (mode 0600), or, when the path
    already exists, reused only when it is a FIFO owned by this process's user
    and not a symbolic link (its mode is then narrowed to 0600). The framework
    then finds both files existing, opens them by the same names and removes
    them when its side is closed. /tmp's sticky bit keeps other users from
    replacing a file of ours between this check and that open.
*/
struct AudioPipeFiles
{
    /** "AudioPipe" followed by the plug-in index in decimal. */
    static juce::String pipeName (int pluginIndex);

    /** The FIFO path the framework uses for a pipe name and suffix ("_in", "_out"). */
    static juce::File fifoFile (const juce::String& pipeName, const juce::String& suffix);

    /** Makes both FIFOs safe to open as described; false when either path is
        refused or cannot be made (any FIFO made here is then removed again). */
    static bool prepare (const juce::String& pipeName);

    /** Whether a path is a FIFO of this user and not a symbolic link. */
    static bool isOwnFifo (const juce::File& file);
};

} // namespace qarn
