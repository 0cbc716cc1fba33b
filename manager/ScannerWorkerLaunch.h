#pragma once

#include <juce_core/juce_core.h>

namespace qarn
{

/** Which program the manager starts as its scanner worker, and how.

    The worker must run in the architecture of the plug-ins it loads. The
    64-bit manager therefore starts the 32-bit Wrapdesk as its worker: found
    beside the native program (build tree: build/bin/Wrapdesk and
    build-i386/bin/Wrapdesk; installed: <prefix>/bin/Wrapdesk and
    <prefix>/bin-i386/Wrapdesk) or named by the environment variable
    QARN_SCANNER_WORKER, and started directly where the kernel runs 32-bit
    programs, through qemu-i386 where it does not. When no 32-bit worker can
    start, the manager falls back to its own program as the worker and says so.
    The 32-bit manager is its own worker.

    Whether a program starts directly is found by asking the kernel to start
    it with the dynamic loader in listing mode (LD_TRACE_LOADED_OBJECTS), which
    runs none of the program's code and also shows missing libraries; the
    kernel refuses a program it cannot run at once (ENOEXEC).

    A process makes the choice once, on first use, and logs it once.
*/
class ScannerWorkerLaunch
{
public:
    enum class Kind
    {
        ownProgram,     // the manager's own program: the 32-bit manager, or a choice given explicitly
        direct,         // the 32-bit Wrapdesk, started directly
        emulated,       // the 32-bit Wrapdesk, started through qemu-i386
        fallback        // no 32-bit worker can start: the native program, which lists no 32-bit plug-ins
    };

    Kind kind = Kind::ownProgram;

    /** The launcher (qemu-i386) when there is one, then the worker program;
        the worker's own arguments follow when it is started. */
    juce::StringArray command;

    /** Why no 32-bit worker can start (fallback only). */
    juce::String problem;

    /** The line logged when the choice is made. */
    juce::String describe() const;

    /** The given program itself, started directly. */
    static ScannerWorkerLaunch ownProgram (const juce::File& executable);

    /** Finds the 32-bit worker for a native program (the overriding path when
        it is not empty) and decides how it starts; forceEmulation starts it
        through qemu-i386 (an empty File: qemu-i386 is not installed) even where
        the kernel could run it directly. */
    static ScannerWorkerLaunch choose (const juce::File& nativeExecutable, const juce::String& overridingProgram,
                                       bool forceEmulation, const juce::File& qemuI386);

    /** Where the 32-bit worker is looked for beside a native program, in order. */
    static juce::Array<juce::File> placesBeside (const juce::File& nativeExecutable);

    /** qemu-i386 (or qemu-i386-static) from the search path; an empty File when neither is there. */
    static juce::File findQemuI386();

    /** This process's choice: made and logged on first use, from this
        program's location and the two environment variables. */
    static ScannerWorkerLaunch forThisProcess();

    /** Puts a choice in place for this process (used instead of making one). */
    static void setForThisProcess (const ScannerWorkerLaunch&);

    /** Message thread: when this process's worker is the fallback, tells the
        user so in a box, once per process. */
    static void tellUserOnceIfNo32BitWorker();

    /** The worker program to use instead of the one found beside this program (an absolute path). */
    static constexpr const char* programVariable = "QARN_SCANNER_WORKER";

    /** When set to 1, the worker starts through qemu-i386 even where the kernel runs 32-bit programs. */
    static constexpr const char* emulationVariable = "QARN_SCANNER_WORKER_EMULATED";

    /** How long the start check of a program may take (it is far shorter, even emulated). */
    static constexpr int probeTimeoutMs = 30000;

    static constexpr const char* boxTitle = "32-bit Scanner Worker";
};

} // namespace qarn
