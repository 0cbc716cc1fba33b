/*
 * Runs bridged plug-in copies end to end through BridgeTestHost. Most tests make a bridged copy of
 * a test plug-in, load it as a JUCE plug-in instance, and check what the Hostling process does
 * with audio, parameters, MIDI, programs, state, latency and editors. Failure cases are judged by
 * silent output and by lines in the bridge log: a crash, a hang, a lost information file or a
 * killed Hostling. Helpers build sine blocks, compare processed output against a gain, and walk or
 * click X11 windows. The fixture's TearDown waits for every Hostling to exit, so each test must
 * destroy its instances before it returns.
 */
#include <gtest/gtest.h>

#include "BridgeTestHost.h"
#include "BridgedCopyNames.h"
#include "Folders.h"
#include "TestPluginPaths.h"
#include "TestSupport.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <csignal>

namespace
{
using namespace qarn;
using namespace qarn::test;
using Host = BridgeTestHost;

// Every prepare and every sine block uses this size; the split-block check feeds three times as
// many samples.
constexpr int blockSize = 256;

// Packs the first four characters big-endian into one id, the form in which unique ids are
// compared here: "ABCD" gives 0x41424344. Each character goes through uint8 first, so characters
// above 127 do not sign-extend into the upper bytes.
juce::int32 idOfCode (const juce::String& code)
{
    juce::uint32 id = 0;

    for (int i = 0; i < 4; ++i)
        id = (id << 8) | (juce::uint32) (juce::uint8) code[i];

    // The cast keeps the bits, so a code whose first byte is 0x80 or above becomes a negative
    // int32.
    return (juce::int32) id;
}

/** One block of a 440 Hz sine at half scale on both channels. */
juce::AudioBuffer<float> sineBlock (int numChannels = 2)
{
    // Sample i is 0.5·sin(2π·440·i/44100), so the block starts at 0 and covers about 2.55 cycles;
    // every channel gets the same wave.
    juce::AudioBuffer<float> buffer (numChannels, blockSize);

    for (int channel = 0; channel < numChannels; ++channel)
        for (int i = 0; i < blockSize; ++i)
            buffer.setSample (channel, i, 0.5f * std::sin ((float) i * 2.0f * juce::MathConstants<float>::pi * 440.0f / 44100.0f));

    return buffer;
}

/** Processes one sine block; returns the largest difference between the
    output and `gain` times the input (and the output's peak in `peak`). */
float processSine (juce::AudioPluginInstance& plugin, float gain, float* peak = nullptr, juce::MidiBuffer* midi = nullptr)
{
    // At least two channels, more if the plug-in has more inputs or outputs, so processBlock gets
    // a buffer wide enough; only the first two channels are compared below.
    const auto input = sineBlock (juce::jmax (2, plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels()));
    // The copy is processed in place, and input stays untouched as the reference.
    auto buffer = input;
    // processBlock needs a MidiBuffer reference, so an empty one is used when the caller passes
    // none; when midi is given, the events the plug-in returns are left in the caller's buffer.
    juce::MidiBuffer none;
    plugin.processBlock (buffer, midi != nullptr ? *midi : none);

    float worst = 0.0f, loudest = 0.0f;

    for (int channel = 0; channel < 2; ++channel)
    {
        for (int i = 0; i < blockSize; ++i)
        {
            // worst is the largest |out − gain·in|. With gain 0.5 and a plug-in that halves its
            // input it stays near 0; a silent plug-in gives up to 0.25 at the sine's peak. With
            // gain 0, silence gives 0, so silence checks use peak instead.
            worst = juce::jmax (worst, std::abs (buffer.getSample (channel, i) - gain * input.getSample (channel, i)));
            loudest = juce::jmax (loudest, std::abs (buffer.getSample (channel, i)));
        }
    }

    if (peak != nullptr)
        *peak = loudest;

    return worst;
}

// Reads the whole bridge log file on every call and searches it for the text as a plain substring.
bool logHas (const juce::String& text)
{
    return Host::bridgeLog().loadFileAsString().contains (text);
}

// Base fixture for every bridge test; its TearDown adds one shared check, that no Hostling process
// is left running.
class Bridge  : public ::testing::Test
{
protected:
    // Runs after the test body, when the test's local plug-in instances are already destroyed, and
    // allows their Hostlings up to 20000 ms to exit.
    void TearDown() override
    {
        // Every Hostling ends with the last instance that used it.
        EXPECT_TRUE (Host::runUntil ([] { return Host::runningHostlings().isEmpty(); }, 20000))
            << "a Hostling outlived its instances";
    }

