#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "ArdourWorkstation.h"
#include "BridgedCopyMaker.h"
#include "BridgedCopyNames.h"
#include "Folders.h"
#include "MainContentComponent.h"
#include "TestPluginPaths.h"
#include "TestSupport.h"

#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <signal.h>

#ifndef QARN_BRIDGE_BUNDLE_DIR
 #error "QARN_BRIDGE_BUNDLE_DIR names the folder of the built bridge bundles"
#endif

using namespace qarn;
using namespace qarn::test;

namespace
{

const juce::File builtBridgeBundles (QARN_BRIDGE_BUNDLE_DIR);
const juce::File i386Hostling (QARN_I386_HOSTLING);
const juce::File zynReverb ("/usr/lib/vst/ZynReverb.so");
const juce::File zaMaximX2 ("/usr/lib/vst/ZaMaximX2-vst.so");
const juce::File debianVstFolder ("/usr/lib/vst");

juce::String whyBridgeBundlesAreMissing()
{
    for (const auto* base : { "Ferrolink", "FerrolinkInstrument" })
    {
        const auto executable = builtBridgeBundles.getChildFile (juce::String (base) + ".vst/Contents/MacOS/" + base + ".so");

        if (! executable.existsAsFile())
            return "the bridge bundles are not built (" + executable.getFullPathName()
                   + " is missing); the bridged-copy tests need the bridge plug-in";
    }

    return {};
}

juce::int64 vstIdFromCode (const juce::String& code)
{
    juce::int64 id = 0;

    for (int i = 0; i < 4; ++i)
        id = (id << 8) | (juce::uint8) code[i];

    return id;
}

/** The VST2 description Wrapdesk's scan gives a plug-in that this 64-bit
    process can load itself. */
juce::PluginDescription describeLoadable (const juce::File& file)
{
    juce::VSTPluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, file.getFullPathName());
    return found.isEmpty() ? juce::PluginDescription() : *found[0];
}

/** ZynReverb's description, which only a 32-bit process can read: written out
    here as the 32-bit Hostling describes it in its reply to "SendPluginName". */
constexpr juce::int64 zynReverbId = 0x5a587276;

juce::PluginDescription describeZynReverb()
{
    juce::PluginDescription d;
    d.name = d.descriptiveName = "ZynReverb";
    d.pluginFormatName = "VST";
    d.category = "Effect";
    d.manufacturerName = "ZynAddSubFX Team";
    d.version = "3.0.6.0";
    d.fileOrIdentifier = zynReverb.getFullPathName();
    d.uniqueId = d.deprecatedUid = (int) zynReverbId;
    d.lastFileModTime = zynReverb.getLastModificationTime();
    d.lastInfoUpdateTime = juce::Time::getCurrentTime();
    d.isInstrument = false;
    d.numInputChannels = d.numOutputChannels = 2;
    return d;
}

/** One run of hostling-play: the plug-in played by Hostling directly, as the
    reference a bridged copy in Ardour must match. */
juce::AudioBuffer<float> playThroughHostling (const juce::File& plugin, const juce::File& input, const juce::File& output,
                                              const std::map<int, float>& parameters, const juce::File& i386HostlingToUse,
                                              juce::String& log)
{
    juce::StringArray commandLine { builtProgram ("hostling-play").getFullPathName(),
                                    plugin.getFullPathName(), input.getFullPathName(), output.getFullPathName(),
                                    "--block", juce::String (ArdourWorkstation::blockSize) };

    for (const auto& [index, value] : parameters)
        commandLine.addArray ({ "--set", juce::String (index) + "=" + juce::String (value, 6) });

    // A 32-bit Hostling runs through qemu-i386 here, which works on every
    // machine; hostling-play then joins it by its port.
    ChildProgram i386;

    if (i386HostlingToUse != juce::File())
    {
        const auto port = findFreePort();

        if (! i386.start ({ "/usr/bin/qemu-i386", i386HostlingToUse.getFullPathName(), juce::String (port) })
              || ! waitForListeningPort (port, 30000))
        {
            log = "the 32-bit Hostling did not start";
            return {};
        }

        commandLine.addArray ({ "--port", juce::String (port) });
    }

    output.getParentDirectory().createDirectory();
    const auto printed = output.getSiblingFile (output.getFileNameWithoutExtension() + "-hostling-play.txt");
    ChildProgram play;

    if (! play.start (commandLine, printed) || ! play.waitForExit (120000) || play.getExitStatus() != 0)
    {
        log = printed.loadFileAsString();
        return {};
    }

    if (i386HostlingToUse != juce::File())
        i386.waitForExit (10000);

    log = printed.loadFileAsString();
    return ArdourWorkstation::readWav (output);
}

