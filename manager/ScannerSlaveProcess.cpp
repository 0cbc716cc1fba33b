/*
 * Answers scan requests on the message thread: it decodes each request, applies the architecture
 * test, scans with the named format and sends back the types under the request's number. A lost
 * connection stops the dispatch loop and starts a one-time exit watchdog.
 */
#include "ScannerSlaveProcess.h"
#include "AudioUnitPluginFormatWithDirs.h"
#include "BinaryXmlEnvelope.h"
#include "DiagnosticLog.h"
#include "PluginArchitectureTest.h"
#include "ScanMessages.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace qarn
{

void ScannerSlaveProcess::handleMessageFromCoordinator (const juce::MemoryBlock& message)
{
    writeToLogFile ("message from master received");

    // The message is copied into the lambda because this call returns before it runs; queuing on
    // the message thread serves requests one at a time, in arrival order.
    juce::MessageManager::callAsync ([this, message] { serveRequest (message); });
}

void ScannerSlaveProcess::serveRequest (const juce::MemoryBlock& message)
{
    auto request = qarn::BinaryXmlEnvelope::decode (message);

    // A null request still gets an empty answer without a number, which the coordinator accepts as
    // the awaited one.
    if (request == nullptr)
        writeToLogFile ("unreadable message from master, answered without types");

    auto answer = answerRequest (request.get());

    if (answer == nullptr)
        return;

    sendMessageToCoordinator (qarn::BinaryXmlEnvelope::encode (*answer));
}

std::unique_ptr<juce::XmlElement> ScannerSlaveProcess::answerRequest (const juce::XmlElement* request)
{
    auto answer = ScanMessages::createAnswer (request);
    juce::OwnedArray<juce::PluginDescription> found;

    if (request != nullptr)
    {
        auto formatName = request->getStringAttribute (ScanMessages::formatAttribute);
        auto fileName = request->getStringAttribute (ScanMessages::fileAttribute);

        juce::String fileOutput;

        // An empty File from findBinary still runs `file`; only a failure to start the command
        // ends the worker.
        if (! PluginArchitectureTest::describeBinary (PluginArchitectureTest::findBinary (fileName), fileOutput))
        {
            writeToLogFile ("popen() failed!");
            std::_Exit (EXIT_FAILURE);
        }

        if (! PluginArchitectureTest::reportsX86_64 (fileOutput))
        {
            // Any format name other than "VST" is scanned as AudioUnit.
            if (formatName == "VST")
            {
                juce::VSTPluginFormat format;
                format.findAllTypesForFile (found, fileName);
            }
            else
            {
                AudioUnitPluginFormatWithDirs format;
                format.findAllTypesForFile (found, fileName);

                // The AudioUnit results carry the requested path as fileOrIdentifier, whatever
                // value the format set.
                for (auto* description : found)
                    description->fileOrIdentifier = fileName;
            }
        }
    }

    writeToLogFile ("Slave: found " + juce::String (found.size()) + " types");

    for (auto* description : found)
        answer->addChildElement (description->createXml().release());

    return answer;
}

void ScannerSlaveProcess::handleConnectionLost()
{
    juce::MessageManager::getInstance()->stopDispatchLoop();

    // A plug-in that hangs holds the message thread, and the loop never sees
    // that it should stop; the process then ends itself after a grace period.
    static std::atomic<bool> watchdogStarted { false };

    // The exchange lets only the first lost connection start a watchdog; std::_Exit skips
    // destructors and atexit handlers, so a hung plug-in cannot stall the exit.
    if (! watchdogStarted.exchange (true))
        std::thread ([]
                     {
                         std::this_thread::sleep_for (std::chrono::milliseconds (shutdownGraceMs));
                         std::_Exit (EXIT_SUCCESS);
                     }).detach();
}

} // namespace qarn