    // "VST3" picks the VST3 build and any other format the VST2 one. The scanned name check is
    // non-fatal, so a copy is still bridged and returned when the names differ.
    static juce::File bridgedTestPlugin (const juce::String& name, const juce::String& format = "VST")
    {
        auto file = format == "VST3" ? TestPluginPaths::vst3 (name) : TestPluginPaths::vst2 (name);
        auto description = Host::describe (file, format);
        EXPECT_EQ (description.name, name);
        return Host::bridge (description);
    }

    // The bridged VST2 test effect that most tests load.
    static juce::File effectCopy()      { return bridgedTestPlugin (TestPluginPaths::effectName); }
};

//==============================================================================
/** Saves what the X server shows of a window as a PNG file. */
void savePicture (Display* display, Window window, int width, int height, const juce::File& file)
{
    // XSync waits until the server has handled every request sent so far, so the image reflects
    // what has already been drawn.
    XSync (display, False);

    // When XGetImage fails it returns null, and then no picture is written.
    if (auto* xImage = XGetImage (display, window, 0, 0, (unsigned int) width, (unsigned int) height, AllPlanes, ZPixmap))
    {
        juce::Image image (juce::Image::RGB, width, height, false);

        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
            {
                const auto pixel = XGetPixel (xImage, x, y);
                // The shifts read red from bits 16–23, green from 8–15 and blue from 0–7, which is
                // how a 24- or 32-bit TrueColor visual lays out a pixel.
                image.setPixelAt (x, y, juce::Colour ((juce::uint8) (pixel >> 16), (juce::uint8) (pixel >> 8), (juce::uint8) pixel));
            }

        XDestroyImage (xImage);
        // FileOutputStream writes after the end of an existing file, so the old picture is deleted
        // first to leave only the new PNG.
        file.deleteFile();
        juce::FileOutputStream out (file);
        juce::PNGImageFormat().writeImageToStream (image, out);
    }
}

/** A window of the test's own holding a plug-in's editor. */
struct EditorWindow  : juce::DocumentWindow
{
    // Borderless: no native title bar and a zero-height JUCE title bar, so the content sits at the
    // window's origin and pictures show only the editor. With setContentOwned's resize flag the
    // window follows the editor's size, which the tests read through getContentComponent.
    explicit EditorWindow (juce::AudioPluginInstance& plugin)
        : DocumentWindow ("Bridge editor test", juce::Colours::black, 0, false)
    {
        setUsingNativeTitleBar (false);
        setTitleBarHeight (0);
        setContentOwned (plugin.createEditorIfNeeded(), true);
        setTopLeftPosition (40, 40);
        addToDesktop (0);
        setVisible (true);
    }

    // Deletes the owned editor before the window base is destroyed, so a window must go before the
    // plug-in that made its editor.
    ~EditorWindow() override    { clearContentComponent(); }

