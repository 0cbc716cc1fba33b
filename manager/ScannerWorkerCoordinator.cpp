#include "ScannerWorkerCoordinator.h"

#include <cstring>

namespace qarn
{

namespace
{
    // The framework's coordinator/worker protocol, as juce::ChildProcessWorker expects it.
    constexpr juce::uint32 connectionHeader = 0x712baf04;
    constexpr size_t specialMessageSize = 8;
    const char* const pingMessage  = "__ipc_p_";
    const char* const startMessage = "__ipc_st";
    const char* const killMessage  = "__ipc_k_";
    constexpr int defaultTimeoutMs = 8000;

    bool isSpecialMessage (const juce::MemoryBlock& block, const char* type)
    {
        return block.getSize() == specialMessageSize && block.matches (type, specialMessageSize);
    }

    juce::MemoryBlock specialMessage (const char* type)
    {
        return { type, specialMessageSize };
    }
}

//==============================================================================
/** The pipe connection to one worker and the thread that pings it and watches
    its process. Reports the lost connection to the coordinator once. */
class ScannerWorkerCoordinator::Connection   : public juce::InterprocessConnection,
                                               private juce::Thread
{
public:
    Connection (ScannerWorkerCoordinator& coordinator, int timeout)
        : InterprocessConnection (false, connectionHeader),
          Thread ("scanner worker ping"),
          owner (coordinator),
          timeoutMs (timeout)
    {
        heardFromWorker();
    }

    ~Connection() override
    {
        stopPinging();
        disconnect();
    }

    /** Waits until the worker's first message arrives; false when the process
        ended or the time ran out first. */
    bool waitForWorker (SpawnedProcess& worker, int waitMs, juce::String& problem)
    {
        auto end = juce::Time::getMillisecondCounter() + (juce::uint32) waitMs;

        while (! connected.wait (20))
        {
            if (worker.hasExited())
            {
                problem = "the worker ended before it connected (exit status " + juce::String (worker.getExitStatus()) + ")";
                return false;
            }

            if ((int) (juce::Time::getMillisecondCounter() - end) >= 0)
            {
                problem = "the worker did not connect within " + juce::String (waitMs / 1000) + " s";
                return false;
            }
        }

        return true;
    }

    void startPinging (SpawnedProcess& worker)
    {
        watchedProcess = &worker;
        startThread (Priority::low);
    }

    void stopPinging()
    {
        stopThread (10000);
    }

    /** For a worker that never connected: its end is not a lost connection. */
    void forgetWorker()    { lostReported = true; }

private:
    void connectionMade() override {}
    void connectionLost() override    { reportLost(); }

    void messageReceived (const juce::MemoryBlock& message) override
    {
        heardFromWorker();
        connected.signal();

        if (! isSpecialMessage (message, pingMessage))
            owner.handleMessageFromWorker (message);
    }

    void run() override
    {
        for (int tick = 0; ! threadShouldExit(); ++tick)
        {
            if (watchedProcess->hasExited())
                break;

            if (tick % ticksPerPing == 0 && (--countdown <= 0 || ! sendMessage (specialMessage (pingMessage))))
                break;

            wait (1000 / ticksPerPing);
        }

        if (! threadShouldExit())
            reportLost();
    }

    void heardFromWorker()    { countdown = timeoutMs / 1000 + 1; }

    void reportLost()
    {
        if (! lostReported.exchange (true))
            owner.handleConnectionLost();
    }

    static constexpr int ticksPerPing = 10;

    ScannerWorkerCoordinator& owner;
    const int timeoutMs;
    SpawnedProcess* watchedProcess = nullptr;
    std::atomic<int> countdown { 0 };
    std::atomic<bool> lostReported { false };
    juce::WaitableEvent connected { true };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Connection)
};

//==============================================================================
ScannerWorkerCoordinator::ScannerWorkerCoordinator() = default;

ScannerWorkerCoordinator::~ScannerWorkerCoordinator()
{
    // A subclass stops its worker in its own destructor, while it can still
    // take the lost connection; this only covers one that did not.
    killWorkerProcess();
}

bool ScannerWorkerCoordinator::launchWorkerProcess (const juce::StringArray& command,
                                                    const juce::String& commandLineUniqueID, int timeoutMs)
{
    killWorkerProcess();

    if (timeoutMs <= 0)
        timeoutMs = defaultTimeoutMs;

    auto pipeName = "p" + juce::String::toHexString (juce::Random().nextInt64());
    auto newConnection = std::make_unique<Connection> (*this, timeoutMs);
    auto newProcess = std::make_unique<SpawnedProcess>();
    juce::String problem;

    auto arguments = command;
    arguments.add ("--" + commandLineUniqueID + ":" + pipeName);

    // The pipe exists before the worker looks for it. Its reads may wait as
    // long as a launch may take (an emulated worker can be slow to connect);
    // a worker that goes quiet later is found by the pings and the process
    // watch, well before that.
    if (! newConnection->createPipe (pipeName, juce::jmax (timeoutMs, connectTimeoutMs), true))
    {
        problem = "the pipe /tmp/" + pipeName + " cannot be made";
    }
    else if (auto error = newProcess->start (arguments, {}, SpawnedProcess::Output::discard); error != 0)
    {
        problem = command[0] + " cannot be started (" + juce::String (std::strerror (error)) + ")";
    }
    else if (! newConnection->waitForWorker (*newProcess, connectTimeoutMs, problem))
    {
        newProcess->kill();
    }

    if (! problem.isEmpty())
    {
        newConnection->forgetWorker();
        const std::lock_guard<std::mutex> lock (workerLock);
        launchProblem = problem;
        return false;
    }


    newConnection->startPinging (*newProcess);

    {
        const std::lock_guard<std::mutex> lock (workerLock);
        process = std::move (newProcess);
        connection = std::move (newConnection);
        launchProblem = {};
    }

    sendMessageToWorker (specialMessage (startMessage));
    return true;
}

void ScannerWorkerCoordinator::killWorkerProcess()    { stopWorker (false); }
void ScannerWorkerCoordinator::endWorkerProcess()     { stopWorker (true); }

void ScannerWorkerCoordinator::stopWorker (bool endAtOnce)
{
    std::unique_ptr<SpawnedProcess> oldProcess;
    std::unique_ptr<Connection> oldConnection;

    {
        const std::lock_guard<std::mutex> lock (workerLock);
        oldProcess = std::move (process);
        oldConnection = std::move (connection);
    }

    if (oldConnection == nullptr)
        return;

    oldConnection->stopPinging();

    if (endAtOnce)
        oldProcess->kill();
    else if (! oldProcess->hasExited())
        oldConnection->sendMessage (specialMessage (killMessage));

    oldConnection->disconnect();
    oldConnection.reset();

    // The process, if it is still ending, is collected on a thread of its own.
    oldProcess.reset();
}

bool ScannerWorkerCoordinator::sendMessageToWorker (const juce::MemoryBlock& message)
{
    const std::lock_guard<std::mutex> lock (workerLock);
    return connection != nullptr && connection->sendMessage (message);
}

int ScannerWorkerCoordinator::getWorkerProcessId() const
{
    const std::lock_guard<std::mutex> lock (workerLock);
    return process != nullptr ? (int) process->getProcessId() : -1;
}

juce::String ScannerWorkerCoordinator::getLaunchProblem() const
{
    const std::lock_guard<std::mutex> lock (workerLock);
    return launchProblem;
}

} // namespace qarn
