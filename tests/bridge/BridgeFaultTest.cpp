// Faults of Hostling as a workstation meets them: for each fault and audio
// transport, how long the workstation's interface thread is held by the
// bridged copy, what the copy tells, and what it is after it started again.

#include <gtest/gtest.h>

#include "BridgeTestHost.h"
#include "Folders.h"
#include "SlowEffectProcessor.h"
#include "TestPluginPaths.h"
#include "TestSupport.h"

#include <X11/Xlib.h>
#include <csignal>
#include <cstring>
#include <map>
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
/** The 32-bit plug-in of the soak: the i386 build of zam-plugins' delay that
    scripts/setup.sh unpacks, run by the i386 Hostling through qemu-i386. */
juce::File soakI386Plugin()
{
    return juce::File ("/var/lib/qarn/zam-plugins-i386/usr/lib/vst/ZamDelay-vst.so");
}

/** Why the soak has no 32-bit instances on this machine; empty when it has. */
juce::String whySoakHasNoI386Part()
{
    if (! juce::File ("/usr/bin/qemu-i386").existsAsFile())
        return "qemu-i386 is not installed";

    const auto hostling = juce::File (QARN_I386_BIN_DIR).getChildFile ("Hostling");

    if (! hostling.existsAsFile())
        return "there is no i386 build of Hostling at " + hostling.getFullPathName() + " (scripts/build.sh makes it)";

    if (! soakI386Plugin().existsAsFile())
        return soakI386Plugin().getFullPathName() + " is missing (scripts/setup.sh unpacks zam-plugins:i386)";

    return {};
}

/** Whether the list of the audio files a running Hostling made is where
    every other Hostling looks before it removes the files of ended ones:
    named by its process ID and the start time the kernel gives the process
    (an emulated Hostling that named it by the emulator's own start time
    would have its regions and FIFOs removed by the next Hostling to start). */
bool fileListOfRunningHostlingIsFound (int processId)
{
    const auto stat = juce::File ("/proc/" + juce::String (processId) + "/stat").loadFileAsString();
    auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false), " ", {});
    fields.removeEmptyStrings();

    juce::String problem;
    return fields.size() > 19
            && qarn::Folders::meetingFolder (problem).getChildFile ("hostling-" + juce::String (processId) + "-"
                                                                       + fields[19] + ".files").existsAsFile();
}

/** The longest a real-time block may take while its Hostling is stopped or
    gone: its wait for the answer (four blocks' worth, at least 100 ms: 100 ms
    at this block size and rate), then its wait for the watchers' verdict on
    Hostling's process (at most 500 ms). The instances of one Hostling share
    the verdict, so only one of them waits. */
constexpr double blockBoundMs = 100.0 + 500.0;

/** One bridged instance of the soak. */
struct SoakInstance
{
    juce::String name;
    juce::String architecture;              // of its Hostling: "x86_64" or "i386"
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    juce::AudioBuffer<float> heard;         // its output of the sine block before any fault
    juce::MemoryBlock state;                // its state before any fault
};

/** One block of a sine through the plug-in, on as many channels as it has;
    returns what it played. */
juce::AudioBuffer<float> playSineBlock (juce::AudioPluginInstance& plugin)
{
    const int channels = juce::jmax (1, plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels());
    juce::AudioBuffer<float> buffer (channels, blockSize);

    for (int channel = 0; channel < channels; ++channel)
        for (int i = 0; i < blockSize; ++i)
            buffer.setSample (channel, i, 0.5f * std::sin ((float) i * 0.0627f));

    juce::MidiBuffer midi;
    plugin.processBlock (buffer, midi);
    return buffer;
}

/** Whether two blocks are the same, sample for sample, bit for bit. */
bool sameAudio (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;

    for (int channel = 0; channel < a.getNumChannels(); ++channel)
        if (std::memcmp (a.getReadPointer (channel), b.getReadPointer (channel), sizeof (float) * (size_t) a.getNumSamples()) != 0)
            return false;

    return true;
}

/** How a block differs from the one expected, for a failure's message. */
juce::String differenceFrom (const juce::AudioBuffer<float>& played, const juce::AudioBuffer<float>& expected)
{
    float largest = 0.0f;

    for (int channel = 0; channel < juce::jmin (played.getNumChannels(), expected.getNumChannels()); ++channel)
        for (int i = 0; i < juce::jmin (played.getNumSamples(), expected.getNumSamples()); ++i)
            largest = juce::jmax (largest, std::abs (played.getSample (channel, i) - expected.getSample (channel, i)));

    return "played peak " + juce::String (played.getMagnitude (0, played.getNumSamples()))
             + ", expected peak " + juce::String (expected.getMagnitude (0, expected.getNumSamples()))
             + ", largest difference " + juce::String (largest);
}