    // The peer's native handle is the X window id. getPeer is non-null only while the window is on
    // the desktop, which the constructor arranges.
    Window xWindow()            { return (Window) (juce::pointer_sized_uint) getPeer()->getNativeHandle(); }
};

//==============================================================================
struct TemplateCase { bool instrument; const char* name; };

// Parameterised over the two template executables, effect and instrument.
class BridgeTemplate  : public Bridge, public ::testing::WithParamInterface<TemplateCase> {};

// Loads a bare template executable that bridges nothing. It must still describe itself, output
// silence, start no Hostling, log why it is not usable, and show the reason in its editor.
TEST_P (BridgeTemplate, LoadsSilentlyAndSaysWhatToDo)
{
    juce::PluginDescription description;
    auto plugin = Host::load (Host::templateExecutable (GetParam().instrument), &description);
    ASSERT_NE (plugin, nullptr);

    EXPECT_EQ (description.descriptiveName, GetParam().name);
    EXPECT_EQ (description.manufacturerName, "QARN");
    EXPECT_EQ (description.uniqueId, idOfCode ("Ziza"));
    EXPECT_EQ (description.isInstrument, GetParam().instrument);

    plugin->prepareToPlay (44100.0, blockSize);
    float peak = 1.0f;
    // With gain 0 the returned difference tells nothing about silence, so the check rests on peak.
    processSine (*plugin, 0.0f, &peak);
    EXPECT_EQ (peak, 0.0f);
    EXPECT_TRUE (Host::runningHostlings().isEmpty());
    EXPECT_TRUE (logHas ("not usable: This is the bridge template \"" + juce::String (GetParam().name) + "\""));

    // Its editor says what is wrong (the picture is saved to be looked at).
    {
        // A content width of 520 is the bridge editor's problem layout, the same width
        // findBridgeEditorWindow looks for.
        EditorWindow window (*plugin);
        auto* display = XOpenDisplay (nullptr);
        ASSERT_NE (display, nullptr);
        EXPECT_TRUE (Host::runUntil ([&] { return window.getContentComponent()->getWidth() == 520; }));
        // The condition is never true, so this only spends its 500 ms limit, giving the editor
        // time to paint before the picture.
        Host::runUntil ([] { return false; }, 500);
        const auto picture = juce::File (QARN_SCREENSHOT_DIR).getChildFile (juce::String (GetParam().name) + "-template-editor.png");
        savePicture (display, window.xWindow(), window.getWidth(), window.getHeight(), picture);
        EXPECT_TRUE (picture.existsAsFile());
        XCloseDisplay (display);
    }
}

// The third argument names each case after its name field, so the runs show as the two template
// names.
INSTANTIATE_TEST_SUITE_P (Templates, BridgeTemplate,
                          ::testing::Values (TemplateCase { false, "Ferrolink" },
                                             TemplateCase { true, "FerrolinkInstrument" }),
                          [] (const auto& info) { return std::string (info.param.name); });

// Deleting the information file after bridging leaves a copy that cannot know what to load. It
// must still load, play silence and log the reason.
TEST_F (Bridge, CopyWithoutItsInformationFileLoadsSilentAndExplains)
{
    auto description = Host::describe (TestPluginPaths::effectVst2());
    // The copy's files are named from this description, and BridgedCopyNames derives the same
    // information file path from it.
    description.name = "Lost Effect";
    const auto copy = Host::bridge (description);
    ASSERT_TRUE (BridgedCopyNames (description).informationFile.deleteFile());

    auto plugin = Host::load (copy);
    ASSERT_NE (plugin, nullptr);
    plugin->prepareToPlay (44100.0, blockSize);

    float peak = 1.0f;
    processSine (*plugin, 0.0f, &peak);
    EXPECT_EQ (peak, 0.0f);
    EXPECT_TRUE (logHas ("has lost its information file"));
}

// The copy must present the bridged plug-in's names, parameters, programs and channels, and a
// unique id taken from its own four-character code, all served by one Hostling.
TEST_F (Bridge, CopyShowsTheBridgedPluginsIdentity)
{
    auto original = Host::describe (TestPluginPaths::effectVst2());
    const BridgedCopyNames names (original);

    juce::PluginDescription description;
    auto plugin = Host::load (Host::bridge (original), &description);
    ASSERT_NE (plugin, nullptr);

    // JUCE's hosting names a VST2 plug-in after its file and keeps the name the
    // plug-in gives (the one other workstations list) as the descriptive name.
    EXPECT_EQ (description.descriptiveName, "Qarn Test Effect") << Host::bridgeLog().loadFileAsString();
    EXPECT_EQ (plugin->getName(), "Qarn Test Effect");
    EXPECT_EQ (description.manufacturerName, "-");
    EXPECT_EQ (description.uniqueId, idOfCode (names.fourCharacterCode));
    EXPECT_FALSE (description.isInstrument);

    juce::StringArray parameterNames, programNames;

    for (auto* parameter : plugin->getParameters())
        parameterNames.add (parameter->getName (64));

    for (int i = 0; i < plugin->getNumPrograms(); ++i)
        programNames.add (plugin->getProgramName (i));

    // Order matters: Macro, Motion and Trigger at indices 3, 5 and 7 are the indices the gesture
    // test below expects.
    EXPECT_EQ (parameterNames, juce::StringArray ({ "Gain", "Tone", "Mode", "Macro", "Lock", "Motion", "Latency", "Trigger" }));
    EXPECT_EQ (programNames, juce::StringArray ({ "Init", "Bright", "Dark" }));
    EXPECT_TRUE (findParameter (*plugin, "Gain")->isAutomatable());
    EXPECT_FALSE (findParameter (*plugin, "Lock")->isAutomatable());
    EXPECT_EQ (plugin->getTotalNumInputChannels(), 2);
    EXPECT_EQ (plugin->getTotalNumOutputChannels(), 2);
    EXPECT_EQ (Host::runningHostlings().size(), 1);
}

TEST_F (Bridge, AudioParametersAndMidiGoThroughHostling)
{
    auto plugin = Host::load (effectCopy());
    ASSERT_NE (plugin, nullptr);
    plugin->prepareToPlay (44100.0, blockSize);

    // At gain 1 the output must equal the input within 1e-6.
    EXPECT_LT (processSine (*plugin, 1.0f), 1.0e-6f);

    // The workstation sets the gain; the sound follows once Hostling has it.
    auto* gain = findParameter (*plugin, "Gain");
    gain->setValueNotifyingHost (0.5f);
    // The new gain reaches Hostling asynchronously, so blocks are processed again until one comes
    // back halved.
    EXPECT_TRUE (Host::runUntil ([&] { return processSine (*plugin, 0.5f) < 1.0e-6f; }));
    EXPECT_EQ (gain->getCurrentValueAsText(), "0.50");

    // Blocks larger than the prepared size are passed on in parts.
    {
        // 768 samples against a prepare of 256. The impulse at sample 517 falls in the third part
        // at offset 5, and coming out as 0.5 there shows that each part keeps its position and
        // gain.
        auto input = juce::AudioBuffer<float> (2, blockSize * 3);
        input.clear();
        input.setSample (0, blockSize * 2 + 5, 1.0f);
        juce::MidiBuffer midi;
        plugin->processBlock (input, midi);
        EXPECT_FLOAT_EQ (input.getSample (0, blockSize * 2 + 5), 0.5f);
    }

    // Notes come back an octave higher, at their own sample positions.
    juce::MidiBuffer midi;
    // Note 60 at sample 17. The buffer must come back holding only note 72, twelve semitones up,
    // at the same sample.
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 17);
    processSine (*plugin, 0.5f, nullptr, &midi);