/** A fresh HOME, the built bridge bundles as Wrapdesk's bridge bundle folder,
    and Wrapdesk's own bridging code making the copies into the user VST
    folder, which Ardour searches. */
struct BridgedCopyTest : ::testing::Test
{
    void SetUp() override
    {
        const auto missing = ArdourWorkstation::whatIsMissing();

        if (missing.isNotEmpty())
            GTEST_SKIP() << missing.toStdString();

        const auto noBundles = whyBridgeBundlesAreMissing();

        if (noBundles.isNotEmpty())
            GTEST_SKIP() << noBundles.toStdString();

        setenv (qarn::Folders::bridgeBundleFolderVariable, builtBridgeBundles.getFullPathName().toRawUTF8(), 1);

        juce::PropertiesFile settings (qarn::Folders::settingsFile(), WrapdeskModel::createStorageOptions());
        settings.setValue (WrapdeskModel::pluginListKey, "<KNOWNPLUGINS/>");
        // The copies write their logs, shown with a render that differs.
        settings.setValue ("writeBridgeLogs", true);
        ASSERT_TRUE (settings.save());

        bundleFolder = qarn::Folders::bridgeBundleFolder();
        content = std::make_unique<MainContentComponent> (bundleFolder);
        content->setSize (800, 600);

        const auto copies = qarn::Folders::bridgedCopiesFolder ("VST");
        copies.createDirectory();
        // Ardour finds the copies, and Debian's plug-ins to load natively.
        ardour = std::make_unique<ArdourWorkstation> (home.getFolder().getChildFile ("ardour"),
                                                      juce::StringArray { copies.getFullPathName(),
                                                                          debianVstFolder.getFullPathName() });
    }

    void TearDown() override
    {
        content.reset();
        unsetenv (qarn::Folders::bridgeBundleFolderVariable);
        unsetenv ("QARN_I386_LAUNCH");
    }

    /** Bridges one plug-in as the Bridge button does; returns its copy's
        plug-in file (<copy name>.so inside the copy), or an invalid file with
        the reason in `problem`. */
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
        const auto executables = names.bridgedCopy.getChildFile ("Contents/MacOS");
        const auto renamed = executables.getChildFile (names.copyExecutableName);

        if (renamed.existsAsFile())
            return renamed;

        juce::StringArray found;

        for (const auto& entry : juce::RangedDirectoryIterator (executables, false, "*", juce::File::findFiles))
            found.add (entry.getFile().getFileName());

        problem = "the copy has no " + renamed.getFullPathName() + " (its Contents/MacOS holds: "
                  + found.joinIntoString (", ") + ")";
        return {};
    }

    /** Scans a plug-in file and gives the ID Ardour lists it under (which
        tells a bridged copy from the plug-in itself: both carry one name). */
    juce::String scannedId (const juce::File& pluginFile)
    {
        juce::String log;
        const auto listed = ardour->scan (pluginFile, log);

        if (listed.size() != 1)
        {
            ADD_FAILURE() << "Ardour's scanner listed " << listed.size() << " plug-ins in "
                          << pluginFile.getFullPathName() << ": " << log;
            return {};
        }

        return juce::String (listed[0].uniqueId);
    }

    /** Creates a session "name" with the track "Tone" holding `plugin` (an ID;
        a bridged copy unless told otherwise) at `value` of `parameter`, with
        the tone as its region. */
    bool makeSession (const juce::String& name, const juce::String& plugin, int parameter, float value,
                      const juce::AudioBuffer<float>& tone, bool isBridgedCopy = true)
    {
        const auto created = ardour->createSession (name, { { "Tone", plugin, { { parameter, value } }, isBridgedCopy } });

        if (! created.succeeded())
        {
            ADD_FAILURE() << "session " << name << " not created:\n" << created.output;
            return false;
        }

        juce::String error;

        if (! ardour->addRegion (name, tone, error))
        {
            ADD_FAILURE() << error;
            return false;
        }

        return true;
    }

    /** Exports a session, failing the test when there is no export to judge. */
    ArdourWorkstation::Export exportSession (const juce::String& name, const juce::String& fileName,
                                             const std::vector<ArdourWorkstation::Setting>& settingsToSave = {})
    {
        auto result = ardour->openAndExport (name, home.getFolder().getChildFile ("exports/" + fileName + ".wav"),
                                             settingsToSave);
        EXPECT_TRUE (result.succeeded()) << "export of session " << name << ": " << result.fault
                                         << "\nArdour printed:\n" << result.run.output;
        return result;
    }

    /** Exports the session "bridged" (the copy on the track "Tone") as many
        times in a row as asked: the first time with `firstValue` of
        `parameter`, after which `savedValue` is saved and heard by every later
        export. Each export is compared with `reference (value)`, the same
        plug-in's rendering with that value, within `tolerance`. Prints a line
        per export and a summary that starts with "series <label>:". */
    void exportSeries (const juce::String& label, int parameter, float firstValue, float savedValue, float tolerance,
                       const std::function<juce::AudioBuffer<float> (float value, int exportNumber)>& reference);

    /** Exports a long session through the test effect's copy and sends its
        Hostling `signalNumber` once the export has written its first
        second; then checks what Ardour did, and that the next session plays. */
    void checkExportWithHostlingSignalled (int signalNumber, const juce::String& what);

    TemporaryHome home;
    juce::File bundleFolder;
    std::unique_ptr<MainContentComponent> content;
    std::unique_ptr<ArdourWorkstation> ardour;
};

