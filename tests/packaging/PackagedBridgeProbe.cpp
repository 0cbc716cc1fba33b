// A small workstation for the test of the installed packages: it bridges one
// plug-in from the installed bridge bundles by Wrapdesk's own bridging rules,
// loads the bridged copy as a VST2 plug-in, plays blocks through it and names
// the Hostling that the copy started.
//
//   packaged-bridge-probe <plug-in file> <name> <maker> native|reverb
//
// "native": the plug-in is a 64-bit one that this program also loads itself;
//           the copy must play a sine block exactly as the plug-in does.
// "reverb": the plug-in cannot be loaded here (32-bit); an impulse through
//           the copy must come back with a tail.
//
// Prints "Hostling: <command line>" for each Hostling it started and
// "probe: passed" when the sound was right; exits 1 otherwise.

#include "BridgedCopyNames.h"
#include "BridgedInfoPlist.h"
#include "Folders.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <iostream>
#include <unistd.h>

namespace
{
using namespace qarn;

constexpr int blockSize = 256;
constexpr double sampleRate = 44100.0;

/** A generous bound for a copy to come up (the 32-bit Hostling may be
    emulated); the probe stops at the first block that is right. */
constexpr juce::uint32 patienceMs = 180000;

void say (const juce::String& text)  { std::cout << text << std::endl; }

juce::File bridge (const juce::PluginDescription& plugin)
{
    const BridgedCopyNames names (plugin);
    const auto source = names.getBridgeBundle (Folders::bridgeBundleFolder());
    names.destinationFolder.createDirectory();
    names.bridgedCopy.deleteRecursively();

    if (! source.copyDirectoryTo (names.bridgedCopy))
        return {};

    const auto executables = names.bridgedCopy.getChildFile ("Contents/MacOS");
    const auto executable = executables.getChildFile (names.copyExecutableName);

    if (! executables.getChildFile (names.baseExecutableName).moveFileTo (executable))
        return {};

    const auto plist = names.bridgedCopy.getChildFile ("Contents/Info.plist");
    plist.replaceWithText (BridgedInfoPlist::edit (plist.loadFileAsString(), names.baseName, names.safeName,
                                                   plugin.manufacturerName, names.fourCharacterCode));

    Folders::informationFolder().createDirectory();
    return plugin.createXml()->writeTo (names.informationFile) ? executable : juce::File();
}

std::unique_ptr<juce::AudioPluginInstance> loadVst (const juce::File& file)
{
    juce::VSTPluginFormat format;
    juce::OwnedArray<juce::PluginDescription> descriptions;
    format.findAllTypesForFile (descriptions, file.getFullPathName());

    if (descriptions.isEmpty())
        return {};

    juce::String error;
    auto instance = format.createInstanceFromDescription (*descriptions.getFirst(), sampleRate, blockSize, error);

    if (instance == nullptr)
        say ("cannot load " + file.getFullPathName() + ": " + error);

    return instance;
}

juce::AudioBuffer<float> sineBlock()
{
    juce::AudioBuffer<float> buffer (2, blockSize);

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < blockSize; ++i)
            buffer.setSample (channel, i, 0.5f * std::sin ((float) i * 2.0f * juce::MathConstants<float>::pi * 440.0f / (float) sampleRate));

    return buffer;
}

/** Runs the message loop between tries until `condition` holds or the
    probe's patience ends. */
bool keepTrying (const std::function<bool()>& condition)
{
    const auto deadline = juce::Time::getMillisecondCounter() + patienceMs;

    while (juce::Time::getMillisecondCounter() < deadline)
    {
        if (condition())
            return true;

        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    }

    return condition();
}

/** The copy plays a sine block as the plug-in itself does, sample for sample. */
bool playsAsThePluginDoes (juce::AudioPluginInstance& copy, const juce::File& pluginFile)
{
    auto original = loadVst (pluginFile);

    if (original == nullptr)
        return false;

    original->prepareToPlay (sampleRate, blockSize);
    auto expected = sineBlock();
    juce::MidiBuffer midi;
    original->processBlock (expected, midi);

    if (expected.getMagnitude (0, blockSize) == 0.0f)
    {
        say ("the plug-in itself is silent; nothing to compare");
        return false;
    }

    float worst = 0.0f;

    const auto same = keepTrying ([&]
    {
        auto block = sineBlock();
        juce::MidiBuffer none;
        copy.processBlock (block, none);
        worst = 0.0f;

        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < blockSize; ++i)
                worst = juce::jmax (worst, std::abs (block.getSample (channel, i) - expected.getSample (channel, i)));

        return worst < 1.0e-6f;
    });

    say ("largest difference from the plug-in itself: " + juce::String (worst));
    return same;
}

