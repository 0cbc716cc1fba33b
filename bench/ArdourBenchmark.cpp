// Bridged plug-ins at workstation scale: Debian's Ardour 7, headless with its
// dummy backend at 48 kHz, plays one stereo track holding 1 or 16 inserts of
// a light effect (zam-plugins' mono delay, which Ardour runs twice per insert
// on a stereo track), loaded natively and as bridged copies made by
// Wrapdesk's own bridging code. The paths take turns run by run, each row is
// repeated, and the medians are printed side by side:
//
// - the session's opening time (load_session in Ardour's Lua interpreter);
// - with the transport rolling in real time, each cycle's load: the time from
//   the cycle reaching the track to the cycle reaching the master bus, against
//   the period; its mean and 99th percentile;
// - the time in the inserts per cycle (between two probes around them), and
//   Ardour's own timing of the inserts (the sum of their averages);
// - the cycles that took longer than their period.
//
// The probes are a Lua DSP script (ardour-cycle-probe.lua) that notes the
// monotonic clock in the process thread; ardour-benchmark.lua builds and
// plays the sessions.
//
//   xvfb-run -a build/bin/ArdourBenchmark [--quick] [--repeats N] [--seconds S] [--no-i386]
//
// 32-bit rows (the i386 zam-plugins that scripts/setup.sh unpacks, run by the
// 32-bit Hostling through qemu-i386) come after the 64-bit table, apart.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "ArdourWorkstation.h"
#include "AudioBenchmarkFutexFloor.h"
#include "BridgedCopyMaker.h"
#include "BridgedCopyNames.h"
#include "Folders.h"
#include "MainContentComponent.h"
#include "TestSupport.h"

#include <algorithm>
#include <cmath>
#include <sched.h>
#include <iostream>
#include <map>
#include <vector>

#ifndef QARN_BRIDGE_BUNDLE_DIR
 #error "QARN_BRIDGE_BUNDLE_DIR names the folder of the built bridge bundles"
#endif

#ifndef QARN_ARDOUR_BENCHMARK_SCRIPTS
 #error "QARN_ARDOUR_BENCHMARK_SCRIPTS names the folder of ardour-benchmark.lua"
#endif

namespace qarn
{

namespace
{
    using test::ArdourWorkstation;

    const juce::File builtBridgeBundles (QARN_BRIDGE_BUNDLE_DIR);
    const juce::File scripts (QARN_ARDOUR_BENCHMARK_SCRIPTS);
    const juce::File nativeDelay ("/usr/lib/vst/ZamDelay-vst.so");
    const juce::File i386Delay ("/var/lib/qarn/zam-plugins-i386/usr/lib/vst/ZamDelay-vst.so");
    const juce::File debianVstFolder ("/usr/lib/vst");

    void say (const juce::String& text)
    {
        std::cout << text << std::endl;
    }

    double median (std::vector<double> values)
    {
        if (values.empty())
            return std::nan ("");

        std::sort (values.begin(), values.end());
        const auto n = values.size();
        return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
    }

    double percentile (std::vector<double> values, double p)
    {
        if (values.empty())
            return std::nan ("");

        std::sort (values.begin(), values.end());
        const auto index = (size_t) std::ceil (p / 100.0 * (double) values.size()) - 1;
        return values[std::min (index, values.size() - 1)];
    }

    /** What one played session gave. */
    struct Measurement
    {
        double openSeconds = 0;
        double meanLoad = 0, load99 = 0;          // percent of the period
        double insertsMean = 0, inserts99 = 0;    // microseconds per cycle
        double ardourInsertStats = 0;             // microseconds per cycle
        int cycles = 0, late = 0;
        juce::String problem;                     // empty when it worked
    };

