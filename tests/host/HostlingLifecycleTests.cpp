/*
 * Starts the real Hostling with its own HOME and checks its behaviour through its log, exit status
 * and listening port. The tests cover choosing the port from the command line, refusing a taken
 * port, and the life of connections: creation and registration, closing one of two, reconnecting
 * after the last peer leaves, quitting when none returns, the crash handler, and refusing peers of
 * another user. The HostlingLifecycle fixture starts one Hostling on a free port before each test
 * and waits until it listens; connect() adds control connections as peers. Log messages are
 * matched by prefix and by their position relative to one another.
 */
#include <gtest/gtest.h>
#include "ControlConnection.h"
#include "HostlingProcess.h"

#include <signal.h>
#include <unistd.h>

using namespace qarn;
using namespace qarn::test;


TEST (HostlingPort, CommandLineChoosesThePort)
{
    auto freePort = findFreePort();

    struct Case { juce::String argument; juce::int64 loggedPort; bool listens; };
    // Each case gives the argument text, the port the first message must name, and whether
    // Hostling then listens: empty, "0" and letters all fall back to 8001, an extra argument after
    // the port is ignored, and -5 or 70000 end the program.
    const Case cases[] = {
        { {},                                    8001,     true },
        { "0",                                   8001,     true },
        { "letters",                             8001,     true },
        { juce::String (freePort),               freePort, true },
        { juce::String (freePort) + " more",     freePort, true },
        { "-5",                                  -5,       false },
        { "70000",                               70000,    false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.argument.toStdString());
        juce::StringArray arguments;
        // Splitting on spaces turns the " more" case into two arguments, and an empty argument
        // passes none.
        if (c.argument.isNotEmpty())
            arguments.addTokens (c.argument, " ", {});

        HostlingProcess hostling (arguments);
        ASSERT_TRUE (hostling.started);
        ASSERT_TRUE (hostling.waitFor ("opening port "));
        EXPECT_EQ (hostling.messages()[0], "opening port " + juce::String (c.loggedPort));

        if (c.listens)
        {
            EXPECT_TRUE (waitForListeningPort ((int) c.loggedPort, 10000));
            // Three cases share port 8001, so each Hostling is killed before the next case opens
            // the port.
            hostling.program.kill();
        }
        else
        {
            // Neither the value itself nor a wrapped-around port is opened:
            // Hostling ends at once, saying why.
            ASSERT_TRUE (hostling.program.waitForExit (20000));
            EXPECT_EQ (hostling.program.getExitStatus(), 2);
            EXPECT_GE (findMessage (hostling.messages(), "port " + juce::String (c.loggedPort)
                                                           + " is not a TCP port (1 to 65535); Hostling ends"), 0)
                << hostling.messages().joinIntoString ("\n");
            // The mask gives the port a 16-bit truncation would open: 70000 & 0xffff = 4464, and
            // -5 & 0xffff = 65531.
            EXPECT_FALSE (isPortListening ((int) (c.loggedPort & 0xffff)));
        }
    }
}

TEST (HostlingPort, PortTakenByAnotherProgramEndsHostlingAtOnce)
{
    juce::StreamingSocket other;
    // Binding to port 0 lets the system choose a free port, which this socket keeps holding while
    // Hostling tries it.
    ASSERT_TRUE (other.createListener (0, "127.0.0.1"));
    const auto port = other.getBoundPort();

    HostlingProcess hostling (juce::StringArray { juce::String (port) });
    ASSERT_TRUE (hostling.started);
    ASSERT_TRUE (hostling.program.waitForExit (20000)) << "Hostling kept running without its port";
    // Exit status 2 is the same as in the out-of-range port case.
    EXPECT_EQ (hostling.program.getExitStatus(), 2);

    const auto messages = hostling.messages();
    EXPECT_GE (findMessage (messages, "cannot listen on 127.0.0.1 port " + juce::String (port)
                                        + ": it is in use by another program, or not allowed; Hostling ends"), 0)
        << messages.joinIntoString ("\n");
}

class HostlingLifecycle : public ::testing::Test
{
protected:
    void SetUp() override
    {
        port = findFreePort();
        hostling = std::make_unique<HostlingProcess> (juce::StringArray { juce::String (port) });
        ASSERT_TRUE (hostling->started);
        // Each test starts only once the port accepts connections, so the first connect cannot
        // race the listener.
        ASSERT_TRUE (waitForListeningPort (port, 10000));
    }

    std::unique_ptr<ControlConnection> connect()
    {
        auto connection = std::make_unique<ControlConnection>();
        // EXPECT rather than ASSERT, because an assertion cannot return from a function that
        // returns a value.
        EXPECT_TRUE (connection->connect (port));
        return connection;
    }

    int port = 0;
    std::unique_ptr<HostlingProcess> hostling;
};

TEST_F (HostlingLifecycle, ConnectionIsCreatedRegisteredAndMade)
{
    auto connection = connect();
    ASSERT_TRUE (hostling->waitFor ("connectionMade: "));

    auto messages = hostling->messages();
    auto created = findMessage (messages, "connection created: ");
    ASSERT_GE (created, 0);
    // The registration message must follow the creation message directly, and the number after ":
    // " must be the one connectionMade reports.
    EXPECT_EQ (messages[created + 1], "returning new connection");

    auto index = messages[created].fromFirstOccurrenceOf (": ", false, false);
    EXPECT_TRUE (index.containsOnly ("0123456789")) << index;
    EXPECT_EQ (messages[findMessage (messages, "connectionMade: ")], "connectionMade: " + index);
}