/** How many exports in a row a series makes: ten, or QARN_ARDOUR_EXPORTS
    (scripts/ardour-exports.sh sets it). */
int exportsInARow()
{
    const auto asked = juce::SystemStats::getEnvironmentVariable ("QARN_ARDOUR_EXPORTS", {}).getIntValue();
    return asked > 0 ? asked : 10;
}

/** Whether a series also exports the session of the plug-in run natively
    each time (QARN_ARDOUR_INTERLEAVE_NATIVE=1), so that Ardour's endings with
    and without the copy are counted in one interleaved series. */
bool interleaveNative()
{
    return juce::SystemStats::getEnvironmentVariable ("QARN_ARDOUR_INTERLEAVE_NATIVE", {}) == "1";
}

/** Where `late` best matches `early` shifted: the lag (in samples, positive
    when `late` comes later) over a window in the middle, and the largest
    difference at that lag. */
std::pair<int, float> bestLag (const juce::AudioBuffer<float>& late, const juce::AudioBuffer<float>& early, int maxLag)
{
    const int length = std::min (late.getNumSamples(), early.getNumSamples());
    const int window = std::min (4800, length / 4);
    const int from = length / 2 - window / 2;
    std::pair<int, float> best { 0, std::numeric_limits<float>::infinity() };

    if (from < maxLag || late.getNumChannels() != early.getNumChannels())
        return best;

    for (int lag = -maxLag; lag <= maxLag; ++lag)
    {
        float largest = 0;

        for (int channel = 0; channel < late.getNumChannels() && largest < best.second; ++channel)
            for (int i = from; i < from + window; ++i)
                largest = std::max (largest, std::abs (late.getSample (channel, i) - early.getSample (channel, i - lag)));

        if (largest < best.second)
            best = { lag, largest };
    }

    return best;
}

/** The processes of one Ardour run (its process group: Ardour and what it
    started) whose command line names Hostling. */
juce::Array<int> hostlingsOf (int ardourProcess)
{
    juce::Array<int> found;

    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        const auto pid = entry.getFile().getFileName().getIntValue();

        if (pid <= 0 || pid == ardourProcess)
            continue;

        std::ifstream statFile (entry.getFile().getChildFile ("stat").getFullPathName().toStdString());
        const std::string stat ((std::istreambuf_iterator<char> (statFile)), std::istreambuf_iterator<char>());

        // After the command in parentheses: state, parent, process group.
        const auto fields = juce::StringArray::fromTokens (juce::String (stat).fromLastOccurrenceOf (")", false, false), " ", "");

        if (fields.size() < 3 || fields[2].getIntValue() != ardourProcess)
            continue;

        std::ifstream commandFile (entry.getFile().getChildFile ("cmdline").getFullPathName().toStdString());
        const std::string command ((std::istreambuf_iterator<char> (commandFile)), std::istreambuf_iterator<char>());

        if (command.find ("Hostling") != std::string::npos)
            found.add (pid);
    }

    return found;
}

/** What happened to one export while its Hostling was signalled. */
struct FaultDuringExport
{
    juce::Array<int> hostlings;        // found in Ardour's process group
    bool exportingSeen = false, fileGrew = false, exportedBefore = false;
    double signalledAt = 0;            // Time::getMillisecondCounterHiRes()
    juce::int64 bytesBefore = 0;
};

/** Where a rendering first differs from what it should be, and what it is
    from there: silent, the same shifted, or something else. */
