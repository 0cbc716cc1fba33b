#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <atomic>

namespace qarn
{

/** The scanner worker: the manager's second process, which loads the plug-in
    files its coordinator names and answers with the types it found.

    Requests are answered one at a time, in the order they arrive, on the
    message thread, so the connection keeps exchanging its pings while a
    plug-in takes long to load and the worker still hears when its coordinator
    has gone. The worker ends when its connection is lost.

    Created by the application at start-up and kept until shutdown when the
    command line makes this process a worker.
*/
class ScannerSlaveProcess   : public juce::ChildProcessWorker,
                              private juce::DeletedAtShutdown
{
public:
    ScannerSlaveProcess() = default;
    ~ScannerSlaveProcess() override = default;

    void handleMessageFromCoordinator (const juce::MemoryBlock&) override;
    void handleConnectionMade() override {}
    void handleConnectionLost() override;

    /** The answer to one request: the architecture test, then a scan of the
        file with the VST format or the AudioUnit format with folders. */
    static std::unique_ptr<juce::XmlElement> answerRequest (const juce::XmlElement* request);

    /** How long a worker whose coordinator has gone may take to shut down
        before it ends itself (a plug-in may hold its message thread). */
    static constexpr int shutdownGraceMs = 5000;

private:
    void serveRequest (const juce::MemoryBlock&);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ScannerSlaveProcess)
};

} // namespace qarn
