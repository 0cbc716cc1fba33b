#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "AudacityWorkstation.h"
#include "TestSupport.h"

#include <iostream>
#include <limits>

using namespace qarn::test;

// Bridged copies in Audacity 3.2: made by Wrapdesk's command line from the
// built bridge bundles, scanned by Audacity from VST_PATH, applied to a known
// signal through the scripting pipe and exported, then compared with the
// same plug-in loaded by Audacity itself (the 64-bit plug-in) or run by the
// 32-bit Hostling directly (the 32-bit plug-in, which no 64-bit program can
// load).

namespace
{

const juce::File builtBridgeBundles (QARN_BRIDGE_BUNDLE_DIR);
const juce::File i386Hostling (QARN_I386_HOSTLING);
const juce::File zaMaximX2 ("/usr/lib/vst/ZaMaximX2-vst.so");
const juce::File zynReverb ("/usr/lib/vst/ZynReverb.so");

constexpr double sampleRate = 48000.0;
constexpr int scanTimeoutMs = 300000;       // the 32-bit copy is loaded under qemu-i386 while Audacity scans it
constexpr int startsAudacityMayFail = 3;

juce::String whyBridgeBundlesAreMissing()
{
    const auto executable = builtBridgeBundles.getChildFile ("Ferrolink.vst/Contents/MacOS/Ferrolink.so");

    if (! executable.existsAsFile())
        return "the bridge bundles are not built (" + executable.getFullPathName() + " is missing)";

    return {};
}

/** Runs a program to its end; its output goes to `outputFile`. */
int runProgram (const juce::StringArray& commandLine, const juce::File& outputFile, int timeoutMs)
{
    ChildProgram program;

    if (! program.start (commandLine, outputFile))
        return -1;

    if (! program.waitForExit (timeoutMs))
    {
        program.kill();
        return -1;
    }

    return program.getExitStatus();
}

/** What the whole suite shares: a HOME with the bridged copies made by
    Wrapdesk's command line, and Audacity's registry after one scan. */
struct Shared
{
    TemporaryHome home;
    juce::File nativeFolder, nativeZaMaximX2, signalFile;
    juce::File bridgedZaMaximX2, bridgedZynReverb;
    std::unique_ptr<AudacityWorkstation> audacity;
    juce::String skipReason, problem;
};

std::unique_ptr<Shared> shared;

/** The plug-in file inside the bridged copy that Wrapdesk's list names for `plugin`. */
juce::File copyExecutable (const juce::String& list, const juce::File& plugin)
{
    for (auto& line : juce::StringArray::fromLines (list))
    {
        auto fields = juce::StringArray::fromTokens (line, "\t", {});

        if (fields.size() == 4 && fields[2] == plugin.getFullPathName() && fields[3] != "-")
        {
            const juce::File copy (fields[3]);
            return copy.getChildFile ("Contents/MacOS/" + copy.getFileNameWithoutExtension() + ".so");
        }
    }

    return {};
}

/** Wrapdesk's command line with the built bridge bundles, as a script runs it. */
bool runWrapdesk (const juce::StringArray& arguments, juce::String& output)
{
    const auto outputFile = shared->home.getFolder().getChildFile ("wrapdesk-" + juce::String (juce::Random::getSystemRandom().nextInt()) + ".txt");
    juce::StringArray commandLine { "/usr/bin/env", "QARN_BRIDGE_BUNDLE_FOLDER=" + builtBridgeBundles.getFullPathName(),
                                    builtProgram ("Wrapdesk").getFullPathName() };
    commandLine.addArray (arguments);

    const auto exitCode = runProgram (commandLine, outputFile, scanTimeoutMs);
    output = "Wrapdesk " + arguments.joinIntoString (" ") + " (exit " + juce::String (exitCode) + "):\n"
               + outputFile.loadFileAsString();
    return exitCode == 0;
}

/** One start of Audacity with only `enabled` of the scanned VST2 plug-ins:
    first the control, Audacity's own Amplify, whose result is known exactly,
    then the effect of each plug-in file, by the name Audacity registered it
    under. A start in which
    the control fails is Audacity's fault: it is tried again (each try
    printed), up to startsAudacityMayFail times. A failure after the control
    passed is never tried again. */
bool renderInOneStart (const juce::StringArray& enabled, const std::map<juce::String, juce::File>& outputs,
                       const juce::String& label, juce::String& problem)
{
    auto& audacity = *shared->audacity;
    const auto input = AudacityWorkstation::readWav (shared->signalFile);

    for (int attempt = 1;; ++attempt)
    {
        juce::String controlProblem;
        const auto control = shared->home.getFolder().getChildFile ("renders/" + label + "-control.wav");

        if (! audacity.enableOnly (enabled, problem))
            return false;

        if (audacity.start (controlProblem)
             && audacity.render ("Amplify: Ratio=0.5", shared->signalFile, control, controlProblem))
        {
            auto expected = input;
            expected.applyGain (0.5f);
            const auto rendered = AudacityWorkstation::readWav (control);

            if (largestDifference (rendered, expected) <= 1.0e-6f)
                break;

            controlProblem = "the control (Amplify) came out wrong: " + AudacityWorkstation::describeDifference (rendered, expected, 1.0e-6f);
        }

        audacity.stop();

        if (attempt >= startsAudacityMayFail)
        {
            problem = "Audacity failed its control in " + juce::String (attempt) + " starts; last: " + controlProblem;
            return false;
        }

        std::cout << "audacity: " << label << ": start " << attempt << " failed its control (" << controlProblem
                  << "), trying a new start" << std::endl;
    }

    for (const auto& [pluginFile, output] : outputs)
    {
        const auto effect = audacity.findEffectCommand (audacity.registeredName (juce::File (pluginFile)), problem);

        if (effect.isEmpty() || ! audacity.render (effect + ":", shared->signalFile, output, problem))
        {
            audacity.stop();
            return false;
        }
    }

    audacity.stop();
    return true;
}

struct AudacityTest : ::testing::Test
{
    static void SetUpTestSuite()
    {
        shared = std::make_unique<Shared>();
        auto& s = *shared;

        if ((s.skipReason = AudacityWorkstation::whatIsMissing()).isNotEmpty()
             || (s.skipReason = whyBridgeBundlesAreMissing()).isNotEmpty())
            return;

        if (! zaMaximX2.existsAsFile())
        {
            s.skipReason = zaMaximX2.getFullPathName() + " is missing (Debian's zam-plugins, see scripts/setup.sh)";
            return;
        }

        const auto folder = s.home.getFolder();
        s.nativeFolder = folder.getChildFile ("native");
        s.nativeFolder.createDirectory();
        s.nativeZaMaximX2 = s.nativeFolder.getChildFile (zaMaximX2.getFileName());
        zaMaximX2.copyFileTo (s.nativeZaMaximX2);

        s.signalFile = folder.getChildFile ("signal.wav");
        AudacityWorkstation::writeWav (s.signalFile, AudacityWorkstation::makeRisingSignal (sampleRate), sampleRate);

        // The 64-bit plug-in is scanned in Wrapdesk's own process, the 32-bit
        // one through its 32-bit scanner worker.
        juce::String output;

        if (! runWrapdesk ({ "--background-scanning", "off", "--scan", zaMaximX2.getFullPathName(),
                             "--bridge", zaMaximX2.getFullPathName(), "--list" }, output))
        {
            s.problem = output;
            return;
        }

        s.bridgedZaMaximX2 = copyExecutable (output, zaMaximX2);
        juce::StringArray toScan { s.nativeZaMaximX2.getFullPathName(), s.bridgedZaMaximX2.getFullPathName() };

        if (zynReverb.existsAsFile() && i386Hostling.existsAsFile())
        {
            if (! runWrapdesk ({ "--background-scanning", "on", "--scan", zynReverb.getFullPathName(),
                                 "--bridge", zynReverb.getFullPathName(), "--list" }, output))
            {
                s.problem = output;
                return;
            }

            s.bridgedZynReverb = copyExecutable (output, zynReverb);
            toScan.add (s.bridgedZynReverb.getFullPathName());
        }

        if (! runWrapdesk ({ "--status" }, output))
        {
            s.problem = output;
            return;
        }

        s.audacity = std::make_unique<AudacityWorkstation> (folder, juce::StringArray { folder.getChildFile (".vst").getFullPathName(),
                                                                                        s.nativeFolder.getFullPathName() });

        for (auto& file : toScan)
        {
            if (! juce::File (file).existsAsFile())
            {
                s.problem = "no bridged copy at " + file + "\n" + output;
                return;
            }
        }

        if (! s.audacity->scan (toScan, scanTimeoutMs, s.problem))
            s.problem = "Audacity's scan: " + s.problem;
    }

