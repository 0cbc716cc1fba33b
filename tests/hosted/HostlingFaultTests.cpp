/*
 * Puts Hostling under load and faults and checks how it copes and how it ends. One test streams
 * sixteen peers at once; another shows the liveness line answering from its own socket while the
 * message thread is held in a plug-in load, and not at all while the process is stopped. Further
 * cases parse liveness lines, drop a peer midway through a block, and load plug-ins that crash or
 * hang. Each test starts its own HostlingSession. Most close every connection and then check the
 * exit status, the last log message and the removal of FIFOs or sockets.
 */
#include <gtest/gtest.h>
#include "AudioPipeClient.h"
#include "AudioPipeFiles.h"
#include "Folders.h"
#include "HostlingLiveness.h"
#include "HostlingSession.h"
#include "SlowEffectProcessor.h"
#include "TestPluginPaths.h"

#include <signal.h>
#include <sys/stat.h>
#include <thread>

using namespace qarn;
using namespace qarn::test;

namespace
{
    /** Asks until the condition holds (false after `timeoutMs`). */
    bool waitForCondition (const std::function<bool()>& condition, int timeoutMs)
    {
        // The deadline is a millisecond counter, and the condition is polled every 5 ms. A
        // condition that holds at once returns true without sleeping.
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (! condition())
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;

            juce::Thread::sleep (5);
        }

        return true;
    }

    /** Whether every thread of the process is stopped by a signal. */
    bool everyThreadStopped (int pid)
    {
        // /proc/<pid>/task holds one directory per thread of the process.
        for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc/" + juce::String (pid) + "/task"),
                                                                false, "*", juce::File::findDirectories))
        {
            // The state letter is the first field after the last ")" in stat. Taking the last one
            // skips a thread name that itself contains parentheses.
            const auto state = entry.getFile().getChildFile ("stat").loadFileAsString()
                                   .fromLastOccurrenceOf (")", false, false).trim();

            // "T" is stopped by a signal and "t" is stopped by tracing; any other state means a
            // thread is still able to run.
            if (! state.startsWith ("T") && ! state.startsWith ("t"))
                return false;
        }

        return true;
    }

    bool noFifoLeft (int pluginIndex)
    {
        const auto name = AudioPipeFiles::pipeName (pluginIndex);
        return ! AudioPipeFiles::fifoFile (name, "_in").exists() && ! AudioPipeFiles::fifoFile (name, "_out").exists();
    }

    /** One peer: its own effect at gain 0.5, streaming blocks that must all
        come back halved. */
    struct StreamingPeer
    {
        // Each peer has its own connection, pipe and pluginIndex, so the sixteen streams share
        // nothing on the test side.
        std::unique_ptr<ControlConnection> connection;
        AudioPipeClient pipe;
        int pluginIndex = 0;
        // Left empty when every block came back halved, and otherwise set to a description of the
        // first bad block.
        juce::String failure;

        void stream (int numBlocks, int blockSize)
        {
            failure = streamHalvedBlocks (pipe, pluginIndex, numBlocks, blockSize, 1.0e-6f);
        }
    };
}

// Sixteen peers each load their own effect and stream 200 blocks in parallel. They are then closed
// in random order, and Hostling must exit with status 0 after the last one, leaving no FIFOs.
TEST (HostlingLoad, SixteenConnectionsStreamAtOnceAndCloseInAnyOrder)
{
    HostlingSession session;
    ASSERT_TRUE (session.ready);

    std::vector<std::unique_ptr<StreamingPeer>> peers;

    for (int i = 0; i < 16; ++i)
    {
        auto peer = std::make_unique<StreamingPeer>();
        std::unique_ptr<juce::XmlElement> reply;
        peer->connection = session.connectWithPlugin (TestPluginPaths::effectVst3().getFullPathName(), &reply);
        ASSERT_NE (peer->connection, nullptr) << "peer " << i;
        peer->pluginIndex = reply->getIntAttribute ("pluginIndex");
        peer->connection->setParameter (0, 0.5f);
        // Sixteen loads and audio threads running at once can be slow, so the prepare and pipe
        // timeouts are raised to 60 seconds.
        ASSERT_TRUE (peer->connection->prepareToPlay (44100.0, 256, 2, 60000).has_value());
        peer->pipe.timeoutMs = 60000;
        ASSERT_TRUE (peer->pipe.open (peer->pluginIndex));
        peers.push_back (std::move (peer));
    }

    std::vector<std::thread> streams;
    for (auto& peer : peers)
        streams.emplace_back ([p = peer.get()] { p->stream (200, 256); });
    for (auto& s : streams)
        s.join();

    for (auto& peer : peers)
        EXPECT_TRUE (peer->failure.isEmpty()) << "peer " << peer->pluginIndex << ": " << peer->failure;

    // Each index is saved first, because the peers are destroyed while closing and the FIFO check
    // comes after that.
    juce::Random random;
    std::vector<int> indexes;
    for (auto& peer : peers)
        indexes.push_back (peer->pluginIndex);

    while (! peers.empty())
    {
        auto position = random.nextInt ((int) peers.size());
        // The pipe closes before the connection, the same order a peer uses when it stops
        // normally.
        peers[(size_t) position]->pipe.close();
        peers[(size_t) position]->connection->close();
        peers.erase (peers.begin() + position);
    }

    ASSERT_TRUE (session.hostling.program.waitForExit (60000));
    EXPECT_EQ (session.hostling.program.getExitStatus(), 0);
    EXPECT_EQ (session.hostling.messages().strings.getLast(), "proper exit of Hostling");

    for (auto index : indexes)
        EXPECT_TRUE (noFifoLeft (index)) << index;
}

