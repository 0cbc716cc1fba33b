#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "ArdourWorkstation.h"
#include "AudacityWorkstation.h"
#include "TestSupport.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>

using namespace qarn::test;

// Bridged copies made by the installed `wrapdesk` command (the Debian
// packages) in a musician's HOME, played in Debian's Ardour 7 and Audacity
// 3.2 and compared with the plug-in itself in the same workstation (the
// 64-bit limiter) or with the plug-in in the installed 32-bit Hostling run
// directly (the 32-bit reverb, which no 64-bit program loads). Run by
// scripts/installed-e2e.sh after it has installed the packages and bridged:
//
//   QARN_COPY_64  the 64-bit copy's plug-in file (ZaMaximX2's)
//   QARN_COPY_32  the 32-bit copy's plug-in file (ZynReverb's)
//   QARN_INSTALLED_FOLDER  where the packages put Hostling (/opt/QARN)
//
// HOME is the musician's, where Wrapdesk keeps what the copies read; the
// workstations write their own files under it too.

namespace
{

const juce::File zaMaximX2 ("/usr/lib/vst/ZaMaximX2-vst.so");
const juce::File zynReverb ("/usr/lib/vst/ZynReverb.so");
const juce::File qemuI386 ("/usr/bin/qemu-i386");

juce::File fromEnvironment (const char* name)
{
    const auto value = juce::SystemStats::getEnvironmentVariable (name, {});
    return juce::File::isAbsolutePath (value) ? juce::File (value) : juce::File();
}

juce::File home()                { return juce::File::getSpecialLocation (juce::File::userHomeDirectory); }
juce::File installedFolder()     { return fromEnvironment ("QARN_INSTALLED_FOLDER"); }
juce::File installedHostling()   { return installedFolder().getChildFile ("bin/Hostling"); }
juce::File installedI386Hostling() { return installedFolder().getChildFile ("bin-i386/Hostling"); }

/** Why these tests cannot run: empty when the copies, the installed Hostlings
    and the plug-ins are all there. */
juce::String whatIsMissing (const juce::File& copy)
{
    if (installedFolder() == juce::File())
        return "QARN_INSTALLED_FOLDER names no folder";

    for (const auto& file : { copy, installedHostling(), installedI386Hostling(), zaMaximX2, zynReverb })
        if (! file.existsAsFile())
            return (file == juce::File() ? juce::String ("a copy (QARN_COPY_64 / QARN_COPY_32)") : file.getFullPathName())
                   + " is missing";

    return {};
}

juce::String readWhole (const juce::File& file)
{
    std::ifstream stream (file.getFullPathName().toStdString(), std::ios::binary);
    std::string text ((std::istreambuf_iterator<char> (stream)), std::istreambuf_iterator<char>());
    std::replace (text.begin(), text.end(), '\0', ' ');
    return juce::String (text).trim();
}

/** A Hostling process a workstation started: its program file and command line. */
struct SeenHostling
{
    juce::String executable, commandLine;
};

/** Waits, while the workstation process runs, until a process of its process
    group (the copy starts Hostling in it) runs Hostling, and says which
    program file that process runs. */
juce::Array<SeenHostling> hostlingsStartedBy (ChildProgram& workstation)
{
    juce::Array<SeenHostling> seen;

    while (seen.isEmpty() && workstation.isRunning())
    {
        for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
        {
            const auto pid = entry.getFile().getFileName().getIntValue();

            if (pid <= 0 || pid == workstation.getPid())
                continue;

            const auto stat = readWhole (entry.getFile().getChildFile ("stat"));
            const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false), " ", "");

            if (fields.size() < 3 || fields[2].getIntValue() != workstation.getPid())
                continue;

            const auto commandLine = readWhole (entry.getFile().getChildFile ("cmdline"));

            if (commandLine.contains ("Hostling"))
                seen.add ({ entry.getFile().getChildFile ("exe").getLinkedTarget().getFullPathName(), commandLine });
        }

        if (seen.isEmpty())
            juce::Thread::sleep (5);
    }

    return seen;
}