    /** Reads the probes' times (microseconds modulo 2^30) and pairs each
        cycle's start with the first later time of the other two probes
        before the next start. */
    bool analyse (const juce::File& timesFile, double periodUs, Measurement& m)
    {
        std::map<juce::String, std::vector<juce::int64>> series;

        for (const auto& line : juce::StringArray::fromLines (timesFile.loadFileAsString()))
        {
            auto words = juce::StringArray::fromTokens (line, " ", "");

            if (words.size() < 2)
                continue;

            auto& values = series[words[0]];

            for (int i = 1; i < words.size(); ++i)
                values.push_back (words[i].getLargeIntValue());
        }

        const auto& starts = series["start"];
        const auto& done = series["inserts-done"];
        const auto& master = series["master"];

        if (starts.size() < 3 || done.empty() || master.empty())
        {
            m.problem = "the probes noted too few cycles";
            return false;
        }

        // Every time as an offset from the first start, across the wrap.
        constexpr juce::int64 wrap = 1 << 30;
        const auto origin = starts.front();
        auto offset = [origin] (juce::int64 t)
        {
            auto d = ((t - origin) % wrap + wrap) % wrap;
            return d > wrap / 2 ? d - wrap : d;
        };

        std::vector<juce::int64> s, p, e;

        for (auto t : starts)  s.push_back (offset (t));
        for (auto t : done)    p.push_back (offset (t));
        for (auto t : master)  e.push_back (offset (t));

        std::vector<double> loads, inserts;
        size_t ip = 0, ie = 0;

        for (size_t i = 0; i + 1 < s.size(); ++i)
        {
            while (ip < p.size() && p[ip] < s[i]) ++ip;
            while (ie < e.size() && e[ie] < s[i]) ++ie;

            if (ip >= p.size() || ie >= e.size() || p[ip] >= s[i + 1] || e[ie] >= s[i + 1])
                continue;

            const auto busy = (double) (e[ie] - s[i]);
            inserts.push_back ((double) (p[ip] - s[i]));
            loads.push_back (100.0 * busy / periodUs);

            if (busy > periodUs)
                ++m.late;
        }

        if (loads.empty())
        {
            m.problem = "no cycle was seen by all three probes";
            return false;
        }

        double sumLoad = 0, sumInserts = 0;

        for (auto v : loads)    sumLoad += v;
        for (auto v : inserts)  sumInserts += v;

        m.cycles = (int) loads.size();
        m.meanLoad = sumLoad / (double) loads.size();
        m.load99 = percentile (loads, 99.0);
        m.insertsMean = sumInserts / (double) inserts.size();
        m.inserts99 = percentile (inserts, 99.0);
        return true;
    }

    juce::String resultValue (const ArdourWorkstation::Run& run, const juce::String& key)
    {
        for (const auto& line : run.results)
            if (line.startsWith (key + " "))
                return line.fromFirstOccurrenceOf (key + " ", false, false);

        return {};
    }

    /** The session's plug-in: what Ardour finds it by, and whether it is a copy. */
    struct Path
    {
        juce::String label, pluginId;
        juce::StringArray environment;      // for Ardour and what it starts, as NAME=value words
    };

    struct Row
    {
        Path path;
        int inserts = 0;
        int block = 0;
        std::vector<Measurement> runs;
        int failures = 0;
        juce::String lastProblem;
    };

    class Benchmark
    {
    public:
        Benchmark (double secondsToPlay, double warmUpSeconds)
            : seconds (secondsToPlay), warmUp (warmUpSeconds)
        {
            setenv (Folders::bridgeBundleFolderVariable, builtBridgeBundles.getFullPathName().toRawUTF8(), 1);

            juce::PropertiesFile settings (Folders::settingsFile(), WrapdeskModel::createStorageOptions());
            settings.setValue (WrapdeskModel::pluginListKey, "<KNOWNPLUGINS/>");
            settings.save();

            bundleFolder = Folders::bridgeBundleFolder();
            content = std::make_unique<MainContentComponent> (bundleFolder);
            content->setSize (800, 600);

            const auto copies = Folders::bridgedCopiesFolder ("VST");
            copies.createDirectory();
            ardour = std::make_unique<ArdourWorkstation> (home.getFolder().getChildFile ("ardour"),
                                                          juce::StringArray { copies.getFullPathName(),
                                                                              debianVstFolder.getFullPathName() });
            baseEnvironment = juce::StringArray::fromTokens (juce::SystemStats::getEnvironmentVariable ("QARN_ARDOUR_ENVIRONMENT", {}),
                                                             " ", "");
            scripts.getChildFile ("ardour-cycle-probe.lua")
                .copyFileTo (ardour->scriptFolder().getChildFile ("qarn-cycle-probe.lua"));
        }

        ~Benchmark()
        {
            content.reset();
            unsetenv (Folders::bridgeBundleFolderVariable);
        }

        /** Bridges a plug-in as the Bridge button does; its copy's plug-in file. */
        juce::File bridge (const juce::PluginDescription& plugin, juce::String& problem)
        {
            juce::Array<juce::PluginDescription> plugins { plugin };

            if (! BridgedCopyMaker::createBridgedCopies (content->getModel().getBridgeBundleFolder(), plugins))
            {
                problem = "bridging failed";
                return {};
            }

            content->getModel().addBridgedPlugins (plugins);
            const BridgedCopyNames names (plugin);
            const auto copy = names.bridgedCopy.getChildFile ("Contents/MacOS").getChildFile (names.copyExecutableName);

            if (! copy.existsAsFile())
                problem = "the copy has no " + copy.getFullPathName();

            return copy;
        }