    static void TearDownTestSuite()
    {
        // The renders stay beside the test program, to be listened to or compared.
        if (shared != nullptr && shared->home.getFolder().getChildFile ("renders").isDirectory())
        {
            const juce::File kept (QARN_AUDACITY_RENDERS_DIR);
            kept.deleteRecursively();
            shared->home.getFolder().getChildFile ("renders").copyDirectoryTo (kept);
        }

        shared.reset();
    }

    void SetUp() override
    {
        if (shared->skipReason.isNotEmpty())
            GTEST_SKIP() << shared->skipReason.toStdString();

        ASSERT_TRUE (shared->problem.isEmpty()) << shared->problem;
    }
};

} // namespace

// ZaMaximX2 (zam-plugins), a limiter: its bridged copy in Audacity gives what
// the plug-in gives loaded by Audacity itself, sample for sample and in time.
TEST_F (AudacityTest, Bridged64BitPlugInSoundsAsTheSamePlugInLoadedByAudacity)
{
    const auto renders = shared->home.getFolder().getChildFile ("renders");
    const auto native = renders.getChildFile ("native-ZaMaximX2.wav");
    const auto bridged = renders.getChildFile ("bridged-ZaMaximX2.wav");
    juce::String problem;

    ASSERT_TRUE (renderInOneStart ({ shared->nativeZaMaximX2.getFullPathName() }, { { shared->nativeZaMaximX2.getFullPathName(), native } },
                                   "native", problem)) << problem;
    ASSERT_TRUE (renderInOneStart ({ shared->bridgedZaMaximX2.getFullPathName() }, { { shared->bridgedZaMaximX2.getFullPathName(), bridged } },
                                   "bridged", problem)) << problem;

    const auto nativeAudio = AudacityWorkstation::readWav (native);
    const auto bridgedAudio = AudacityWorkstation::readWav (bridged);
    const auto input = AudacityWorkstation::readWav (shared->signalFile);

    // The limiter is heard: the loud end of the signal is held down.
    EXPECT_GT (largestDifference (nativeAudio, input), 0.1f);
    EXPECT_LE (largestDifference (bridgedAudio, nativeAudio), 1.0e-6f)
        << AudacityWorkstation::describeDifference (bridgedAudio, nativeAudio, 1.0e-6f);
}