/** Checks that the Hostlings the copy started are the installed one of its
    architecture: the 64-bit one runs itself, the 32-bit one runs under
    qemu-i386 on a machine whose kernel runs no 32-bit programs. Prints one
    line per Hostling for the script's report. */
void expectInstalledHostling (const juce::Array<SeenHostling>& seen, const juce::File& expected, const juce::String& label)
{
    EXPECT_FALSE (seen.isEmpty()) << label << ": no Hostling ran while the workstation did";

    for (const auto& hostling : seen)
    {
        std::cout << "hostling: " << label << ": program " << hostling.executable << ", command line: "
                  << hostling.commandLine << std::endl;

        const auto words = juce::StringArray::fromTokens (hostling.commandLine, " ", "");

        if (hostling.executable == qemuI386.getFullPathName())
            EXPECT_EQ (words[1], expected.getFullPathName()) << label << ": qemu-i386 runs " << hostling.commandLine;
        else
            EXPECT_EQ (hostling.executable, expected.getFullPathName()) << label;
    }
}

/** Plays `plugin` in the installed 32-bit Hostling directly (under
    qemu-i386, which runs it on every machine), through hostling-play in
    blocks of `block` samples with parameters set: the reference for the
    32-bit copy. */
juce::AudioBuffer<float> playInInstalledI386Hostling (const juce::File& input, const juce::File& output, int block,
                                                      const juce::StringArray& settings, juce::String& log)
{
    const auto port = findFreePort();
    ChildProgram hostling;

    if (! hostling.start ({ qemuI386.getFullPathName(), installedI386Hostling().getFullPathName(), juce::String (port) })
         || ! waitForListeningPort (port, 60000))
    {
        log = "the installed 32-bit Hostling did not start";
        return {};
    }

    juce::StringArray commandLine { builtProgram ("hostling-play").getFullPathName(), zynReverb.getFullPathName(),
                                    input.getFullPathName(), output.getFullPathName(),
                                    "--block", juce::String (block), "--port", juce::String (port) };

    for (const auto& setting : settings)
        commandLine.addArray ({ "--set", setting });

    output.getParentDirectory().createDirectory();
    const auto printed = output.getSiblingFile (output.getFileNameWithoutExtension() + "-hostling-play.txt");
    ChildProgram play;
    const bool played = play.start (commandLine, printed) && play.waitForExit (180000) && play.getExitStatus() == 0;
    log = printed.loadFileAsString();
    hostling.waitForExit (10000);
    return played ? AudacityWorkstation::readWav (output) : juce::AudioBuffer<float>();
}

//==============================================================================
/** Ardour 7 headless with the musician's VST folder and Debian's. */
struct InstalledCopyInArdour : ::testing::Test
{
    void SetUp() override
    {
        const auto missing = ArdourWorkstation::whatIsMissing();

        if (missing.isNotEmpty())
            GTEST_SKIP() << missing.toStdString();

        ardour = std::make_unique<ArdourWorkstation> (home().getChildFile ("ardour"),
                                                      juce::StringArray { home().getChildFile (".vst").getFullPathName(),
                                                                          zaMaximX2.getParentDirectory().getFullPathName() });
    }

    juce::String scannedId (const juce::File& pluginFile)
    {
        juce::String log;
        const auto listed = ardour->scan (pluginFile, log);

        if (listed.size() != 1)
        {
            ADD_FAILURE() << "Ardour's scanner listed " << listed.size() << " plug-ins in " << pluginFile.getFullPathName() << ": " << log;
            return {};
        }

        std::cout << "ardour: " << pluginFile.getFileName() << " is listed as \"" << listed[0].name << "\", ID "
                  << listed[0].uniqueId << std::endl;
        return juce::String (listed[0].uniqueId);
    }

    bool makeSession (const juce::String& name, const juce::String& plugin, int parameter, float value, bool isCopy)
    {
        const auto created = ardour->createSession (name, { { "Tone", plugin, { { parameter, value } }, isCopy } });
        juce::String error;

        if (! created.succeeded() || ! ardour->addRegion (name, tone, error))
        {
            ADD_FAILURE() << "session " << name << " not made: " << error << "\n" << created.output;
            return false;
        }

        return true;
    }

