/*
 * Reads the leading signed integer of the command line, pins values past the int range, and turns
 * 0 into the default port.
 */
#include "PortArgument.h"

namespace qarn
{

juce::int64 PortArgument::parse (const juce::String& commandLine)
{
    auto text = commandLine.getCharPointer();

    while (text.isWhitespace())
        ++text;

    bool negative = false;

    if (*text == '-' || *text == '+')
    {
        negative = (*text == '-');
        ++text;
    }

    juce::int64 value = 0;

    while (text.isDigit())
    {
        value = value * 10 + (*text - '0');
        ++text;

        // Past the int range the value is pinned at int max + 1 and the remaining digits are
        // skipped, so long input cannot overflow; with a minus sign it ends as int min.
        if (value > std::numeric_limits<int>::max())
        {
            value = (juce::int64) std::numeric_limits<int>::max() + 1;
            while (text.isDigit())
                ++text;
        }
    }

    if (negative)
        value = -value;

    // "", "abc", "0" and "-0" all give defaultPort.
    return value == 0 ? defaultPort : value;
}

} // namespace qarn
