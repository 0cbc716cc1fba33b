#pragma once

#include <juce_core/juce_core.h>

namespace qarn
{

/** The audio FIFOs and shared regions that Hostling makes, noted so that a
    later start can remove those of a Hostling that was killed before it could
    remove them itself.

    Before a FIFO or region is made, its path is appended to this process's
    ledger in the user's meeting folder ("hostling-<pid>-<start time>.files";
    the start time tells a reused process ID apart). At its start Hostling
    reads the ledgers of processes that have ended, removes the files they
    name (only FIFOs and regions of the audio names, of this user, never
    through a link, and never one that a running Hostling's ledger names),
    then the ledgers themselves. Ledgers of running Hostlings are left alone.
*/
struct LeftoverFiles
{
    /** Notes a path this process is about to make. */
    static void note (const juce::String& path);

    /** Removes what ended Hostlings left; returns the paths removed. */
    static juce::StringArray removeThoseOfEndedHostlings();

    /** Whether a path is one of the names Hostling makes: /tmp/AudioPipe<n>_in,
        /tmp/AudioPipe<n>_out or /dev/shm/QARNAudioRegion<n>. */
    static bool isAudioFileName (const juce::String& path);

    /** The start time of a process (in clock ticks after boot), or 0 when it has ended. */
    static juce::uint64 processStartTime (int processId);
};

} // namespace qarn
