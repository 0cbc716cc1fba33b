// Faults of Hostling as a workstation meets them: for each fault and audio
// transport, how long the workstation's interface thread is held by the
// bridged copy, what the copy tells, and what it is after it started again.

#include <gtest/gtest.h>

#include "BridgeTestHost.h"
#include "SlowEffectProcessor.h"
#include "TestPluginPaths.h"
#include "TestSupport.h"

#include <X11/Xlib.h>
#include <csignal>
#include <sys/socket.h>
#include <netinet/in.h>
#include <thread>
#include <unistd.h>

namespace
{
using namespace qarn::test;
using Host = BridgeTestHost;

constexpr int blockSize = 256;

/** The longest wait of a call on the interface thread when Hostling hangs,
    as the bridge is designed; asserted ten times over, since this is a
    guard on the design and not a measurement. */
constexpr double interfaceBoundMs = 100.0;
constexpr double generousBoundMs = 10 * interfaceBoundMs;

/** Every block returns. (A dead or stopped Hostling costs the audio
    exchange a few bounded waits of 500 ms; the bound here only says that the
    block returned.) */
constexpr double generousBlockBoundMs = 10000.0;

bool logHas (const juce::String& text)
{
    return Host::bridgeLog().loadFileAsString().contains (text);
}

/** Whether the bridge log has the text after its first `start` characters. */
bool logHasSince (int start, const juce::String& text)
{
    return Host::bridgeLog().loadFileAsString().substring (start).contains (text);
}

/** Waits, on a thread other than the message thread, until the condition holds. */
bool waitOffMessageThread (const std::function<bool()>& condition, int timeoutMs = 60000)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;

        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    return true;
}

/** The files in the home folder through which a test holds the load of the
    slow-loading plug-in (see SlowLoadProcessor). */
juce::File slowLoadHold()       { return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (SlowLoadProcessor::holdFileName); }
juce::File slowLoadWaiting()    { return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (SlowLoadProcessor::waitingFileName); }


/** One block of a sine through the plug-in: the largest difference from
    `gain` times the input, and the output's peak. */
float processSine (juce::AudioPluginInstance& plugin, float gain, float* peak = nullptr)
{
    juce::AudioBuffer<float> input (2, blockSize);

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < blockSize; ++i)
            input.setSample (channel, i, 0.5f * std::sin ((float) i * 0.0627f));

    auto buffer = input;
    juce::MidiBuffer midi;
    plugin.processBlock (buffer, midi);

    float worst = 0.0f, loudest = 0.0f;

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < blockSize; ++i)
        {
            worst = juce::jmax (worst, std::abs (buffer.getSample (channel, i) - gain * input.getSample (channel, i)));
            loudest = juce::jmax (loudest, std::abs (buffer.getSample (channel, i)));
        }

    if (peak != nullptr)
        *peak = loudest;

    return worst;
}

/** Times the calls made on the interface thread and keeps the longest. */
struct InterfaceClock
{
    template <typename Call>
    void time (const juce::String& name, Call&& call)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        call();
        const auto took = juce::Time::getMillisecondCounterHiRes() - start;
        calls.add (name + " " + juce::String (took, 1) + " ms");

        if (took > longestMs)
        {
            longestMs = took;
            longestCall = name;
        }
    }

    double longestMs = 0.0;
    juce::String longestCall;
    juce::StringArray calls;
};

/** Closes, from the workstation's side, every connection of this process to
    Hostling's control port, as if the connection had broken. */
int closeControlConnections (int port)
{
    int closed = 0;

    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc/self/fd"), false, "*", juce::File::findFilesAndDirectories))
    {
        const int descriptor = entry.getFile().getFileName().getIntValue();
        sockaddr_in peer {};
        socklen_t length = sizeof (peer);

        if (::getpeername (descriptor, reinterpret_cast<sockaddr*> (&peer), &length) == 0
             && peer.sin_family == AF_INET && ntohs (peer.sin_port) == port)
        {
            ::shutdown (descriptor, SHUT_RDWR);
            ++closed;
        }
    }

    return closed;
}

/** The state of the test effect as VST2 hosts keep it (a bank file whose
    chunk is the plug-in's state: the workstation's bank holds the bridge's
    chunk, which is Hostling's bank of the plug-in's own chunk), made larger
    than the socket buffers hold: its first program gets a long name. */