juce::String describeFrom (const juce::AudioBuffer<float>& rendering, const juce::AudioBuffer<float>& expected)
{
    if (rendering.getNumChannels() != expected.getNumChannels() || rendering.getNumSamples() != expected.getNumSamples())
        return "not of the session's shape";

    int first = rendering.getNumSamples();

    for (int channel = 0; channel < rendering.getNumChannels(); ++channel)
        for (int i = 0; i < first; ++i)
            if (std::abs (rendering.getSample (channel, i) - expected.getSample (channel, i)) > 1.0e-5f)
                first = i;

    if (first == rendering.getNumSamples())
        return "right all through";

    const auto rest = rendering.getNumSamples() - first;
    juce::String text = "right until " + juce::String (first / ArdourWorkstation::sampleRate, 3) + " s (sample "
                        + juce::String (first) + "), then ";

    if (rendering.getMagnitude (first, rest) == 0.0f)
        return text + "silent to the end";

    // The rest shifted against what it should be?
    juce::AudioBuffer<float> late (rendering.getNumChannels(), rest), early (rendering.getNumChannels(), rest);

    for (int channel = 0; channel < rendering.getNumChannels(); ++channel)
    {
        late.copyFrom (channel, 0, rendering, channel, first, rest);
        early.copyFrom (channel, 0, expected, channel, first, rest);
    }

    const auto [lag, remaining] = bestLag (late, early, 4096);
    return text + (remaining < 1.0e-4f ? "the same " + juce::String (lag) + " samples late"
                                       : "something else (largest difference " + juce::String (largestDifference (late, early)) + ")");
}

/** Why a bridged rendering differs from the reference, for the failure message. */
juce::String describeDifference (const juce::AudioBuffer<float>& bridged, const juce::AudioBuffer<float>& reference)
{
    if (bridged.getNumChannels() != reference.getNumChannels() || bridged.getNumSamples() != reference.getNumSamples())
        return "the shapes differ (" + juce::String (bridged.getNumChannels()) + " x " + juce::String (bridged.getNumSamples())
               + " against " + juce::String (reference.getNumChannels()) + " x " + juce::String (reference.getNumSamples()) + ")";

    if (bridged.getMagnitude (0, bridged.getNumSamples()) < 1.0e-6f)
        return "the bridged track is silent";

    const auto [lag, remaining] = bestLag (bridged, reference, 4096);
    juce::String text = "largest difference " + juce::String (largestDifference (bridged, reference));

    // Where it starts and how far it reaches tells a late value or a late
    // block from a difference all through.
    int first = -1, last = -1, count = 0;

    for (int i = 0; i < bridged.getNumSamples(); ++i)
        for (int channel = 0; channel < bridged.getNumChannels(); ++channel)
            if (std::abs (bridged.getSample (channel, i) - reference.getSample (channel, i)) > 1.0e-5f)
            {
                first = first < 0 ? i : first;
                last = i;
                ++count;
                break;
            }

    if (first >= 0)
        text << "; samples " << first << " to " << last << " differ (" << count << " of " << bridged.getNumSamples()
             << "), first " << bridged.getSample (0, first) << " against " << reference.getSample (0, first);

    if (lag != 0)
        text << "; the bridged render lags the native one by " << lag << " samples"
             << " (the largest difference at that lag: " << remaining << ")";

    return text;
}

/** The copies' and Hostling's log lines of the Ardour processes that ran
    since `start`, for a render that went wrong. */
static juce::String logsWrittenSince (juce::Time start)
{
    juce::String text;

    for (const auto& entry : juce::RangedDirectoryIterator (qarn::Folders::logFolder(), false, "*.txt"))
        if (entry.getModificationTime() >= start)
            text << "--- " << entry.getFile().getFileName() << "\n"
                 << entry.getFile().loadFileAsString().getLastCharacters (20000) << "\n";

    return text;
}

