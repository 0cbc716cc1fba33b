#pragma once

#include <juce_core/juce_core.h>

namespace qarn
{

/** The edits that turn the Info.plist of an installed bridge bundle into the
    Info.plist of one bridged copy, so that the workstation sees the copy as a
    plug-in of its own. Works on the text only; the caller reads and writes
    the file.

    The plug-in's name and maker come from outside, so they are escaped for XML
    before they go in: a name with "&" or "<" still gives a valid plist.
*/
struct BridgedInfoPlist
{
    /** Applies, in this order and each to every occurrence: the base name
        becomes safe name + "QARNBridge"; safe name + "QARNBridgeAUFactory"
        goes back to base name + "AUFactory" (the AudioUnit factory function
        keeps its name); "QARN:" becomes the manufacturer + ":"; "Ziza" becomes
        the four-character code. */
    static juce::String edit (const juce::String& plistText,
                              const juce::String& baseName,
                              const juce::String& safeName,
                              const juce::String& manufacturer,
                              const juce::String& fourCharacterCode);

    /** The text with &, <, >, " and ' written as XML entities. */
    static juce::String escapeForXml (const juce::String& text);
};

} // namespace qarn
