// BridgeInterfaceBenchmark: the longest call a bridged copy makes the
// workstation's interface thread wait, per fault of Hostling, side by side
// with the same calls while Hostling is well, for both audio transports.
// The calls are those a workstation makes while playing and saving: the
// state, a parameter's text, a program's name, setting a parameter, a
// program change, stopping and starting playback, and deleting an instance.
//
//   BridgeInterfaceBenchmark [--rounds N]

#include "BridgedCopyNames.h"
#include "BridgedInfoPlist.h"
#include "Folders.h"
#include "TestPluginPaths.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <csignal>
#include <iostream>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

namespace qarn
{

namespace
{
    void say (const juce::String& text)    { std::cout << text << std::endl; }

    constexpr int blockSize = 256;

    // Unlike the fault benchmark's copy, this one goes straight to names.bridgedCopy, replacing
    // any earlier copy, and every row loads the same copy.
    juce::File bridge (const juce::PluginDescription& plugin)
    {
        const BridgedCopyNames names (plugin);
        names.destinationFolder.createDirectory();
        names.bridgedCopy.deleteRecursively();
        names.getBridgeBundle (juce::File (QARN_BRIDGE_BUNDLE_DIR)).copyDirectoryTo (names.bridgedCopy);

        const auto executables = names.bridgedCopy.getChildFile ("Contents/MacOS");
        const auto executable = executables.getChildFile (names.copyExecutableName);
        executables.getChildFile (names.baseExecutableName).moveFileTo (executable);

        const auto plist = names.bridgedCopy.getChildFile ("Contents/Info.plist");
        plist.replaceWithText (BridgedInfoPlist::edit (plist.loadFileAsString(), names.baseName, names.safeName,
                                                       plugin.manufacturerName, names.fourCharacterCode));
        Folders::informationFolder().createDirectory();
        plugin.createXml()->writeTo (names.informationFile);
        return executable;
    }

    // Returns null when the scan finds no description; unlike the fault benchmark, it does not
    // call prepareToPlay, which the caller does.
    std::unique_ptr<juce::AudioPluginInstance> load (const juce::File& executable)
    {
        juce::VSTPluginFormat format;
        juce::OwnedArray<juce::PluginDescription> descriptions;
        format.findAllTypesForFile (descriptions, executable.getFullPathName());

        if (descriptions.isEmpty())
            return {};

        juce::String error;
        return format.createInstanceFromDescription (*descriptions.getFirst(), 44100.0, blockSize, error);
    }

    // Checks the condition, and between checks runs the message loop for up to 10 ms so that work
    // queued on the message thread can proceed. After the deadline it returns the condition's
    // result once more, so a late success still counts.
    bool runUntil (const std::function<bool()>& condition, int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (juce::Time::getMillisecondCounter() < deadline)
        {
            if (condition())
                return true;

            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
        }

        return condition();
    }

    // Same /proc scan as in the fault benchmark: non-zombie direct children of this process whose
    // command line contains "Hostling".
    juce::Array<int> runningHostlings()
    {
        juce::Array<int> found;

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

    // Searches the parameters by name, with names cut to 64 characters; workstationCalls
    // dereferences the result without a check, so the copy must have a parameter named "Gain".
    juce::AudioProcessorParameter* gainOf (juce::AudioPluginInstance& plugin)
    {
        for (auto* parameter : plugin.getParameters())
            if (parameter->getName (64) == "Gain")
                return parameter;

        return nullptr;
    }

    /** Output equals gain times input for a block of noise. */
    bool plays (juce::AudioPluginInstance& plugin, float gain)
    {
        juce::AudioBuffer<float> input (2, blockSize);
        // Seed 1 gives the same noise, in the range [-0.5, 0.5), on every call. With gain 0.5, an
        // input of 0.3 must come out within 1e-6 of 0.15 on every sample of both channels.
        juce::Random random (1);

        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < blockSize; ++i)
                input.setSample (channel, i, random.nextFloat() - 0.5f);

        // The processed buffer is a copy, so the untouched input is still there to compare
        // against.
        auto buffer = input;
        juce::MidiBuffer midi;
        plugin.processBlock (buffer, midi);

        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < blockSize; ++i)
                if (std::abs (buffer.getSample (channel, i) - gain * input.getSample (channel, i)) > 1.0e-6f)
                    return false;

        return true;
    }