void BridgedCopyTest::exportSeries (const juce::String& label, int parameter, float firstValue, float savedValue,
                                    float tolerance,
                                    const std::function<juce::AudioBuffer<float> (float, int)>& reference)
{
    const int exports = exportsInARow();
    int equal = 0, differing = 0, failed = 0, retried = 0, closing = 0;
    juce::StringArray reasons, closings;
    bool saved = false;

    for (int number = 1; number <= exports; ++number)
    {
        SCOPED_TRACE ("export " + std::to_string (number) + " of " + std::to_string (exports) + " through " + label.toStdString());
        const auto value = saved ? savedValue : firstValue;

        // The changed value is saved by the first export that gets as far.
        std::vector<ArdourWorkstation::Setting> toSave;

        if (! saved)
            toSave.push_back ({ "Tone", parameter, savedValue });

        const auto exportStarted = juce::Time::getCurrentTime();
        const auto result = exportSession ("bridged", "bridged-" + juce::String (number), toSave);
        saved = saved || result.run.results.contains ("saved");
        juce::String verdict;

        // Compared with the plug-in at the value this export reports it holds
        // (the value itself is checked below).
        const auto holds = std::abs (result.run.parameter (0, parameter) - savedValue) < 1.0e-4 ? savedValue : firstValue;
        const auto expected = reference (holds, number);

        if (expected.getNumSamples() == 0)
            ADD_FAILURE() << label << ", export " << number << ": there is no reference to compare with";

        retried += result.retries.size();
        reasons.addArray (result.retries);

        if (result.closingFault.isNotEmpty())
        {
            ++closing;
            closings.add (result.closingFault);
        }

        if (! result.succeeded())
        {
            ++failed;
            verdict = "failed: " + result.fault;
        }
        else
        {
            EXPECT_NEAR (result.run.parameter (0, parameter), value, 1.0e-4);
            const auto bridged = result.track ("Tone");
            const auto difference = largestDifference (bridged, expected);

            if (difference < tolerance)
            {
                ++equal;
                verdict = "equal (largest difference " + juce::String (difference) + ")";
            }
            else
            {
                ++differing;
                verdict = "differs: " + describeDifference (bridged, expected);
                ADD_FAILURE() << label << ", export " << number << ": the bridged copy does not render as the plug-in: "
                              << verdict << "\nArdour printed: " << result.run.results.joinIntoString (" | ") << "\n"
                              << logsWrittenSince (exportStarted);
            }
        }

        std::cout << "export " << number << " of " << exports << " through " << label << ": " << verdict
                  << (result.retries.isEmpty() ? juce::String() : " (after " + juce::String (result.retries.size()) + " retries)")
                  << (result.closingFault.isEmpty() ? juce::String() : "; " + result.closingFault) << std::endl;
    }

    std::cout << "series " << label << ": " << exports << " exports, " << equal << " equal, " << differing
              << " differing, " << failed << " failed, " << retried << " retried"
              << (reasons.isEmpty() ? juce::String() : " (" + reasons.joinIntoString ("; ") + ")")
              << ", " << closing << " ended badly while closing"
              << (closings.isEmpty() ? juce::String() : " (" + closings.joinIntoString ("; ") + ")") << std::endl;
}

/** The reference of a 64-bit plug-in: the same plug-in loaded natively by
    Ardour in a session of the same kind ("native"), exported with the same
    values. Exported once per value, or with every bridged export when the
    series interleaves them; the native session's own endings are counted. */
struct NativeReference
{
    BridgedCopyTest& test;
    int parameter;
    float firstValue, savedValue;
    bool saved = false;
    std::map<float, juce::AudioBuffer<float>> renders;
    int exports = 0, closing = 0, retried = 0, failed = 0;
    juce::StringArray closings;

    juce::AudioBuffer<float> operator() (float value, int)
    {
        // Exported again for every bridged export when interleaving, else
        // until there is a rendering at the value asked for (the first export
        // renders the first value and saves the other).
        for (int tries = 0; tries < 3 && (interleaveNative() ? tries == 0 : renders.count (value) == 0); ++tries)
        {
            std::vector<ArdourWorkstation::Setting> toSave;

            if (! saved)
                toSave.push_back ({ "Tone", parameter, savedValue });

            ++exports;
            const auto result = test.exportSession ("native", "native-" + juce::String (exports), toSave);
            saved = saved || result.run.results.contains ("saved");
            retried += result.retries.size();

            if (result.closingFault.isNotEmpty())
            {
                ++closing;
                closings.add (result.closingFault);
            }

            if (! result.succeeded())
            {
                ++failed;
                continue;
            }

            const auto holds = (float) result.run.parameter (0, parameter);
            renders[std::abs (holds - savedValue) < 1.0e-4f ? savedValue : firstValue] = result.track ("Tone");
        }

        return renders.count (value) > 0 ? renders[value] : juce::AudioBuffer<float>();
    }

    void printSummary (const juce::String& label) const
    {
        std::cout << "series " << label << " natively: " << exports << " exports, " << failed << " failed, " << retried
                  << " retried, " << closing << " ended badly while closing"
                  << (closings.isEmpty() ? juce::String() : " (" + closings.joinIntoString ("; ") + ")") << std::endl;
    }
};

/** A 64-bit plug-in bridged and loaded natively, each in a session of its
    own, exported in a row and compared sample for sample. */
void compareWithNative (BridgedCopyTest& test, const juce::File& pluginFile, const juce::String& label, int parameter,
                        float firstValue, float savedValue, float tolerance)
{
    const auto plugin = describeLoadable (pluginFile);
    ASSERT_TRUE (plugin.name.isNotEmpty()) << pluginFile.getFullPathName();

    juce::String problem;
    const auto copy = test.bridge (plugin, problem);
    ASSERT_TRUE (copy.existsAsFile()) << problem;

    const auto copyId = test.scannedId (copy);
    const auto nativeId = test.scannedId (pluginFile);
    ASSERT_TRUE (copyId.isNotEmpty() && nativeId.isNotEmpty());
    ASSERT_NE (copyId, nativeId);

    const auto tone = makeStereoTone (ArdourWorkstation::sampleRate);
    ASSERT_TRUE (test.makeSession ("bridged", copyId, parameter, firstValue, tone));
    ASSERT_TRUE (test.makeSession ("native", nativeId, parameter, firstValue, tone, false));

    NativeReference native { test, parameter, firstValue, savedValue };
    test.exportSeries (label, parameter, firstValue, savedValue, tolerance,
                       [&] (float value, int number) { return native (value, number); });
    native.printSummary (label);

    // The value the sessions set is heard: the two renderings differ.
    for (const auto value : { firstValue, savedValue })
        if (native.renders.count (value) == 0)
            native (value, 0);

    ASSERT_EQ (native.renders.size(), 2u);
    EXPECT_GT (largestDifference (native.renders[firstValue], native.renders[savedValue]), 100.0f * tolerance);
}

} // namespace