TEST_F (HostlingLifecycle, ClosingOneOfTwoConnectionsKeepsHostlingUp)
{
    auto first = connect();
    auto second = connect();
    // Waits for two connectionMade messages, so that both peers are registered before one closes.
    ASSERT_TRUE (hostling->waitFor ("connectionMade: ", 10000, 2));

    first->close();
    ASSERT_TRUE (hostling->waitFor ("still 1 connections left"));

    auto messages = hostling->messages();
    // The loss shows up as four consecutive messages that end with the count of connections left.
    auto lost = findMessage (messages, "connectionLost: ");
    ASSERT_GE (lost, 0);
    EXPECT_EQ (messages[lost + 1], "notified of lost connection");
    EXPECT_TRUE (messages[lost + 2].startsWith ("connection deleted: "));
    EXPECT_EQ (messages[lost + 3], "still 1 connections left");

    // Hostling and the remaining peer must both still be up 1.5 s later.
    juce::Thread::sleep (1500);
    EXPECT_TRUE (hostling->program.isRunning());
    EXPECT_TRUE (second->isOpen());
}

TEST_F (HostlingLifecycle, ReconnectingWithinTheGracePeriodKeepsHostlingUp)
{
    auto first = connect();
    ASSERT_TRUE (hostling->waitFor ("connectionMade: "));

    first->close();
    // The second peer connects only after noMoreConnections, during the wait that comes before
    // quitting.
    ASSERT_TRUE (hostling->waitFor ("noMoreConnections"));
    auto second = connect();

    ASSERT_TRUE (hostling->waitFor ("New connection arrived, continuing..."));
    EXPECT_LT (findMessage (hostling->messages(), "still none, quitting app"), 0);
    juce::Thread::sleep (300);
    EXPECT_TRUE (hostling->program.isRunning());
}

TEST_F (HostlingLifecycle, LastConnectionGoneQuitsWithProperExit)
{
    auto only = connect();
    ASSERT_TRUE (hostling->waitFor ("connectionMade: "));
    only->close();

    ASSERT_TRUE (hostling->program.waitForExit (20000));
    // A quit caused by no connections ends with status 0, unlike the port errors' 2.
    EXPECT_EQ (hostling->program.getExitStatus(), 0);

    auto messages = hostling->messages();
    auto none = findMessage (messages, "noMoreConnections");
    ASSERT_GE (none, 0);
    EXPECT_EQ (messages[none + 1], "still none, quitting app");
    EXPECT_EQ (messages[messages.size() - 1], "proper exit of Hostling");
}

TEST_F (HostlingLifecycle, CrashSignalLogsTheCrashAndKillsTheProcess)
{
    auto connection = connect();
    ASSERT_TRUE (hostling->waitFor ("connectionMade: "));

    // An outside SIGSEGV goes through the crash handler, and the test expects the process to die
    // by SIGKILL, reported as minus the signal number.
    hostling->program.sendSignal (SIGSEGV);
    ASSERT_TRUE (hostling->program.waitForExit (20000));
    EXPECT_EQ (hostling->program.getExitStatus(), -SIGKILL);

    auto lines = readLogLines (hostling->logFile());
    auto crash = -1;
    // The part after a line's first space is checked for "Crash! "; the last matching line is
    // taken as the crash entry.
    for (int i = 0; i < lines.size(); ++i)
        if (lines[i].fromFirstOccurrenceOf (" ", false, false).startsWith ("Crash! "))
            crash = i;

    ASSERT_GE (crash, 0);
    // Everything after the crash entry is its backtrace, not a stamped message.
    EXPECT_EQ (hostling->messages()[hostling->messages().size() - 1].upToFirstOccurrenceOf (" ", true, false), "Crash! ");
}

TEST_F (HostlingLifecycle, PeerOfAnotherUserIsRefusedBeforeItIsRegistered)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to run the peer as another user";

    auto setpriv = juce::File ("/usr/bin/setpriv");
    if (! setpriv.existsAsFile())
        GTEST_SKIP() << "setpriv is not installed";

    ChildProgram foreignPeer;
    // setpriv runs the probe as uid and gid 65534 with no groups; the probe waits 5 s and exits 1
    // only if Hostling closed its connection.
    ASSERT_TRUE (foreignPeer.start ({ setpriv.getFullPathName(), "--reuid=65534", "--regid=65534", "--clear-groups",
                                      builtProgram ("ConnectProbe").getFullPathName(), juce::String (port), "5000" }));
    ASSERT_TRUE (foreignPeer.waitForExit (20000));
    EXPECT_EQ (foreignPeer.getExitStatus(), 1) << "the foreign peer's connection must be closed by Hostling";

    ASSERT_TRUE (hostling->waitFor ("refused connection from another user: 65534"));
    // The refusal happens before registration, so no connection is ever created for that peer.
    EXPECT_LT (findMessage (hostling->messages(), "connection created: "), 0);

    // A peer of Hostling's own user is still served.
    auto own = connect();
    // A peer of Hostling's own user still registers afterwards, so the refusal did not stop the
    // listener.
    ASSERT_TRUE (hostling->waitFor ("connectionMade: "));
    EXPECT_TRUE (hostling->program.isRunning());
}
