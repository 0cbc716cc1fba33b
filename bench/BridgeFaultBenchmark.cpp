// BridgeFaultBenchmark: what a fault of Hostling costs the workstation's
// audio thread, side by side in one run for two sets of bridge bundles (an
// older build's and this build's), on each transport:
//   - the worst processBlock time of the 20 blocks after Hostling is killed,
//   - the same after Hostling is stopped (SIGSTOP),
//   - one cycle (one block each) of eight instances that share a Hostling
//     just stopped: the cycle's total time.
//
//   BridgeFaultBenchmark [--before <bridge bundle folder of an older build>]
//
// Without --before only this build's bundles are measured.

#include "BridgedCopyNames.h"
#include "BridgedInfoPlist.h"
#include "Folders.h"
#include "TestPluginPaths.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <chrono>
#include <csignal>
#include <iostream>
#include <unistd.h>

namespace qarn
{

namespace
{
    using Clock = std::chrono::steady_clock;

    // Converts the steady-clock interval since start to milliseconds as a double, so
    // sub-millisecond block times keep their fraction, and changes to the wall clock do not affect
    // the result.
    double millisecondsSince (Clock::time_point start)
    {
        return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
    }

    void say (const juce::String& text)    { std::cout << text << std::endl; }
    // Formats a time with one decimal and pads it on the left to nine characters so the columns of
    // the table line up; 3.14159 becomes "      3.1", and an unmeasured -1 prints as "     -1.0".
    juce::String ms (double value)          { return juce::String (value, 1).paddedLeft (' ', 9); }

    // At 44100 Hz a block of 256 samples lasts 256 / 44100 * 1000 = 5.8 ms, which is the scale the
    // measured worst blocks are read against.
    constexpr int blockSize = 256, numChans = 2, blocksAfterFault = 20;
    constexpr double sampleRate = 44100.0;

    /** A bridged copy made by Wrapdesk's rules from a bundle folder, in a
        folder of its own so that copies of two builds are two libraries. */
    juce::File bridge (const juce::PluginDescription& plugin, const juce::File& bundles, const juce::String& set)
    {
        const BridgedCopyNames names (plugin);
        // Each set gets its own subfolder of the destination folder (for example
        // ".../before/<copy>" and ".../after/<copy>"), so the two builds' copies are separate
        // libraries that can be loaded in the same run.
        const auto destination = names.destinationFolder.getChildFile (set).getChildFile (names.bridgedCopy.getFileName());
        destination.getParentDirectory().createDirectory();
        // Deleting the old copy before copying means no file left from an earlier run or from the
        // other set's bundle stays inside the new copy.
        destination.deleteRecursively();
        names.getBridgeBundle (bundles).copyDirectoryTo (destination);

        const auto executables = destination.getChildFile ("Contents/MacOS");
        const auto executable = executables.getChildFile (names.copyExecutableName);
        // The bundle's executable is renamed to the copy's name, and the renamed path is what this
        // function returns for load to scan.
        executables.getChildFile (names.baseExecutableName).moveFileTo (executable);

        const auto plist = destination.getChildFile ("Contents/Info.plist");
        plist.replaceWithText (BridgedInfoPlist::edit (plist.loadFileAsString(), names.baseName, names.safeName,
                                                       plugin.manufacturerName, names.fourCharacterCode));
        Folders::informationFolder().createDirectory();
        // The information folder is created first so that writing the plugin's description XML to
        // informationFile has a directory to go into.
        plugin.createXml()->writeTo (names.informationFile);
        return executable;
    }

    // Scans the executable and instantiates the first description found; returns null when the
    // scan finds nothing or creation fails, and calls prepareToPlay only on an instance that was
    // created.
    std::unique_ptr<juce::AudioPluginInstance> load (const juce::File& executable)
    {
        juce::VSTPluginFormat format;
        juce::OwnedArray<juce::PluginDescription> descriptions;
        format.findAllTypesForFile (descriptions, executable.getFullPathName());

        if (descriptions.isEmpty())
            return {};

        juce::String error;
        auto plugin = format.createInstanceFromDescription (*descriptions.getFirst(), sampleRate, blockSize, error);

        if (plugin != nullptr)
            plugin->prepareToPlay (sampleRate, blockSize);

        return plugin;
    }