    juce::Array<int> notes, positions;

    for (const auto metadata : midi)
    {
        notes.add (metadata.getMessage().getNoteNumber());
        positions.add (metadata.samplePosition);
    }

    EXPECT_EQ (notes, juce::Array<int> ({ 72 }));
    EXPECT_EQ (positions, juce::Array<int> ({ 17 }));
}

TEST_F (Bridge, ChangesAndGesturesInThePluginReachTheWorkstation)
{
    auto plugin = Host::load (effectCopy());
    ASSERT_NE (plugin, nullptr);

    // Listener calls may arrive on other threads than the test's, so events are guarded by a lock
    // and read as a copy.
    struct Recorder  : juce::AudioProcessorParameter::Listener
    {
        void parameterValueChanged (int index, float value) override
        {
            const juce::ScopedLock guard (lock);
            events.add ("value " + juce::String (index) + " " + juce::String (value, 2));
        }

        void parameterGestureChanged (int index, bool starting) override
        {
            const juce::ScopedLock guard (lock);
            events.add ((starting ? "begin " : "end ") + juce::String (index));
        }

        juce::StringArray get() const      { const juce::ScopedLock guard (lock); return events; }

        juce::CriticalSection lock;
        juce::StringArray events;
    } recorder;

    for (auto* parameter : plugin->getParameters())
        parameter->addListener (&recorder);

    // Setting Trigger (index 7) is expected to move Macro (3) and Motion (5) to 0.75, each inside
    // its own begin/end gesture, in that order.
    findParameter (*plugin, "Trigger")->setValueNotifyingHost (1.0f);

    const juce::StringArray expected { "begin 3", "value 3 0.75", "end 3", "begin 5", "value 5 0.75", "end 5" };

    EXPECT_TRUE (Host::runUntil ([&]
    {
        auto events = recorder.get();
        // removeString drops every copy of Trigger's own change, however many times it is
        // reported, before the lists are compared.
        events.removeString ("value 7 1.00");
        return events == expected;
    })) << recorder.get().joinIntoString (", ");

    // The workstation-side parameter must hold the new value, not just have sent the notification.
    EXPECT_FLOAT_EQ (findParameter (*plugin, "Macro")->getValue(), 0.75f);

    // Listeners are removed before recorder goes out of scope, since the parameters outlive it.
    for (auto* parameter : plugin->getParameters())
        parameter->removeListener (&recorder);
}

TEST_F (Bridge, ProgramsStateAndLatency)
{
    const auto copy = effectCopy();
    juce::MemoryBlock state;

    {
        auto plugin = Host::load (copy);
        ASSERT_NE (plugin, nullptr);
        plugin->prepareToPlay (44100.0, blockSize);
        EXPECT_EQ (plugin->getLatencySamples(), 0);

        // In the test effect, program 1 sets Tone to about 0.9. The value is read back once
        // Hostling reports it.
        plugin->setCurrentProgram (1);
        EXPECT_EQ (plugin->getCurrentProgram(), 1);
        EXPECT_TRUE (Host::runUntil ([&] { return std::abs (findParameter (*plugin, "Tone")->getValue() - 0.9f) < 1.0e-4f; }));

        // A VST2 host renames only the current program.
        plugin->changeProgramName (1, "Brighter");
        EXPECT_EQ (plugin->getProgramName (1), "Brighter");

        findParameter (*plugin, "Gain")->setValueNotifyingHost (0.25f);
        // The test expects Latency at 0.25 to be reported as 1024 samples.
        findParameter (*plugin, "Latency")->setValueNotifyingHost (0.25f);

        // The latency is reported again when the workstation prepares
        // (stopping and starting, as when playback starts).
        EXPECT_TRUE (Host::runUntil ([&]
        {
            // Each attempt stops and prepares again, because the new latency only shows after a
            // prepare.
            plugin->releaseResources();
            plugin->prepareToPlay (44100.0, blockSize);
            return plugin->getLatencySamples() == 1024;
        })) << plugin->getLatencySamples() << Host::bridgeLog().loadFileAsString();

        plugin->getStateInformation (state);
        EXPECT_GT (state.getSize(), 0u);
    }

    // A fresh load of the same copy starts from its defaults, so Gain differs from 0.25 until the
    // state is set.
    auto restored = Host::load (copy);
    ASSERT_NE (restored, nullptr);
    EXPECT_NE (findParameter (*restored, "Gain")->getValue(), 0.25f);

    // The state goes to Hostling from the copy's own thread; the values and
    // programs follow once Hostling has it.
    restored->setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_TRUE (Host::runUntil ([&]
    {
        return findParameter (*restored, "Gain")->getValue() == 0.25f
                 && std::abs (findParameter (*restored, "Tone")->getValue() - 0.9f) < 1.0e-4f
                 && restored->getCurrentProgram() == 1 && restored->getProgramName (1) == "Brighter";
    }));

    // Prepared after restoring; the block must come back at a quarter of its level, matching the
    // restored gain.
    restored->prepareToPlay (44100.0, blockSize);
    EXPECT_LT (processSine (*restored, 0.25f), 1.0e-6f);

    juce::MemoryBlock again;
    restored->getStateInformation (again);
    // The state read back must be byte-for-byte equal to the saved one, so program, name and
    // parameter values round-trip.
    EXPECT_EQ (again, state);
}

