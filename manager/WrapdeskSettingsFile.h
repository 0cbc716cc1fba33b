#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace qarn
{

/** The manager's settings: one properties file with the manager's storage
    options, kept where the folder module puts it (JUCE's own default place
    differs from one platform to the next).

    Offers the part of ApplicationProperties that the manager uses: the user
    settings, saving, and closing the file so that the next access opens it
    again. A file that exists but cannot be read is copied aside before it can
    be overwritten, and the copy is named in the log.

    Owned by WrapdeskModel.
*/
class WrapdeskSettingsFile
{
public:
    WrapdeskSettingsFile();
    ~WrapdeskSettingsFile();

    void setStorageParameters (const juce::PropertiesFile::Options&);
    const juce::PropertiesFile::Options& getStorageParameters() const noexcept    { return options; }

    /** The settings file, opened when it is not open yet. */
    juce::PropertiesFile* getUserSettings();

    bool saveIfNeeded();

    /** Writes pending changes and closes the file. */
    void closeFiles();

    const juce::File& getFile() const noexcept    { return file; }

private:
    void keepUnreadableFile();

    const juce::File file;
    juce::PropertiesFile::Options options;
    std::unique_ptr<juce::PropertiesFile> userSettings;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WrapdeskSettingsFile)
};

} // namespace qarn