    /** The Hostling processes this process started that still run. */
    juce::Array<int> runningHostlings()
    {
        juce::Array<int> found;

        // Each /proc/<pid>/stat reads "pid (name) state ppid ...", so the text after the last ')'
        // starts with the state letter and then the parent pid. Cutting at the last ')' keeps a
        // name containing ')' from shifting the fields. Non-numeric folders give pid 0 and are
        // skipped. Only direct children of this process that are not zombies ("Z") and whose
        // command line contains "Hostling" are kept.
        for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
        {
            const auto pid = entry.getFile().getFileName().getIntValue();
            const auto rest = entry.getFile().getChildFile ("stat").loadFileAsString().fromLastOccurrenceOf (")", false, false).trim();

            if (pid > 0 && rest.substring (1).trim().getIntValue() == (int) getpid() && ! rest.startsWith ("Z")
                 && entry.getFile().getChildFile ("cmdline").loadFileAsString().contains ("Hostling"))
                found.add (pid);
        }

        return found;
    }

    double timedBlock (juce::AudioPluginInstance& plugin)
    {
        // The buffer is allocated and filled with constant +0.25 and -0.25 before the clock
        // starts, so only processBlock is timed.
        juce::AudioBuffer<float> buffer (numChans, blockSize);
        juce::MidiBuffer midi;

        for (int i = 0; i < blockSize; ++i)
            buffer.setSample (0, i, 0.25f), buffer.setSample (1, i, -0.25f);

        const auto start = Clock::now();
        plugin.processBlock (buffer, midi);
        return millisecondsSince (start);
    }

    void waitForHostlingsToEnd()
    {
        // Polls every 10 ms for at most 2000 tries, about 20 s, and then returns whether or not
        // the children have ended.
        for (int i = 0; i < 2000 && ! runningHostlings().isEmpty(); ++i)
            juce::Thread::sleep (10);
    }

    // A value of -1 marks a cost that was not measured; runBenchmark prints it as -1.0, and its
    // check for values above zero keeps such results out of the ratio line.
    struct Costs { double killedWorst = -1, stoppedWorst = -1, eightStoppedCycle = -1; };