TEST_F (Bridge, KilledHostlingMeansSilenceThenRecoveryWithTheState)
{
    auto plugin = Host::load (effectCopy());
    ASSERT_NE (plugin, nullptr);
    plugin->prepareToPlay (44100.0, blockSize);

    findParameter (*plugin, "Gain")->setValueNotifyingHost (0.5f);
    // Renaming program 0 puts a mark into the state that the recovered instance must still carry.
    plugin->changeProgramName (0, "Kept");
    ASSERT_TRUE (Host::runUntil ([&] { return processSine (*plugin, 0.5f) < 1.0e-6f; }));

    juce::MemoryBlock state;
    plugin->getStateInformation (state);

    // Exactly one Hostling serves this instance. SIGKILL ends it without any chance to clean up.
    const auto hostlings = Host::runningHostlings();
    ASSERT_EQ (hostlings.size(), 1);
    ASSERT_EQ (::kill (hostlings[0], SIGKILL), 0);

    // Silent from some block on, and silent every block after it.
    float peak = 1.0f;
    // Blocks may still sound for a while after the kill; the wait ends at the first silent block.
    EXPECT_TRUE (Host::runUntil ([&] { processSine (*plugin, 0.5f, &peak); return peak == 0.0f; }));

    for (int i = 0; i < 20; ++i)
    {
        processSine (*plugin, 0.5f, &peak);
        EXPECT_EQ (peak, 0.0f);
    }

    // The next prepare starts a fresh Hostling with the plug-in as it was
    // (on the copy's own thread: blocks are silent until it runs).
    plugin->releaseResources();
    // Recovery is triggered by prepare: releaseResources then prepareToPlay starts a new Hostling,
    // which is given up to 60000 ms to log the restart.
    plugin->prepareToPlay (44100.0, blockSize);
    EXPECT_TRUE (Host::runUntil ([&] { return logHas ("started again, state restored"); }, 60000))
        << Host::bridgeLog().loadFileAsString();
    const auto fresh = Host::runningHostlings();
    ASSERT_EQ (fresh.size(), 1) << Host::bridgeLog().loadFileAsString();
    // A different process id shows a real restart rather than the old process surviving.
    EXPECT_NE (fresh[0], hostlings[0]);
    EXPECT_LT (processSine (*plugin, 0.5f), 1.0e-6f);

    juce::MemoryBlock after;
    plugin->getStateInformation (after);
    // The state after recovery must equal the one saved before the kill, including the program
    // name "Kept".
    EXPECT_EQ (after, state);
    EXPECT_TRUE (logHas ("started again, state restored"));
}

TEST_F (Bridge, CopiesAndInstancesInOneProcessShareOneHostling)
{
    const auto effect = effectCopy();
    const auto instrument = bridgedTestPlugin (TestPluginPaths::instrumentName);

    {
        auto first = Host::load (effect);
        auto second = Host::load (effect);
        juce::PluginDescription instrumentDescription;
        auto third = Host::load (instrument, &instrumentDescription);
        ASSERT_TRUE (first != nullptr && second != nullptr && third != nullptr);
        EXPECT_TRUE (instrumentDescription.isInstrument);
        EXPECT_EQ (instrumentDescription.descriptiveName, "Qarn Test Instrument");

        // Two copies and three instances share one Hostling, and the x86_64 record counts 3
        // instances.
        EXPECT_EQ (Host::runningHostlings().size(), 1);
        EXPECT_EQ (Host::readRecord ("x86_64").count, 3);

        for (auto* plugin : { first.get(), second.get() })
        {
            plugin->prepareToPlay (44100.0, blockSize);
            EXPECT_LT (processSine (*plugin, 1.0f), 1.0e-6f);
        }

        // Dropping one instance lowers the count to 2 while the first keeps playing through the
        // same Hostling.
        second.reset();
        EXPECT_EQ (Host::readRecord ("x86_64").count, 2);
        EXPECT_LT (processSine (*first, 1.0f), 1.0e-6f);
    }

    // Leaving the scope destroys all three instances, so the count must reach 0 and the log must
    // note the last instance.
    EXPECT_EQ (Host::readRecord ("x86_64").count, 0);
    EXPECT_TRUE (logHas ("last instance gone"));
}

