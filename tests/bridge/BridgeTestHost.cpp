/*
 * Gives the whole test program one X error handler, a temporary home whose settings file turns on
 * the bridge's log, and JUCE's GUI runtime, all through a googletest global environment that
 * starts before any test. The static helpers then work on that setup. `bridge` builds a named copy
 * of a built bridge bundle and writes its information file. `load` scans an executable as VST2 and
 * instantiates the first type found. `runUntil` pumps the message loop while polling a condition.
 * The remaining helpers read /proc and the per-process files in the meeting folder, whose names
 * start with this process's ID.
 */
#include "BridgeTestHost.h"
#include "BridgedCopyNames.h"
#include "BridgedInfoPlist.h"
#include "Folders.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <unistd.h>

namespace qarn::test
{

namespace
{
    /** What a workstation does about X errors: notes them and goes on. (JUCE
        installs a handler of its own only in a JUCE application; Xlib's
        default one ends the process, and without a window manager some
        window properties JUCE asks for do not exist.) */
    int ignoreXError (Display*, XErrorEvent*)     { return 0; }

    /** JUCE's message thread and one HOME for the whole program, with the
        bridge's log switched on through Wrapdesk's setting. */
    class BridgeTestEnvironment  : public ::testing::Environment
    {
    public:
        void SetUp() override
        {
            // XInitThreads comes before any other Xlib call, as Xlib requires when several threads
            // use it. The handler is also in place before JUCE opens a display.
            XInitThreads();
            XSetErrorHandler (ignoreXError);

            // The temporary home is made before the settings file is located and written, and both
            // happen before JUCE starts.
            home = std::make_unique<TemporaryHome>();
            Folders::settingsFile().getParentDirectory().createDirectory();
            Folders::settingsFile().replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                                                     "  <VALUE name=\"writeBridgeLogs\" val=\"1\"/>\n</PROPERTIES>\n");
            juceInitialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        }

        void TearDown() override
        {
            // The order is reversed from SetUp: JUCE shuts down while the home it may still touch
            // exists.
            juceInitialiser.reset();
            home.reset();
        }

    private:
        std::unique_ptr<TemporaryHome> home;
        std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juceInitialiser;
    };