    /** The three faults with copies of one build, on the transport set in the environment. */
    Costs measure (const juce::File& copy)
    {
        Costs costs;

        for (int fault : { SIGKILL, SIGSTOP })
        {
            auto plugin = load (copy);
            const auto hostlings = runningHostlings();

            // Exactly one Hostling must be running so that the signal reaches the process serving
            // this instance; otherwise the costs measured so far are returned, and the rest stay
            // -1.
            if (plugin == nullptr || hostlings.size() != 1)
                return costs;

            // These 20 blocks run before the fault, and their times are discarded, so the worst
            // value comes only from the blocks after the signal.
            for (int i = 0; i < 20; ++i)
                timedBlock (*plugin);

            ::kill (hostlings[0], fault);
            double worst = 0.0;

            for (int i = 0; i < blocksAfterFault; ++i)
                worst = juce::jmax (worst, timedBlock (*plugin));

            (fault == SIGKILL ? costs.killedWorst : costs.stoppedWorst) = worst;

            // A stopped Hostling is resumed before the instance is deleted so that it can run
            // again; a killed one needs no signal.
            if (fault == SIGSTOP)
                ::kill (hostlings[0], SIGCONT);

            plugin.reset();
            // The next fault loads a new instance and requires exactly one Hostling, so the
            // previous one has to be gone first.
            waitForHostlingsToEnd();
        }

        {
            std::vector<std::unique_ptr<juce::AudioPluginInstance>> plugins;

            // A failed load is skipped rather than ending the measurement, and the size check
            // below then leaves eightStoppedCycle at -1.
            for (int i = 0; i < 8; ++i)
                if (auto plugin = load (copy))
                    plugins.push_back (std::move (plugin));

            const auto hostlings = runningHostlings();

            // All eight instances must share the single Hostling found, so that stopping it faults
            // every instance in the cycle.
            if (plugins.size() == 8 && hostlings.size() == 1)
            {
                for (int i = 0; i < 20; ++i)
                    for (auto& plugin : plugins)
                        timedBlock (*plugin);

                ::kill (hostlings[0], SIGSTOP);
                // The cycle is the sum of one block per instance after the stop; eight blocks of 2
                // ms each would give 16.0.
                double cycle = 0.0;

                for (auto& plugin : plugins)
                    cycle += timedBlock (*plugin);

                costs.eightStoppedCycle = cycle;
                ::kill (hostlings[0], SIGCONT);
            }

            // The instances are deleted after SIGCONT, and waitForHostlingsToEnd gives the shared
            // Hostling time to end before the next build or transport is measured.
            plugins.clear();
            waitForHostlingsToEnd();
        }

        return costs;
    }
}

int runBenchmark (const juce::StringArray& arguments)
{
    juce::File before;

    if (auto index = arguments.indexOf ("--before"); index >= 0)
        before = juce::File (arguments[index + 1]);

    // HOME points at a fresh temporary folder for the rest of the process and for every child it
    // starts; the folder is deleted at the end of the run.
    const auto home = juce::File::createTempFile ("bridge-fault-benchmark-home");
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    juce::VSTPluginFormat format;
    juce::OwnedArray<juce::PluginDescription> descriptions;
    // The first description of the test effect is the plugin that is bridged for every set and
    // transport.
    format.findAllTypesForFile (descriptions, test::TestPluginPaths::effectVst2().getFullPathName());

    if (descriptions.isEmpty())
    {
        say ("the test effect does not load: " + test::TestPluginPaths::effectVst2().getFullPathName());
        return 1;
    }

    struct Set { juce::String name; juce::File bundles; };
    juce::Array<Set> sets;

    // "before" is added first when given, so in results it is index 0 and "after" is index 1,
    // which is the order the ratio line divides.
    if (before != juce::File())
        sets.add ({ "before", before });

    sets.add ({ "after", juce::File (QARN_BRIDGE_BUNDLE_DIR) });

    say ("Faults of Hostling, stereo blocks of " + juce::String (blockSize) + " samples at 44.1 kHz (a block lasts "
           + juce::String (blockSize / sampleRate * 1000.0, 1) + " ms); times in ms");
    say ("  transport  build   killed: worst block   stopped: worst block   8 instances, stopped: one cycle");

    // The first pass unsets the transport variable and shows as "shared", and the second sets it
    // to "pipes"; either way it is set before that pass loads any instance.
    for (const bool pipes : { false, true })
    {
        if (pipes)
            setenv ("QARN_BRIDGE_AUDIO_TRANSPORT", "pipes", 1);
        else
            unsetenv ("QARN_BRIDGE_AUDIO_TRANSPORT");

        juce::Array<Costs> results;

        for (auto& set : sets)
        {
            // The copy is rebuilt from the set's bundles on each pass, and one row is printed per
            // set.
            const auto costs = measure (bridge (*descriptions.getFirst(), set.bundles, set.name));
            results.add (costs);
            say (juce::String (pipes ? "  pipes    " : "  shared   ") + set.name.paddedRight (' ', 7)
                   + ms (costs.killedWorst) + "             " + ms (costs.stoppedWorst) + "              "
                   + ms (costs.eightStoppedCycle));
        }

        // A ratio is printed only when both sets ran and all three "after" costs are above zero; a
        // before of 12.0 over an after of 3.0 prints "4.0x".
        if (results.size() == 2 && results[1].killedWorst > 0 && results[1].stoppedWorst > 0 && results[1].eightStoppedCycle > 0)
            say ("  ratios before/after: killed " + juce::String (results[0].killedWorst / results[1].killedWorst, 1)
                   + "x, stopped " + juce::String (results[0].stoppedWorst / results[1].stoppedWorst, 1)
                   + "x, 8 stopped " + juce::String (results[0].eightStoppedCycle / results[1].eightStoppedCycle, 1) + "x");
    }

    home.deleteRecursively();
    return 0;
}

} // namespace qarn

int main (int argc, char** argv)
{
    // Keeps JUCE initialised, including its message manager, for the whole benchmark; the
    // program's own name, argv[0], is not passed on.
    juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (argv[i]);

    return qarn::runBenchmark (arguments);
}
