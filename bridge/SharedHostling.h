#pragma once

#include <juce_core/juce_core.h>

namespace qarn
{

/** Finds, starts and shares Hostling for the bridge plug-in.

    - Architecture: the bridged plug-in's binary decides (ELF class and
      machine of a .so, or of the first binary inside a bundle folder).
    - Where Hostling is: a base folder holds bin/Hostling (x86-64) and
      bin-i386/Hostling (i386), and for a build tree the i386 build may be the
      sibling folder build-i386/bin. Base folders, in order: the one named by
      QARN_HOSTLING_FOLDER; the folder holding this plug-in's bundle and its
      parent; the installed bridge bundle folder (/opt/QARN); the build tree
      this plug-in was built in.
    - How: an i386 Hostling runs directly when the kernel runs 32-bit programs
      (decided once per process by running the i386 dynamic loader with
      --version), otherwise through qemu-i386. QARN_I386_LAUNCH=qemu or
      =direct forces the choice.
    - Sharing: one Hostling per workstation process and architecture serves
      every bridged copy in that process. Copies are separate shared objects
      that share no memory, so they meet in a small record file per process
      and architecture in the user's meeting folder (Folders::meetingFolder,
      checked to be the user's own), locked with flock: the Hostling's
      process ID, its port and how many instances use it. A copy that joins
      or starts a Hostling then speaks only to the listening socket of that
      process (BridgedPluginSession).
*/
class SharedHostling
{
public:
    enum class Architecture { unknown, x86_64, i386 };

    static constexpr const char* hostlingFolderVariable = "QARN_HOSTLING_FOLDER";
    static constexpr const char* i386LaunchVariable = "QARN_I386_LAUNCH";

    static Architecture architectureOf (const juce::File& pluginFileOrBundle);
    static juce::String nameOf (Architecture);

    /** The Hostling executable for an architecture; invalid when none is found.
        `bundleFolder` is the folder that holds this plug-in's bundle. */
    static juce::File findHostling (Architecture, const juce::File& bundleFolder);

    /** Whether this machine runs i386 programs itself (decided once). */
    static bool kernelRunsI386();

    /** The command line that runs Hostling with a port. */
    static juce::StringArray commandLineFor (Architecture, const juce::File& hostling, int port);

    /** One use of a shared Hostling. */
    struct Lease
    {
        int port = 0;
        int processId = 0;
        Architecture architecture = Architecture::unknown;
        bool startedNow = false;
        bool ownHostling = false;       /**< started for one instance alone, in no record */
        bool isValid() const noexcept   { return processId > 0; }
    };

    /** Joins the Hostling of this process for the architecture, starting one
        when there is none (or it has died). `error` says why it failed. */
    static Lease acquire (Architecture, const juce::File& bundleFolder, juce::String& error);

    /** Starts a Hostling for one instance alone, which no other copy finds
        or joins (a plug-in that has not loaded through the bridge before is
        tried in one, so that a crash or a hang while it loads ends no one
        else's Hostling). Released like a shared one, as its last instance. */
    static Lease startOwn (Architecture, const juce::File& bundleFolder, juce::String& error);

    /** Leaves it; returns true when this was the last instance using it (the
        caller then sends "LastPluginDeleted"). */
    static bool release (const Lease&);

    /** After "LastPluginDeleted": waits a bounded time for it to end, then ends it. */
    static void reap (int processId, int waitMs);

    /** Removes the record of a Hostling that does not hold its port (another
        program listens there), without touching that process. */
    static void forget (const Lease&);

    /** Ends a Hostling that cannot serve any more (hung while loading). */
    static void kill (const Lease&);

    static bool isAlive (int processId);
};

} // namespace qarn
