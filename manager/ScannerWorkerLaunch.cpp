/*
 * Decides how the manager starts its scanner worker. It finds the 32-bit program, either from the
 * overriding variable or in the places beside the native program. It then probes that program with
 * the dynamic loader in listing mode, first directly and then under qemu-i386, and falls back to
 * the native program with a stated reason when a step fails. checkStart sorts each probe into
 * three outcomes (runs, refused by the kernel, fails with a message), and choose turns those into
 * a Kind and a command. forThisProcess keeps the choice in a process-wide optional under
 * choiceLock, so the probes and the log line run once unless setForThisProcess puts another choice
 * in place. tellUserOnceIfNo32BitWorker reads that same choice and a flag under the same lock.
 */
#include "ScannerWorkerLaunch.h"
#include "DiagnosticLog.h"
#include "SpawnedProcess.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

namespace qarn
{

namespace
{
    // The file name looked for in both places beside the native program; the 32-bit and native
    // programs share it.
    const juce::String workerProgramName = "Wrapdesk";
    // With this entry the loader lists the program's libraries instead of running it. The direct
    // probe gets it as a child environment entry; the emulated probe passes it after qemu's -E.
    const juce::String listLibraries = "LD_TRACE_LOADED_OBJECTS=1";

    /** What starting a program (with the loader in listing mode) showed. */
    struct StartCheck
    {
        // kernelCannotRun is kept apart from fails because only that outcome lets choose go on to
        // emulation.
        enum class Outcome { runs, kernelCannotRun, fails };

        Outcome outcome = Outcome::fails;
        juce::String problem;
    };

    // The loader prints a line such as "libfoo.so.1 => not found" for each missing library; that
    // line yields "libfoo.so.1". An empty listing yields an empty string, which checkStart takes
    // as nothing missing.
    juce::String missingLibrariesIn (const juce::String& listing)
    {
        juce::StringArray missing;

        for (auto& line : juce::StringArray::fromLines (listing))
            if (line.contains ("not found"))
                missing.add (line.trim().upToFirstOccurrenceOf (" ", false, false));

        return missing.joinIntoString (", ");
    }

    StartCheck checkStart (const juce::StringArray& args, const juce::StringArray& environment,
                           const juce::String& whatStarts)
    {
        SpawnedProcess process;
        auto error = process.start (args, environment, SpawnedProcess::Output::capture);

        // posix_spawn reports the exec error itself; ENOEXEC means the kernel refused the
        // program's format. Under qemu it means qemu itself was refused.
        if (error == ENOEXEC)
            return { StartCheck::Outcome::kernelCannotRun, {} };

        if (error != 0)
            return { StartCheck::Outcome::fails, whatStarts + " cannot be started (" + juce::String (std::strerror (error)) + ")" };

        // The output is read before waiting, so a long listing cannot fill the pipe and keep the
        // child from ending. Reading stops at end of file or after the time, so the read and the
        // wait together may take up to twice probeTimeoutMs.
        auto listing = process.readOutput (ScannerWorkerLaunch::probeTimeoutMs);

        if (! process.waitForExit (ScannerWorkerLaunch::probeTimeoutMs))
        {
            // The killed probe is then collected by SpawnedProcess's destructor.
            process.kill();
            return { StartCheck::Outcome::fails, whatStarts + " did not start within "
                                                   + juce::String (ScannerWorkerLaunch::probeTimeoutMs / 1000) + " s" };
        }

        // Missing libraries are checked before the exit status, so a listing that names them gives
        // that message whatever the status.
        auto missing = missingLibrariesIn (listing);

        if (missing.isNotEmpty())
            return { StartCheck::Outcome::fails, whatStarts + " lacks the libraries " + missing };

        if (process.getExitStatus() != 0)
            return { StartCheck::Outcome::fails, whatStarts + " cannot run (exit status "
                                                   + juce::String (process.getExitStatus()) + ")" };

        return { StartCheck::Outcome::runs, {} };
    }

    // Keeps ownProgram's one-entry command, the native program, but marks it as a fallback and
    // stores the reason. describe and the warning box use that reason.
    ScannerWorkerLaunch fallbackTo (const juce::File& nativeExecutable, const juce::String& problem)
    {
        auto launch = ScannerWorkerLaunch::ownProgram (nativeExecutable);
        launch.kind = ScannerWorkerLaunch::Kind::fallback;
        launch.problem = problem;
        return launch;
    }