    /** Exports a session; `whileRunning` watches the Ardour process. */
    juce::AudioBuffer<float> exportTrack (const juce::String& name, const juce::String& fileName,
                                          const std::vector<ArdourWorkstation::Setting>& toSave,
                                          const ArdourWorkstation::WhileRunning& whileRunning = {})
    {
        const auto result = ardour->openAndExport (name, home().getChildFile ("exports/" + fileName + ".wav"), toSave, whileRunning);

        if (! result.succeeded())
        {
            ADD_FAILURE() << "export of session " << name << ": " << result.fault << "\nArdour printed:\n" << result.run.output;
            return {};
        }

        if (! toSave.empty())
            EXPECT_TRUE (result.run.results.contains ("saved")) << result.run.output;

        return result.track ("Tone");
    }

    std::unique_ptr<ArdourWorkstation> ardour;
    juce::AudioBuffer<float> tone = makeStereoTone (ArdourWorkstation::sampleRate);
};

// The limiter's copy renders as the limiter loaded by Ardour itself, at the
// ceiling the session set and, after saving and reopening, at the one saved;
// the copy runs the installed 64-bit Hostling.
TEST_F (InstalledCopyInArdour, Copy64RendersAsTheNativePlugin)
{
    const auto copy = fromEnvironment ("QARN_COPY_64");
    const auto missing = whatIsMissing (copy);
    ASSERT_TRUE (missing.isEmpty()) << missing;

    const auto copyId = scannedId (copy), nativeId = scannedId (zaMaximX2);
    ASSERT_TRUE (copyId.isNotEmpty() && nativeId.isNotEmpty());
    ASSERT_NE (copyId, nativeId);

    // Parameter 1 is the limiter's output ceiling, which the tone reaches.
    const int parameter = 1;
    const float firstValue = 0.6f, savedValue = 0.9f;
    ASSERT_TRUE (makeSession ("bridged", copyId, parameter, firstValue, true));
    ASSERT_TRUE (makeSession ("native", nativeId, parameter, firstValue, false));

    juce::Array<SeenHostling> seen;
    const auto first = exportTrack ("bridged", "bridged-1", { { "Tone", parameter, savedValue } },
                                    [&] (ChildProgram& process, const juce::File&) { seen = hostlingsStartedBy (process); });
    expectInstalledHostling (seen, installedHostling(), "the 64-bit copy in Ardour");

    const auto second = exportTrack ("bridged", "bridged-2", {});
    const auto nativeFirst = exportTrack ("native", "native-1", { { "Tone", parameter, savedValue } });
    const auto nativeSecond = exportTrack ("native", "native-2", {});

    EXPECT_GT (largestDifference (nativeFirst, nativeSecond), 1.0e-3f) << "the two ceilings are heard";

    for (const auto& [label, bridged, native] : { std::tuple { "first export", &first, &nativeFirst },
                                                   std::tuple { "after reopening", &second, &nativeSecond } })
    {
        const auto difference = largestDifference (*bridged, *native);
        std::cout << "ardour: the 64-bit copy, " << label << ": largest difference from the native plug-in " << difference << std::endl;
        EXPECT_LT (difference, 1.0e-5f) << label << ": " << AudacityWorkstation::describeDifference (*bridged, *native, 1.0e-5f);
    }
}

