/*
 * Judges one bridged-list entry by running checks in a fixed order: the copy exists, its
 * information file parses, the plug-in it names still exists, that plug-in has not changed, and
 * the copy's executable matches the installed bridge's. The first check that fails sets the state
 * and detail and returns. The status stays working only when every check passes.
 */
#include "BridgedCopyStatus.h"
#include "BridgedCopyNames.h"
#include "Folders.h"

#include <cstring>

namespace qarn
{

namespace
{
    // Information files are small; anything larger is not one of ours.
    constexpr juce::int64 largestInformationFile = 1 << 20;

    // Compares sizes first, then reads both files in 64 KiB chunks into two stack buffers.
    bool sameContent (const juce::File& a, const juce::File& b)
    {
        if (a.getSize() != b.getSize())
            return false;

        juce::FileInputStream inA (a), inB (b);

        if (inA.failedToOpen() || inB.failedToOpen())
            return false;

        char bufferA[65536], bufferB[65536];

        for (;;)
        {
            const auto readA = inA.read (bufferA, sizeof (bufferA));
            const auto readB = inB.read (bufferB, sizeof (bufferB));

            // Lengths are compared before memcmp, so it only runs over reads of equal length; jmax
            // keeps a negative read count from becoming a huge size.
            if (readA != readB || std::memcmp (bufferA, bufferB, (size_t) juce::jmax (0, readA)) != 0)
                return false;

            // Both reads returning nothing means both files ended at the same point with every
            // chunk equal.
            if (readA <= 0)
                return true;
        }
    }

    // Gives the first format whose name matches exactly, or nullptr when none does.
    juce::AudioPluginFormat* findFormat (juce::AudioPluginFormatManager& formats, const juce::String& name)
    {
        for (auto* format : formats.getFormats())
            if (format->getName() == name)
                return format;

        return nullptr;
    }
}

BridgedCopyStatus BridgedCopyStatus::of (const juce::PluginDescription& bridgedEntry,
                                         juce::AudioPluginFormatManager& formats,
                                         const juce::File& bridgeBundleFolder)
{
    BridgedCopyStatus status;

    const auto& path = bridgedEntry.fileOrIdentifier;

    // A path that is not a copy location, or one that is not a folder, counts as a missing copy.
    if (! BridgedCopyNames::isBridgedCopyPath (path) || ! juce::File (path).isDirectory())
    {
        status.state = State::copyMissing;
        // The copy file is set only for an absolute path, so a relative name is never turned into
        // a File.
        status.copy = juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
        status.detail = "the bridged copy " + path + " is missing";
        return status;
    }

    status.copy = juce::File (path);

    const auto informationFile = BridgedCopyNames::informationFileFor (status.copy);
    std::unique_ptr<juce::XmlElement> information;

    // An absent or oversized file is never parsed and leaves information null.
    if (informationFile.existsAsFile() && informationFile.getSize() <= largestInformationFile)
        information = juce::parseXML (informationFile);

    juce::PluginDescription plugin;

    // Fails both when the XML could not be parsed and when it does not describe a plug-in.
    if (information == nullptr || ! plugin.loadFromXml (*information))
    {
        status.state = State::informationMissing;
        status.detail = "its information file " + informationFile.getFullPathName() + " is missing or unreadable";
        return status;
    }

    status.pluginFile = plugin.fileOrIdentifier;
    auto* format = findFormat (formats, plugin.pluginFormatName);

    // A format absent from the manager is treated the same as a plug-in that no longer exists.
    if (format == nullptr || ! format->doesPluginStillExist (plugin))
    {
        status.state = State::pluginGone;
        status.detail = "the plug-in " + plugin.fileOrIdentifier + " no longer exists";
        return status;
    }

    if (format->pluginNeedsRescanning (plugin))
    {
        status.state = State::pluginChanged;
        status.detail = "the plug-in " + plugin.fileOrIdentifier + " changed since it was bridged";
        return status;
    }

    // The copy's executable is the bridge bundle's under a new name, byte for
    // byte; a different one was copied from another build of the bridge.
    const BridgedCopyNames names (plugin);
    // The names come from the plug-in in the information file, not from the list entry, so they
    // match the names the copy was made with.
    const auto installedExecutable = names.getBridgeBundle (bridgeBundleFolder)
                                         .getChildFile ("Contents").getChildFile ("MacOS")
                                         .getChildFile (names.baseExecutableName);
    const auto copyExecutable = status.copy.getChildFile ("Contents").getChildFile ("MacOS")
                                    .getChildFile (names.copyExecutableName);

    // With no installed executable this check is skipped and the state stays working; a missing
    // executable in the copy makes sameContent false, so that is reported as bridgeOutdated.
    if (installedExecutable.existsAsFile() && ! sameContent (installedExecutable, copyExecutable))
    {
        status.state = State::bridgeOutdated;
        status.detail = "it was made from another build of the bridge than "
                          + names.getBridgeBundle (bridgeBundleFolder).getFullPathName();
        return status;
    }

    return status;
}

juce::String BridgedCopyStatus::wordFor (State state)
{
    switch (state)
    {
        case State::working:            return "working";
        case State::copyMissing:        return "copy-missing";
        case State::informationMissing: return "information-missing";
        case State::pluginGone:         return "plugin-gone";
        case State::pluginChanged:      return "plugin-changed";
        case State::bridgeOutdated:     return "bridge-outdated";
    }

    // Reached only for a value outside the named states; it gives an empty word.
    return {};
}

} // namespace qarn
