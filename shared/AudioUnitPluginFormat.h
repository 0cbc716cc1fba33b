#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace qarn
{

#if JUCE_PLUGINHOST_AU && (JUCE_MAC || JUCE_IOS)

using AudioUnitPluginFormat = juce::AudioUnitPluginFormat;

#else

/** The AudioUnit format where the framework has none.

    It knows AudioUnits as bundles on disk: an existing folder whose name ends
    in ".component" or ".appex" is accepted, and so is an "AudioUnit:"
    identifier naming the type, subtype and manufacturer codes. A bundle is
    described from the first entry of the "AudioComponents" array of its
    Contents/Info.plist without loading any of its code. There is no registry
    of installed AudioUnits behind it, so no instance can be created and a
    search of the system's components finds nothing.

    Both programs create it as an ordinary format of their format managers.
*/
class AudioUnitPluginFormat   : public juce::AudioPluginFormat
{
public:
    AudioUnitPluginFormat() = default;
    ~AudioUnitPluginFormat() override = default;

    static juce::String getFormatName()                 { return "AudioUnit"; }
    juce::String getName() const override               { return getFormatName(); }
    bool canScanForPlugins() const override             { return true; }
    bool isTrivialToScan() const override               { return false; }

    /** Adds the description of a bundle's first AudioComponents entry. Its
        fileOrIdentifier is the "AudioUnit:" identifier of its codes. */
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String& fileOrIdentifier) override;
    bool fileMightContainThisPluginType (const juce::String& fileOrIdentifier) override;
    juce::String getNameOfPluginFromIdentifier (const juce::String& fileOrIdentifier) override;
    bool pluginNeedsRescanning (const juce::PluginDescription&) override;
    bool doesPluginStillExist (const juce::PluginDescription&) override;
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool recursive, bool allowAsync) override;
    juce::FileSearchPath getDefaultLocationsToSearch() override;

    static constexpr const char* identifierPrefix = "AudioUnit:";

    /** Reads the first "AudioComponents" entry of a bundle's Contents/Info.plist
        into a description; false when the bundle has none that is complete. */
    static bool describeBundle (const juce::File& bundle, juce::PluginDescription& result);

    /** The "AudioUnit:" identifier of a component's type, subtype and manufacturer codes. */
    static juce::String createIdentifier (const juce::String& type, const juce::String& subtype,
                                          const juce::String& manufacturer);

private:
    void createPluginInstance (const juce::PluginDescription&, double initialSampleRate,
                               int initialBufferSize, PluginCreationCallback) override;
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override;

    static bool isIdentifier (const juce::String& fileOrIdentifier);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioUnitPluginFormat)
};

#endif

} // namespace qarn
