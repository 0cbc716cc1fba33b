/*
 * Helpers the tests share for driving built programs: a scoped temporary HOME, paths into the
 * build and source trees, log reading and polling, TCP port lookup, and draining the JUCE message
 * queue. The log helpers build on each other: readLogMessages strips the numeric stamp from the
 * lines of readLogLines, and waitForLogMessage rereads the whole file every 20 ms. The port
 * helpers read the kernel's table instead of connecting.
 */
#include "TestSupport.h"

#include <juce_events/juce_events.h>
#include <atomic>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qarn::test
{

TemporaryHome::TemporaryHome()
{
    previousHome = juce::SystemStats::getEnvironmentVariable ("HOME", {});
    // createTempFile only picks a unique name in the temporary folder; the next line makes that
    // name a directory.
    folder = juce::File::createTempFile ("home");
    folder.createDirectory();
    setenv ("HOME", folder.getFullPathName().toRawUTF8(), 1);
}

TemporaryHome::~TemporaryHome()
{
    setenv ("HOME", previousHome.toRawUTF8(), 1);
    folder.deleteRecursively();
}

juce::File builtProgram (const juce::String& name)
{
    return juce::File (QARN_BIN_DIR).getChildFile (name);
}

juce::File sourceFile (const juce::String& relativePath)
{
    return juce::File (QARN_SOURCE_DIR).getChildFile (relativePath);
}

juce::StringArray readLogLines (const juce::File& logFile)
{
    juce::StringArray lines;
    lines.addLines (logFile.loadFileAsString());
    return lines;
}

juce::StringArray readLogMessages (const juce::File& logFile)
{
    juce::StringArray messages;

    for (auto& line : readLogLines (logFile))
    {
        auto stamp = line.upToFirstOccurrenceOf (" ", false, false);

        // A line counts only when its first word is all digits, e.g. "1234 Started" gives
        // "Started"; a line without a space is its own stamp, so the contains check rejects it.
        if (stamp.isNotEmpty() && stamp.containsOnly ("0123456789") && line.contains (" "))
            messages.add (line.fromFirstOccurrenceOf (" ", false, false));
    }

    return messages;
}

int findMessage (const juce::StringArray& messages, const juce::String& prefix, int start)
{
    for (int i = juce::jmax (0, start); i < messages.size(); ++i)
        if (messages[i].startsWith (prefix))
            return i;

    return -1;
}

bool waitForLogMessage (const juce::File& logFile, const juce::String& prefix, int timeoutMs, int occurrences)
{
    // The deadline is checked after each scan, so the log is read at least once even with a zero
    // time-out.
    auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    for (;;)
    {
        int found = 0;

        for (auto& m : readLogMessages (logFile))
            if (m.startsWith (prefix))
                ++found;

        if (found >= occurrences)
            return true;

        if (juce::Time::getMillisecondCounter() > end)
            return false;

        juce::Thread::sleep (20);
    }
}

int findFreePort()
{
    int fd = socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    address.sin_port = 0;
    // Binding to port 0 lets the kernel choose an unused loopback port, which getsockname reads
    // back; the socket is closed before returning, so the port is free at that moment but not
    // reserved.
    bind (fd, (sockaddr*) &address, sizeof (address));
    socklen_t size = sizeof (address);
    getsockname (fd, (sockaddr*) &address, &size);
    int port = ntohs (address.sin_port);
    close (fd);
    return port;
}

bool isPortListening (int port)
{
    // Read from the kernel's table rather than by connecting, which would
    // count as a peer of the program under test.
    juce::StringArray lines;
    lines.addLines (juce::File ("/proc/net/tcp").loadFileAsString());

    for (int i = 1; i < lines.size(); ++i)
    {
        auto fields = juce::StringArray::fromTokens (lines[i], " ", {});
        fields.removeEmptyStrings();

        if (fields.size() > 3 && fields[3] == "0A"
             && fields[1].fromFirstOccurrenceOf (":", false, false).getHexValue32() == port)
            return true;
    }

    return false;
}

bool waitForListeningPort (int port, int timeoutMs)
{
    auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! isPortListening (port))
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;

        juce::Thread::sleep (20);
    }

    return true;
}

void deliverPendingMessages()
{
    // Each round posts a marker and then spins the loop in slices of at most 5 ms until that
    // marker has run.
    for (int round = 0; round < 2; ++round)
    {
        auto arrived = std::make_shared<std::atomic<bool>> (false);
        juce::MessageManager::callAsync ([arrived] { *arrived = true; });

        while (! *arrived)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
}

} // namespace qarn::test