// The reverb's copy renders as the reverb in the installed 32-bit Hostling
// played directly in Ardour's block size, and the copy runs that Hostling.
TEST_F (InstalledCopyInArdour, Copy32SoundsAsInTheInstalledHostling)
{
    const auto copy = fromEnvironment ("QARN_COPY_32");
    const auto missing = whatIsMissing (copy);
    ASSERT_TRUE (missing.isEmpty()) << missing;

    const auto copyId = scannedId (copy);
    ASSERT_TRUE (copyId.isNotEmpty());

    // Parameter 0 is the reverb's "Time", kept in steps of 1/127.
    const int parameter = 0;
    const float value = 114.0f / 127.0f;
    ASSERT_TRUE (makeSession ("bridged-32-bit", copyId, parameter, value, true));

    juce::Array<SeenHostling> seen;
    const auto bridged = exportTrack ("bridged-32-bit", "bridged-32-bit", {},
                                      [&] (ChildProgram& process, const juce::File&) { seen = hostlingsStartedBy (process); });
    expectInstalledHostling (seen, installedI386Hostling(), "the 32-bit copy in Ardour");

    const auto toneFile = home().getChildFile ("exports/tone.wav");
    ASSERT_TRUE (ArdourWorkstation::writeWav (toneFile, tone, ArdourWorkstation::sampleRate));
    juce::String log;
    const auto reference = playInInstalledI386Hostling (toneFile, home().getChildFile ("exports/hostling-ZynReverb.wav"),
                                                        ArdourWorkstation::blockSize,
                                                        { juce::String (parameter) + "=" + juce::String (value, 6) }, log);
    ASSERT_GT (reference.getNumSamples(), 0) << log;

    EXPECT_GT (largestDifference (reference, tone), 0.05f) << "the reverb is heard";
    const auto difference = largestDifference (bridged, reference);
    std::cout << "ardour: the 32-bit copy: largest difference from the installed Hostling played directly " << difference << std::endl;
    EXPECT_LT (difference, 1.0e-4f) << AudacityWorkstation::describeDifference (bridged, reference, 1.0e-4f);
}

//==============================================================================
/** Audacity 3.2 on the display with the musician's HOME, the copies from
    their VST folder and the native limiter from a folder of its own (so that
    Debian's LADSPA and LV2 builds of it stay out of the way). */
struct InstalledCopyInAudacity : ::testing::Test
{
    static void SetUpTestSuite()
    {
        if ((skipReason = AudacityWorkstation::whatIsMissing()).isNotEmpty())
            return;

        copy64 = fromEnvironment ("QARN_COPY_64");
        copy32 = fromEnvironment ("QARN_COPY_32");

        for (const auto& copy : { copy64, copy32 })
            if ((problem = whatIsMissing (copy)).isNotEmpty())
                return;

        const auto nativeFolder = home().getChildFile ("native");
        nativeFolder.createDirectory();
        nativeZaMaximX2 = nativeFolder.getChildFile (zaMaximX2.getFileName());
        zaMaximX2.copyFileTo (nativeZaMaximX2);

        signalFile = home().getChildFile ("renders/signal.wav");
        signalFile.getParentDirectory().createDirectory();
        AudacityWorkstation::writeWav (signalFile, AudacityWorkstation::makeRisingSignal (sampleRate), sampleRate);

        audacity = std::make_unique<AudacityWorkstation> (home(), juce::StringArray { home().getChildFile (".vst").getFullPathName(),
                                                                                      nativeFolder.getFullPathName() });

        if (! audacity->scan ({ nativeZaMaximX2.getFullPathName(), copy64.getFullPathName(), copy32.getFullPathName() },
                              300000, problem))
            problem = "Audacity's scan: " + problem;
    }

    static void TearDownTestSuite()    { audacity.reset(); }

    void SetUp() override
    {
        if (skipReason.isNotEmpty())
            GTEST_SKIP() << skipReason.toStdString();

        ASSERT_TRUE (problem.isEmpty()) << problem;
    }

