// hostling-play: plays a WAV file through a plug-in hosted by Hostling, as a
// bridge plug-in would, and shows what happened on the way. See PlayOptions
// for the command line.

#include "PlayOptions.h"
#include "PlaySession.h"
#include <iostream>

int main (int argc, char** argv)
{
    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (juce::CharPointer_UTF8 (argv[i]));

    if (arguments.isEmpty() || arguments.contains ("--help") || arguments.contains ("-h"))
    {
        std::cout << qarn::PlayOptions::usage();
        return arguments.isEmpty() ? 1 : 0;
    }

    juce::String error;
    auto options = qarn::PlayOptions::parse (arguments, error);

    if (! options)
    {
        std::cerr << "hostling-play: " << error << "\n\n" << qarn::PlayOptions::usage();
        return 1;
    }

    return qarn::PlaySession (std::move (*options)).run();
}