        /** The VST ID Ardour's scanner lists a plug-in file under. */
        juce::String scannedId (const juce::File& pluginFile, juce::String& problem)
        {
            juce::String log;
            const auto listed = ardour->scan (pluginFile, log);

            if (listed.size() != 1)
            {
                problem = "Ardour's scanner listed " + juce::String (listed.size()) + " plug-ins in "
                          + pluginFile.getFullPathName() + ": " + log;
                return {};
            }

            return juce::String (listed[0].uniqueId);
        }

        static juce::String sessionName (const Path& path, int inserts)
        {
            return path.label.retainCharacters ("abcdefghijklmnopqrstuvwxyz0123456789") + "-" + juce::String (inserts);
        }

        bool createSession (const Path& path, int inserts, juce::String& problem)
        {
            const auto name = sessionName (path, inserts);
            const auto folder = ardour->sessionFolder (name);
            folder.getParentDirectory().createDirectory();
            folder.deleteRecursively();

            const auto run = ardour->runScript (scripts.getChildFile ("ardour-benchmark.lua"),
                                                { "create", folder.getFullPathName(), name, path.pluginId,
                                                  juce::String (inserts) },
                                                ArdourWorkstation::sessionTimeoutMs());

            if (! run.succeeded())
            {
                problem = "session " + name + " not created:\n" + run.output;
                return false;
            }

            return true;
        }

        Measurement play (const Path& path, int inserts, int block)
        {
            const auto name = sessionName (path, inserts);
            auto environment = baseEnvironment;
            environment.addArray (path.environment);
            ardour->setExtraEnvironment (environment);
            const auto times = home.getFolder().getChildFile ("times-" + juce::String (++playCount) + ".txt");
            const auto run = ardour->runScript (scripts.getChildFile ("ardour-benchmark.lua"),
                                                { "play", ardour->sessionFolder (name).getFullPathName(), name,
                                                  juce::String (block), juce::String (warmUp), juce::String (seconds),
                                                  times.getFullPathName() },
                                                ArdourWorkstation::sessionTimeoutMs());
            Measurement m;

            if (! run.succeeded())
            {
                m.problem = run.finished ? "Ardour ended with status " + juce::String (run.exitStatus)
                                         : "Ardour did not finish in time";
                const auto failed = resultValue (run, "failed");
                m.problem << (failed.isNotEmpty() ? ": " + failed : juce::String())
                          << "\n" << run.output.getLastCharacters (2000);
                return m;
            }

            m.openSeconds = resultValue (run, "opened").getDoubleValue();
            m.ardourInsertStats = resultValue (run, "insert-stats-average-sum").getDoubleValue();
            analyse (times, block / ArdourWorkstation::sampleRate * 1.0e6, m);
            times.deleteFile();
            return m;
        }

        static juce::String column (double value, int width, int decimals = 1)
        {
            return (std::isnan (value) ? juce::String ("-") : juce::String (value, decimals)).paddedLeft (' ', width);
        }

        static void printHeader()
        {
            say ("  block  inserts  path                 open s   load mean   load 99th   inserts us mean   99th   Ardour's   late cycles");
        }

        static void printRow (const Row& row)
        {
            auto values = [&row] (auto member)
            {
                std::vector<double> v;

                for (const auto& m : row.runs)
                    if (m.problem.isEmpty())
                        v.push_back ((double) (m.*member));

                return median (v);
            };

            juce::String line;
            line << juce::String (row.block).paddedLeft (' ', 7) << juce::String (row.inserts).paddedLeft (' ', 9)
                 << "  " << row.path.label.paddedRight (' ', 18)
                 << column (values (&Measurement::openSeconds), 9, 2)
                 << column (values (&Measurement::meanLoad), 10) << " %"
                 << column (values (&Measurement::load99), 10) << " %"
                 << column (values (&Measurement::insertsMean), 18)
                 << column (values (&Measurement::inserts99), 7, 0)
                 << column (values (&Measurement::ardourInsertStats), 11)
                 << column (values (&Measurement::late), 9, 0) << " of "
                 << juce::String (juce::roundToInt (values (&Measurement::cycles)));

            if (row.failures > 0)
                line << "   (" << row.failures << " of " << (int) row.runs.size() << " runs failed)";

            say (line);
        }