TEST (HostlingFaults, LivenessLineAnswersWhileTheMessageThreadLoadsAndNotWhenStopped)
{
    HostlingSession session;
    ASSERT_TRUE (session.ready);
    const auto pid = (int) session.hostling.program.getPid();
    HostlingLiveness::Report report;

    // Each call overwrites report. The default 2-second timeout is long enough for a Hostling
    // whose message thread is busy.
    const auto ask = [&] (int timeoutMs = 2000) { return HostlingLiveness::ask (pid, timeoutMs, report); };

    // The line starts just after the port listens, before Hostling handles
    // any request; a peer asks it only about a request it has sent.
    ASSERT_TRUE (waitForCondition ([&] { return ask() == HostlingLiveness::Outcome::answered; }, 10000));
    EXPECT_EQ (report.task, HostlingLiveness::Task::idle);

    // A load held by the test keeps the message thread busy: requests wait,
    // the liveness line tells what it does and for how long.
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    // While this file exists, the slow-loading plug-in waits inside its load; the test removes the
    // file to let the load finish.
    const auto hold = home.getChildFile (SlowLoadProcessor::holdFileName);
    ASSERT_TRUE (hold.create());

    auto loading = session.connect();
    auto other = session.connect();
    ASSERT_TRUE (loading != nullptr && other != nullptr);
    auto request = loading->makeRequest ("SendPluginName");
    request.setAttribute ("PluginName", TestPluginPaths::vst2 (TestPluginPaths::slowLoadName).getFullPathName());
    ASSERT_TRUE (loading->send (request));
    // The waiting file appears once the plug-in is inside its load, so the message thread is held
    // from then on.
    ASSERT_TRUE (waitForCondition ([&] { return home.getChildFile (SlowLoadProcessor::waitingFileName).exists(); }, 30000));

    // A request on another connection gets no answer within 300 ms, because the message thread is
    // the one held in the load.
    EXPECT_FALSE (other->getNumParameters (300).has_value()) << "the message thread is loading";
    ASSERT_EQ (ask(), HostlingLiveness::Outcome::answered);
    EXPECT_EQ (report.task, HostlingLiveness::Task::loading);
    // The load has lasted at least the 300 ms the other request waited, so both the silence and
    // the task time are at least 300.
    EXPECT_GE (report.silentMs, 300);
    EXPECT_GE (report.taskMs, 300);

    ASSERT_TRUE (hold.deleteFile());
    // Once the hold is gone, the waiting request is answered and the liveness line goes back to
    // idle.
    EXPECT_TRUE (other->getNumParameters (30000).has_value());
    EXPECT_TRUE (waitForCondition ([&] { return ask() == HostlingLiveness::Outcome::answered
                                                 && report.task == HostlingLiveness::Task::idle; }, 10000));

    // Stopped, it answers nowhere; and only its own process's socket counts.
    ASSERT_EQ (::kill (pid, SIGSTOP), 0);
    // Waiting until every thread is stopped ensures no thread can still answer the liveness
    // socket.
    ASSERT_TRUE (waitForCondition ([&] { return everyThreadStopped (pid); }, 10000));
    EXPECT_EQ (ask (300), HostlingLiveness::Outcome::noAnswer);
    ASSERT_EQ (::kill (pid, SIGCONT), 0);
    // The test process has no Hostling socket of its own, so asking for its pid gives noSocket
    // rather than noAnswer.
    EXPECT_EQ (HostlingLiveness::ask ((int) ::getpid(), 300, report), HostlingLiveness::Outcome::noSocket);

    // Ending, it takes its socket with it; one killed leaves it, and the
    // next Hostling to start removes it.
    loading->close();
    other->close();
    ASSERT_TRUE (session.hostling.program.waitForExit (60000));
    // After a normal exit the socket is gone.
    EXPECT_EQ (ask (300), HostlingLiveness::Outcome::noSocket);

    // Every Hostling that starts removes what dead Hostlings left in the
    // meeting folder, so this part meets in a folder of its own, where no
    // Hostling of another test can remove the socket before it is looked at.
    const auto runtime = juce::File::getSpecialLocation (juce::File::tempDirectory)
                             .getNonexistentChildFile ("liveness-runtime", {}, false);
    ASSERT_TRUE (runtime.createDirectory());
    ::chmod (runtime.getFullPathName().toRawUTF8(), 0700);
    ScopedEnvironment runtimeFolder ("XDG_RUNTIME_DIR", runtime.getFullPathName().toRawUTF8());

    juce::String problem;
    const auto folder = Folders::meetingFolder (problem);
    ASSERT_NE (folder, juce::File()) << problem;
    ASSERT_TRUE (folder.isAChildOf (runtime)) << folder.getFullPathName();
    juce::File leftSocket;

    {
        // A Hostling killed with SIGKILL gets no chance to remove its socket, so the file is left
        // behind.
        HostlingSession killed;
        ASSERT_TRUE (killed.ready);
        leftSocket = folder.getChildFile (HostlingLiveness::socketName ((int) killed.hostling.program.getPid()));
        ASSERT_TRUE (waitForCondition ([&] { return leftSocket.exists(); }, 10000));
        ::kill (killed.hostling.program.getPid(), SIGKILL);
        ASSERT_TRUE (killed.hostling.program.waitForExit (10000));
    }

    EXPECT_TRUE (leftSocket.exists());

    {
        HostlingSession next;
        ASSERT_TRUE (next.ready);
        // Starting the next Hostling removes the dead one's socket.
        EXPECT_TRUE (waitForCondition ([&] { return ! leftSocket.exists(); }, 10000));
    }

    runtime.deleteRecursively();
}

