/*
 * Keeps a small XML note per bridged copy, in the bridge settings folder, recording which plug-in
 * file last loaded through the bridge and a fingerprint of its files. hasLoadedBefore compares the
 * stored path and fingerprint with freshly computed ones, noteLoaded writes them, and forget
 * deletes the note, so a plug-in whose size or modification time changed counts as never loaded.
 */
#include "PluginLoadHistory.h"
#include "Folders.h"

namespace qarn
{

namespace
{
    constexpr const char* noteTag = "QARNBRIDGESETTINGS";
    constexpr const char* loadedTag = "LOADED";
}

juce::File PluginLoadHistory::noteFileFor (const BridgeIdentity& identity)
{
    // A copy with no bundle has no note; every caller treats the invalid File as no note.
    if (identity.bundle == juce::File())
        return {};

    const auto copyName = identity.bundle.getFileName();
    // The bundle's extension becomes part of the note's name: a bundle called Foo.so gives
    // Foo_so.xml.
    const auto name = copyName.upToLastOccurrenceOf (".", false, false) + "_"
                        + copyName.fromLastOccurrenceOf (".", false, false) + ".xml";
    return Folders::fileInFolder (Folders::bridgeSettingsFolder(), name);
}

juce::String PluginLoadHistory::fingerprintOf (const juce::File& plugin)
{
    juce::int64 size = 0, newest = 0;

    // Sizes are summed and only the latest modification time is kept, so adding, growing or
    // touching any file in a bundle changes the text.
    const auto add = [&] (const juce::File& file)
    {
        size += file.getSize();
        newest = juce::jmax (newest, file.getLastModificationTime().toMilliseconds());
    };

    // A path that is neither a file nor a folder gives an empty fingerprint, which both callers
    // treat as not loaded and not worth noting.
    if (plugin.existsAsFile())
        add (plugin);
    else if (plugin.isDirectory())
        for (const auto& entry : juce::RangedDirectoryIterator (plugin, true, "*", juce::File::findFiles))
            add (entry.getFile());
    else
        return {};

    return juce::String (size) + " " + juce::String (newest);
}

bool PluginLoadHistory::hasLoadedBefore (const BridgeIdentity& identity)
{
    const auto file = noteFileFor (identity);

    // A note larger than 64 KiB is not parsed and counts as no note.
    if (file == juce::File() || file.getSize() > 65536)
        return false;

    const auto note = juce::parseXML (file);

    if (note == nullptr || ! note->hasTagName (noteTag))
        return false;

    const auto* loaded = note->getChildByName (loadedTag);
    const auto fingerprint = fingerprintOf (juce::File (identity.plugin.fileOrIdentifier));

    // Both the recorded plug-in path and its fingerprint must match, so a plug-in that was moved,
    // replaced or rebuilt is tried alone again.
    return loaded != nullptr && fingerprint.isNotEmpty()
            && loaded->getStringAttribute ("file") == identity.plugin.fileOrIdentifier
            && loaded->getStringAttribute ("fingerprint") == fingerprint;
}

void PluginLoadHistory::noteLoaded (const BridgeIdentity& identity)
{
    const auto file = noteFileFor (identity);
    const auto fingerprint = fingerprintOf (juce::File (identity.plugin.fileOrIdentifier));

    if (file == juce::File() || fingerprint.isEmpty() || ! file.getParentDirectory().createDirectory())
        return;

    juce::XmlElement note (noteTag);
    auto* loaded = note.createNewChildElement (loadedTag);
    loaded->setAttribute ("file", identity.plugin.fileOrIdentifier);
    loaded->setAttribute ("fingerprint", fingerprint);

    // Written aside and moved into place, so that a reader never sees half a note.
    juce::TemporaryFile temporary (file);

    // When writing fails, the temporary file is discarded and any earlier note stays as it was.
    if (note.writeTo (temporary.getFile()))
        temporary.overwriteTargetFileWithTemporary();
}

void PluginLoadHistory::forget (const BridgeIdentity& identity)
{
    const auto file = noteFileFor (identity);

    if (file != juce::File())
        file.deleteFile();
}

} // namespace qarn