// ZynReverb (zynaddsubfx-vst:i386), a 32-bit plug-in: its bridged copy in
// Audacity, run by the 32-bit Hostling, gives what the plug-in gives in that
// Hostling played directly with the same block size (the reverb's output
// depends on it). Audacity 3.2 renders an effect in blocks of its own size
// (8192 samples here: it does not read the [VST] BufferSize of its
// configuration), so the reference plays in blocks of the size the copy's
// Hostling was prepared with, as Hostling's log says.
TEST_F (AudacityTest, Bridged32BitPlugInSoundsAsInHostling)
{
    if (shared->bridgedZynReverb == juce::File())
        GTEST_SKIP() << (zynReverb.existsAsFile() ? "the 32-bit Hostling is not built (" + i386Hostling.getFullPathName().toStdString() + "; scripts/build.sh)"
                                                  : zynReverb.getFullPathName().toStdString() + " is missing (Debian's zynaddsubfx-vst:i386)");

    const auto renders = shared->home.getFolder().getChildFile ("renders");
    const auto bridged = renders.getChildFile ("bridged-ZynReverb.wav");
    juce::String problem;

    ASSERT_TRUE (renderInOneStart ({ shared->bridgedZynReverb.getFullPathName() }, { { shared->bridgedZynReverb.getFullPathName(), bridged } },
                                   "bridged-32-bit", problem)) << problem;

    int renderBlock = 0;
    const auto hostlingLog = shared->home.getFolder().getChildFile ("Library/Logs/QARN/HostlingLog.txt");

    for (const auto& line : juce::StringArray::fromLines (hostlingLog.loadFileAsString()))
        if (line.contains ("prepareToPlay: ") && line.contains (" and samples "))
            renderBlock = line.fromLastOccurrenceOf (" and samples ", false, false).getIntValue();

    ASSERT_GT (renderBlock, 0) << "Hostling's log shows no prepare for the copy's render: " << hostlingLog.getFullPathName();

    // The reference: the plug-in in the 32-bit Hostling under qemu-i386, which
    // hostling-play joins by its port.
    const auto port = findFreePort();
    ChildProgram hostling;
    ASSERT_TRUE (hostling.start ({ "/usr/bin/qemu-i386", i386Hostling.getFullPathName(), juce::String (port) }));
    ASSERT_TRUE (waitForListeningPort (port, 60000));

    const auto reference = renders.getChildFile ("hostling-ZynReverb.wav");
    const auto printed = renders.getChildFile ("hostling-play.txt");
    ASSERT_EQ (runProgram ({ builtProgram ("hostling-play").getFullPathName(), zynReverb.getFullPathName(),
                             shared->signalFile.getFullPathName(), reference.getFullPathName(),
                             "--block", juce::String (renderBlock), "--port", juce::String (port) },
                           printed, 180000), 0) << printed.loadFileAsString();
    hostling.waitForExit (10000);

    const auto bridgedAudio = AudacityWorkstation::readWav (bridged);
    const auto referenceAudio = AudacityWorkstation::readWav (reference);
    const auto input = AudacityWorkstation::readWav (shared->signalFile);

    EXPECT_GT (largestDifference (referenceAudio, input), 0.05f) << "the reverb is heard";
    EXPECT_LE (largestDifference (bridgedAudio, referenceAudio), 1.0e-4f)
        << AudacityWorkstation::describeDifference (bridgedAudio, referenceAudio, 1.0e-4f);
}

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