juce::MemoryBlock largeStateFrom (const juce::MemoryBlock& state)
{
    constexpr size_t chunkOffset = 160, chunkSizeOffset = 156;

    if (state.getSize() > chunkOffset && juce::String::createStringFromData (state.getData(), 4) == "CcnK")
    {
        const auto inner = largeStateFrom (juce::MemoryBlock (static_cast<const char*> (state.getData()) + chunkOffset,
                                                              state.getSize() - chunkOffset));

        if (inner.isEmpty())
            return {};

        juce::MemoryBlock bank (state.getData(), chunkOffset);
        const auto size = juce::ByteOrder::swapIfLittleEndian ((juce::uint32) inner.getSize());
        bank.copyFrom (&size, chunkSizeOffset, sizeof (size));
        bank.append (inner.getData(), inner.getSize());
        return bank;
    }

    auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());

    if (xml == nullptr || xml->getChildByName ("PROGRAM") == nullptr)
        return {};

    xml->getChildByName ("PROGRAM")->setAttribute ("name", juce::String::repeatedString ("long name ", 800000));
    juce::MemoryBlock chunk;
    juce::AudioProcessor::copyXmlToBinary (*xml, chunk);
    return chunk;
}

enum class Fault
{
    killed, stopped, connectionClosed, largeStateWhileStopped, neverStarting,
    hangingLoadBeside, crashingLoadBeside, busyLoadBeside
};

/** Faults of another instance's load, after which the shared Hostling
    serves on: this instance is not started again by them. */
bool sharedHostlingServesOn (Fault fault)
{
    return fault == Fault::hangingLoadBeside || fault == Fault::crashingLoadBeside || fault == Fault::busyLoadBeside;
}

struct FaultCase
{
    Fault fault;
    bool pipes;
    const char* name;
};

std::ostream& operator<< (std::ostream& out, const FaultCase& c)   { return out << c.name; }

class BridgeFaults  : public ::testing::TestWithParam<FaultCase>
{
protected:
    void SetUp() override
    {
        if (GetParam().pipes)
            setenv ("QARN_BRIDGE_AUDIO_TRANSPORT", "pipes", 1);
        else
            unsetenv ("QARN_BRIDGE_AUDIO_TRANSPORT");
    }

    void TearDown() override
    {
        unsetenv ("QARN_BRIDGE_AUDIO_TRANSPORT");
        unsetenv ("QARN_HOSTLING_FOLDER");

        slowLoadHold().deleteFile();

        for (auto pid : Host::runningHostlings())
            ::kill (pid, SIGCONT);

        EXPECT_TRUE (Host::runUntil ([] { return Host::runningHostlings().isEmpty(); }, 20000))
            << "a Hostling outlived its instances";
    }

    static juce::File effectCopy()
    {
        auto description = Host::describe (TestPluginPaths::vst2 (TestPluginPaths::effectName));
        return Host::bridge (description);
    }
};

