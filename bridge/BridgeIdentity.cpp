/*
 * Works out which plug-in a bridge copy stands for from the files around its executable.
 * forExecutable climbs from the executable through MacOS and Contents to the bundle, reads the
 * four-character code from the bundle's Info.plist, then finds and parses the information file
 * named after the bundle. Each failed step writes `problem` and returns what was learnt so far, so
 * the later fields stay empty. displayName, displayMaker and vstUniqueId fall back to the bundle
 * name, a fixed maker and the template code when those parts are missing.
 */
#include "BridgeIdentity.h"
#include "Folders.h"

#include <dlfcn.h>

namespace qarn
{

juce::File BridgeIdentity::ownExecutable()
{
    Dl_info info {};

    // dladdr on the address of a function in this object gives the file of the shared object it
    // was loaded from; when it fails or reports no file name, an invalid File is returned.
    if (dladdr (reinterpret_cast<const void*> (&BridgeIdentity::ownExecutable), &info) != 0
         && info.dli_fname != nullptr)
        return juce::File (juce::String::fromUTF8 (info.dli_fname));

    return {};
}

juce::String BridgeIdentity::informationFileName (const juce::String& bundleFileName)
{
    return Folders::informationFileName (bundleFileName);
}

juce::int32 BridgeIdentity::codeToId (const juce::String& fourCharacters)
{
    juce::uint32 id = 0;

    // Packs the first four characters big-endian, each cut to its low byte, with missing ones
    // padded by spaces; characters past the fourth are ignored. For example "ab" gives 0x61, 0x62,
    // 0x20, 0x20, that is 0x61622020.
    for (int i = 0; i < 4; ++i)
        id = (id << 8) | (juce::uint32) (juce::uint8) (i < fourCharacters.length() ? fourCharacters[i] : ' ');

    return (juce::int32) id;
}

juce::String BridgeIdentity::readPlistString (const juce::XmlElement& plist, const juce::String& key)
{
    auto* dict = plist.getChildByName ("dict");

    if (dict == nullptr)
        return {};

    // Only the first <dict> is searched, and a matching <key> counts only if the very next element
    // is a <string>, so a key with another value type gives an empty string.
    for (auto* child = dict->getFirstChildElement(); child != nullptr; child = child->getNextElement())
        if (child->hasTagName ("key") && child->getAllSubText() == key)
            if (auto* value = child->getNextElement(); value != nullptr && value->hasTagName ("string"))
                return value->getAllSubText();

    return {};
}

juce::int32 BridgeIdentity::vstUniqueId() const
{
    return codeToId (fourCharacterCode.isNotEmpty() ? fourCharacterCode : juce::String (templateCode));
}

juce::String BridgeIdentity::displayName (const juce::String& fallback) const
{
    if (hasPlugin && plugin.name.isNotEmpty())
        return plugin.name;

    return bundleName.isNotEmpty() ? bundleName : fallback;
}

juce::String BridgeIdentity::displayMaker() const
{
    if (hasPlugin && plugin.manufacturerName.isNotEmpty())
        return plugin.manufacturerName;

    return "QARN";
}

BridgeIdentity BridgeIdentity::forExecutable (const juce::File& executableFile)
{
    BridgeIdentity identity;
    identity.executable = executableFile;

    // <bundle>/Contents/MacOS/<executable>
    const auto macOS = executableFile.getParentDirectory();
    const auto contents = macOS.getParentDirectory();

    if (macOS.getFileName() != "MacOS" || contents.getFileName() != "Contents")
    {
        identity.problem = "This bridge plug-in is not inside its bundle (" + executableFile.getFullPathName()
                             + "), so it cannot tell which plug-in it stands for.\n"
                               "Bridge the plug-in again with Wrapdesk.";
        return identity;
    }

    identity.bundle = contents.getParentDirectory();
    identity.bundleName = identity.bundle.getFileNameWithoutExtension();

    // A missing or unparsable Info.plist leaves the code empty, which the next check treats as the
    // template.
    if (auto plist = juce::XmlDocument::parse (contents.getChildFile ("Info.plist")))
        identity.fourCharacterCode = readPlistString (*plist, codeKey);

    if (identity.fourCharacterCode.isEmpty() || identity.fourCharacterCode == templateCode)
    {
        // An empty code is replaced by the template code, so vstUniqueId gives the template's ID.
        identity.fourCharacterCode = identity.fourCharacterCode.isEmpty() ? juce::String (templateCode)
                                                                          : identity.fourCharacterCode;
        identity.problem = "This is the bridge template \"" + identity.bundleName
                             + "\", not a bridged copy: it stands for no plug-in and passes no audio.\n"
                               "Open Wrapdesk, select the plug-in you want and press Bridge; then load its "
                               "bridged copy instead of this one.";
        return identity;
    }

    identity.informationFile = Folders::fileInFolder (Folders::informationFolder(),
                                                      informationFileName (identity.bundle.getFileName()));

    auto information = identity.informationFile.existsAsFile() ? juce::XmlDocument::parse (identity.informationFile)
                                                               : std::unique_ptr<juce::XmlElement>();

    if (information == nullptr || ! identity.plugin.loadFromXml (*information)
         || identity.plugin.fileOrIdentifier.isEmpty())
    {
        identity.problem = "The bridged copy \"" + identity.bundleName + "\" has lost its information file ("
                             + identity.informationFile.getFullPathName() + "), or it cannot be read.\n"
                               "Bridge the plug-in again with Wrapdesk.";
        return identity;
    }

    // Set before the file check below, so a copy whose plug-in has moved still shows the plug-in's
    // name while isUsable is false.
    identity.hasPlugin = true;

    const juce::File pluginFile (identity.plugin.fileOrIdentifier);

    // Only absolute paths are checked on disk; any other identifier is taken as it is.
    if (juce::File::isAbsolutePath (identity.plugin.fileOrIdentifier) && ! pluginFile.exists())
        identity.problem = "The plug-in \"" + identity.plugin.name + "\" is no longer at "
                             + pluginFile.getFullPathName() + ".\n"
                               "Install it again, or scan for it and bridge it again with Wrapdesk.";

    return identity;
}

} // namespace qarn
