// Loads one plug-in in a process of its own, so that a test can watch a
// plug-in that takes its loader down without going down itself.
//
//   PluginLoadProbe <VST|VST3> <plug-in file>
//
// Prints the loaded plug-in's name. Exit code 0 when an instance was created,
// 1 when the format found the plug-in but created no instance, 2 when the
// format found nothing, 3 on a wrong command line.
#include <juce_audio_processors/juce_audio_processors.h>
#include <iostream>

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::cerr << "usage: PluginLoadProbe <VST|VST3> <plug-in file>" << std::endl;
        return 3;
    }

    juce::ScopedJuceInitialiser_GUI juce;

    std::unique_ptr<juce::AudioPluginFormat> format;

    if (juce::String (argv[1]) == "VST3")
        format = std::make_unique<juce::VST3PluginFormat>();
    else
        format = std::make_unique<juce::VSTPluginFormat>();

    juce::OwnedArray<juce::PluginDescription> descriptions;
    format->findAllTypesForFile (descriptions, argv[2]);

    if (descriptions.isEmpty())
        return 2;

    juce::String error;
    auto instance = format->createInstanceFromDescription (*descriptions[0], 44100.0, 512, error);

    if (instance == nullptr)
        return 1;

    std::cout << instance->getName() << std::endl;
    return 0;
}
