#include <gtest/gtest.h>
#include "ArdourWorkstation.h"
#include "TestPluginPaths.h"
#include "TestSupport.h"

using namespace qarn::test;

namespace
{

// The test effect's parameters (see TestEffectProcessor.h): 0 "Gain" is the
// factor the main output is multiplied by, 1 "Tone" is not heard.
constexpr int gainIndex = 0;
constexpr int toneIndex = 1;

// Ardour renders in 32-bit float; a gain through it differs from the same
// product computed here by rounding only.
constexpr float renderTolerance = 1.0e-5f;

juce::int64 vstIdFromCode (const char* code)
{
    return ((juce::int64) (juce::uint8) code[0] << 24) | ((juce::int64) (juce::uint8) code[1] << 16)
         | ((juce::int64) (juce::uint8) code[2] << 8) | (juce::int64) (juce::uint8) code[3];
}

/** A fresh HOME and an Ardour of its own that searches the test plug-ins' folder. */
struct ArdourTest : ::testing::Test
{
    void SetUp() override
    {
        const auto missing = ArdourWorkstation::whatIsMissing();

        if (missing.isNotEmpty())
            GTEST_SKIP() << missing.toStdString();

        ASSERT_TRUE (TestPluginPaths::effectVst2().existsAsFile()) << TestPluginPaths::effectVst2().getFullPathName();
        ardour = std::make_unique<ArdourWorkstation> (home.getFolder().getChildFile ("ardour"),
                                                      juce::StringArray { TestPluginPaths::folder().getFullPathName() });
    }

    TemporaryHome home;
    std::unique_ptr<ArdourWorkstation> ardour;
};

} // namespace

//==============================================================================
// Ardour's own scanner lists each VST2 plug-in under the name and unique ID the
// plug-in gives, and the project's test plug-ins are ones it accepts.
TEST_F (ArdourTest, ScannerListsEachPluginUnderItsOwnNameAndId)
{
    struct Case { juce::File file; const char* name; const char* code; bool isInstrument; };

    const Case cases[] {
        { TestPluginPaths::effectVst2(),     TestPluginPaths::effectName,     "Qtfx", false },
        { TestPluginPaths::instrumentVst2(), TestPluginPaths::instrumentName, "Qtin", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file.getFullPathName());
        juce::String log;
        const auto plugins = ardour->scan (c.file, log);

        ASSERT_EQ (plugins.size(), 1) << log;
        EXPECT_EQ (plugins[0].name, c.name);
        EXPECT_EQ (plugins[0].uniqueId, vstIdFromCode (c.code));
        EXPECT_EQ (plugins[0].isInstrument, c.isInstrument);
        EXPECT_GT (ardour->cacheFileFor (c.file).getLastModificationTime().toMilliseconds() / 1000,
                   c.file.getLastModificationTime().toMilliseconds() / 1000)
            << "Ardour ignores a cache that is not newer than the plug-in";
    }

    juce::String log;
    EXPECT_TRUE (ardour->scan (home.getFolder().getChildFile ("absent.so"), log).isEmpty());
}

// A session with a stereo track of a known tone through the test effect: the
// gain set by the session is heard in the export, the plug-in's state comes
// back when the session is opened again, and a value changed and saved then
// is what the next opening hears.
TEST_F (ArdourTest, SessionPlaysThroughThePluginAndKeepsItsState)
{
    juce::String log;
    ASSERT_EQ (ardour->scan (TestPluginPaths::effectVst2(), log).size(), 1) << log;

    const juce::String session ("effect");
    const auto created = ardour->createSession (session, TestPluginPaths::effectName, { { gainIndex, 0.5f }, { toneIndex, 0.8f } });
    ASSERT_TRUE (created.succeeded()) << created.output;
    EXPECT_TRUE (created.pluginLine (0).contains ("name=" + juce::String (TestPluginPaths::effectName))) << created.pluginLine (0);

    const auto tone = makeStereoTone (ArdourWorkstation::sampleRate);
    juce::String error;
    ASSERT_TRUE (ardour->addRegion (session, tone, error)) << error;

    // Ardour keeps the plug-in's own state bytes (its VST2 chunk) in the session.
    EXPECT_TRUE (ardour->savedPluginState (session).contains ("<PARAMETER id=\"gain\" value=\"0.5\"/>"))
        << ardour->savedPluginState (session);

    // Opened in a fresh process: exported at half gain, then the gain set to a quarter and saved.
    const auto firstExport = home.getFolder().getChildFile ("exports/half.wav");
    const auto opened = ardour->openAndExport (session, firstExport, { { "Tone", gainIndex, 0.25f } });
    ASSERT_TRUE (opened.succeeded()) << opened.fault << "\n" << opened.run.output;
    EXPECT_NEAR (opened.run.parameter (0, gainIndex), 0.5, 1.0e-6);
    EXPECT_NEAR (opened.run.parameter (0, toneIndex), 0.8, 1.0e-6);

    auto expected = tone;
    expected.applyGain (0.5f);
    EXPECT_LT (largestDifference (opened.track ("Tone"), expected), renderTolerance);

    // Closed and opened again: the value saved last comes back and is heard.
    const auto secondExport = home.getFolder().getChildFile ("exports/quarter.wav");
    const auto reopened = ardour->openAndExport (session, secondExport);
    ASSERT_TRUE (reopened.succeeded()) << reopened.fault << "\n" << reopened.run.output;
    EXPECT_NEAR (reopened.run.parameter (0, gainIndex), 0.25, 1.0e-6);
    EXPECT_NEAR (reopened.run.parameter (0, toneIndex), 0.8, 1.0e-6);

    expected = tone;
    expected.applyGain (0.25f);
    EXPECT_LT (largestDifference (reopened.track ("Tone"), expected), renderTolerance);
}
