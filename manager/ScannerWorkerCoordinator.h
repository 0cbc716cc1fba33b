#pragma once

#include <juce_events/juce_events.h>
#include "SpawnedProcess.h"

#include <atomic>
#include <mutex>

namespace qarn
{

/** The coordinator end of the framework's coordinator/worker connection
    (juce::ChildProcessWorker is the other end), for a worker that may have to
    be started through a launcher: the 64-bit manager starts the 32-bit
    Wrapdesk as `qemu-i386 <program> --<ID>:<pipe>` where the kernel cannot
    run it itself, which the framework's coordinator, starting a program by
    its path alone, cannot do.

    It speaks the framework's protocol over the framework's named pipes: the
    connection header, the start message, a ping every second both ways, the
    kill message. Unlike the framework's coordinator it also watches the
    worker process: a launch succeeds only once the worker has connected (a
    worker that cannot start fails the launch at once instead of after the
    pipe's time-outs), a worker that ends is reported as a lost connection
    within a tenth of a second, and a worker can be ended at once.

    The worker's standard output and error go nowhere: nobody would read them,
    and a pipe left unread stops a talkative plug-in's worker once it is full.

    Messages from the worker and the lost connection are handled on the
    connection's own threads.
*/
class ScannerWorkerCoordinator
{
public:
    ScannerWorkerCoordinator();
    virtual ~ScannerWorkerCoordinator();

    /** Starts `command` (a launcher, if any, then the worker program) with the
        worker's argument for this unique ID and waits until the worker has
        connected, it has ended, or connectTimeoutMs have passed. A worker
        already running is stopped first. timeoutMs: how long either end may
        go without hearing from the other (<= 0: the framework's 8 s). */
    bool launchWorkerProcess (const juce::StringArray& command, const juce::String& commandLineUniqueID,
                              int timeoutMs = 0);

    /** Tells the worker to quit (the kill message) and disconnects. */
    void killWorkerProcess();

    /** Ends the worker process at once (SIGKILL) and disconnects: for a worker
        held by a plug-in, which cannot hear the kill message. */
    void endWorkerProcess();

    bool sendMessageToWorker (const juce::MemoryBlock&);

    virtual void handleMessageFromWorker (const juce::MemoryBlock&) {}
    virtual void handleConnectionLost() {}

    /** The worker's process id; -1 when none is running. */
    int getWorkerProcessId() const;

    /** How long a launch waits for a worker to connect (an emulated start of
        the 32-bit Wrapdesk takes a few seconds on a busy machine). */
    static constexpr int connectTimeoutMs = 60000;

    /** What went wrong in the last failed launch. */
    juce::String getLaunchProblem() const;

private:
    class Connection;

    void stopWorker (bool endAtOnce);

    mutable std::mutex workerLock;
    std::unique_ptr<SpawnedProcess> process;
    std::unique_ptr<Connection> connection;
    juce::String launchProblem;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ScannerWorkerCoordinator)
};

} // namespace qarn
