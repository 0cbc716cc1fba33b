/*
 * Describes AudioUnits from their bundles on disk, and is compiled only when the framework has no
 * AudioUnit hosting of its own. A bundle's Info.plist is read as XML, and its first
 * AudioComponents entry becomes a PluginDescription whose fileOrIdentifier is an "AudioUnit:"
 * identifier built from its three codes. That identifier is later accepted as a plug-in that still
 * exists, though nothing can resolve it back to code. Instance creation always reports failure,
 * and searching default locations yields nothing.
 */
#include "AudioUnitPluginFormat.h"

#if ! (JUCE_PLUGINHOST_AU && (JUCE_MAC || JUCE_IOS))

namespace qarn
{

using juce::File;
using juce::String;

namespace
{
    // One component type code, the category given to descriptions of that type, and the folder put
    // into its identifiers.
    struct ComponentType
    {
        const char* code;
        const char* category;
        const char* identifierFolder;
    };

    // The component types a host offers, with the category and identifier
    // folder each one is listed under.
    const ComponentType componentTypes[] =
    {
        { "aufx", "Effect",      "Effects/" },
        { "aumf", "Effect",      "Effects/" },
        { "aumu", "Synth",       "Synths/" },
        { "augn", "Generator",   "Generators/" },
        { "aupn", "Panner",      "Panners/" },
        { "aumx", "Mixer",       "Mixers/" },
        { "aumi", "MidiEffects", "MidiEffects/" }
    };

    // A linear search of the table; an unknown code such as "abcd" gives null, which leaves the
    // category empty and adds no identifier folder.
    const ComponentType* findComponentType (const String& code)
    {
        for (auto& type : componentTypes)
            if (code == type.code)
                return &type;

        return nullptr;
    }

    // Four characters stored in five UTF-8 bytes, counting the terminator, means every character
    // is a single byte. "aufx" passes, but a four-character code holding a non-ASCII character
    // takes more bytes and fails.
    bool isFourCharacterCode (const String& code)
    {
        return code.length() == 4 && code.toUTF8().sizeInBytes() == 5;
    }

    // Packs the four bytes with the first one highest: "aufx" gives 0x61756678. Casting to uint8
    // keeps bytes above 0x7f from being sign-extended.
    int fourCharacterCodeValue (const String& code)
    {
        auto* bytes = code.toRawUTF8();
        return (int) (((juce::uint32) (juce::uint8) bytes[0] << 24) | ((juce::uint32) (juce::uint8) bytes[1] << 16)
                        | ((juce::uint32) (juce::uint8) bytes[2] << 8) | (juce::uint32) (juce::uint8) bytes[3]);
    }

    /** The value element that follows a <key> in a property list <dict>. */
    const juce::XmlElement* findDictionaryValue (const juce::XmlElement& dict, const String& key)
    {
        // A plist dict alternates key and value elements, so the value is the key's next sibling
        // element; a key at the end of the dict gives null.
        for (auto* child = dict.getFirstChildElement(); child != nullptr; child = child->getNextElement())
            if (child->hasTagName ("key") && child->getAllSubText() == key)
                return child->getNextElement();

        return nullptr;
    }

    String dictionaryText (const juce::XmlElement& dict, const String& key)
    {
        if (auto* value = findDictionaryValue (dict, key))
            return value->getAllSubText().trim();

        return {};
    }

