// BridgeBenchmark: what the bridge plug-in adds on the workstation's audio
// thread, side by side in one run, for stereo blocks of 64, 256 and 1024
// samples with the project's test effect:
//   (a) the client library's round trip through Hostling's shared audio
//       region, as a bare peer makes it with the options a bridged copy uses;
//   (b) one block through a bridged copy loaded as a VST2 plug-in in this
//       process (JUCE's VST2 hosting, the bridge, the same round trip);
//   (b - a) the bridge's own cost per block (the two paths take turns block
//       by block; the difference is taken block by block).
// Then 16 instances of the bridged copy in this process (one Hostling) at 64
// samples: every block of every instance answered, and the per-block total of
// all 16 on the one audio thread.
//
//   BridgeBenchmark [--quick] [--blocks N]

#include "AudioStreamClient.h"
#include "ProtocolCatalogue.h"
#include "BridgedCopyNames.h"
#include "BridgedInfoPlist.h"
#include "ControlConnection.h"
#include "Folders.h"
#include "HostlingLauncher.h"
#include "RoundTripTimes.h"
#include "TestPluginPaths.h"
#include "TransportClock.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <chrono>
#include <iostream>

namespace qarn
{

namespace
{
    using Clock = std::chrono::steady_clock;

    double microsecondsSince (Clock::time_point start)
    {
        return std::chrono::duration<double, std::micro> (Clock::now() - start).count();
    }

    void say (const juce::String& text)    { std::cout << text << std::endl; }
    juce::String us (double value)          { return juce::String (value, 1).paddedLeft (' ', 9); }

    constexpr int numChans = 2;
    constexpr double sampleRate = 44100.0;

    void fillWithNoise (juce::AudioBuffer<float>& buffer)
    {
        juce::Random random (1);

        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                buffer.setSample (channel, i, random.nextFloat() * 2.0f - 1.0f);
    }

    /** A bridged copy of a plug-in, made by Wrapdesk's rules from the built bundles. */
    juce::File bridge (const juce::PluginDescription& plugin)
    {
        const BridgedCopyNames names (plugin);
        names.destinationFolder.createDirectory();
        names.bridgedCopy.deleteRecursively();
        names.getBridgeBundle (juce::File (QARN_BRIDGE_BUNDLE_DIR)).copyDirectoryTo (names.bridgedCopy);

        const auto executables = names.bridgedCopy.getChildFile ("Contents/MacOS");
        const auto executable = executables.getChildFile (names.copyExecutableName);
        executables.getChildFile (names.baseExecutableName).moveFileTo (executable);

        const auto plist = names.bridgedCopy.getChildFile ("Contents/Info.plist");
        plist.replaceWithText (BridgedInfoPlist::edit (plist.loadFileAsString(), names.baseName, names.safeName,
                                                       plugin.manufacturerName, names.fourCharacterCode));
        Folders::informationFolder().createDirectory();
        plugin.createXml()->writeTo (names.informationFile);
        return executable;
    }

    /** (a) a bare peer of Hostling with the client library. */
    struct ClientPeer
    {
        bool open (int blockSize)
        {
            const int port = HostlingLauncher::findFreePort();

            if (! launcher.start (HostlingLauncher::programBesideExecutable(), port)
                 || ! launcher.connectWhenListening (connection, port))
                return false;

            auto reply = connection.sendPluginName (test::TestPluginPaths::effectVst2().getFullPathName(), false);

            return reply != nullptr && ! reply->getBoolAttribute (protocol::attribute::creationFailed)
                    && audio.prepare (connection, reply->getIntAttribute (protocol::attribute::pluginIndex),
                                      sampleRate, blockSize, numChans).has_value();
        }

        ~ClientPeer()
        {
            audio.close();
            connection.pluginDeleted();
            connection.lastPluginDeleted();
            launcher.waitForExit (3000);
        }

        HostlingLauncher launcher;
        ControlConnection connection;
        AudioStreamClient audio;   // the shared region at real-time priority, as a copy's
    };

    std::unique_ptr<juce::AudioPluginInstance> load (const juce::File& executable)
    {
        juce::VSTPluginFormat format;
        juce::OwnedArray<juce::PluginDescription> descriptions;
        format.findAllTypesForFile (descriptions, executable.getFullPathName());

        if (descriptions.isEmpty())
            return {};

        juce::String error;
        return format.createInstanceFromDescription (*descriptions.getFirst(), sampleRate, 64, error);
    }