/** An impulse through the copy comes back with a reverb tail. */
bool answersAnImpulseWithATail (juce::AudioPluginInstance& copy)
{
    float tail = 0.0f;
    bool finite = true;

    const auto heard = keepTrying ([&]
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;

        for (int block = 0; block < 20 && finite; ++block)
        {
            buffer.clear();

            if (block == 0)
                buffer.setSample (0, 0, 1.0f), buffer.setSample (1, 0, 1.0f);

            copy.processBlock (buffer, midi);

            if (block > 2)
                tail = juce::jmax (tail, buffer.getMagnitude (0, blockSize));

            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < blockSize; ++i)
                    finite = finite && std::isfinite (buffer.getSample (channel, i));
        }

        return ! finite || tail > 0.0f;
    });

    say ("reverb tail peak: " + juce::String (tail) + (finite ? "" : " (samples that are not finite)"));
    return heard && finite;
}

/** The command lines of the Hostling processes this process started. */
juce::StringArray startedHostlings()
{
    juce::StringArray found;

    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        if (entry.getFile().getFileName().getIntValue() <= 0)
            continue;

        const auto stat = entry.getFile().getChildFile ("stat").loadFileAsString();
        const auto rest = stat.fromLastOccurrenceOf (")", false, false).trim();

        if (rest.substring (1).trim().getIntValue() != (int) getpid() || rest.startsWith ("Z"))
            continue;

        juce::MemoryBlock bytes;
        entry.getFile().getChildFile ("cmdline").loadFileAsData (bytes);
        auto* text = static_cast<char*> (bytes.getData());

        for (size_t i = 0; i < bytes.getSize(); ++i)
            if (text[i] == '\0')
                text[i] = ' ';  // the arguments are separated by NULs

        const auto commandLine = bytes.toString().trim();

        if (commandLine.contains ("Hostling"))
            found.add (commandLine);
    }

    return found;
}

int probe (const juce::StringArray& args)
{
    if (args.size() != 4 || (args[3] != "native" && args[3] != "reverb"))
    {
        say ("usage: packaged-bridge-probe <plug-in file> <name> <maker> native|reverb");
        return 2;
    }

    const juce::File pluginFile (args[0]);

    // The bridge writes its log when Wrapdesk's settings ask for it.
    if (! Folders::settingsFile().exists())
    {
        Folders::settingsFile().getParentDirectory().createDirectory();
        Folders::settingsFile().replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                                                 "  <VALUE name=\"writeBridgeLogs\" val=\"1\"/>\n</PROPERTIES>\n");
    }

    juce::PluginDescription description;
    description.name = args[1];
    description.manufacturerName = args[2];
    description.pluginFormatName = "VST";
    description.fileOrIdentifier = pluginFile.getFullPathName();
    description.numInputChannels = description.numOutputChannels = 2;

    say ("bridge bundles from " + Folders::bridgeBundleFolder().getFullPathName());
    const auto copyFile = bridge (description);

    if (copyFile == juce::File())
    {
        say ("bridging failed");
        return 1;
    }

    say ("bridged copy: " + copyFile.getFullPathName());
    auto copy = loadVst (copyFile);

    if (copy == nullptr)
        return 1;

    copy->prepareToPlay (sampleRate, blockSize);
    const auto soundRight = args[3] == "native" ? playsAsThePluginDoes (*copy, pluginFile)
                                                : answersAnImpulseWithATail (*copy);

    for (auto& commandLine : startedHostlings())
        say ("Hostling: " + commandLine);

    const auto log = Folders::logFolder().getChildFile ("FerrolinkLog-" + juce::String ((int) getpid()) + ".txt");
    say ("bridge log:\n" + log.loadFileAsString());

    copy->releaseResources();
    copy.reset();

    say (soundRight ? "probe: passed" : "probe: FAILED");
    return soundRight ? 0 : 1;
}
} // namespace

int main (int argc, char* argv[])
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);

    return probe (args);
}