TEST_F (Bridge, PluginThatCrashesWhileLoadingGivesAClearMessage)
{
    // Described by hand: loading it here would take the test down.
    juce::PluginDescription description;
    description.name = TestPluginPaths::crashOnLoadName;
    description.pluginFormatName = "VST";
    description.manufacturerName = "QARN";
    description.fileOrIdentifier = TestPluginPaths::crashOnLoadVst2().getFullPathName();

    // Loading must still succeed, because the crash happens inside Hostling. The copy plays
    // silence and logs the plug-in's name with the cause.
    auto plugin = Host::load (Host::bridge (description));
    ASSERT_NE (plugin, nullptr);
    plugin->prepareToPlay (44100.0, blockSize);

    float peak = 1.0f;
    processSine (*plugin, 0.0f, &peak);
    EXPECT_EQ (peak, 0.0f);
    EXPECT_TRUE (logHas ("\"Qarn Crash On Load\" crashed its own Hostling while it was loading"));
}

// Each block is expected back silent. The test can only finish if processBlock stops waiting on
// the hung Hostling, and TearDown then needs that Hostling gone.
TEST_F (Bridge, PluginThatHangsWhilePlayingCostsTheAudioThreadABoundedWait)
{
    auto plugin = Host::load (bridgedTestPlugin (TestPluginPaths::hangInProcessName));
    ASSERT_NE (plugin, nullptr);
    plugin->prepareToPlay (44100.0, blockSize);

    // The block that Hostling never answers returns, silent, and so does every later one.
    for (int i = 0; i < 5; ++i)
    {
        float peak = 1.0f;
        processSine (*plugin, 0.0f, &peak);
        EXPECT_EQ (peak, 0.0f);
    }
}

TEST_F (Bridge, PluginThatHangsWhileLoadingGivesAClearMessageInBoundedTime)
{
    juce::PluginDescription description;
    description.name = "Hangs While Loading";
    description.pluginFormatName = "VST";
    description.manufacturerName = "QARN";
    // The hanging plug-in's path is supplied as a build-time macro.
    description.fileOrIdentifier = QARN_HANGING_PLUGIN;

    // Created once, without the scan that would create it a first time.
    juce::PluginDescription copyDescription;
    copyDescription.pluginFormatName = "VST";
    copyDescription.fileOrIdentifier = Host::bridge (description).getFullPathName();
    juce::String error;
    // The copy is loaded straight from its file. The call returns only after the bridge gives up
    // on the 30-second load and stops the Hostling, so none is running afterwards.
    auto plugin = juce::VSTPluginFormat().createInstanceFromDescription (copyDescription, 44100.0, blockSize, error);
    ASSERT_NE (plugin, nullptr) << error;
    EXPECT_TRUE (logHas ("\"Hangs While Loading\" did not finish loading within 30 seconds, so its own Hostling was stopped"));
    EXPECT_TRUE (Host::runningHostlings().isEmpty());

    plugin->prepareToPlay (44100.0, blockSize);
    float peak = 1.0f;
    processSine (*plugin, 0.0f, &peak);
    EXPECT_EQ (peak, 0.0f);
}

TEST_F (Bridge, Vst3PluginThroughItsAudioUnitBundle)
{
    // Wrapdesk bridges every format but VST into the .component bundle; the
    // executable inside is the same bridge plug-in.
    const auto copy = bridgedTestPlugin (TestPluginPaths::effectName, "VST3");
    // The copy's path must lie inside a .component bundle.
    EXPECT_TRUE (copy.getFullPathName().contains (".component/"));

    auto plugin = Host::load (copy);
    ASSERT_NE (plugin, nullptr);
    plugin->prepareToPlay (44100.0, blockSize);
    findParameter (*plugin, "Gain")->setValueNotifyingHost (0.5f);
    EXPECT_TRUE (Host::runUntil ([&] { return processSine (*plugin, 0.5f) < 1.0e-6f; }));
}