//==============================================================================
// Ardour's scanner lists each bridged copy under the bridged plug-in's name
// and an ID of its own (from the code bridging gave the copy), never the ID of
// the plug-in it stands for nor that of another copy.
TEST_F (BridgedCopyTest, ArdourListsEachCopyUnderItsOwnNameAndId)
{
    struct Case { juce::PluginDescription plugin; juce::int64 realId; };
    juce::Array<Case> cases;

    const auto effect = describeLoadable (TestPluginPaths::effectVst2());
    ASSERT_TRUE (effect.name.isNotEmpty());
    cases.add ({ effect, effect.uniqueId });

    if (zynReverb.existsAsFile())
        cases.add ({ describeZynReverb(), zynReverbId });
    else
        ADD_FAILURE() << zynReverb.getFullPathName() << " is missing (Debian's zynaddsubfx-vst:i386, see scripts/setup.sh)";

    juce::Array<juce::int64> ids;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.plugin.name);
        juce::String problem;
        const auto copy = bridge (c.plugin, problem);
        ASSERT_TRUE (copy.existsAsFile()) << problem;

        juce::String log;
        const auto listed = ardour->scan (copy, log);
        ASSERT_EQ (listed.size(), 1) << log;

        const auto code = BridgedCopyNames::makeFourCharacterCode (BridgedCopyNames::makeSafeName (c.plugin.name));
        EXPECT_EQ (listed[0].name, c.plugin.name);
        EXPECT_EQ (listed[0].uniqueId, vstIdFromCode (code));
        EXPECT_NE (listed[0].uniqueId, c.realId);
        EXPECT_FALSE (ids.contains (listed[0].uniqueId));
        ids.add (listed[0].uniqueId);
    }
}

// The bridged copy of a 64-bit plug-in (the project's test effect) renders in
// Ardour exactly as the plug-in loaded natively by Ardour, with the gain the
// session set, which it keeps through saving and reopening, ten exports in a
// row.
TEST_F (BridgedCopyTest, Bridged64BitEffectRendersAsTheNativePluginInArdour)
{
    compareWithNative (*this, TestPluginPaths::effectVst2(), "the test effect's copy", 0, 0.5f, 0.25f, 1.0e-5f);
}

// A plug-in with lookahead (Debian's ZaMaximX2, a limiter that reports its
// latency only once it has processed audio): Ardour compensates the latency
// the plug-in reports natively, so the bridged copy must report the same for
// its render to line up with the native one.
TEST_F (BridgedCopyTest, BridgedLimiterWithLatencyRendersAsTheNativePluginInArdour)
{
    if (! zaMaximX2.existsAsFile())
        GTEST_SKIP() << zaMaximX2.getFullPathName() << " is missing (Debian's zam-plugins, see scripts/setup.sh)";

    // Parameter 1 is the limiter's output ceiling, which the tone (raised by
    // the limiter's default threshold) reaches.
    compareWithNative (*this, zaMaximX2, "the limiter's copy", 1, 0.6f, 0.9f, 1.0e-5f);
}