TEST_P (BridgeFaults, InterfaceThreadStaysFreeAndTheCopyComesBackWithItsState)
{
    const auto fault = GetParam().fault;
    const auto copy = effectCopy();

    auto plugin = Host::load (copy);
    auto sibling = Host::load (copy);     // deleted while the fault lasts
    ASSERT_TRUE (plugin != nullptr && sibling != nullptr);
    plugin->prepareToPlay (44100.0, blockSize);
    findParameter (*plugin, "Gain")->setValueNotifyingHost (0.5f);
    ASSERT_TRUE (Host::runUntil ([&] { return processSine (*plugin, 0.5f) < 1.0e-6f; }));

    juce::MemoryBlock expectedState;
    plugin->getStateInformation (expectedState);
    ASSERT_GT (expectedState.getSize(), 0u);

    const auto hostlings = Host::runningHostlings();
    ASSERT_EQ (hostlings.size(), 1);
    const int hostling = hostlings[0];

    InterfaceClock clock;
    std::unique_ptr<juce::AudioPluginInstance> hanging;
    const auto fakeFolder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("qarn-fake-hostling", {});

    switch (fault)
    {
        case Fault::killed:
            ASSERT_EQ (::kill (hostling, SIGKILL), 0);
            break;

        case Fault::stopped:
            ASSERT_EQ (::kill (hostling, SIGSTOP), 0);
            break;

        case Fault::connectionClosed:
            ASSERT_GT (closeControlConnections (Host::readRecord ("x86_64").port), 0);
            break;

        case Fault::largeStateWhileStopped:
        {
            ASSERT_EQ (::kill (hostling, SIGSTOP), 0);
            expectedState = largeStateFrom (expectedState);
            ASSERT_GT (expectedState.getSize(), 8000000u);
            clock.time ("setStateInformation (large)", [&] { plugin->setStateInformation (expectedState.getData(), (int) expectedState.getSize()); });
            break;
        }

        case Fault::neverStarting:
        {
            // The next Hostling to start never accepts a connection.
            const auto folder = fakeFolder;
            ASSERT_TRUE (folder.getChildFile ("bin").createDirectory());
            const auto fake = folder.getChildFile ("bin/Hostling");
            ASSERT_TRUE (fake.replaceWithText ("#!/bin/sh\nexec sleep 600\n", false, false, "\n"));
            ASSERT_TRUE (fake.setExecutePermission (true));
            setenv ("QARN_HOSTLING_FOLDER", folder.getFullPathName().toRawUTF8(), 1);
            ASSERT_EQ (::kill (hostling, SIGKILL), 0);
            break;
        }

        case Fault::hangingLoadBeside:
        case Fault::crashingLoadBeside:
        {
            // Another instance in the same process loads a plug-in that never
            // finishes loading, or crashes while it loads. It has not loaded
            // through the bridge before, so it is loaded in a Hostling of its
            // own first. The workstation creates it on its interface thread,
            // which waits for the load (up to its bound); meanwhile this
            // instance plays on in the shared Hostling (offline, so that every
            // block waits for its answer however busy the machine is) and is
            // asked what the workstation asks from its other threads.
            const bool hangs = fault == Fault::hangingLoadBeside;
            juce::PluginDescription description;
            description.name = hangs ? "Hangs While Loading" : "Crashes While Loading";
            description.pluginFormatName = "VST";
            description.manufacturerName = "QARN";
            description.fileOrIdentifier = hangs ? juce::String (QARN_HANGING_PLUGIN) : TestPluginPaths::crashOnLoadVst2().getFullPathName();
            juce::PluginDescription copyDescription;
            copyDescription.pluginFormatName = "VST";
            copyDescription.fileOrIdentifier = Host::bridge (description).getFullPathName();

            std::atomic<bool> loaded { false };
            std::atomic<int> blocksPlayed { 0 }, blocksRight { 0 };
            juce::String firstWrong;    // written by the thread below until it is joined
            InterfaceClock other;
            plugin->setNonRealtime (true);

            std::thread beside ([&]
            {
                do
                {
                    ++blocksPlayed;
                    float peak = 0.0f;
                    const auto worst = processSine (*plugin, 0.5f, &peak);

                    if (worst < 1.0e-6f)
                        ++blocksRight;
                    else if (firstWrong.isEmpty())
                        firstWrong = "block " + juce::String (blocksPlayed.load()) + " differs by " + juce::String (worst)
                                       + " (its peak " + juce::String (peak) + ") at "
                                       + juce::String (juce::Time::currentTimeMillis()) + "\n";

                    juce::MemoryBlock saved;
                    other.time ("getStateInformation while another loads", [&] { plugin->getStateInformation (saved); });
                    other.time ("parameter text while another loads", [&] { findParameter (*plugin, "Gain")->getCurrentValueAsText(); });
                }
                while (! loaded.load());
            });

            juce::String error;
            hanging = juce::VSTPluginFormat().createInstanceFromDescription (copyDescription, 44100.0, blockSize, error);
            loaded = true;
            beside.join();
            plugin->setNonRealtime (false);

            ASSERT_NE (hanging, nullptr) << error;
            EXPECT_TRUE (logHas (hangs ? "\"Hangs While Loading\" did not finish loading within 30 seconds, so its own Hostling was stopped."
                                       : "\"Crashes While Loading\" crashed its own Hostling while it was loading."))
                << Host::bridgeLog().loadFileAsString();
            std::cout << "while another instance loaded: " << blocksRight.load() << " of " << blocksPlayed.load()
                      << " blocks right, longest call " << other.longestCall << " " << other.longestMs << " ms\n";
            EXPECT_EQ (blocksRight.load(), blocksPlayed.load()) << firstWrong << Host::bridgeLog().loadFileAsString();
            EXPECT_TRUE (Host::runningHostlings() == juce::Array<int> { hostling });
            EXPECT_LT (other.longestMs, generousBoundMs) << other.calls.joinIntoString ("\n");
            clock.time ("delete the instance that failed to load", [&] { hanging.reset(); });
            break;
        }

        case Fault::busyLoadBeside:
        {
            // A plug-in that takes long to load, and has loaded through the
            // bridge before, loads in the shared Hostling: its message thread
            // answers no one for as long as the test holds the load. This
            // instance meanwhile finds a question unanswered and is started
            // again at its next prepare; its fresh start must wait for the
            // busy Hostling, not end it.
            const auto slowCopy = Host::bridge (Host::describe (TestPluginPaths::vst2 (TestPluginPaths::slowLoadName)));
            ASSERT_NE (Host::load (slowCopy), nullptr);
            ASSERT_TRUE (Host::runUntil ([&] { return Host::runningHostlings() == juce::Array<int> { hostling }; }));

            const auto logStart = Host::bridgeLog().loadFileAsString().length();
            ASSERT_TRUE (slowLoadHold().create());

            std::thread beside ([&]
            {
                EXPECT_TRUE (waitOffMessageThread ([] { return slowLoadWaiting().exists(); }));

                juce::MemoryBlock saved;
                plugin->getStateInformation (saved);
                plugin->releaseResources();
                plugin->prepareToPlay (44100.0, blockSize);

                EXPECT_TRUE (waitOffMessageThread ([&] { return logHasSince (logStart, "is busy: its message thread has been loading a plug-in"); }));
                slowLoadHold().deleteFile();
            });

            auto slow = Host::load (slowCopy);
            beside.join();

            ASSERT_NE (slow, nullptr);
            slow->prepareToPlay (44100.0, blockSize);
            EXPECT_TRUE (Host::runUntil ([&] { return processSine (*slow, 0.5f) < 1.0e-6f; }));
            EXPECT_TRUE (Host::runUntil ([&]
            {
                return logHasSince (logStart, "started again, state restored") && processSine (*plugin, 0.5f) < 1.0e-6f;
            }, 120000)) << Host::bridgeLog().loadFileAsString();
            EXPECT_TRUE (Host::runningHostlings() == juce::Array<int> { hostling });
            EXPECT_FALSE (logHasSince (logStart, "does not answer; it is stopped")) << Host::bridgeLog().loadFileAsString();
            slow.reset();
            break;
        }
    }

    // What the workstation does while it lasts: blocks, saving, the
    // parameter texts, a program change, and deleting another instance.
    double longestBlockMs = 0.0;

    for (int i = 0; i < 8; ++i)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        processSine (*plugin, 0.5f);
        longestBlockMs = juce::jmax (longestBlockMs, juce::Time::getMillisecondCounterHiRes() - start);

        juce::MemoryBlock saved;
        clock.time ("getStateInformation", [&] { plugin->getStateInformation (saved); });
        clock.time ("parameter text", [&] { findParameter (*plugin, "Gain")->getCurrentValueAsText(); });
        clock.time ("getProgramName", [&] { plugin->getProgramName (0); });
    }

    clock.time ("setCurrentProgram", [&] { plugin->setCurrentProgram (0); });
    clock.time ("setValueNotifyingHost", [&] { findParameter (*plugin, "Gain")->setValueNotifyingHost (0.5f); });
    clock.time ("delete another instance", [&] { sibling.reset(); });

    if (sharedHostlingServesOn (fault))
    {
        // The fault was another instance's: this one plays on in the same Hostling.
        EXPECT_TRUE (Host::runUntil ([&] { return processSine (*plugin, 0.5f) < 1.0e-6f; }));
        EXPECT_TRUE (Host::runningHostlings() == juce::Array<int> { hostling });
    }
    else
    {
        float peak = 1.0f;

        // Silent from some block on.
        EXPECT_TRUE (Host::runUntil ([&] { processSine (*plugin, 0.5f, &peak); return peak == 0.0f; }));

        // Starting again: the next prepare hands it to the copy's own thread.
        clock.time ("releaseResources", [&] { plugin->releaseResources(); });
        clock.time ("prepareToPlay", [&] { plugin->prepareToPlay (44100.0, blockSize); });

        if (fault == Fault::neverStarting)
        {
            EXPECT_TRUE (Host::runUntil ([] { return logHas ("did not start again"); }, 60000)) << Host::bridgeLog().loadFileAsString();
            EXPECT_TRUE (logHas ("starting again: starting Hostling and loading the plug-in"));
            processSine (*plugin, 0.5f, &peak);
            EXPECT_EQ (peak, 0.0f);
            unsetenv ("QARN_HOSTLING_FOLDER");
            clock.time ("releaseResources", [&] { plugin->releaseResources(); });
            clock.time ("prepareToPlay", [&] { plugin->prepareToPlay (44100.0, blockSize); });
        }

        EXPECT_TRUE (Host::runUntil ([&]
        {
            return logHas ("started again, state restored") && Host::runningHostlings().size() == 1
                     && processSine (*plugin, 0.5f) < 1.0e-6f;
        }, 120000)) << Host::bridgeLog().loadFileAsString();

        EXPECT_FALSE (Host::runningHostlings().contains (hostling));
    }

    juce::MemoryBlock after;
    EXPECT_TRUE (Host::runUntil ([&] { after.reset(); plugin->getStateInformation (after); return after == expectedState; }))
        << after.getSize() << " bytes, expected " << expectedState.getSize();

    plugin.reset();
    fakeFolder.deleteRecursively();

    std::cout << GetParam().name << ": longest interface call " << clock.longestCall << " " << clock.longestMs
              << " ms, longest block " << longestBlockMs << " ms\n";
    EXPECT_LT (clock.longestMs, generousBoundMs) << clock.calls.joinIntoString ("\n") << "\n" << Host::bridgeLog().loadFileAsString();
    EXPECT_LT (longestBlockMs, generousBlockBoundMs);
}

