#pragma once

#include "AudioUnitPluginFormat.h"

namespace qarn
{

/** The AudioUnit format as the manager uses it: AudioUnits are bundles found
    by walking folders the user chooses and named by their bundle paths, just
    like VST plug-ins, so that the scanner worker, the blacklist and the
    crashed-plug-ins file all deal in files.

    Owned by the manager's format manager; the scanner worker makes a short-lived
    one for each request.
*/
class AudioUnitPluginFormatWithDirs   : public qarn::AudioUnitPluginFormat
{
public:
    AudioUnitPluginFormatWithDirs() = default;
    ~AudioUnitPluginFormatWithDirs() override = default;

    /** Finds the types of a bundle and names each of them by the bundle's path. */
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& results,
                              const juce::String& fileOrIdentifier) override;

    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override;

    /** Walks the folders in order and lists every accepted bundle, without
        looking inside it; other folders are entered only when recursive. */
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath& directoriesToSearch,
                                             bool recursive, bool allowAsync) override;

    /** The user's Components folder, then the system's. */
    juce::FileSearchPath getDefaultLocationsToSearch() override;

private:
    void searchFolder (const juce::File& folder, bool recursive, juce::StringArray& found,
                       juce::StringArray& visitedFolders);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioUnitPluginFormatWithDirs)
};

} // namespace qarn