    [[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment (new BridgeTestEnvironment);
}

juce::File BridgeTestHost::templateExecutable (bool instrument)
{
    // For an instrument this gives FerrolinkInstrument.vst/Contents/MacOS/FerrolinkInstrument.so
    // under the bundle folder.
    const juce::String base = instrument ? "FerrolinkInstrument" : "Ferrolink";
    return juce::File (QARN_BRIDGE_BUNDLE_DIR).getChildFile (base + ".vst/Contents/MacOS/" + base + ".so");
}

juce::File BridgeTestHost::bridge (const juce::PluginDescription& plugin)
{
    const BridgedCopyNames names (plugin);
    const auto source = names.getBridgeBundle (juce::File (QARN_BRIDGE_BUNDLE_DIR));
    names.destinationFolder.createDirectory();
    // Any copy left by an earlier test is removed first, so the copy holds only the template's
    // files.
    names.bridgedCopy.deleteRecursively();
    EXPECT_TRUE (source.copyDirectoryTo (names.bridgedCopy));

    const auto executables = names.bridgedCopy.getChildFile ("Contents/MacOS");
    const auto executable = executables.getChildFile (names.copyExecutableName);
    // The template executable is renamed to the copy's name, and that renamed file is what the
    // function returns.
    EXPECT_TRUE (executables.getChildFile (names.baseExecutableName).moveFileTo (executable));

    const auto plist = names.bridgedCopy.getChildFile ("Contents/Info.plist");
    plist.replaceWithText (BridgedInfoPlist::edit (plist.loadFileAsString(), names.baseName, names.safeName,
                                                   plugin.manufacturerName, names.fourCharacterCode));

    Folders::informationFolder().createDirectory();
    EXPECT_TRUE (plugin.createXml()->writeTo (names.informationFile));
    return executable;
}

juce::PluginDescription BridgeTestHost::describe (const juce::File& pluginFile, const juce::String& formatName)
{
    std::unique_ptr<juce::AudioPluginFormat> format;

    if (formatName == "VST3")
        format = std::make_unique<juce::VST3PluginFormat>();
    else
        format = std::make_unique<juce::VSTPluginFormat>();

    juce::OwnedArray<juce::PluginDescription> descriptions;
    format->findAllTypesForFile (descriptions, pluginFile.getFullPathName());
    // A file that no format type recognises yields a default, empty description.
    return descriptions.isEmpty() ? juce::PluginDescription() : *descriptions.getFirst();
}

std::unique_ptr<juce::AudioPluginInstance> BridgeTestHost::load (const juce::File& executable,
                                                                 juce::PluginDescription* description)
{
    juce::VSTPluginFormat format;
    juce::OwnedArray<juce::PluginDescription> descriptions;
    format.findAllTypesForFile (descriptions, executable.getFullPathName());

    // Null is returned when the file scans as no VST2 plug-in, and the caller's description is
    // then left untouched.
    if (descriptions.isEmpty())
        return {};

    if (description != nullptr)
        *description = *descriptions.getFirst();

    juce::String error;
    // The creation error text is discarded; the instance is made at 44100 Hz with 256-sample
    // blocks.
    return format.createInstanceFromDescription (*descriptions.getFirst(), 44100.0, 256, error);
}

bool BridgeTestHost::runUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (juce::Time::getMillisecondCounter() < deadline)
    {
        if (condition())
            return true;

        // Each pass pumps messages for at most 10 ms, so the condition is polled about every 10
        // ms.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    }

    // One last check after the deadline counts a condition that became true during the final
    // slice.
    return condition();
}

namespace
{
    /** Whether a process runs Hostling: its program, or the program that
        qemu-i386 runs for it (the arguments are separated by NULs). */
    bool isHostlingCommandLine (const juce::File& commandLineFile)
    {
        juce::MemoryBlock data;
        commandLineFile.loadFileAsData (data);
        juce::StringArray arguments;
        const auto* text = static_cast<const char*> (data.getData());

        // The data is split at NULs, so "qemu-i386\0/usr/bin/Hostling\0" gives two arguments.
        // Trailing bytes with no NUL after them are dropped.
        for (size_t start = 0, i = 0; i < data.getSize(); ++i)
        {
            if (text[i] == 0)
            {
                arguments.add (juce::String::fromUTF8 (text + start, (int) (i - start)));
                start = i + 1;
            }
        }

        // The directory part is stripped, and an index past the end yields an empty string.
        const auto programName = [&] (int i) { return arguments[i].fromLastOccurrenceOf ("/", false, false); };
        return programName (0) == "Hostling" || (programName (0).startsWith ("qemu-i386") && programName (1) == "Hostling");
    }
}

juce::Array<int> BridgeTestHost::runningHostlings()
{
    juce::Array<int> found;

    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        const auto pid = entry.getFile().getFileName().getIntValue();

        if (pid <= 0)
            continue;

        // The stat line reads "pid (name) state ppid …". Because the name may contain ')', the
        // text after the last ')' is taken, for example "S 1234 …".
        const auto stat = entry.getFile().getChildFile ("stat").loadFileAsString();
        const auto rest = stat.fromLastOccurrenceOf (")", false, false).trim();
        // Dropping the one-letter state leaves the parent ID first. Zombies (state Z) are skipped
        // because they no longer run.
        const auto parent = rest.substring (1).trim().getIntValue();

        if (parent == (int) getpid() && ! rest.startsWith ("Z") && isHostlingCommandLine (entry.getFile().getChildFile ("cmdline")))
            found.add (pid);
    }

    return found;
}

BridgeTestHost::Record BridgeTestHost::readRecord (const juce::String& architecture)
{
    Record record;
    // The file holds whitespace-separated numbers. With fewer than three, every field stays zero.
    auto values = juce::StringArray::fromTokens (recordFile (architecture).loadFileAsString(), " \n", {});

    if (values.size() >= 3)
        record = { values[0].getIntValue(), values[1].getIntValue(), values[2].getIntValue() };

    return record;
}

juce::File BridgeTestHost::recordFile (const juce::String& architecture)
{
    juce::String problem;
    // The folder's problem text is ignored. The file name is "<this pid>-<architecture>", for
    // example "4321-x86_64".
    return Folders::meetingFolder (problem).getChildFile (juce::String ((int) getpid()) + "-" + architecture);
}

BridgeTestHost::Health BridgeTestHost::readHealth (int hostlingProcessId)
{
    Health health;
    juce::String problem;
    const auto file = Folders::meetingFolder (problem)
                          .getChildFile (juce::String ((int) getpid()) + "-health-" + juce::String (hostlingProcessId));
    juce::MemoryBlock record;

    // The record has a fixed layout: state at offset 0, fullWaits at 192, silentBlocks at 196. A
    // file shorter than 200 bytes leaves all three at zero.
    if (file.loadFileAsData (record) && record.getSize() >= 200)
    {
        auto* bytes = static_cast<const juce::uint8*> (record.getData());
        std::memcpy (&health.state, bytes, 4);
        std::memcpy (&health.fullWaits, bytes + 192, 4);
        std::memcpy (&health.silentBlocks, bytes + 196, 4);
    }

    return health;
}

bool BridgeTestHost::isStopped (int processId)
{
    const auto stat = juce::File ("/proc/" + juce::String (processId) + "/stat").loadFileAsString();
    const auto rest = stat.fromLastOccurrenceOf (")", false, false).trim();
    // T is stopped by a signal and t is stopped under tracing. A missing process gives empty text
    // and so false.
    return rest.startsWith ("T") || rest.startsWith ("t");
}

juce::File BridgeTestHost::bridgeLog()
{
    // The log carries this process's ID, for example FerrolinkLog-4321.txt.
    return Folders::logFolder().getChildFile ("FerrolinkLog-" + juce::String ((int) getpid()) + ".txt");
}

juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& plugin, const juce::String& name)
{
    // Names are compared as returned with a 64-character limit. The first exact match wins, and
    // null means none matched.
    for (auto* parameter : plugin.getParameters())
        if (parameter->getName (64) == name)
            return parameter;

    return nullptr;
}

} // namespace qarn::test
