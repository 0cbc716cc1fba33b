/*
 * Turns hostling-play's command line into PlayOptions: arguments not starting with "--" are
 * gathered as positionals, "--pipes" and "--realtime" stand alone, and every other option takes
 * the next argument as its value, checked against a range before it is stored. The first failure
 * returns an empty optional with a one-line reason in `error`. Exactly three positionals must
 * remain, taken as plug-in, input and output, with both paths resolved against the current
 * directory. usage returns the help text for these options.
 */
#include "PlayOptions.h"

namespace qarn
{

namespace
{
    bool isWholeNumber (const juce::String& text)
    {
        // Digits only, so signs and decimal points are refused: "-5" fails here rather than at the
        // range check.
        return text.isNotEmpty() && text.containsOnly ("0123456789");
    }

    bool isNumber (const juce::String& text)
    {
        // Checks the characters, not their order: "1e" or "+-." pass and are then read by
        // getDoubleValue or getFloatValue, leaving the range checks after it to reject nonsense.
        return text.isNotEmpty() && text.containsOnly ("0123456789.-+eE");
    }
}

std::optional<PlayOptions> PlayOptions::parse (const juce::StringArray& arguments, juce::String& error)
{
    PlayOptions options;
    juce::StringArray positional;

    for (int i = 0; i < arguments.size(); ++i)
    {
        const auto& argument = arguments[i];

        // A single dash such as "-x" also counts as positional, so it ends in the count check
        // below rather than as an unknown option.
        if (! argument.startsWith ("--"))
        {
            positional.add (argument);
            continue;
        }

        // The conditional picks which flag member is set.
        if (argument == "--pipes" || argument == "--realtime")
        {
            (argument == "--pipes" ? options.pipes : options.realtime) = true;
            continue;
        }

        // Checked before the value is taken, so "--block" as the last argument reports that it
        // needs a value instead of reading past the end.
        if (i + 1 >= arguments.size())
        {
            error = argument + " needs a value";
            return std::nullopt;
        }

        // The value is consumed before the option is known, so "--foo bar" reports "unknown option
        // --foo" without "bar" ever becoming positional.
        const auto value = arguments[++i];
        // Digits first, then the range on the parsed value: "--block 0" fails its minimum of 1 and
        // "--note 128" its maximum of 127.
        auto wholeNumber = [&] (int& target, int minimum, int maximum)
        {
            if (! isWholeNumber (value) || value.getIntValue() < minimum || value.getIntValue() > maximum)
            {
                error = argument + " takes a whole number from " + juce::String (minimum)
                          + " to " + juce::String (maximum);
                return false;
            }

            target = value.getIntValue();
            return true;
        };

        // A relative path is taken from the current directory; an absolute one stands as given.
        if (argument == "--hostling")
            options.hostling = juce::File::getCurrentWorkingDirectory().getChildFile (value);
        else if (argument == "--listen-port")
        {
            if (! wholeNumber (options.listenPort, 1, 65535))
                return std::nullopt;
        }
        else if (argument == "--port")
        {
            // A nonzero value makes the session connect to that port instead of starting Hostling,
            // which leaves "--listen-port" and "--hostling" without effect.
            if (! wholeNumber (options.runningPort, 1, 65535))
                return std::nullopt;
        }
        else if (argument == "--block")
        {
            if (! wholeNumber (options.blockSize, 1, 8192))
                return std::nullopt;
        }
        else if (argument == "--note")
        {
            if (! wholeNumber (options.note, 0, 127))
                return std::nullopt;
        }
        else if (argument == "--bpm")
        {
            // Read before it is checked; on failure the stored value is never used because no
            // options are returned.
            options.bpm = value.getDoubleValue();

            if (! isNumber (value) || options.bpm <= 0.0 || options.bpm > 999.0)
            {
                error = "--bpm takes a tempo above 0 and up to 999";
                return std::nullopt;
            }
        }
        else if (argument == "--set")
        {
            // "3=0.5" splits into index "3" and value "0.5", each trimmed. Without "=", the index
            // part is the whole text and the value part empty, so the check below rejects it.
            const auto index = value.upToFirstOccurrenceOf ("=", false, false).trim();
            const auto normalised = value.fromFirstOccurrenceOf ("=", false, false).trim();

            if (! value.contains ("=") || ! isWholeNumber (index) || ! isNumber (normalised)
                 || normalised.getFloatValue() < 0.0f || normalised.getFloatValue() > 1.0f)
            {
                error = "--set takes index=value with a normalised value from 0 to 1";
                return std::nullopt;
            }

            // Settings keep command-line order; an index given twice is stored twice and set
            // twice, the later value last.
            options.parameters.add ({ index.getIntValue(), normalised.getFloatValue() });
        }
        else
        {
            error = "unknown option " + argument;
            return std::nullopt;
        }
    }

    // Positionals may stand anywhere among the options; only their count and order matter.
    if (positional.size() != 3)
    {
        error = "expected a plug-in, an input WAV file and an output WAV file";
        return std::nullopt;
    }

    options.pluginName = positional[0];
    options.input = juce::File::getCurrentWorkingDirectory().getChildFile (positional[1]);
    options.output = juce::File::getCurrentWorkingDirectory().getChildFile (positional[2]);
    return options;
}

juce::String PlayOptions::usage()
{
    return "Usage: hostling-play <plug-in> <input.wav> <output.wav> [options]\n"
           "\n"
           "Starts Hostling, loads the plug-in (a file or identifier), prints its\n"
           "description, plays the input file through it block by block over the\n"
           "shared audio region (or, with --pipes, the audio pipes) and writes the\n"
           "result as a 32-bit float WAV file.\n"
           "\n"
           "  --hostling <path>      the Hostling program (default: beside this tool)\n"
           "  --listen-port <n>      the port for the started Hostling (default: a free one)\n"
           "  --port <n>             use a Hostling that already listens on this port\n"
           "  --block <n>            samples per block (default 512)\n"
           "  --bpm <tempo>          transport tempo (default 120)\n"
           "  --note <n>             MIDI note on at the start, note off at the end\n"
           "  --set <index>=<value>  set a parameter (normalised 0 to 1) before playing;\n"
           "                         may be given several times\n"
           "  --pipes                stream over the audio pipes as a peer that does not\n"
           "                         ask for shared memory or real-time priority\n"
           "  --realtime             ask for real-time scheduling of Hostling's audio thread\n";
}

} // namespace qarn