    // Keeps the longest time measured and the name of that call; a later call that only ties does
    // not replace it. Both start empty, at 0 ms.
    struct Worst
    {
        double ms = 0.0;
        juce::String call;

        template <typename Call>
        void time (const juce::String& name, Call&& c)
        {
            const auto start = juce::Time::getMillisecondCounterHiRes();
            c();
            const auto took = juce::Time::getMillisecondCounterHiRes() - start;

            if (took > ms)
            {
                ms = took;
                call = name;
            }
        }
    };

    /** The calls a workstation makes, `rounds` times, then stopping and
        starting playback and deleting another instance. */
    void workstationCalls (juce::AudioPluginInstance& plugin, std::unique_ptr<juce::AudioPluginInstance>& sibling,
                           int rounds, Worst& worst)
    {
        // Each round makes five calls; the playback stop and start and the deletion of the sibling
        // happen once, after all rounds. After this, sibling is null.
        for (int i = 0; i < rounds; ++i)
        {
            juce::MemoryBlock state;
            // A fresh block each round, so the state from an earlier round does not carry over.
            worst.time ("getStateInformation", [&] { plugin.getStateInformation (state); });
            worst.time ("parameter text", [&] { gainOf (plugin)->getCurrentValueAsText(); });
            worst.time ("getProgramName", [&] { plugin.getProgramName (0); });
            worst.time ("setValueNotifyingHost", [&] { gainOf (plugin)->setValueNotifyingHost (0.5f); });
            worst.time ("setCurrentProgram", [&] { plugin.setCurrentProgram (0); });
        }

        worst.time ("releaseResources", [&] { plugin.releaseResources(); });
        worst.time ("prepareToPlay", [&] { plugin.prepareToPlay (44100.0, blockSize); });
        worst.time ("delete an instance", [&] { sibling.reset(); });
    }

    void closeControlConnections (int hostling)
    {
        // The port Hostling listens on is in its command line ("Hostling <port>").
        const auto command = juce::File ("/proc/" + juce::String (hostling) + "/cmdline").loadFileAsString();
        // The command-line arguments are separated by NUL characters; they are joined with spaces,
        // and the last token is read as the port.
        const auto port = juce::StringArray::fromTokens (command.replaceCharacter ('\0', ' '), " ", {}).strings.getLast().getIntValue();

        // getpeername fails on descriptors that are not connected sockets, so they are passed
        // over. shutdown, unlike close, leaves each descriptor open in the hands of the code that
        // holds it, while further reads and writes on it end.
        for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc/self/fd"), false, "*", juce::File::findFilesAndDirectories))
        {
            const int descriptor = entry.getFile().getFileName().getIntValue();
            sockaddr_in peer {};
            socklen_t length = sizeof (peer);

            if (::getpeername (descriptor, reinterpret_cast<sockaddr*> (&peer), &length) == 0
                 && peer.sin_family == AF_INET && ntohs (peer.sin_port) == port)
                ::shutdown (descriptor, SHUT_RDWR);
        }
    }

    juce::MemoryBlock largeStateFrom (const juce::MemoryBlock& state)
    {
        // Returns an empty block when the state is not JUCE binary XML. Without a PROGRAM element,
        // the XML is re-encoded unchanged. Otherwise the name becomes "long name " repeated 400000
        // times, which is 4,000,000 characters.
        auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
        juce::MemoryBlock large;

        if (xml != nullptr)
        {
            if (auto* program = xml->getChildByName ("PROGRAM"))
                program->setAttribute ("name", juce::String::repeatedString ("long name ", 400000));

            juce::AudioProcessor::copyXmlToBinary (*xml, large);
        }

        return large;
    }
}

