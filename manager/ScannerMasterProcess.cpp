/*
 * Runs each plug-in scan through a worker process. A request with a fresh number is sent, and the
 * calling thread waits on responseEvent while handleMessageFromWorker fills results under
 * answerLock. A lost connection or a timeout also ends the wait, and a timeout ends the worker.
 * Results are copied out under the lock and the awaited number is reset, so later replies are
 * dropped.
 */
#include "ScannerMasterProcess.h"
#include "ScannerWorkerLaunch.h"
#include "ScanMessages.h"
#include "BinaryXmlEnvelope.h"
#include "DiagnosticLog.h"

namespace qarn
{

ScannerMasterProcess::ScannerMasterProcess()
    : ScannerMasterProcess (ScannerWorkerLaunch::forThisProcess().command)
{
}

ScannerMasterProcess::ScannerMasterProcess (const juce::File& executable)
    : ScannerMasterProcess (juce::StringArray (executable.getFullPathName()))
{
}

ScannerMasterProcess::ScannerMasterProcess (const juce::StringArray& command)
    : workerCommand (command)
{
}

ScannerMasterProcess::~ScannerMasterProcess()
{
    // Stops the worker while this object can still take the lost connection.
    killWorkerProcess();
}

bool ScannerMasterProcess::findPluginTypesFor (juce::AudioPluginFormat& format,
                                               juce::OwnedArray<juce::PluginDescription>& result,
                                               const juce::String& fileOrIdentifier)
{
    findPluginTypes (format, result, fileOrIdentifier);
    return true;
}

bool ScannerMasterProcess::findPluginTypes (juce::AudioPluginFormat& format,
                                            juce::OwnedArray<juce::PluginDescription>& result,
                                            const juce::String& fileOrIdentifier)
{
    // workerRunning is cleared by handleConnectionLost and by a timeout, so a fresh worker is
    // launched here after either.
    if (! workerRunning)
    {
        workerRunning = launchWorkerProcess (workerCommand, commandLineUniqueID, 0);

        if (! workerRunning)
        {
            writeToLogFile ("slave process could not be launched: " + getLaunchProblem());
            return false;
        }
    }

    writeToLogFile ("slave process launched");

    int requestNumber;

    {
        // Clearing and numbering under the lock keeps a stale reply out of this request's results:
        // after request 3 timed out, its late answer fails the match against the awaited 4.
        const juce::ScopedLock sl (answerLock);
        gotResult = false;
        results.clear();
        requestNumber = ++lastRequestNumber;
        awaitedRequestNumber = requestNumber;
    }

    // A lost connection reported while no request was waiting must not end this one.
    responseEvent.reset();

    auto request = ScanMessages::createRequest (format.getName(), fileOrIdentifier, requestNumber);

    writeToLogFile ("send message to slave, scanning for " + fileOrIdentifier.fromLastOccurrenceOf ("/", false, false));

    // If the connection was lost meanwhile, nothing is sent and the request ends only on a signal
    // or on the timeout.
    if (workerRunning)
        sendMessageToWorker (qarn::BinaryXmlEnvelope::encode (*request));

    auto timeout = responseTimeout.load();
    auto answered = responseEvent.wait (timeout);

    if (! answered && workerRunning)
    {
        // Held by the plug-in, the worker would keep every later file waiting
        // the full time as well: it is ended, and the next file starts a fresh one.
        writeToLogFile ("no answer from slave within " + juce::String (timeout) + " ms, ending it");
        endWorkerProcess();
        workerRunning = false;
    }

    writeToLogFile ("continue with findPluginTypes");

    bool found;
    juce::Array<juce::PluginDescription> answer;

    {
        const juce::ScopedLock sl (answerLock);
        // Setting this to 0 makes ScanMessages::answers reject anything that arrives from now on.
        awaitedRequestNumber = 0;
        found = gotResult;
        answer = results;
    }

    // found is true only when at least one PLUGIN child arrived; an empty answer signals the event
    // but leaves it false.
    if (found)
    {
        writeToLogFile ("loaded successfully");

        for (auto& description : answer)
            result.add (new juce::PluginDescription (description));
    }
    else
    {
        writeToLogFile ("not loaded successfully");
    }

    return found;
}

void ScannerMasterProcess::handleMessageFromWorker (const juce::MemoryBlock& message)
{
    writeToLogFile ("received message from slave");

    auto reply = qarn::BinaryXmlEnvelope::decode (message);

    // An undecodable reply skips the number check and still releases the waiting request, with no
    // types.
    if (reply == nullptr)
        writeToLogFile ("unreadable message from slave, taken as an answer without types");

    const juce::ScopedLock sl (answerLock);

    if (reply != nullptr && ! ScanMessages::answers (*reply, awaitedRequestNumber))
    {
        writeToLogFile ("ignored late message from slave");
        return;
    }

    if (reply != nullptr && reply->getNumChildElements() > 0)
    {
        for (auto* child : reply->getChildIterator())
        {
            writeToLogFile ("evaluating slave response");

            juce::PluginDescription description;
            description.loadFromXml (*child);
            results.add (description);
            gotResult = true;
        }
    }
    else
    {
        writeToLogFile ("no childs in message from slave");
    }

    responseEvent.signal();
}

// Signalling ends the current wait at once instead of after the timeout; with workerRunning false,
// the next request launches a new worker.
void ScannerMasterProcess::handleConnectionLost()
{
    writeToLogFile ("connection lost");
    workerRunning = false;
    responseEvent.signal();
}

} // namespace qarn