TEST (HostlingLivenessLine, IsReadOnlyWhenWhole)
{
    struct Case { const char* line; bool valid; int silentMs; HostlingLiveness::Task task; int taskMs; };

    // A trailing newline is optional. An unknown task, a negative or missing number, a value too
    // large for the field, and the empty line are all rejected.
    for (const auto& c : { Case { "alive 12 idle 0\n",        true,  12, HostlingLiveness::Task::idle,    0 },
                           Case { "alive 4000 loading 3990",  true,  4000, HostlingLiveness::Task::loading, 3990 },
                           Case { "alive 5 request 5\n",      true,  5,  HostlingLiveness::Task::request, 5 },
                           Case { "alive 5 sleeping 5\n",     false, 0,  HostlingLiveness::Task::idle,    0 },
                           Case { "alive -5 idle 0\n",        false, 0,  HostlingLiveness::Task::idle,    0 },
                           Case { "alive 12 idle\n",          false, 0,  HostlingLiveness::Task::idle,    0 },
                           Case { "alive 99999999999 idle 0", false, 0,  HostlingLiveness::Task::idle,    0 },
                           Case { "",                         false, 0,  HostlingLiveness::Task::idle,    0 } })
    {
        SCOPED_TRACE (c.line);
        const auto parsed = HostlingLiveness::parse (c.line);
        ASSERT_EQ (parsed.has_value(), c.valid);

        if (parsed.has_value())
        {
            EXPECT_EQ (parsed->silentMs, c.silentMs);
            EXPECT_EQ (parsed->task, c.task);
            EXPECT_EQ (parsed->taskMs, c.taskMs);
            // Formatting a parsed report must give a line that parses again.
            EXPECT_EQ (HostlingLiveness::parse (HostlingLiveness::format (*parsed)).has_value(), true);
        }
    }
}

TEST (HostlingFaults, PeerGoneInTheMiddleOfABlockIsCleanedUp)
{
    HostlingSession session;
    ASSERT_TRUE (session.ready);

    std::unique_ptr<juce::XmlElement> reply;
    auto connection = session.connectWithPlugin (TestPluginPaths::effectVst3().getFullPathName(), &reply);
    ASSERT_NE (connection, nullptr);
    const auto pluginIndex = reply->getIntAttribute ("pluginIndex");
    ASSERT_TRUE (connection->prepareToPlay (44100.0, 256, 2).has_value());

    // Header and position of a block, then the peer's files and socket close
    // as they do when its process is killed.
    AudioPipeClient pipe;
    pipe.timeoutMs = 20000;
    ASSERT_TRUE (pipe.open (pluginIndex));
    // Only a header and a position are written, never the samples, so Hostling is left in the
    // middle of a block.
    ASSERT_TRUE (pipe.writeHeader (2, 256));
    ASSERT_TRUE (pipe.writePosition (stoppedPosition()));
    pipe.close();
    // Closing both the pipe and the connection matches what a killed peer leaves behind.
    connection->close();

    // Hostling must notice the lost peer, delete its connection, remove its FIFOs and exit with 0.
    ASSERT_TRUE (session.hostling.program.waitForExit (60000)) << "nothing hangs";
    EXPECT_EQ (session.hostling.program.getExitStatus(), 0);

    auto messages = session.hostling.messages();
    EXPECT_GE (findMessage (messages, "connectionLost: " + juce::String (pluginIndex)), 0);
    EXPECT_GE (findMessage (messages, "connection deleted: " + juce::String (pluginIndex)), 0);
    EXPECT_EQ (messages.strings.getLast(), "proper exit of Hostling");
    EXPECT_TRUE (noFifoLeft (pluginIndex));
}

