/*
 * Rewrites Info.plist text with plain string replacements and escapes outside names for XML.
 */
#include "BridgedInfoPlist.h"

namespace qarn
{

juce::String BridgedInfoPlist::edit (const juce::String& plistText,
                                     const juce::String& baseName,
                                     const juce::String& safeName,
                                     const juce::String& manufacturer,
                                     const juce::String& fourCharacterCode)
{
    const auto copyName = escapeForXml (safeName) + "QARNBridge";

    // The order matters: the first replacement also renames "FerrolinkAUFactory" to
    // "SynthQARNBridgeAUFactory", and the second turns it back, so only the factory symbol keeps
    // the base name.
    return plistText.replace (baseName, copyName)
                    .replace (copyName + "AUFactory", baseName + "AUFactory")
                    .replace ("QARN:", escapeForXml (manufacturer) + ":")
                    .replace ("Ziza", fourCharacterCode);
}

juce::String BridgedInfoPlist::escapeForXml (const juce::String& text)
{
    return text.replace ("&", "&amp;")
               .replace ("<", "&lt;")
               .replace (">", "&gt;")
               .replace ("\"", "&quot;")
               .replace ("'", "&apos;");
}

} // namespace qarn
