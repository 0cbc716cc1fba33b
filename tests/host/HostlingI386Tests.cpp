#include <gtest/gtest.h>
#include "ControlConnection.h"
#include "HostlingProcess.h"

using namespace qarn;
using namespace qarn::test;

namespace
{

juce::File i386Hostling()
{
    auto overridden = juce::SystemStats::getEnvironmentVariable ("QARN_I386_HOSTLING", {});
    return overridden.isNotEmpty() ? juce::File (overridden)
                                   : juce::File (QARN_I386_BIN_DIR).getChildFile ("Hostling");
}

juce::File qemuI386()
{
    for (auto path : { "/usr/bin/qemu-i386", "/usr/bin/qemu-i386-static" })
        if (juce::File (path).existsAsFile())
            return juce::File (path);

    return {};
}

} // namespace

// The path the product exists for: a 64-bit peer driving a 32-bit Hostling.
TEST (HostlingI386, NativePeerConnectsToThe32BitHostling)
{
    auto program = i386Hostling();

    if (! program.existsAsFile())
        GTEST_SKIP() << "no i386 build of Hostling at " << program.getFullPathName();

    if (qemuI386() == juce::File())
        GTEST_SKIP() << "neither native i386 execution nor qemu-i386 is available";

    auto port = findFreePort();

    TemporaryHome home;
    ChildProgram hostling;
    ASSERT_TRUE (hostling.start ({ qemuI386().getFullPathName(), program.getFullPathName(), juce::String (port) },
                                 home.getFolder().getChildFile ("hostling-output.txt")));

    auto log = home.getFolder().getChildFile ("Library/Logs/QARN/HostlingLog.txt");
    ASSERT_TRUE (waitForListeningPort (port, 60000));

    {
        ControlConnection connection;
        ASSERT_TRUE (connection.connect (port, 10000));
        ASSERT_TRUE (waitForLogMessage (log, "connectionMade: ", 60000));
    }

    ASSERT_TRUE (hostling.waitForExit (60000));

    auto messages = readLogMessages (log);
    EXPECT_EQ (messages[0], "opening port " + juce::String (port));
    EXPECT_GE (findMessage (messages, "connection created: "), 0);
    EXPECT_GE (findMessage (messages, "still none, quitting app"), 0);
    EXPECT_EQ (messages[messages.size() - 1], "proper exit of Hostling");
    EXPECT_EQ (readLogLines (log)[2], "Welcome to v. 1.1.9");
}