TEST (HostlingFaults, PluginCrashingWhileLoadingEndsTheProcessWithACrashEntry)
{
    // Both the VST3 and the VST build of the crashing plug-in must end the process the same way.
    for (auto& plugin : { TestPluginPaths::crashOnLoadVst3(), TestPluginPaths::crashOnLoadVst2() })
    {
        SCOPED_TRACE (plugin.getFullPathName().toStdString());
        HostlingSession session;
        ASSERT_TRUE (session.ready);

        auto connection = session.connect();
        ASSERT_NE (connection, nullptr);
        auto request = connection->makeRequest ("SendPluginName");
        request.setAttribute ("PluginName", plugin.getFullPathName());
        ASSERT_TRUE (connection->send (request));

        // The peer learns of the crash as the connection dropping, since no reply is sent.
        EXPECT_TRUE (connection->waitForDisconnection (60000)) << "the peer sees the connection lost";
        ASSERT_TRUE (session.hostling.program.waitForExit (60000));
        // The process ends by SIGKILL, after a "Crash! " entry follows the format search in the
        // log.
        EXPECT_EQ (session.hostling.program.getExitStatus(), -SIGKILL);

        auto messages = session.hostling.messages();
        EXPECT_GE (findMessage (messages, "Looking for format for " + plugin.getFullPathName()), 0);
        EXPECT_GE (findMessage (messages, "Crash! "), 0);
    }
}

TEST (HostlingFaults, PluginHangingInProcessStillLetsPluginDeletedReturn)
{
    HostlingSession session;
    ASSERT_TRUE (session.ready);

    std::unique_ptr<juce::XmlElement> reply;
    auto connection = session.connectWithPlugin (TestPluginPaths::hangInProcessVst3().getFullPathName(), &reply);
    ASSERT_NE (connection, nullptr);
    ASSERT_TRUE (connection->prepareToPlay (44100.0, 256, 2).has_value());

    AudioPipeClient pipe;
    // A short 2-second timeout, because the plug-in never returns the block.
    pipe.timeoutMs = 2000;
    ASSERT_TRUE (pipe.open (reply->getIntAttribute ("pluginIndex")));
    juce::AudioBuffer<float> input (2, 256), output (2, 256);
    input.clear();
    juce::MidiBuffer midiIn, midiOut;
    EXPECT_FALSE (pipe.process (input, 2, 256, stoppedPosition(), midiIn, output, midiOut)) << "the block never comes back";
    ASSERT_TRUE (session.hostling.waitFor ("start audio thread"));

    // The stop gives up after its time-out; the reply then follows.
    EXPECT_TRUE (connection->pluginDeleted (120000));
    EXPECT_TRUE (session.hostling.waitFor ("thread couldn't be stopped"));
    EXPECT_TRUE (noFifoLeft (reply->getIntAttribute ("pluginIndex")));
    // Hostling keeps running and still answers requests, even with the thread stuck inside the
    // plug-in.
    EXPECT_TRUE (session.hostling.program.isRunning());
    EXPECT_TRUE (connection->getNumParameters().has_value()) << "Hostling still answers";

    // Its last peer gone, Hostling quits as usual with the thread still stuck
    // in the plug-in, and without unloading the plug-in's file under it and
    // under the plug-in's own threads.
    connection->close();
    ASSERT_TRUE (session.hostling.program.waitForExit (20000));
    EXPECT_EQ (session.hostling.program.getExitStatus(), 0);
    // Ending normally is shown by status 0, no crash entry, the exit message, and the log line
    // saying plug-ins were not unloaded.
    EXPECT_EQ (findMessage (session.hostling.messages(), "Crash!"), -1);
    EXPECT_GE (findMessage (session.hostling.messages(), "proper exit of Hostling"), 0);
    EXPECT_GE (findMessage (session.hostling.messages(),
                            "a plug-in is still held by an audio thread that could not be stopped: "
                            "ending without unloading plug-ins"), 0);
}