    /** Processes blocks through instances; the time of each block for all of
        them together, and how many single blocks came back as sent (gain 1). */
    RoundTripTimes bridged (const juce::OwnedArray<juce::AudioPluginInstance>& plugins, int blockSize,
                            int numBlocks, int warmUp, int& answered)
    {
        for (auto* plugin : plugins)
            plugin->prepareToPlay (sampleRate, blockSize);

        juce::AudioBuffer<float> input (numChans, blockSize), buffer (numChans, blockSize);
        fillWithNoise (input);
        juce::MidiBuffer midi;
        RoundTripTimes times ((size_t) numBlocks);
        answered = 0;

        for (int block = 0; block < warmUp + numBlocks; ++block)
        {
            double total = 0.0;

            for (auto* plugin : plugins)
            {
                buffer.makeCopyOf (input, true);
                midi.clear();
                const auto start = Clock::now();
                plugin->processBlock (buffer, midi);
                total += microsecondsSince (start);

                if (block >= warmUp && std::abs (buffer.getSample (0, blockSize - 1) - input.getSample (0, blockSize - 1)) < 1.0e-6f)
                    ++answered;
            }

            if (block >= warmUp)
                times.add (total);
        }

        return times;
    }
}

int runBenchmark (const juce::StringArray& arguments)
{
    int numBlocks = arguments.contains ("--quick") ? 2000 : 20000;

    if (auto index = arguments.indexOf ("--blocks"); index >= 0)
        numBlocks = juce::jmax (10, arguments[index + 1].getIntValue());

    const int warmUp = numBlocks / 20;

    // A HOME of its own for the bridged copy and its information file.
    const auto home = juce::File::createTempFile ("bridge-benchmark-home");
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    juce::VSTPluginFormat format;
    juce::OwnedArray<juce::PluginDescription> descriptions;
    format.findAllTypesForFile (descriptions, test::TestPluginPaths::effectVst2().getFullPathName());

    if (descriptions.isEmpty())
    {
        say ("the test effect does not load: " + test::TestPluginPaths::effectVst2().getFullPathName());
        return 1;
    }

    const auto copy = bridge (*descriptions.getFirst());

    say ("Stereo blocks of the test effect, " + juce::String (numBlocks) + " blocks per row (times in us)");
    say ("  block  (a) client round trip   (b) through the bridge   (b - a) bridge's own");
    say ("           median      99th         median      99th         median      99th");

    // The two paths take turns block by block, so that both meet the same
    // load of the machine.
    for (int blockSize : { 64, 256, 1024 })
    {
        ClientPeer peer;
        auto plugin = load (copy);

        if (! peer.open (blockSize) || plugin == nullptr)
        {
            say ("  " + juce::String (blockSize) + ": a path did not start");
            continue;
        }

        plugin->prepareToPlay (sampleRate, blockSize);

        juce::AudioBuffer<float> input (numChans, blockSize), output (numChans, blockSize), buffer (numChans, blockSize);
        fillWithNoise (input);
        juce::MidiBuffer midiIn, midiOut, midi;
        TransportClock clock (sampleRate, 120.0);
        RoundTripTimes direct ((size_t) numBlocks), throughBridge ((size_t) numBlocks), own ((size_t) numBlocks);
        int answered = 0;

        for (int block = 0; block < warmUp + numBlocks; ++block)
        {
            auto start = Clock::now();
            const bool ok = peer.audio.process (input, numChans, blockSize, clock.current(), midiIn, output, midiOut);
            const auto a = microsecondsSince (start);

            buffer.makeCopyOf (input, true);
            midi.clear();
            start = Clock::now();
            plugin->processBlock (buffer, midi);
            const auto b = microsecondsSince (start);

            clock.advance (blockSize);

            if (block < warmUp)
                continue;

            direct.add (a);
            throughBridge.add (b);
            own.add (b - a);

            if (ok && std::abs (buffer.getSample (0, blockSize - 1) - input.getSample (0, blockSize - 1)) < 1.0e-6f)
                ++answered;
        }

        plugin.reset();

        say (juce::String (blockSize).paddedLeft (' ', 7) + "  " + us (direct.median()) + " " + us (direct.percentile (99.0))
               + "      " + us (throughBridge.median()) + " " + us (throughBridge.percentile (99.0))
               + "      " + us (own.median()) + " " + us (own.percentile (99.0))
               + "   ratio b/a median " + juce::String (throughBridge.median() / direct.median(), 2)
               + "   (" + juce::String (answered) + " of " + juce::String (numBlocks) + " answered)");
    }

    {
        constexpr int numInstances = 16, blockSize = 64;
        juce::OwnedArray<juce::AudioPluginInstance> plugins;

        for (int i = 0; i < numInstances; ++i)
            if (auto plugin = load (copy))
                plugins.add (plugin.release());

        int answered = 0;
        const int blocks = numBlocks / 4;
        const auto times = bridged (plugins, blockSize, blocks, warmUp / 4, answered);

        say ("");
        say (juce::String (plugins.size()) + " bridged instances, one Hostling, " + juce::String (blockSize)
               + " samples: " + juce::String (answered) + " of " + juce::String (blocks * plugins.size())
               + " blocks answered");
        say ("  per-block total of all instances: " + times.summary()
               + " (a block lasts " + juce::String (blockSize / sampleRate * 1.0e6, 0) + " us)");
    }

    home.deleteRecursively();
    return 0;
}

} // namespace qarn

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (argv[i]);

    return qarn::runBenchmark (arguments);
}