//==============================================================================
/** The windows under an X window, depth first, with their sizes. */
void collectWindows (Display* display, Window window, int depth, juce::StringArray& out, int& deepest300x200)
{
    XWindowAttributes attributes {};

    if (XGetWindowAttributes (display, window, &attributes) != 0)
    {
        // Each line is indented two spaces per level, then gives the window id in hex, its size,
        // and " viewable" when the window is mapped and visible.
        out.add (juce::String::repeatedString ("  ", depth) + juce::String::toHexString ((juce::int64) window)
                   + " " + juce::String (attributes.width) + "x" + juce::String (attributes.height)
                   + (attributes.map_state == IsViewable ? " viewable" : ""));

        // Keeps the greatest depth of any viewable 300 x 200 window; a caller's −1 stays when
        // there is none.
        if (attributes.width == 300 && attributes.height == 200 && attributes.map_state == IsViewable)
            deepest300x200 = juce::jmax (deepest300x200, depth);
    }

    // A window whose attributes cannot be read is still searched; the child list from XQueryTree
    // is freed with XFree.
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;

    if (XQueryTree (display, window, &root, &parent, &children, &count) != 0)
    {
        for (unsigned int i = 0; i < count; ++i)
            collectWindows (display, children[i], depth + 1, out, deepest300x200);

        if (children != nullptr)
            XFree (children);
    }
}

/** The bridge's own editor window under `top`: the viewable window of the
    problem layout's size (520 x 220). */
Window findBridgeEditorWindow (Display* display, Window window)
{
    XWindowAttributes attributes {};

    // A match must be viewable, exactly 520 x 220, and have no child windows, so the innermost
    // window of that size is returned rather than a wrapper of the same size.
    if (XGetWindowAttributes (display, window, &attributes) != 0 && attributes.width == 520
         && attributes.height == 220 && attributes.map_state == IsViewable)
    {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        XQueryTree (display, window, &root, &parent, &children, &count);

        if (children != nullptr)
            XFree (children);

        if (count == 0)
            return window;
    }

    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;

    // Otherwise the children are searched depth first in order, stopping at the first match; 0
    // means none was found.
    if (XQueryTree (display, window, &root, &parent, &children, &count) != 0)
    {
        for (unsigned int i = 0; i < count && found == 0; ++i)
            found = findBridgeEditorWindow (display, children[i]);

        if (children != nullptr)
            XFree (children);
    }

    return found;
}

/** Presses the bridge editor's "Start again" button: a click sent to the
    bridge's own window at the button (laid out at the bottom left, 120 x 28
    with a margin of 16), so that no other window on the display can take it. */
bool pressStartAgain (Display* display, Window top)
{
    XSync (display, False);
    const auto window = findBridgeEditorWindow (display, top);

    if (window == 0)
        return false;

    // Press, then release, each sent with XSendEvent straight to the found window, so the click
    // does not depend on where the pointer is or how windows are stacked.
    for (const auto type : { ButtonPress, ButtonRelease })
    {
        XEvent event {};
        event.xbutton.type = type;
        event.xbutton.display = display;
        event.xbutton.window = window;
        event.xbutton.root = DefaultRootWindow (display);
        event.xbutton.subwindow = None;
        event.xbutton.time = CurrentTime;
        // 16 + 60 is the middle of the 120-wide button, 16 in from the left edge.
        event.xbutton.x = 16 + 60;
        // 220 − 16 − 14 = 190, the middle of the 28-high button that sits 16 above the bottom of
        // the 220-high window.
        event.xbutton.y = 220 - 16 - 14;
        event.xbutton.button = Button1;
        // The release carries Button1Mask because the button is still down at that moment, as in a
        // real release event.
        event.xbutton.state = type == ButtonRelease ? Button1Mask : 0;
        event.xbutton.same_screen = True;

        // XSendEvent returns 0 when the event cannot be converted for sending, and the press then
        // counts as failed.
        if (XSendEvent (display, window, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &event) == 0)
            return false;

        XFlush (display);
    }

    return true;
}