        /** Plays every row `repeats` times, the rows taking turns within each
            repetition, and prints the medians. */
        void run (std::vector<Row>& rows, int repeats)
        {
            for (int r = 0; r < repeats; ++r)
            {
                for (auto& row : rows)
                {
                    auto m = play (row.path, row.inserts, row.block);

                    if (m.problem.isNotEmpty())
                    {
                        ++row.failures;
                        row.lastProblem = m.problem;
                        say ("    run failed (" + row.path.label + ", " + juce::String (row.inserts) + " inserts, "
                             + juce::String (row.block) + " samples): " + m.problem);
                    }

                    row.runs.push_back (m);
                }
            }

            printHeader();

            for (const auto& row : rows)
                printRow (row);
        }

        double seconds, warmUp;
        juce::StringArray baseEnvironment;
        int playCount = 0;
        test::TemporaryHome home;
        juce::File bundleFolder;
        std::unique_ptr<MainContentComponent> content;
        std::unique_ptr<ArdourWorkstation> ardour;
    };

    juce::PluginDescription describeLoadable (const juce::File& file)
    {
        juce::VSTPluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, file.getFullPathName());
        return found.isEmpty() ? juce::PluginDescription() : *found[0];
    }
}

/** The least a bridged instance can cost per cycle on this machine: one
    block of one channel handed to another process and back through a futex
    (the shared region's exchange without Hostling, the plug-in or the
    copy), both processes on one processor as a copy's Hostling thread is
    beside the workstation's thread. Printed beside the rows it bounds. */
void printFloor (const std::vector<int>& blocks, const std::vector<int>& counts)
{
    cpu_set_t before, one;
    sched_getaffinity (0, sizeof (before), &before);
    CPU_ZERO (&one);

    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET (cpu, &before))
        {
            CPU_SET (cpu, &one);
            break;
        }

    const bool pinned = sched_setaffinity (0, sizeof (one), &one) == 0;

    say ("The floor: a block of one channel handed to another process and back through a futex, nothing else, "
         + juce::String (pinned ? "both on one processor" : "where the system puts them")
         + "; a bridged insert is two instances, so N inserts cost at least 2N such round trips per cycle");

    for (auto block : blocks)
    {
        const auto times = AudioBenchmarkFutexFloor::measure (1, block, 20000, 2000);
        const auto periodUs = block * 1.0e6 / 48000.0;
        juce::String line;
        line << juce::String (block).paddedLeft (' ', 7) << " samples: round trip " << juce::String (times.median(), 1)
             << " us median (99th " << juce::String (times.percentile (99.0), 1) << ")";

        for (auto inserts : counts)
            line << " | " << inserts << " inserts at least " << juce::roundToInt (2 * inserts * times.median()) << " us ("
                 << juce::String (100.0 * 2 * inserts * times.median() / periodUs, 1) << " % of the period)";

        say (line);
    }

    sched_setaffinity (0, sizeof (before), &before);
}