    /** One start of Audacity with only `pluginFile` of the VST2 plug-ins
        enabled: first its own Amplify, whose result is known exactly (a start
        whose control fails is Audacity's fault and is tried again, printed,
        up to three starts), then the plug-in's effect over the whole signal. */
    static juce::AudioBuffer<float> render (const juce::File& pluginFile, const juce::String& label)
    {
        const auto input = AudacityWorkstation::readWav (signalFile);
        const auto output = home().getChildFile ("renders/" + label + ".wav");
        juce::String why;

        for (int attempt = 1;; ++attempt)
        {
            const auto control = home().getChildFile ("renders/" + label + "-control.wav");

            if (! audacity->enableOnly ({ pluginFile.getFullPathName() }, why))
                break;

            if (audacity->start (why) && audacity->render ("Amplify: Ratio=0.5", signalFile, control, why))
            {
                auto expected = input;
                expected.applyGain (0.5f);
                const auto rendered = AudacityWorkstation::readWav (control);

                if (largestDifference (rendered, expected) <= 1.0e-6f)
                {
                    const auto effect = audacity->findEffectCommand (audacity->registeredName (pluginFile), why);
                    const bool done = effect.isNotEmpty() && audacity->render (effect + ":", signalFile, output, why);
                    audacity->stop();

                    if (done)
                        return AudacityWorkstation::readWav (output);

                    break;
                }

                why = "the control (Amplify) came out wrong: " + AudacityWorkstation::describeDifference (rendered, expected, 1.0e-6f);
            }

            audacity->stop();

            if (attempt >= 3)
            {
                why = "Audacity failed its control in " + juce::String (attempt) + " starts; last: " + why;
                break;
            }

            std::cout << "audacity: " << label << ": start " << attempt << " failed its control (" << why
                      << "), trying a new start" << std::endl;
        }

        ADD_FAILURE() << label << ": " << why;
        return {};
    }

    static constexpr double sampleRate = 48000.0;
    static inline std::unique_ptr<AudacityWorkstation> audacity;
    static inline juce::File copy64, copy32, nativeZaMaximX2, signalFile;
    static inline juce::String skipReason, problem;
};

// The limiter's copy applied in Audacity gives what the limiter loaded by
// Audacity itself gives, sample for sample.
TEST_F (InstalledCopyInAudacity, Copy64SoundsAsTheNativePlugin)
{
    const auto native = render (nativeZaMaximX2, "native-ZaMaximX2");
    const auto bridged = render (copy64, "bridged-ZaMaximX2");
    ASSERT_GT (native.getNumSamples(), 0);
    ASSERT_GT (bridged.getNumSamples(), 0);

    EXPECT_GT (largestDifference (native, AudacityWorkstation::readWav (signalFile)), 0.1f) << "the limiter is heard";
    const auto difference = largestDifference (bridged, native);
    std::cout << "audacity: the 64-bit copy: largest difference from the native plug-in " << difference << std::endl;
    EXPECT_LE (difference, 1.0e-6f) << AudacityWorkstation::describeDifference (bridged, native, 1.0e-6f);
}

// The reverb's copy applied in Audacity gives what the reverb gives in the
// installed 32-bit Hostling played directly in the blocks Audacity rendered
// in (the reverb's output depends on the block size), as Hostling's log says.
TEST_F (InstalledCopyInAudacity, Copy32SoundsAsInTheInstalledHostling)
{
    // Only what Hostling wrote during this render counts (the log is the
    // musician's, written by every Hostling before).
    const auto hostlingLog = home().getChildFile ("Library/Logs/QARN/HostlingLog.txt");
    const auto logBefore = hostlingLog.loadFileAsString().length();
    const auto bridged = render (copy32, "bridged-ZynReverb");
    ASSERT_GT (bridged.getNumSamples(), 0);

    int renderBlock = 0;

    for (const auto& line : juce::StringArray::fromLines (hostlingLog.loadFileAsString().substring (logBefore)))
        if (line.contains ("prepareToPlay: ") && line.contains (" and samples "))
            renderBlock = line.fromLastOccurrenceOf (" and samples ", false, false).getIntValue();

    ASSERT_GT (renderBlock, 0) << "Hostling's log shows no prepare for the copy's render: " << hostlingLog.getFullPathName();

    juce::String log;
    const auto reference = playInInstalledI386Hostling (signalFile, home().getChildFile ("renders/hostling-ZynReverb.wav"),
                                                        renderBlock, {}, log);
    ASSERT_GT (reference.getNumSamples(), 0) << log;

    EXPECT_GT (largestDifference (reference, AudacityWorkstation::readWav (signalFile)), 0.05f) << "the reverb is heard";
    const auto difference = largestDifference (bridged, reference);
    std::cout << "audacity: the 32-bit copy (blocks of " << renderBlock << "): largest difference from the installed Hostling played directly "
              << difference << std::endl;
    EXPECT_LE (difference, 1.0e-4f) << AudacityWorkstation::describeDifference (bridged, reference, 1.0e-4f);
}

} // namespace

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
