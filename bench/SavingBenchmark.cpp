// SavingBenchmark: the longest time of one processBlock on the workstation's
// audio thread of a bridged copy, side by side in one run:
//   idle       blocks only;
//   saving     while another thread saves the copy's state over and over (the
//              project's raw effect takes one second to make its state);
//   bursts     while another thread sets the effect's "Burst" on and off, so
//              that its next block moves six parameters with their gestures.
// Each row runs with the Hostling of this build and, given --before <folder>,
// with the Hostling of another build (<folder>/bin/Hostling, for instance a
// build from before a change), in the same run. A block counts as failed when
// the copy gave up on it (its output is silent where the effect passes sound).
//
//   SavingBenchmark [--seconds N] [--before <build folder>]

#include "BridgedCopyNames.h"
#include "BridgedInfoPlist.h"
#include "Folders.h"
#include "RoundTripTimes.h"
#include "TestPluginPaths.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <chrono>
#include <iostream>
#include <thread>

namespace qarn
{

namespace
{
    using Clock = std::chrono::steady_clock;
    constexpr double sampleRate = 44100.0;
    constexpr int blockSize = 256;

    void say (const juce::String& text)    { std::cout << text << std::endl; }
    juce::String us (double value)          { return juce::String (value, 1).paddedLeft (' ', 10); }

    juce::File bridge (const juce::PluginDescription& plugin)
    {
        const BridgedCopyNames names (plugin);
        names.destinationFolder.createDirectory();
        names.bridgedCopy.deleteRecursively();
        names.getBridgeBundle (juce::File (QARN_BRIDGE_BUNDLE_DIR)).copyDirectoryTo (names.bridgedCopy);

        const auto executables = names.bridgedCopy.getChildFile ("Contents/MacOS");
        const auto executable = executables.getChildFile (names.copyExecutableName + ".so");
        executables.getChildFile (names.baseName + ".so").moveFileTo (executable);

        const auto plist = names.bridgedCopy.getChildFile ("Contents/Info.plist");
        plist.replaceWithText (BridgedInfoPlist::edit (plist.loadFileAsString(), names.baseName, names.safeName,
                                                       plugin.manufacturerName, names.fourCharacterCode));
        Folders::informationFolder().createDirectory();
        plugin.createXml()->writeTo (names.informationFile);
        return executable;
    }

    std::unique_ptr<juce::AudioPluginInstance> load (const juce::File& file)
    {
        juce::VSTPluginFormat format;
        juce::OwnedArray<juce::PluginDescription> descriptions;
        format.findAllTypesForFile (descriptions, file.getFullPathName());

        if (descriptions.isEmpty())
            return nullptr;

        juce::String error;
        return format.createInstanceFromDescription (*descriptions.getFirst(), sampleRate, blockSize, error);
    }

    enum class Load { idle, saving, bursts };

    struct Row
    {
        RoundTripTimes times;
        int blocks = 0, failed = 0;
        double longest = 0.0;
    };

    /** Plays the copy for `seconds` at the pace of real time while the load runs. */
    Row play (const juce::File& copy, Load load, double seconds)
    {
        Row row { RoundTripTimes ((size_t) (seconds * sampleRate / blockSize) + 16) };
        auto plugin = ::qarn::load (copy);

        if (plugin == nullptr)
            return row;

        plugin->prepareToPlay (sampleRate, blockSize);

        std::atomic<bool> stop { false };
        std::thread other ([&]
        {
            auto* burst = plugin->getParameters()[0];

            while (! stop.load())
            {
                if (load == Load::saving)
                {
                    juce::MemoryBlock state;
                    plugin->getStateInformation (state);
                }
                else if (load == Load::bursts && burst != nullptr)
                {
                    burst->setValueNotifyingHost (1.0f);
                    std::this_thread::sleep_for (std::chrono::milliseconds (20));
                    burst->setValueNotifyingHost (0.0f);
                    std::this_thread::sleep_for (std::chrono::milliseconds (20));
                }
                else
                {
                    std::this_thread::sleep_for (std::chrono::milliseconds (20));
                }
            }
        });

        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        const auto blockDuration = std::chrono::duration<double> (blockSize / sampleRate);
        const auto end = Clock::now() + std::chrono::duration<double> (seconds);
        auto next = Clock::now();

        for (int block = 0; Clock::now() < end; ++block)
        {
            // A steady 0.5 that the effect passes on 64 samples later.
            for (int channel = 0; channel < 2; ++channel)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (channel), 0.5f, blockSize);

            const auto start = Clock::now();
            plugin->processBlock (buffer, midi);
            const auto took = std::chrono::duration<double, std::micro> (Clock::now() - start).count();
            midi.clear();

            if (block >= 4)
            {
                row.times.add (took);
                row.longest = juce::jmax (row.longest, took);
                ++row.blocks;

                if (buffer.getSample (1, blockSize - 1) != 0.5f)
                    ++row.failed;
            }

            next += std::chrono::duration_cast<Clock::duration> (blockDuration);
            std::this_thread::sleep_until (next);
        }

        stop = true;
        other.join();
        plugin.reset();
        return row;
    }
}

int runBenchmark (const juce::StringArray& arguments)
{
    const auto secondsAt = arguments.indexOf ("--seconds");
    const double seconds = secondsAt >= 0 ? juce::jmax (1.0, arguments[secondsAt + 1].getDoubleValue()) : 5.0;
    const auto beforeAt = arguments.indexOf ("--before");

    const auto home = juce::File::createTempFile ("saving-benchmark-home");
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    const auto effect = test::TestPluginPaths::rawEffectVst2();
    juce::VSTPluginFormat format;
    juce::OwnedArray<juce::PluginDescription> descriptions;
    format.findAllTypesForFile (descriptions, effect.getFullPathName());

    if (descriptions.isEmpty())
    {
        say ("the raw effect does not load: " + effect.getFullPathName());
        return 1;
    }

    const auto copy = bridge (*descriptions.getFirst());

    struct Build { juce::String name; juce::File folder; };
    juce::Array<Build> builds { { "this build", juce::File (QARN_HOSTLING_BUILD_DIR) } };

    if (beforeAt >= 0)
        builds.add ({ "before", juce::File (arguments[beforeAt + 1]) });

    say ("Longest processBlock of a bridged copy (" + juce::String (blockSize) + " samples, a block lasts "
           + juce::String (blockSize / sampleRate * 1.0e6, 0) + " us), " + juce::String (seconds, 0) + " s per row");
    say ("  Hostling      load       blocks  failed   median us   99th us   longest us   longest / idle longest");

    for (const auto& build : builds)
    {
        setenv ("QARN_HOSTLING_FOLDER", build.folder.getFullPathName().toRawUTF8(), 1);
        double idleLongest = 0.0;

        for (auto load : { Load::idle, Load::saving, Load::bursts })
        {
            const auto row = play (copy, load, seconds);
            const char* name = load == Load::idle ? "idle   " : load == Load::saving ? "saving " : "bursts ";

            if (load == Load::idle)
                idleLongest = row.longest;

            say ("  " + build.name.paddedRight (' ', 12) + "  " + name + juce::String (row.blocks).paddedLeft (' ', 8)
                   + juce::String (row.failed).paddedLeft (' ', 8) + us (row.times.median()) + us (row.times.percentile (99.0))
                   + "  " + us (row.longest)
                   + "   " + juce::String (idleLongest > 0 ? row.longest / idleLongest : 0.0, 2));
        }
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