int runBenchmark (const juce::StringArray& arguments)
{
    const bool quick = arguments.contains ("--quick");
    int repeats = quick ? 1 : 3;
    double seconds = quick ? 4.0 : 10.0;

    if (auto i = arguments.indexOf ("--repeats"); i >= 0)
        repeats = juce::jmax (1, arguments[i + 1].getIntValue());

    if (auto i = arguments.indexOf ("--seconds"); i >= 0)
        seconds = juce::jmax (1.0, arguments[i + 1].getDoubleValue());

    if (const auto missing = ArdourWorkstation::whatIsMissing(); missing.isNotEmpty())
    {
        say ("skipped: " + missing);
        return 0;
    }

    if (! builtBridgeBundles.getChildFile ("Ferrolink.vst/Contents/MacOS/Ferrolink.so").existsAsFile())
    {
        say ("the bridge bundles are not built in " + builtBridgeBundles.getFullPathName());
        return 1;
    }

    Benchmark bench (seconds, 2.0);
    juce::String problem;

    const auto delay = describeLoadable (nativeDelay);

    if (delay.name.isEmpty())
    {
        say ("cannot load " + nativeDelay.getFullPathName() + " (Debian's zam-plugins, see scripts/setup.sh)");
        return 1;
    }

    const Path native { "native", bench.scannedId (nativeDelay, problem) };
    const auto copy = bench.bridge (delay, problem);
    const Path bridged { "bridged 64-bit", copy.existsAsFile() ? bench.scannedId (copy, problem) : juce::String() };
    // The same copies with Hostling's audio thread left where the system puts
    // it rather than beside the workstation's thread (the way before it
    // followed).
    const Path unfollowed { "bridged, unpinned", bridged.pluginId, { "QARN_HOSTLING_FOLLOWS_PEER=0" } };

    if (native.pluginId.isEmpty() || bridged.pluginId.isEmpty())
    {
        say (problem);
        return 1;
    }

    const std::vector<int> counts { 1, 16 };
    const std::vector<int> blocks { 64, 256 };

    for (auto inserts : counts)
        for (const auto& path : { native, bridged, unfollowed })
            if (! bench.createSession (path, inserts, problem))
            {
                say (problem);
                return 1;
            }

    say ("Ardour 7, dummy backend at 48 kHz, one stereo track with N inserts of " + delay.name
         + " (two instances per insert); " + juce::String (repeats) + " runs per row, "
         + juce::String (seconds, 1) + " s rolling after 2 s; medians of the runs");
    say ("  load: a cycle's time from the track's start to the master bus against its period;"
         " inserts: the time between the probes around them; Ardour's: the sum of the inserts' own average times (us)");

    // --only <words>: just the rows whose path, insert count or block size
    // is among the words (e.g. "bridged 16 64"), for a profile of one row.
    const auto onlyIndex = arguments.indexOf ("--only");
    const auto only = onlyIndex >= 0 ? juce::StringArray::fromTokens (arguments[onlyIndex + 1], " ,", "") : juce::StringArray();
    auto wanted = [&only] (const Path& path, int inserts, int block)
    {
        return only.isEmpty() || ((only.contains (path.label.upToFirstOccurrenceOf (" ", false, false).trimCharactersAtEnd (","))
                                     || only.contains (path.label))
                                  && only.contains (juce::String (inserts)) && only.contains (juce::String (block)));
    };

    std::vector<Row> rows;

    for (auto block : blocks)
        for (auto inserts : counts)
            for (const auto& path : { native, bridged, unfollowed })
                if (wanted (path, inserts, block))
                    rows.push_back ({ path, inserts, block });

    bench.run (rows, repeats);
    say ("");
    printFloor (blocks, counts);

    if (arguments.contains ("--no-i386"))
        return 0;

    say ("");

    if (! i386Delay.existsAsFile())
    {
        say ("32-bit rows skipped: " + i386Delay.getFullPathName() + " is missing (scripts/setup.sh unpacks it)");
        return 0;
    }

    // The 32-bit delay is the same plug-in as the 64-bit one (the same name
    // and ID); its copy is named apart so that both copies stand side by side.
    auto delay32 = delay;
    delay32.name = delay32.descriptiveName = delay.name + " 32";
    delay32.fileOrIdentifier = i386Delay.getFullPathName();
    delay32.lastFileModTime = i386Delay.getLastModificationTime();

    setenv ("QARN_I386_LAUNCH", "qemu", 1);
    const auto copy32 = bench.bridge (delay32, problem);
    const Path bridged32 { "bridged 32-bit", copy32.existsAsFile() ? bench.scannedId (copy32, problem) : juce::String() };

    if (bridged32.pluginId.isEmpty())
    {
        say ("32-bit rows skipped: " + problem);
        return 0;
    }

    const Path unfollowed32 { "bridged 32, unpinned", bridged32.pluginId, { "QARN_HOSTLING_FOLLOWS_PEER=0" } };

    // Fewer inserts: each 32-bit instance is a Hostling connection run
    // through qemu-i386.
    const std::vector<int> counts32 { 1, 4 };

    for (auto inserts : counts32)
        for (const auto& path : { bridged32, unfollowed32 })
            if (! bench.createSession (path, inserts, problem))
            {
                say (problem);
                return 1;
            }

    say ("32-bit: the i386 " + delay.name + " bridged, its Hostling run through qemu-i386, beside the native plug-in");
    std::vector<Row> rows32;

    for (auto inserts : counts32)
        for (const auto& path : { native, bridged32, unfollowed32 })
            rows32.push_back ({ path, inserts, 64 });

    // The native session with 4 inserts, for the side-by-side rows.
    if (! bench.createSession (native, 4, problem))
    {
        say (problem);
        return 1;
    }

    bench.run (rows32, repeats);
    return 0;
}

} // namespace qarn

int main (int argc, char** argv)
{
    juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
    juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (argv[i]);

    return qarn::runBenchmark (arguments);
}