    // These three are shared by every thread and read or written only while choiceLock is held.
    std::mutex choiceLock;
    std::optional<ScannerWorkerLaunch> choiceForThisProcess;
    bool userWasTold = false;
}

//==============================================================================
juce::String ScannerWorkerLaunch::describe() const
{
    // command's layout depends on kind: for direct, command[0] is the worker; for emulated,
    // command[0] is qemu and command[1] is the worker.
    switch (kind)
    {
        case Kind::direct:
            return "scanner worker: " + command[0] + ", started directly";

        case Kind::emulated:
            return "scanner worker: " + command[1] + ", started through " + command[0];

        case Kind::fallback:
            return "scanner worker: no 32-bit worker can start (" + problem + "); the scan uses "
                     + command[0] + ", which lists no 32-bit plug-ins";

        case Kind::ownProgram:
        default:
            return "scanner worker: " + command.joinIntoString (" ");
    }
}

ScannerWorkerLaunch ScannerWorkerLaunch::ownProgram (const juce::File& executable)
{
    ScannerWorkerLaunch launch;
    launch.kind = Kind::ownProgram;
    launch.command.add (executable.getFullPathName());
    return launch;
}

juce::Array<juce::File> ScannerWorkerLaunch::placesBeside (const juce::File& nativeExecutable)
{
    // Both places come from the folder that holds the native program, and the installed layout
    // comes first. For example, /src/build/bin/Wrapdesk gives /src/build/bin-i386/Wrapdesk, then
    // /src/build-i386/bin/Wrapdesk.
    auto folder = nativeExecutable.getParentDirectory();

    // Installed: <prefix>/bin/Wrapdesk beside <prefix>/bin-i386/Wrapdesk.
    // Build tree: <root>/build/bin/Wrapdesk beside <root>/build-i386/bin/Wrapdesk.
    return { folder.getSiblingFile (folder.getFileName() + "-i386").getChildFile (workerProgramName),
             folder.getParentDirectory().getSiblingFile ("build-i386").getChildFile (folder.getFileName())
                   .getChildFile (workerProgramName) };
}

juce::File ScannerWorkerLaunch::findQemuI386()
{
    // An unset PATH falls back to this default. The whole path is searched for qemu-i386 before
    // qemu-i386-static, and entries that are not absolute, such as ".", are skipped.
    auto path = juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/local/bin:/usr/bin:/bin");

    for (auto name : { "qemu-i386", "qemu-i386-static" })
        for (auto& folder : juce::StringArray::fromTokens (path, ":", {}))
            if (juce::File::isAbsolutePath (folder))
                if (auto candidate = juce::File (folder).getChildFile (name); candidate.existsAsFile())
                    return candidate;

    return {};
}

ScannerWorkerLaunch ScannerWorkerLaunch::choose (const juce::File& nativeExecutable, const juce::String& overridingProgram,
                                                 bool forceEmulation, const juce::File& qemuI386)
{
    juce::File program;

    // A bad override falls back at once; the places beside the native program are not tried in its
    // place.
    if (overridingProgram.isNotEmpty())
    {
        if (! juce::File::isAbsolutePath (overridingProgram))
            return fallbackTo (nativeExecutable, juce::String (programVariable) + " names \"" + overridingProgram
                                                   + "\", which is not an absolute path");

        program = juce::File (overridingProgram);

        if (! program.existsAsFile())
            return fallbackTo (nativeExecutable, program.getFullPathName() + ", named by " + programVariable
                                                   + ", does not exist");
    }
    else
    {
        auto places = placesBeside (nativeExecutable);

        // The first place that exists wins, so an installed 32-bit program is preferred to a build
        // tree's.
        for (auto& place : places)
        {
            if (place.existsAsFile())
            {
                program = place;
                break;
            }
        }

        // A File still default-constructed means no place held the program.
        if (program == juce::File())
        {
            juce::StringArray names;

            for (auto& place : places)
                names.add (place.getFullPathName());

            return fallbackTo (nativeExecutable, "the 32-bit Wrapdesk is neither at " + names.joinIntoString (" nor at "));
        }
    }

    auto name = program.getFullPathName();

    // forceEmulation skips the direct probe, so even a kernel that could run the program goes
    // through qemu.
    if (! forceEmulation)
    {
        auto direct = checkStart ({ name }, { listLibraries }, name);

        if (direct.outcome == StartCheck::Outcome::runs)
        {
            ScannerWorkerLaunch launch;
            launch.kind = Kind::direct;
            launch.command.add (name);
            return launch;
        }

        // A program the kernel starts but that fails the probe (missing libraries, bad status,
        // time-out) falls back here. Emulation is not tried for it.
        if (direct.outcome == StartCheck::Outcome::fails)
            return fallbackTo (nativeExecutable, direct.problem);
    }

    if (qemuI386 == juce::File())
        return fallbackTo (nativeExecutable, forceEmulation ? juce::String ("qemu-i386 is not installed")
                                                            : "this machine's kernel does not run 32-bit programs "
                                                              "and qemu-i386 is not installed");

    // The host's qemu gets no extra environment. -E puts the listing entry into the emulated
    // program's environment only, so qemu runs normally while the 32-bit loader lists.
    auto emulated = checkStart ({ qemuI386.getFullPathName(), "-E", listLibraries, name }, {},
                                name + " under " + qemuI386.getFullPathName());

    if (emulated.outcome != StartCheck::Outcome::runs)
        return fallbackTo (nativeExecutable, emulated.outcome == StartCheck::Outcome::kernelCannotRun
                                               ? qemuI386.getFullPathName() + " cannot be started"
                                               : emulated.problem);

    ScannerWorkerLaunch launch;
    launch.kind = Kind::emulated;
    launch.command.add (qemuI386.getFullPathName());
    launch.command.add (name);
    return launch;
}

//==============================================================================
ScannerWorkerLaunch ScannerWorkerLaunch::forThisProcess()
{
    // The lock is held through choose and its probes, which can take seconds. A second caller
    // therefore waits for the one choice instead of probing again.
    const std::lock_guard<std::mutex> lock (choiceLock);

    if (! choiceForThisProcess)
    {
        auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);

       #if defined (__x86_64__)
        // Only an x86_64 build looks for a 32-bit worker; any other build is its own worker.
        auto launch = choose (self, juce::SystemStats::getEnvironmentVariable (programVariable, {}),
                              juce::SystemStats::getEnvironmentVariable (emulationVariable, {}) == "1",
                              findQemuI386());
        writeToLogFile (launch.describe());
        choiceForThisProcess = launch;
       #else
        choiceForThisProcess = ownProgram (self);
       #endif
    }