INSTANTIATE_TEST_SUITE_P (FaultsAndTransports, BridgeFaults, ::testing::Values (
    FaultCase { Fault::killed,                 false, "KilledShared" },
    FaultCase { Fault::killed,                 true,  "KilledPipes" },
    FaultCase { Fault::stopped,                false, "StoppedShared" },
    FaultCase { Fault::stopped,                true,  "StoppedPipes" },
    FaultCase { Fault::connectionClosed,       false, "ConnectionClosedShared" },
    FaultCase { Fault::connectionClosed,       true,  "ConnectionClosedPipes" },
    FaultCase { Fault::largeStateWhileStopped, false, "LargeStateWhileStoppedShared" },
    FaultCase { Fault::largeStateWhileStopped, true,  "LargeStateWhileStoppedPipes" },
    FaultCase { Fault::neverStarting,          false, "NeverStartingShared" },
    FaultCase { Fault::hangingLoadBeside,      false, "HangingLoadBesideShared" },
    FaultCase { Fault::hangingLoadBeside,      true,  "HangingLoadBesidePipes" },
    FaultCase { Fault::crashingLoadBeside,     false, "CrashingLoadBesideShared" },
    FaultCase { Fault::busyLoadBeside,         false, "BusyLoadBesideShared" }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
/** Several bridged instances play on an audio thread of the test's own while
    their shared Hostling is killed or stopped at random moments; between
    faults the workstation stops playback and prepares again, as a musician
    would. The host survives, every block returns, every recovery brings back
    each instance's own state. QARN_BRIDGE_SOAK_ROUNDS sets the length;
    QARN_BRIDGE_SOAK_SEED repeats the moments of a run (it prints its seed). */
TEST (BridgeSoak, InstancesSurviveHostlingsKilledAndStoppedAtRandomMoments)
{
    const int rounds = juce::jmax (1, juce::SystemStats::getEnvironmentVariable ("QARN_BRIDGE_SOAK_ROUNDS", "3").getIntValue());
    const auto seed = juce::SystemStats::getEnvironmentVariable ("QARN_BRIDGE_SOAK_SEED", juce::String (juce::Time::currentTimeMillis())).getLargeIntValue();
    juce::Random random (seed);
    std::cout << "soak: " << rounds << " rounds, seed " << seed << "\n";

    auto description = Host::describe (TestPluginPaths::vst2 (TestPluginPaths::effectName));
    const auto copy = Host::bridge (description);
    const float gains[] = { 0.25f, 0.5f, 0.75f };

    std::vector<std::unique_ptr<juce::AudioPluginInstance>> instances;
    std::vector<juce::MemoryBlock> states;

    for (auto gain : gains)
    {
        instances.push_back (Host::load (copy));
        ASSERT_NE (instances.back(), nullptr);
        instances.back()->prepareToPlay (44100.0, blockSize);
        findParameter (*instances.back(), "Gain")->setValueNotifyingHost (gain);
    }

    for (size_t i = 0; i < instances.size(); ++i)
    {
        ASSERT_TRUE (Host::runUntil ([&] { return processSine (*instances[i], gains[i]) < 1.0e-6f; }));
        states.emplace_back();
        instances[i]->getStateInformation (states.back());
    }

    // The audio thread: plays every instance while `playing`, counts blocks
    // and keeps the longest one.
    std::atomic<bool> playing { false }, finished { false };
    std::atomic<int> blocks { 0 }, idleAcknowledged { 0 };
    std::atomic<double> longestBlockMs { 0.0 };

    std::thread audio ([&]
    {
        while (! finished.load())
        {
            if (! playing.load())
            {
                idleAcknowledged = 1;
                std::this_thread::yield();
                continue;
            }

            idleAcknowledged = 0;

            for (auto& instance : instances)
            {
                const auto start = juce::Time::getMillisecondCounterHiRes();
                processSine (*instance, 1.0f);
                const auto took = juce::Time::getMillisecondCounterHiRes() - start;

                if (took > longestBlockMs.load())
                    longestBlockMs = took;
            }

            ++blocks;
        }
    });

    const auto stopPlaying = [&]
    {
        playing = false;
        Host::runUntil ([&] { return idleAcknowledged.load() == 1; });
    };

    for (int round = 0; round < rounds; ++round)
    {
        const auto hostlings = Host::runningHostlings();
        ASSERT_EQ (hostlings.size(), 1) << "round " << round << "\n" << Host::bridgeLog().loadFileAsString();

        // A random moment: after some blocks of playing.
        const int target = blocks.load() + 1 + random.nextInt (200);
        playing = true;
        ASSERT_TRUE (Host::runUntil ([&] { return blocks.load() >= target; }));

        const bool stop = random.nextBool();
        ASSERT_EQ (::kill (hostlings[0], stop ? SIGSTOP : SIGKILL), 0);
        std::cout << "round " << round << ": Hostling " << (stop ? "stopped" : "killed") << " after block " << target << "\n";

        // Playing goes on, silent, and every block returns.
        const int afterFault = blocks.load() + 20;
        ASSERT_TRUE (Host::runUntil ([&] { return blocks.load() >= afterFault; }, 60000));
        stopPlaying();

        for (auto& instance : instances)
        {
            float peak = 1.0f;
            processSine (*instance, 1.0f, &peak);
            EXPECT_EQ (peak, 0.0f);
        }

        // Playback starts again: every instance comes back with its state.
        for (auto& instance : instances)
        {
            instance->releaseResources();
            instance->prepareToPlay (44100.0, blockSize);
        }

        for (size_t i = 0; i < instances.size(); ++i)
        {
            EXPECT_TRUE (Host::runUntil ([&] { return processSine (*instances[i], gains[i]) < 1.0e-6f; }, 120000))
                << "round " << round << ", instance " << i << "\n" << Host::bridgeLog().loadFileAsString();
            juce::MemoryBlock state;
            instances[i]->getStateInformation (state);
            EXPECT_EQ (state, states[i]) << "round " << round << ", instance " << i;
        }

        EXPECT_FALSE (Host::runningHostlings().contains (hostlings[0]));
    }

    // The last fault is left in place: the instances are deleted while their
    // Hostling is stopped.
    playing = true;
    const auto hostlings = Host::runningHostlings();
    ASSERT_EQ (hostlings.size(), 1);
    ::kill (hostlings[0], SIGSTOP);
    const int afterFault = blocks.load() + 5;
    ASSERT_TRUE (Host::runUntil ([&] { return blocks.load() >= afterFault; }, 60000));
    stopPlaying();
    finished = true;
    audio.join();
    instances.clear();

    std::cout << "soak: " << blocks.load() << " blocks, longest " << longestBlockMs.load() << " ms\n";
    EXPECT_LT (longestBlockMs.load(), generousBlockBoundMs);
    EXPECT_TRUE (Host::runUntil ([] { return Host::runningHostlings().isEmpty(); }, 20000));
}

} // namespace