TEST_F (Bridge, EditorOfThePluginIsEmbeddedInTheWorkstationsWindow)
{
    auto plugin = Host::load (effectCopy());
    ASSERT_NE (plugin, nullptr);

    EditorWindow window (*plugin);

    auto* display = XOpenDisplay (nullptr);
    ASSERT_NE (display, nullptr);
    const auto top = window.xWindow();

    juce::StringArray tree;
    // −1 means no viewable 300 x 200 window has been found yet.
    int depth = -1;

    // The test effect's editor (300 x 200) appears inside the bridge's window,
    // which is inside the host's editor window, inside the test's window.
    EXPECT_TRUE (Host::runUntil ([&]
    {
        tree.clear();
        depth = -1;
        XSync (display, False);
        collectWindows (display, top, 0, tree, depth);
        // A depth of at least 3 puts the plug-in's 300 x 200 editor three levels under the test's
        // window, and the content must have taken that size.
        return depth >= 3 && window.getContentComponent()->getWidth() == 300
                 && window.getContentComponent()->getHeight() == 200;
    })) << tree.joinIntoString ("\n");

    // A picture of the test's window, as the X server shows it (the
    // plug-in's editor belongs to Hostling, another process).
    Host::runUntil ([] { return false; }, 500);
    const auto picture = juce::File (QARN_SCREENSHOT_DIR).getChildFile ("bridge-editor.png");
    savePicture (display, top, window.getWidth(), window.getHeight(), picture);
    EXPECT_TRUE (picture.existsAsFile());

    // When Hostling goes, the editor says so in the same window.
    const auto hostlings = Host::runningHostlings();
    ASSERT_EQ (hostlings.size(), 1);
    ASSERT_EQ (::kill (hostlings[0], SIGKILL), 0);
    // After the kill, the content must switch to the 520-wide problem layout in the same window.
    EXPECT_TRUE (Host::runUntil ([&] { return window.getContentComponent()->getWidth() == 520; }));
    Host::runUntil ([] { return false; }, 500);
    const auto lostPicture = juce::File (QARN_SCREENSHOT_DIR).getChildFile ("bridge-editor-hostling-lost.png");
    savePicture (display, top, window.getWidth(), window.getHeight(), lostPicture);
    EXPECT_TRUE (lostPicture.existsAsFile());

    // Its "Start again" button brings the plug-in and its editor back. The
    // click goes to the bridge's own window, wherever it is on the screen
    // and whatever other windows cover it.
    ASSERT_TRUE (pressStartAgain (display, top)) << tree.joinIntoString ("\n");

    EXPECT_TRUE (Host::runUntil ([&]
    {
        // Recovery means one Hostling is running again and the content is back at the editor's
        // width of 300.
        return Host::runningHostlings().size() == 1 && window.getContentComponent()->getWidth() == 300;
    }, 60000)) << Host::bridgeLog().loadFileAsString();
    EXPECT_TRUE (logHas ("starting again: starting Hostling and loading the plug-in"));

    XCloseDisplay (display);
}

//==============================================================================
TEST_F (Bridge, ThirtyTwoBitPluginThroughTheI386HostlingUnderQemu)
{
    const juce::File zynReverb ("/usr/lib/vst/ZynReverb.so");
    const auto i386Hostling = juce::File (QARN_I386_BIN_DIR).getChildFile ("Hostling");

    // Skipped unless the 32-bit reverb plug-in, the i386 Hostling build and the i386 emulator are
    // all installed.
    if (! zynReverb.existsAsFile() || ! i386Hostling.existsAsFile() || ! juce::File ("/usr/bin/qemu-i386").existsAsFile())
        GTEST_SKIP() << "needs ZynReverb (zynaddsubfx-vst:i386), build-i386/bin/Hostling and qemu-i386";

    // Emulated on every machine, so that the path that some kernels need is tested everywhere.
    setenv ("QARN_I386_LAUNCH", "qemu", 1);

    juce::PluginDescription description;
    description.name = "ZynReverb";
    description.pluginFormatName = "VST";
    description.manufacturerName = "ZynAddSubFX";
    description.fileOrIdentifier = zynReverb.getFullPathName();
    // Filled in by hand because no scan is done here, so the stereo layout is stated explicitly.
    description.numInputChannels = description.numOutputChannels = 2;

    juce::PluginDescription seen;
    auto plugin = Host::load (Host::bridge (description), &seen);
    ASSERT_NE (plugin, nullptr);
    EXPECT_EQ (seen.descriptiveName, "ZynReverb");
    EXPECT_GT (plugin->getParameters().size(), 0);
    EXPECT_TRUE (logHas ("i386 under qemu-i386"));

    plugin->prepareToPlay (44100.0, blockSize);

    // An impulse, then a tail that the reverb makes.
    float tail = 0.0f;
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;

    // Forty blocks with a unit impulse on both channels in block 0. Only blocks 3 and later count
    // toward the tail, so the reverb must still sound at least 768 samples after the impulse.
    for (int block = 0; block < 40; ++block)
    {
        buffer.clear();

        if (block == 0)
            buffer.setSample (0, 0, 1.0f), buffer.setSample (1, 0, 1.0f);

        plugin->processBlock (buffer, midi);

        if (block > 2)
            tail = juce::jmax (tail, buffer.getMagnitude (0, blockSize));

        // ASSERT stops at the first sample that is NaN or infinite.
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < blockSize; ++i)
                ASSERT_TRUE (std::isfinite (buffer.getSample (channel, i)));
    }

    EXPECT_GT (tail, 0.0f);
    // The i386 record must count exactly this one instance.
    EXPECT_EQ (Host::readRecord ("i386").count, 1);
}

} // namespace