    return *choiceForThisProcess;
}

// Replaces any choice already made without logging it. It clears the flag so that a new fallback
// warns once more.
void ScannerWorkerLaunch::setForThisProcess (const ScannerWorkerLaunch& launch)
{
    const std::lock_guard<std::mutex> lock (choiceLock);
    choiceForThisProcess = launch;
    userWasTold = false;
}

void ScannerWorkerLaunch::tellUserOnceIfNo32BitWorker()
{
    // forThisProcess takes choiceLock itself, so it is called before the block below, and the lock
    // is then taken again.
    JUCE_ASSERT_MESSAGE_THREAD

    auto launch = forThisProcess();

    {
        const std::lock_guard<std::mutex> lock (choiceLock);

        // The flag is checked and set under one lock, so two calls cannot both show the box.
        if (launch.kind != Kind::fallback || userWasTold)
            return;

        userWasTold = true;
    }

    // The box is called after the lock is released, so choiceLock is not held during the call.
    juce::AlertWindow::showMessageBox (juce::MessageBoxIconType::WarningIcon, boxTitle,
                                       "Wrapdesk cannot start its 32-bit scanner worker: " + launch.problem + ".\n\n"
                                       "32-bit plug-ins will not be listed. Build the 32-bit programs "
                                       "(scripts/build.sh), install qemu-user where the kernel does not run "
                                       "32-bit programs, or name the 32-bit Wrapdesk in "
                                       + juce::String (programVariable) + ".",
                                       "OK");
}

} // namespace qarn
