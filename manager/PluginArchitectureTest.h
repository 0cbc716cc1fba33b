#pragma once

#include <juce_core/juce_core.h>

namespace qarn
{

/** The scanner worker's architecture rule: a plug-in whose binary holds a
    64-bit Intel slice is not scanned.

    The binary is examined with the system's `file` command, started directly
    with an argument list (no shell ever sees the path). A plug-in that is a
    plain file is tested itself; a bundle folder by the first file in its
    Contents/MacOS.
*/
struct PluginArchitectureTest
{
    /** The file to examine for a plug-in path; an empty File when a bundle has
        no executable or the path is not absolute. */
    static juce::File findBinary (const juce::String& pluginPath);

    /** The output of `file` for the binary (an empty File runs it with an empty
        name, which finds nothing); false when the command cannot be started. */
    static bool describeBinary (const juce::File& binary, juce::String& output);

    /** True when `file` reported a 64-bit Intel slice ("x86_64" on some
        systems, "x86-64" on others). */
    static bool reportsX86_64 (const juce::String& fileOutput);

    /** At most this much of the command's output is read. */
    static constexpr int maxOutputBytes = 64 * 1024;
};

} // namespace qarn
