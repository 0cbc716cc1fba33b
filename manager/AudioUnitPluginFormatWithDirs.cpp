/*
 * Lets the AudioUnit format find plug-ins by walking folders for bundles and names each found type
 * by its bundle path, as VST plug-ins are named. searchPathsForPlugins walks each search-path
 * entry with its own visited list. searchFolder resolves each folder's real path to guard against
 * link cycles, lists every path the base format accepts and descends into other directories only
 * when recursive.
 */
#include "AudioUnitPluginFormatWithDirs.h"
#include "Folders.h"

#include <cstdlib>

namespace qarn
{

void AudioUnitPluginFormatWithDirs::findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& results,
                                                         const juce::String& fileOrIdentifier)
{
    // The base class's identifiers are overwritten with the path passed in, so a bundle with
    // several types gives them all the same identifier.
    qarn::AudioUnitPluginFormat::findAllTypesForFile (results, fileOrIdentifier);

    for (auto* description : results)
        description->fileOrIdentifier = fileOrIdentifier;
}

bool AudioUnitPluginFormatWithDirs::requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const
{
    return false;
}

juce::StringArray AudioUnitPluginFormatWithDirs::searchPathsForPlugins (const juce::FileSearchPath& directoriesToSearch,
                                                                        bool recursive, bool)
{
    juce::StringArray found;

    for (int i = 0; i < directoriesToSearch.getNumPaths(); ++i)
    {
        // The cycle guard starts empty for each entry of the search path.
        juce::StringArray visitedFolders;
        searchFolder (directoriesToSearch[i], recursive, found, visitedFolders);
    }

    return found;
}

void AudioUnitPluginFormatWithDirs::searchFolder (const juce::File& folder, bool recursive,
                                                  juce::StringArray& found, juce::StringArray& visitedFolders)
{
    // A folder is known by its resolved path, so a link that leads back into
    // one of the folders being walked is entered no more than once.
    auto resolved = folder.getFullPathName();

    // realpath follows every link; if it fails, the unresolved path is used as the key.
    if (auto* real = realpath (folder.getFullPathName().toRawUTF8(), nullptr))
    {
        resolved = juce::String::fromUTF8 (real);
        free (real);
    }

    if (visitedFolders.contains (resolved))
        return;

    visitedFolders.add (resolved);

    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*",
                                                            juce::File::findFilesAndDirectories))
    {
        auto path = entry.getFile().getFullPathName();

        // An accepted bundle is listed but never entered, so bundles nested inside it are not
        // searched.
        if (fileMightContainThisPluginType (path))
            found.add (path);
        else if (recursive && entry.isDirectory())
            searchFolder (entry.getFile(), recursive, found, visitedFolders);
    }
}

juce::FileSearchPath AudioUnitPluginFormatWithDirs::getDefaultLocationsToSearch()
{
    // The two folders are joined with ";", the separator FileSearchPath splits on.
    return juce::FileSearchPath (qarn::Folders::userComponentsFolder().getFullPathName() + ";"
                                   + qarn::Folders::systemComponentsFolder().getFullPathName());
}

} // namespace qarn
