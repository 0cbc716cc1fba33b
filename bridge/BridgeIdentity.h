#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace qarn
{

/** What a bridge plug-in file stands for, learnt only from its own files:
    the bundle around its executable, the bundle's Info.plist (its name and the
    four-character code that bridging writes into it) and, by the information
    file name rule, the information file that Wrapdesk wrote for the copy
    (the bridged plug-in's own description).

    The unbridged template, a copy whose information file is missing or
    unreadable, and a copy whose plug-in file is gone all give an identity
    that is not usable; `problem` then says plainly what is wrong and how to
    fix it.

    Pure: reads files, keeps no state. One is made per plug-in instance.
*/
struct BridgeIdentity
{
    /** The Info.plist key whose text is the four-character code ("Ziza" in the
        template, replaced by bridging). */
    static constexpr const char* codeKey = "QarnBridgeCode";
    static constexpr const char* templateCode = "Ziza";

    juce::File executable;          /**< this plug-in's own file */
    juce::File bundle;              /**< .../Name.vst or .component, invalid when not in a bundle */
    juce::File informationFile;     /**< where the information file should be */
    juce::String bundleName;        /**< the bundle's name without extension */
    juce::String fourCharacterCode; /**< from the Info.plist, "Ziza" in the template */
    juce::PluginDescription plugin; /**< the bridged plug-in, from the information file */
    bool hasPlugin = false;         /**< the information file was read and names a plug-in */
    juce::String problem;           /**< empty when the copy can load its plug-in */

    bool isUsable() const noexcept              { return hasPlugin && problem.isEmpty(); }

    /** The name and maker to show the workstation. */
    juce::String displayName (const juce::String& fallback) const;
    juce::String displayMaker() const;

    /** The VST unique ID: the four characters of the code, big-endian. */
    juce::int32 vstUniqueId() const;

    /** Everything learnt from the executable at this path. */
    static BridgeIdentity forExecutable (const juce::File& executable);

    /** The file of the shared object that holds this code (dladdr on a symbol
        of its own), whatever the workstation's working folder is. */
    static juce::File ownExecutable();

    /** The information file's name for a bridged copy's bundle file name: cut
        before the last ".", "_" and the extension without its dot appended,
        then the extension made "xml". */
    static juce::String informationFileName (const juce::String& bundleFileName);

    static juce::int32 codeToId (const juce::String& fourCharacters);

    /** The text of an Info.plist key (a <key> followed by a <string>). */
    static juce::String readPlistString (const juce::XmlElement& plist, const juce::String& key);
};

} // namespace qarn