// The bridged copy of a real 32-bit plug-in (ZynReverb) in Ardour, against the
// same plug-in in the 32-bit Hostling run directly (no 64-bit build of it
// exists to load natively), ten exports in a row.
TEST_F (BridgedCopyTest, Bridged32BitPluginSoundsAsInHostling)
{
    if (! zynReverb.existsAsFile())
        GTEST_SKIP() << zynReverb.getFullPathName() << " is missing (Debian's zynaddsubfx-vst:i386, see scripts/setup.sh)";

    if (! i386Hostling.existsAsFile())
        GTEST_SKIP() << "the 32-bit Hostling is not built (" << i386Hostling.getFullPathName() << "; scripts/build.sh)";

    // The copy runs its Hostling through qemu-i386 on every machine.
    setenv ("QARN_I386_LAUNCH", "qemu", 1);

    const auto reverb = describeZynReverb();
    juce::String problem;
    const auto copy = bridge (reverb, problem);
    ASSERT_TRUE (copy.existsAsFile()) << problem;

    const auto copyId = scannedId (copy);
    ASSERT_TRUE (copyId.isNotEmpty());

    // Parameter 0 is the reverb's "Time", which the reverb keeps in steps of
    // 1/127. Both render in blocks of the same size (the reverb's output
    // depends on it) from the same state.
    const int parameter = 0;
    const float firstValue = 114.0f / 127.0f, savedValue = 25.0f / 127.0f;

    const auto tone = makeStereoTone (ArdourWorkstation::sampleRate);
    const auto toneFile = home.getFolder().getChildFile ("tone.wav");
    ASSERT_TRUE (ArdourWorkstation::writeWav (toneFile, tone, ArdourWorkstation::sampleRate));
    ASSERT_TRUE (makeSession ("bridged", copyId, parameter, firstValue, tone));

    std::map<float, juce::AudioBuffer<float>> references;

    for (const auto value : { firstValue, savedValue })
    {
        juce::String log;
        references[value] = playThroughHostling (zynReverb, toneFile,
                                                 home.getFolder().getChildFile ("hostling/" + juce::String (value, 4) + ".wav"),
                                                 { { parameter, value } }, i386Hostling, log);
        ASSERT_GT (references[value].getNumSamples(), 0) << log;
    }

    exportSeries ("the 32-bit reverb's copy", parameter, firstValue, savedValue, 1.0e-4f,
                  [&] (float value, int) { return references[value]; });

    EXPECT_GT (largestDifference (references[firstValue], references[savedValue]), 1.0e-2f);
}