/** Eight bridged instances of two architectures play on an audio thread of
    the test's own: six of the 64-bit test effect, each at a gain of its own,
    and two of a 32-bit delay set fully dry with an output gain of its own, so
    that every instance plays the same block for the same input. Two Hostlings
    serve them, one per architecture (the 32-bit one through qemu-i386). Each
    round kills or stops one or both of them, each at a random moment, while
    all play; then the workstation stops playback and prepares again, as a
    musician would. The host survives; every block returns within the bound;
    the instances of a Hostling that was left alone play on in the same
    process; every instance of a faulted one is silent, then plays again the
    very block it played before, with the very state it had.
    QARN_BRIDGE_SOAK_ROUNDS sets the length; QARN_BRIDGE_SOAK_SEED repeats the
    faults and moments of a run (it prints its seed). Without qemu-i386, the
    i386 Hostling or the 32-bit plug-in, all eight are 64-bit and the test
    says that the 32-bit part was skipped. */
TEST (BridgeSoak, EightInstancesOfTwoArchitecturesSurviveTheirHostlingsFaultedAtRandomMoments)
{
    const auto soakStart = juce::Time::getMillisecondCounterHiRes();
    const int rounds = juce::jmax (1, juce::SystemStats::getEnvironmentVariable ("QARN_BRIDGE_SOAK_ROUNDS", "5").getIntValue());
    const auto seed = juce::SystemStats::getEnvironmentVariable ("QARN_BRIDGE_SOAK_SEED", juce::String (juce::Time::currentTimeMillis())).getLargeIntValue();
    juce::Random random (seed);

    const auto noI386Part = whySoakHasNoI386Part();
    const int count32 = noI386Part.isEmpty() ? 2 : 0, count64 = 8 - count32;
    juce::StringArray architectures { "x86_64" };

    if (count32 > 0)
        architectures.add ("i386");

    std::cout << "soak: " << rounds << " rounds, seed " << seed << ", " << count64 << " 64-bit and "
              << count32 << " 32-bit instances\n";

    std::vector<SoakInstance> instances;
    const auto copy64 = Host::bridge (Host::describe (TestPluginPaths::vst2 (TestPluginPaths::effectName)));

    for (int i = 0; i < count64; ++i)
    {
        SoakInstance instance { "64-bit instance " + juce::String (i + 1), "x86_64", Host::load (copy64), {}, {} };
        ASSERT_NE (instance.plugin, nullptr);
        instance.plugin->prepareToPlay (44100.0, blockSize);
        const float gain = 0.2f + 0.1f * (float) i;
        findParameter (*instance.plugin, "Gain")->setValueNotifyingHost (gain);
        ASSERT_TRUE (Host::runUntil ([&] { return processSine (*instance.plugin, gain) < 1.0e-6f; }));
        instances.push_back (std::move (instance));
    }

    if (count32 > 0)
    {
        // Emulated on every machine, as on a kernel that runs no 32-bit programs.
        setenv ("QARN_I386_LAUNCH", "qemu", 1);

        juce::PluginDescription description;
        description.name = "ZamDelay";
        description.pluginFormatName = "VST";
        description.manufacturerName = "Damien Zammit";
        description.fileOrIdentifier = soakI386Plugin().getFullPathName();
        description.numInputChannels = description.numOutputChannels = 1;
        const auto copy32 = Host::bridge (description);

        for (int i = 0; i < count32; ++i)
        {
            SoakInstance instance { "32-bit instance " + juce::String (i + 1), "i386", Host::load (copy32), {}, {} };
            ASSERT_NE (instance.plugin, nullptr);
            instance.plugin->prepareToPlay (44100.0, blockSize);

            // Fully dry, at an output gain of its own: the same input gives
            // the same block, and a state that did not come back would sound.
            auto* dryWet = findParameter (*instance.plugin, "Dry/Wet");
            auto* outputGain = findParameter (*instance.plugin, "Output Gain");
            ASSERT_TRUE (dryWet != nullptr && outputGain != nullptr);
            dryWet->setValueNotifyingHost (0.0f);
            outputGain->setValueNotifyingHost (0.3f + 0.2f * (float) i);

            // Settled once two blocks in a row are the same and not silent.
            juce::AudioBuffer<float> previous;
            ASSERT_TRUE (Host::runUntil ([&]
            {
                auto played = playSineBlock (*instance.plugin);
                const bool settled = played.getMagnitude (0, blockSize) > 0.0f && sameAudio (played, previous);
                previous = played;
                return settled;
            }, 120000)) << Host::bridgeLog().loadFileAsString();

            instances.push_back (std::move (instance));
        }
    }

    for (auto& instance : instances)
    {
        instance.heard = playSineBlock (*instance.plugin);
        instance.plugin->getStateInformation (instance.state);
        ASSERT_GT (instance.state.getSize(), 0u) << instance.name;
    }

    // Each instance of a plug-in plays a block of its own, so an instance
    // that came back without its state would be heard.
    for (size_t i = 0; i < instances.size(); ++i)
        for (size_t j = i + 1; j < instances.size(); ++j)
            if (instances[i].architecture == instances[j].architecture)
                ASSERT_FALSE (sameAudio (instances[i].heard, instances[j].heard)) << instances[i].name << ", " << instances[j].name;

    // One shared Hostling per architecture (the 32-bit plug-in's first load
    // ran alone in a Hostling of its own, which has ended).
    ASSERT_TRUE (Host::runUntil ([&] { return Host::runningHostlings().size() == architectures.size(); }))
        << Host::runningHostlings().size() << " Hostlings";

    // The audio thread: while `playing`, plays every instance in turn (a
    // cycle), counts blocks and cycles, and keeps the longest block.
    std::atomic<bool> playing { false }, finished { false };
    std::atomic<int> cycles { 0 }, blocks { 0 }, blocksOverBound { 0 }, idleAcknowledged { 0 }, longestInstance { 0 };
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

            for (size_t i = 0; i < instances.size(); ++i)
            {
                const auto start = juce::Time::getMillisecondCounterHiRes();
                playSineBlock (*instances[i].plugin);
                const auto took = juce::Time::getMillisecondCounterHiRes() - start;
                ++blocks;

                if (took > blockBoundMs)
                    ++blocksOverBound;

                if (took > longestBlockMs.load())
                {
                    longestBlockMs = took;
                    longestInstance = (int) i;
                }
            }

            ++cycles;
        }
    });

    // Whatever ends the test, the audio thread ends before the instances.
    const auto stopAudioThread = [&]
    {
        playing = false;
        finished = true;

        if (audio.joinable())
            audio.join();
    };

    struct AtEnd
    {
        std::function<void()> call;
        ~AtEnd() { call(); }
    } endAudio { stopAudioThread };

    const auto stopPlaying = [&]
    {
        playing = false;
        Host::runUntil ([&] { return idleAcknowledged.load() == 1; });
    };

    const auto hostlingOf = [] (const juce::String& architecture) { return Host::readRecord (architecture).processId; };
    std::map<juce::String, int> faults;

    for (int round = 0; round < rounds; ++round)
    {
        std::map<juce::String, int> before;

        for (const auto& architecture : architectures)
        {
            before[architecture] = hostlingOf (architecture);
            ASSERT_TRUE (Host::runningHostlings().contains (before[architecture])) << "round " << round << ", " << architecture;
        }

        // Which Hostlings this round faults (the 64-bit one, the 32-bit one
        // or both, in either order), how, and when.
        juce::StringArray faulted;
        const int pick = architectures.size() == 1 ? 0 : random.nextInt (3);

        if (pick != 1)
            faulted.add ("x86_64");

        if (pick != 0)
            faulted.add ("i386");

        if (faulted.size() == 2 && random.nextBool())
            faulted.move (0, 1);

        juce::String told ("round " + juce::String (round) + ":");
        playing = true;

        for (const auto& architecture : faulted)
        {
            const int target = cycles.load() + 1 + random.nextInt (100);
            ASSERT_TRUE (Host::runUntil ([&] { return cycles.load() >= target; }, 120000)) << "round " << round;

            const bool stop = random.nextBool();
            ASSERT_EQ (::kill (before[architecture], stop ? SIGSTOP : SIGKILL), 0);
            told << " " << architecture << " Hostling " << (stop ? "stopped" : "killed") << " after cycle " << target << ";";
            ++faults[architecture + (stop ? " stopped" : " killed")];
        }

        std::cout << told << "\n";

        // Playing goes on, and every block returns.
        const int afterFault = cycles.load() + 20;
        ASSERT_TRUE (Host::runUntil ([&] { return cycles.load() >= afterFault; }, 120000)) << "round " << round;
        stopPlaying();

        // The faulted Hostlings' instances are silent; the others play on in
        // their Hostling without a prepare.
        for (auto& instance : instances)
        {
            if (faulted.contains (instance.architecture))
                EXPECT_EQ (playSineBlock (*instance.plugin).getMagnitude (0, blockSize), 0.0f)
                    << "round " << round << ", " << instance.name;
            else
            {
                juce::AudioBuffer<float> played;
                EXPECT_TRUE (Host::runUntil ([&] { played = playSineBlock (*instance.plugin); return sameAudio (played, instance.heard); }, 60000))
                    << "round " << round << ", " << instance.name << ": " << differenceFrom (played, instance.heard);
            }
        }

        // Playback starts again: every instance plays what it played before,
        // with the state it had.
        for (auto& instance : instances)
        {
            instance.plugin->releaseResources();
            instance.plugin->prepareToPlay (44100.0, blockSize);
        }

        for (auto& instance : instances)
        {
            juce::AudioBuffer<float> played;
            EXPECT_TRUE (Host::runUntil ([&] { played = playSineBlock (*instance.plugin); return sameAudio (played, instance.heard); }, 120000))
                << "round " << round << ", " << instance.name << ": " << differenceFrom (played, instance.heard)
                << "\n" << Host::bridgeLog().loadFileAsString();

            juce::MemoryBlock state;
            instance.plugin->getStateInformation (state);
            EXPECT_EQ (state, instance.state) << "round " << round << ", " << instance.name;
        }

        // A fresh Hostling for each faulted architecture, and the old one
        // gone; the other architecture's is the same process as before.
        for (const auto& architecture : architectures)
        {
            const auto now = hostlingOf (architecture);

            if (faulted.contains (architecture))
            {
                EXPECT_NE (now, before[architecture]) << "round " << round << ", " << architecture;
                EXPECT_FALSE (Host::runningHostlings().contains (before[architecture])) << "round " << round << ", " << architecture;
            }
            else
            {
                EXPECT_EQ (now, before[architecture]) << "round " << round << ", " << architecture;
            }

            EXPECT_TRUE (fileListOfRunningHostlingIsFound (now))
                << "round " << round << ", " << architecture << " Hostling " << now << "; lists in the meeting folder: "
                << [] { juce::String problem; juce::StringArray names;
                        for (const auto& file : qarn::Folders::meetingFolder (problem).findChildFiles (juce::File::findFiles, false, "hostling-*.files"))
                            names.add (file.getFileName());
                        return names.joinIntoString (" "); }();
        }

        ASSERT_FALSE (HasFailure()) << "round " << round;
    }

    // The last faults are left in place: the instances are deleted while
    // their Hostlings are stopped.
    playing = true;

    for (const auto& architecture : architectures)
        ASSERT_EQ (::kill (hostlingOf (architecture), SIGSTOP), 0);

    const int afterFault = cycles.load() + 5;
    ASSERT_TRUE (Host::runUntil ([&] { return cycles.load() >= afterFault; }, 60000));
    stopAudioThread();
    instances.clear();

    juce::String faultCounts;

    for (const auto& [fault, count] : faults)
        faultCounts << (faultCounts.isEmpty() ? "" : ", ") << fault << " " << count;

    std::cout << "soak: " << rounds << " rounds (" << faultCounts << "), " << blocks.load() << " blocks in "
              << cycles.load() << " cycles, longest block " << longestBlockMs.load() << " ms ("
              << (longestInstance.load() < count64 ? "64" : "32") << "-bit instance), "
              << blocksOverBound.load() << " over " << blockBoundMs << " ms, "
              << juce::String ((juce::Time::getMillisecondCounterHiRes() - soakStart) / 1000.0, 1) << " s\n";

    EXPECT_EQ (blocksOverBound.load(), 0) << "longest block " << longestBlockMs.load() << " ms";
    EXPECT_TRUE (Host::runUntil ([] { return Host::runningHostlings().isEmpty(); }, 20000));

    if (noI386Part.isNotEmpty())
        GTEST_SKIP() << "the 32-bit part was skipped (all eight instances were 64-bit): " << noI386Part;
}

} // namespace
