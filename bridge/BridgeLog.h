#pragma once

#include <juce_core/juce_core.h>

namespace qarn
{

/** The bridge plug-in's own log: off unless Wrapdesk's setting
    "writeBridgeLogs" is on, then one file per workstation process in the
    logs folder, "FerrolinkLog-<process ID>.txt", that every bridged copy in
    the process appends to. Each line starts with the time in milliseconds
    since 1970 and the copy's bundle name. Safe from any thread except the
    audio thread, which never logs.
*/
struct BridgeLog
{
    static constexpr const char* settingKey = "writeBridgeLogs";

    static bool isEnabled();
    static juce::File logFileForThisProcess();

    /** Names the copy in its lines (set once, when the identity is known). */
    static void setSource (const juce::String& bundleName);

    static void write (const juce::String& message);
};

} // namespace qarn
