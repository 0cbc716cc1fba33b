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

#ifndef QARN_BRIDGE_BUNDLE_DIR
 #error "QARN_BRIDGE_BUNDLE_DIR names the folder of the built bridge bundles"
#endif

using namespace qarn::test;

namespace
{

const juce::File builtBridgeBundles (QARN_BRIDGE_BUNDLE_DIR);
const juce::File i386Hostling (QARN_I386_HOSTLING);
const juce::File zynReverb ("/usr/lib/vst/ZynReverb.so");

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

        juce::PropertiesFile settings (qarn::Folders::settingsFile(), MainContentComponent::createStorageOptions());
        settings.setValue (MainContentComponent::pluginListKey, "<KNOWNPLUGINS/>");
        ASSERT_TRUE (settings.save());

        bundleFolder = qarn::Folders::bridgeBundleFolder();
        content = std::make_unique<MainContentComponent> (bundleFolder);
        content->setSize (800, 600);

        const auto copies = qarn::Folders::bridgedCopiesFolder ("VST");
        copies.createDirectory();
        ardour = std::make_unique<ArdourWorkstation> (home.getFolder().getChildFile ("ardour"),
                                                      juce::StringArray { copies.getFullPathName() });
    }

    void TearDown() override
    {
        content.reset();
        unsetenv (qarn::Folders::bridgeBundleFolderVariable);
    }

    /** Bridges one plug-in as the Bridge button does; returns its copy's
        plug-in file (<copy name>.so inside the copy), or an invalid file with
        the reason in `problem`. */
    juce::File bridge (const juce::PluginDescription& plugin, juce::String& problem)
    {
        juce::Array<juce::PluginDescription> plugins { plugin };

        if (! BridgedCopyMaker::createBridgedCopies (content->getPluginListComponent(), plugins))
        {
            problem = "bridging failed";
            return {};
        }

        content->addBridgedPlugins (plugins);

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

    /** Plays the tone through a bridged copy in Ardour and through the plug-in
        in Hostling directly, with the same parameters; saves another value
        and checks it comes back. `tolerance` is the largest difference allowed
        between Ardour's and Hostling's renderings. */
    void checkSessionAgainstHostling (const juce::File& copy, const juce::String& copyName, const juce::File& realPlugin,
                                      const juce::File& hostlingForPlugin, int parameter, float firstValue,
                                      float savedValue, float tolerance);

    TemporaryHome home;
    juce::File bundleFolder;
    std::unique_ptr<MainContentComponent> content;
    std::unique_ptr<ArdourWorkstation> ardour;
};

void BridgedCopyTest::checkSessionAgainstHostling (const juce::File& copy, const juce::String& copyName,
                                                   const juce::File& realPlugin, const juce::File& hostlingForPlugin,
                                                   int parameter, float firstValue, float savedValue, float tolerance)
{
    juce::String log;
    ASSERT_EQ (ardour->scan (copy, log).size(), 1) << log;

    const auto tone = makeStereoTone (ArdourWorkstation::sampleRate);
    const auto toneFile = home.getFolder().getChildFile ("tone.wav");
    ASSERT_TRUE (ArdourWorkstation::writeWav (toneFile, tone, ArdourWorkstation::sampleRate));

    const juce::String session ("bridged");
    const auto created = ardour->createSession (session, copyName, { { parameter, firstValue } });
    ASSERT_TRUE (created.succeeded()) << created.output;
    juce::String error;
    ASSERT_TRUE (ardour->addRegion (session, tone, error)) << error;

    const auto first = home.getFolder().getChildFile ("exports/first.wav");
    const auto opened = ardour->openAndExport (session, first, true, { { parameter, savedValue } });
    ASSERT_TRUE (opened.succeeded()) << opened.output;
    EXPECT_NEAR (opened.parameter (0, parameter), firstValue, 1.0e-4);

    const auto reference = playThroughHostling (realPlugin, toneFile, home.getFolder().getChildFile ("hostling/first.wav"),
                                                { { parameter, firstValue } }, hostlingForPlugin, log);
    ASSERT_GT (reference.getNumSamples(), 0) << log;
    EXPECT_LT (largestDifference (ArdourWorkstation::readWav (first), reference), tolerance);

    // Closed, opened again: the value saved is the plug-in's again, and is heard.
    const auto second = home.getFolder().getChildFile ("exports/second.wav");
    const auto reopened = ardour->openAndExport (session, second, true);
    ASSERT_TRUE (reopened.succeeded()) << reopened.output;
    EXPECT_NEAR (reopened.parameter (0, parameter), savedValue, 1.0e-4);

    const auto secondReference = playThroughHostling (realPlugin, toneFile, home.getFolder().getChildFile ("hostling/second.wav"),
                                                      { { parameter, savedValue } }, hostlingForPlugin, log);
    ASSERT_GT (secondReference.getNumSamples(), 0) << log;
    const auto secondExport = ArdourWorkstation::readWav (second);
    EXPECT_LT (largestDifference (secondExport, secondReference), tolerance);

    // The parameter set by the session changes the sound.
    EXPECT_GT (largestDifference (secondExport, ArdourWorkstation::readWav (first)), 100.0f * tolerance);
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

// The bridged copy of a 64-bit plug-in (the project's test effect) in an
// Ardour session sounds as the plug-in does in Hostling, with the gain the
// session set, and keeps its state through saving and reopening.
TEST_F (BridgedCopyTest, SessionThroughBridged64BitPluginSoundsAsInHostling)
{
    const auto effect = describeLoadable (TestPluginPaths::effectVst2());
    juce::String problem;
    const auto copy = bridge (effect, problem);
    ASSERT_TRUE (copy.existsAsFile()) << problem;

    // The gain reaches the audio exactly, through Hostling or not.
    checkSessionAgainstHostling (copy, effect.name, TestPluginPaths::effectVst2(), {}, 0, 0.5f, 0.25f, 1.0e-5f);
}

// The bridged copy of a real 32-bit plug-in (ZynReverb) in an Ardour session,
// against the same plug-in in the 32-bit Hostling run directly.
TEST_F (BridgedCopyTest, SessionThroughBridged32BitPluginSoundsAsInHostling)
{
    if (! zynReverb.existsAsFile())
        GTEST_SKIP() << zynReverb.getFullPathName() << " is missing (Debian's zynaddsubfx-vst:i386, see scripts/setup.sh)";

    if (! i386Hostling.existsAsFile())
        GTEST_SKIP() << "the 32-bit Hostling is not built (" << i386Hostling.getFullPathName() << "; scripts/build.sh)";

    const auto reverb = describeZynReverb();
    juce::String problem;
    const auto copy = bridge (reverb, problem);
    ASSERT_TRUE (copy.existsAsFile()) << problem;

    // Parameter 0 is the reverb's "Time", which the reverb keeps in steps of
    // 1/127. Both render in blocks of the same size (the reverb's output
    // depends on it) from the same state.
    checkSessionAgainstHostling (copy, reverb.name, zynReverb, i386Hostling, 0, 114.0f / 127.0f, 25.0f / 127.0f, 1.0e-4f);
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