//==============================================================================
void BridgedCopyTest::checkExportWithHostlingSignalled (int signalNumber, const juce::String& what)
{
    const auto effect = describeLoadable (TestPluginPaths::effectVst2());
    juce::String problem;
    const auto copy = bridge (effect, problem);
    ASSERT_TRUE (copy.existsAsFile()) << problem;
    const auto copyId = scannedId (copy);
    ASSERT_TRUE (copyId.isNotEmpty());

    // Twenty seconds of tone, so that the export is well under way when the
    // fault comes, with much of it still to go.
    const auto tone = makeStereoTone (ArdourWorkstation::sampleRate, 20.0);
    ASSERT_TRUE (makeSession ("faults", copyId, 0, 0.5f, tone));
    auto expected = tone;
    expected.applyGain (0.5f);

    // The copy writes its log (the setting Wrapdesk's window sets), so that
    // what it did about the fault can be shown.
    {
        juce::PropertiesFile::Options options;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        juce::PropertiesFile settings (qarn::Folders::settingsFile(), options);
        settings.setValue ("writeBridgeLogs", true);
        ASSERT_TRUE (settings.save());
    }

    const auto wavFile = home.getFolder().getChildFile ("exports/fault.wav");
    FaultDuringExport fault;

    const auto signalHostling = [&] (ChildProgram& ardourProcess, const juce::File& output)
    {
        // Past the first second of the export: the file holds a second of
        // both tracks (four float channels) after its header.
        const juce::int64 oneSecond = 4 * 4 * (juce::int64) ArdourWorkstation::sampleRate;
        const auto giveUp = juce::Time::getMillisecondCounter() + (juce::uint32) ArdourWorkstation::sessionTimeoutMs() / 2;

        while (juce::Time::getMillisecondCounter() < giveUp && ardourProcess.isRunning())
        {
            fault.exportingSeen = output.loadFileAsString().contains ("harness: exporting");
            fault.fileGrew = fault.exportingSeen && wavFile.getSize() > oneSecond;

            if (fault.fileGrew)
                break;

            juce::Thread::sleep (5);
        }

        fault.hostlings = hostlingsOf (ardourProcess.getPid());
        fault.bytesBefore = wavFile.getSize();
        fault.exportedBefore = output.loadFileAsString().contains ("harness: exported");

        if (fault.fileGrew && fault.hostlings.size() == 1)
        {
            ::kill (fault.hostlings[0], signalNumber);
            fault.signalledAt = juce::Time::getMillisecondCounterHiRes();
        }
    };

    const auto attempt = ardour->exportOnce ("faults", wavFile, {}, signalHostling);
    const auto endedAt = juce::Time::getMillisecondCounterHiRes();
    const auto& result = attempt.result;
    const auto& run = result.run;

    // A stopped Hostling outlives an Ardour that ended by itself.
    for (const auto hostling : fault.hostlings)
        ::kill (hostling, SIGKILL);

    juce::StringArray lastLines;
    const auto lines = juce::StringArray::fromLines (run.output.trimEnd());

    for (int i = std::max (0, lines.size() - 8); i < lines.size(); ++i)
        lastLines.add ("    " + lines[i]);

    std::cout << "fault: Hostling " << what << " during an export: "
              << (fault.signalledAt > 0 ? "Ardour " + juce::String (run.finished ? "ended" : "was stopped by the test")
                                              + " " + juce::String ((endedAt - fault.signalledAt) / 1000.0, 1) + " s later"
                                        : juce::String ("not signalled"))
              << ", exit status " << run.exitStatus << ", export " << (result.succeeded() ? "complete" : "not complete")
              << (result.closingFault.isEmpty() ? juce::String() : " (" + result.closingFault + ")")
              << "; Ardour's last lines:\n" << lastLines.joinIntoString ("\n") << std::endl;

    // What the copy and Hostling said about the fault (their logs in this HOME).
    for (const auto& log : qarn::Folders::logFolder().findChildFiles (juce::File::findFiles, false, "*.txt"))
    {
        juce::StringArray logLines;
        logLines.addLines (log.loadFileAsString().trimEnd());
        logLines.removeRange (0, logLines.size() - 25);
        std::cout << "fault: " << log.getFileName() << ", its last lines:\n    "
                  << logLines.joinIntoString ("\n    ") << std::endl;
    }

    // Each track against what it should be: where it first differs, and what it is from there.
    if (result.audio.getNumSamples() > 0)
        for (const auto* track : { "Tone", ArdourWorkstation::controlTrackName })
            std::cout << "fault: track " << track << ": " << describeFrom (result.track (track), expected) << std::endl;

    ASSERT_TRUE (fault.exportingSeen) << "Ardour never began the export:\n" << run.output;
    ASSERT_TRUE (fault.fileGrew) << "the export file did not grow past a second while Ardour exported";
    ASSERT_EQ (fault.hostlings.size(), 1) << "Hostlings in Ardour's process group: " << fault.hostlings.size();
    ASSERT_FALSE (fault.exportedBefore) << "the export ended before the fault came; it needs a longer region";

    // Ardour finishes the export by itself (the fault costs one bounded wait,
    // not one per block), without crashing.
    EXPECT_TRUE (run.finished) << "Ardour did not finish the export within "
                               << ArdourWorkstation::sessionTimeoutMs() / 1000 << " s of its start; its threads:\n"
                               << run.hangEvidence;
    EXPECT_TRUE (result.succeeded()) << result.fault << "\nArdour printed:\n" << run.output;

    if (result.succeeded())
    {
        // The copy played the plug-in until the fault, and silence after it:
        // nothing else.
        const auto bridged = result.track ("Tone");
        int firstDifferent = bridged.getNumSamples();

        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < bridged.getNumSamples(); ++i)
                if (std::abs (bridged.getSample (channel, i) - expected.getSample (channel, i)) > 1.0e-5f)
                {
                    firstDifferent = std::min (firstDifferent, i);
                    break;
                }

        const auto rest = bridged.getNumSamples() - firstDifferent;
        std::cout << "fault: the copy played " << firstDifferent / ArdourWorkstation::sampleRate
                  << " s of the tone, then " << rest / ArdourWorkstation::sampleRate << " s that are "
                  << (rest == 0 || bridged.getMagnitude (firstDifferent, rest) == 0.0f ? "silent" : "not silent") << std::endl;
        EXPECT_GT (firstDifferent, (int) ArdourWorkstation::sampleRate) << "the copy did not play before the fault";
        EXPECT_EQ (rest == 0 ? 0.0f : bridged.getMagnitude (firstDifferent, rest), 0.0f)
            << "after the fault the copy is silent, from sample " << firstDifferent;
    }

    // The next session starts a Hostling of its own and plays through the copy again.
    const auto next = exportSession ("faults", "after-fault");
    ASSERT_TRUE (next.succeeded());
    EXPECT_LT (largestDifference (next.track ("Tone"), expected), 1.0e-5f)
        << describeDifference (next.track ("Tone"), expected);
}

// Hostling killed while Ardour exports through a copy: Ardour finishes the
// export without crashing, the copy silent from the fault; the next session
// plays through the copy again.
TEST_F (BridgedCopyTest, ArdourFinishesAnExportWhenHostlingIsKilled)
{
    checkExportWithHostlingSignalled (SIGKILL, "killed");
}

// Hostling stopped (it never answers again) while Ardour exports through a
// copy: the same, after one bounded wait.
TEST_F (BridgedCopyTest, ArdourFinishesAnExportWhenHostlingIsStopped)
{
    checkExportWithHostlingSignalled (SIGSTOP, "stopped");
}

//==============================================================================
// The tests make a Wrapdesk model (a component) and so run on the message
// thread of a JUCE GUI library instance, under an X server.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
    juce::ScopedJuceInitialiser_GUI libraryInitialiser;
    return RUN_ALL_TESTS();
}
