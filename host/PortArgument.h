#pragma once

#include <juce_core/juce_core.h>

namespace qarn
{

/** Hostling's only command-line argument: the TCP port to listen on. */
struct PortArgument
{
    static constexpr int defaultPort = 8001;

    /** The leading decimal integer of the command line (white space skipped,
        an optional sign, then digits up to the first other character). An
        empty text, text without a leading number, and 0 give the default port.
        Values outside the port range are returned as they are (clamped to the
        int range) so that the caller can refuse them.
    */
    static juce::int64 parse (const juce::String& commandLine);

    static bool isListenablePort (juce::int64 port)    { return port > 0 && port <= 65535; }
};

} // namespace qarn
