#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include "ScannerWorkerCoordinator.h"
#include <atomic>

namespace qarn
{

/** Scans plug-in files in a worker process instead of in the manager.

    Installed as the custom scanner of a KnownPluginList, it hands each file the
    list scans to a worker process and takes back the plug-in types the worker
    found, so that a plug-in that crashes or hangs takes down only the worker.
    The worker runs in the plug-ins' architecture: for the 64-bit manager the
    32-bit Wrapdesk, directly or through qemu-i386 (see ScannerWorkerLaunch).
    It is launched on the first request and reused for the following ones; it
    is launched again after its connection was lost, and after it was ended
    because it did not answer in time (a worker held by a plug-in that hangs
    never answers again). Deleting this object stops it.

    Owned by the list it is installed on (a scan's own list or the known list).
*/
class ScannerMasterProcess   : public ScannerWorkerCoordinator,
                               public juce::KnownPluginList::CustomScanner
{
public:
    /** A coordinator whose worker is this process's choice (ScannerWorkerLaunch::forThisProcess). */
    ScannerMasterProcess();

    /** A coordinator whose worker is the given program, started directly. */
    explicit ScannerMasterProcess (const juce::File& workerExecutable);

    /** A coordinator whose worker is started with the given command (a
        launcher, if any, then the worker program). */
    explicit ScannerMasterProcess (const juce::StringArray& workerCommand);

    ~ScannerMasterProcess() override;

    void handleMessageFromWorker (const juce::MemoryBlock&) override;
    void handleConnectionLost() override;

    /** Asks the worker for the types in a file and adds them to `result`;
        returns true when the worker reported at least one. */
    virtual bool findPluginTypes (juce::AudioPluginFormat& format,
                                  juce::OwnedArray<juce::PluginDescription>& result,
                                  const juce::String& fileOrIdentifier);

    /** Scans through the worker. A file is never blacklisted for what happens
        to it here, so this reports true whatever the worker found (or whether
        it answered at all): the list adds what is in `result`, possibly nothing. */
    bool findPluginTypesFor (juce::AudioPluginFormat& format,
                             juce::OwnedArray<juce::PluginDescription>& result,
                             const juce::String& fileOrIdentifier) override;

    /** How long a request waits for the worker's answer before it ends the
        worker and gives up on the file: responseTimeoutMs unless changed. */
    void setResponseTimeout (int milliseconds)    { responseTimeout = milliseconds; }

    static constexpr const char* commandLineUniqueID = "PluginScannerUID";
    static constexpr int responseTimeoutMs = 10000;

private:
    const juce::StringArray workerCommand;
    std::atomic<int> responseTimeout { responseTimeoutMs };

    bool gotResult = false;
    std::atomic<bool> workerRunning { false };
    juce::Array<juce::PluginDescription> results;
    juce::WaitableEvent responseEvent;

    // Each request carries a number that the worker's answer repeats, so that
    // an answer arriving after its request gave up is not taken for the next one.
    juce::CriticalSection answerLock;
    int lastRequestNumber = 0;
    int awaitedRequestNumber = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ScannerMasterProcess)
};

} // namespace qarn