static int runBenchmark (const juce::StringArray& arguments)
{
    int rounds = 5;

    if (auto index = arguments.indexOf ("--rounds"); index >= 0)
        rounds = juce::jmax (1, arguments[index + 1].getIntValue());

    const auto home = juce::File::createTempFile ("bridge-fault-benchmark-home");
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    juce::VSTPluginFormat format;
    juce::OwnedArray<juce::PluginDescription> descriptions;
    format.findAllTypesForFile (descriptions, test::TestPluginPaths::effectVst2().getFullPathName());

    if (descriptions.isEmpty())
    {
        say ("the test effect does not load");
        return 1;
    }

    const auto copy = bridge (*descriptions.getFirst());
    // Every fault other than "killed" and "connection closed" is sent as SIGSTOP, including "large
    // state, stopped".
    const char* const faults[] = { "killed", "stopped", "connection closed", "large state, stopped" };

    say ("Longest interface-thread call of a bridged copy (ms), " + juce::String (rounds) + " rounds of calls per row");
    say ("  fault                  transport   well: longest (call)              faulted: longest (call)            ratio");

    for (const bool pipes : { false, true })
    {
        if (pipes)
            setenv ("QARN_BRIDGE_AUDIO_TRANSPORT", "pipes", 1);
        else
            unsetenv ("QARN_BRIDGE_AUDIO_TRANSPORT");

        for (const auto* fault : faults)
        {
            // Each row loads a fresh instance and sibling, because the previous row's instance was
            // deleted and its sibling deleted inside workstationCalls.
            auto plugin = load (copy);
            auto sibling = load (copy);

            if (plugin == nullptr || sibling == nullptr)
            {
                say ("  the bridged copy does not load");
                return 1;
            }

            plugin->prepareToPlay (44100.0, blockSize);
            gainOf (*plugin)->setValueNotifyingHost (0.5f);
            // The gain is set to 0.5, and playing waits up to 30 s until the output is half the
            // input, so the well calls run after the change has reached the processing. The result
            // of runUntil is not checked.
            runUntil ([&] { return plays (*plugin, 0.5f); }, 30000);

            Worst well;
            // A separate sibling is deleted during the well calls, so the sibling loaded above is
            // still there for the faulted calls to delete.
            auto wellSibling = load (copy);
            workstationCalls (*plugin, wellSibling, rounds, well);

            const auto hostlings = runningHostlings();

            // All three instances loaded for this row must share one Hostling, so that the single
            // process faulted is the one serving plugin.
            if (hostlings.size() != 1)
            {
                say ("  no Hostling to fault");
                return 1;
            }

            Worst faulted;
            const juce::String name (fault);

            if (name == "killed")
                ::kill (hostlings[0], SIGKILL);
            else if (name == "connection closed")
                closeControlConnections (hostlings[0]);
            else
                ::kill (hostlings[0], SIGSTOP);

            // The state is fetched after the fault, outside any timing, and only
            // setStateInformation with the enlarged state is timed.
            if (name.startsWith ("large"))
            {
                juce::MemoryBlock state;
                plugin->getStateInformation (state);
                const auto large = largeStateFrom (state);
                faulted.time ("setStateInformation (large)", [&] { plugin->setStateInformation (large.getData(), (int) large.getSize()); });
            }

            // Four blocks are played after the fault, and their results are ignored, before the
            // interface calls are timed.
            for (int i = 0; i < 4; ++i)
                plays (*plugin, 0.5f);

            workstationCalls (*plugin, sibling, rounds, faulted);

            // The ratio divides by at least 0.001 ms, so a well time of 0 cannot divide by zero; a
            // well 2.0 and a faulted 500.0 print 250.0.
            say ("  " + name.paddedRight (' ', 22) + " " + juce::String (pipes ? "pipes" : "shared").paddedRight (' ', 10)
                 + juce::String (well.ms, 1).paddedLeft (' ', 8) + " (" + (well.call + ")").paddedRight (' ', 26)
                 + juce::String (faulted.ms, 1).paddedLeft (' ', 8) + " (" + (faulted.call + ")").paddedRight (' ', 28)
                 + juce::String (faulted.ms / juce::jmax (0.001, well.ms), 1).paddedLeft (' ', 7));

            // Back to well for the next row, then the instance goes.
            runUntil ([&] { return plays (*plugin, 0.5f); }, 120000);
            // The instance is deleted before any stopped Hostling is resumed.
            plugin.reset();

            // SIGCONT goes to every remaining child Hostling, so a stopped one can run again, and
            // then the wait of up to 20 s for none to remain lets the next row start with a new
            // one.
            for (auto pid : runningHostlings())
                ::kill (pid, SIGCONT);

            runUntil ([] { return runningHostlings().isEmpty(); }, 20000);
        }
    }

    home.deleteRecursively();
    return 0;
}

} // namespace qarn

int main (int argc, char** argv)
{
    // Keeps JUCE initialised, including the message manager that runUntil drives, for the whole
    // benchmark.
    juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (argv[i]);

    return qarn::runBenchmark (arguments);
}