    String versionText (const juce::XmlElement& dict)
    {
        auto* value = findDictionaryValue (dict, "version");

        if (value == nullptr)
            return {};

        auto text = value->getAllSubText().trim();

        // An integer version packs major, minor and bugfix numbers into bytes: 65800 gives
        // "1.1.8". Text with anything but digits, such as "1.2" or "-1", is returned as written.
        if (value->hasTagName ("integer") && text.containsOnly ("0123456789"))
        {
            auto number = (juce::uint32) text.getLargeIntValue();
            return String (number >> 16) + "." + String ((number >> 8) & 0xff) + "." + String (number & 0xff);
        }

        return text;
    }
}

String AudioUnitPluginFormat::createIdentifier (const String& type, const String& subtype, const String& manufacturer)
{
    // Type "aumu" with subtype "abcd" and manufacturer "Mfgr" gives
    // "AudioUnit:Synths/aumu,abcd,Mfgr". A type not in the table gets no folder.
    String identifier (identifierPrefix);

    if (auto* componentType = findComponentType (type))
        identifier << componentType->identifierFolder;

    return identifier + type + "," + subtype + "," + manufacturer;
}

bool AudioUnitPluginFormat::isIdentifier (const String& fileOrIdentifier)
{
    if (! fileOrIdentifier.startsWithIgnoreCase (identifierPrefix))
        return false;

    // Takes the text after the last ':' or '/', so identifiers with or without a folder both give
    // the comma-separated codes. "AudioUnit:Effects/aufx,abcd,Mfgr" leaves "aufx,abcd,Mfgr", and
    // exactly three non-empty tokens are required.
    auto codes = fileOrIdentifier.substring (juce::jmax (fileOrIdentifier.lastIndexOfChar (':'),
                                                         fileOrIdentifier.lastIndexOfChar ('/')) + 1);
    juce::StringArray tokens;
    tokens.addTokens (codes, ",", {});
    tokens.removeEmptyStrings();

    return tokens.size() == 3;
}

bool AudioUnitPluginFormat::describeBundle (const File& bundle, juce::PluginDescription& result)
{
    // Null when the file is missing, is not XML, or has a root other than "plist".
    auto plist = juce::parseXMLIfTagMatches (bundle.getChildFile ("Contents").getChildFile ("Info.plist"), "plist");

    if (plist == nullptr)
        return false;

    auto* top = plist->getChildByName ("dict");
    auto* components = top != nullptr ? findDictionaryValue (*top, "AudioComponents") : nullptr;

    if (components == nullptr || ! components->hasTagName ("array"))
        return false;

    // Only the first component of the bundle is described, even when the array holds several.
    auto* first = components->getChildByName ("dict");

    if (first == nullptr)
        return false;

    auto type = dictionaryText (*first, "type");
    auto subtype = dictionaryText (*first, "subtype");
    auto manufacturer = dictionaryText (*first, "manufacturer");

    if (! (isFourCharacterCode (type) && isFourCharacterCode (subtype) && isFourCharacterCode (manufacturer)))
        return false;

    auto fullName = dictionaryText (*first, "name");
    // A name such as "Maker: Delay" gives maker "Maker" and plug-in "Delay". A name without a
    // colon keeps the whole text as the plug-in name and uses the manufacturer code as the maker.
    auto makerName = fullName.upToFirstOccurrenceOf (":", false, false).trim();
    auto pluginName = fullName.fromFirstOccurrenceOf (":", false, false).trim();

    if (! fullName.contains (":"))
    {
        makerName = manufacturer;
        pluginName = fullName;
    }

    // Covers an empty or missing name, or one that ends at its colon, such as "Maker:".
    if (pluginName.isEmpty())
        pluginName = bundle.getFileNameWithoutExtension();

    auto* componentType = findComponentType (type);

    result.name = pluginName;
    result.descriptiveName = pluginName;
    result.pluginFormatName = getFormatName();
    result.category = componentType != nullptr ? componentType->category : "";
    result.manufacturerName = makerName;
    result.version = versionText (*first);
    result.fileOrIdentifier = createIdentifier (type, subtype, manufacturer);
    result.lastFileModTime = bundle.getLastModificationTime();
    result.lastInfoUpdateTime = juce::Time::getCurrentTime();
    result.uniqueId = result.deprecatedUid = fourCharacterCodeValue (type) ^ fourCharacterCodeValue (subtype)
                                               ^ fourCharacterCodeValue (manufacturer);
    result.isInstrument = (type == "aumu");
    // Channel counts are unknown without loading the plug-in's code, so they are left at zero.
    result.numInputChannels = 0;
    result.numOutputChannels = 0;
    result.hasSharedContainer = false;
    return true;
}

void AudioUnitPluginFormat::findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& results,
                                                 const String& fileOrIdentifier)
{
    // An identifier names no file to read, so only bundle paths are described, each adding at most
    // one description.
    if (isIdentifier (fileOrIdentifier) || ! fileMightContainThisPluginType (fileOrIdentifier))
        return;

    juce::PluginDescription description;

    if (describeBundle (File (fileOrIdentifier), description))
        results.add (new juce::PluginDescription (description));
}

bool AudioUnitPluginFormat::fileMightContainThisPluginType (const String& fileOrIdentifier)
{
    if (isIdentifier (fileOrIdentifier))
        return true;

    // A relative path is rejected before any File is built from the text.
    if (! File::isAbsolutePath (fileOrIdentifier))
        return false;

    File file (fileOrIdentifier);
    // The bundle must also exist, because isDirectory is false for a missing path.
    return (file.hasFileExtension (".component") || file.hasFileExtension (".appex")) && file.isDirectory();
}

String AudioUnitPluginFormat::getNameOfPluginFromIdentifier (const String& fileOrIdentifier)
{
    return fileOrIdentifier;
}

bool AudioUnitPluginFormat::pluginNeedsRescanning (const juce::PluginDescription&)
{
    // Without a registry there is no installed version to compare with.
    return true;
}

bool AudioUnitPluginFormat::doesPluginStillExist (const juce::PluginDescription& description)
{
    // Identifiers are only checked for their form, while bundle paths must exist on disk.
    if (description.fileOrIdentifier.startsWithIgnoreCase (identifierPrefix))
        return fileMightContainThisPluginType (description.fileOrIdentifier);

    return File::isAbsolutePath (description.fileOrIdentifier) && File (description.fileOrIdentifier).exists();
}

juce::StringArray AudioUnitPluginFormat::searchPathsForPlugins (const juce::FileSearchPath&, bool, bool)
{
    return {};
}

juce::FileSearchPath AudioUnitPluginFormat::getDefaultLocationsToSearch()
{
    return {};
}

void AudioUnitPluginFormat::createPluginInstance (const juce::PluginDescription& description, double, int,
                                                  PluginCreationCallback callback)
{
    // Every creation ends with a null instance. The message tells a description of another format
    // apart from an AudioUnit that cannot be found.
    if (! fileMightContainThisPluginType (description.fileOrIdentifier))
    {
        callback (nullptr, "Plug-in description is not an AudioUnit plug-in");
        return;
    }

    callback (nullptr, "Cannot find AudioUnit from description");
}

bool AudioUnitPluginFormat::requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const
{
    // Creation calls back at once, so it never needs the message thread to be running.
    return false;
}

} // namespace qarn

#endif
