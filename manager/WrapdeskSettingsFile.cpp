/*
 * Opens the manager's properties file only when it is first asked for, using the stored options,
 * and closes it by destroying the PropertiesFile, whose destructor writes any pending changes.
 * Setting new options closes it too, so the next access reopens it with them.
 */
#include "WrapdeskSettingsFile.h"
#include "DiagnosticLog.h"
#include "Folders.h"

namespace qarn
{

WrapdeskSettingsFile::WrapdeskSettingsFile()
    : file (qarn::Folders::settingsFile())
{
}

WrapdeskSettingsFile::~WrapdeskSettingsFile()
{
    closeFiles();
}

void WrapdeskSettingsFile::setStorageParameters (const juce::PropertiesFile::Options& newOptions)
{
    options = newOptions;
    userSettings.reset();
}

juce::PropertiesFile* WrapdeskSettingsFile::getUserSettings()
{
    if (userSettings == nullptr)
    {
        userSettings = std::make_unique<juce::PropertiesFile> (file, options);

        // The copy is made right after opening, before any save through this object can overwrite
        // the file that could not be read.
        if (! userSettings->isValidFile())
            keepUnreadableFile();
    }

    return userSettings.get();
}

void WrapdeskSettingsFile::keepUnreadableFile()
{
    auto copy = qarn::Folders::unreadableSettingsFile();

    if (file.copyFileTo (copy))
        writeToLogFile ("settings file could not be read, a copy is kept as " + copy.getFullPathName());
    else
        writeToLogFile ("settings file could not be read and could not be copied to " + copy.getFullPathName());
}

bool WrapdeskSettingsFile::saveIfNeeded()
{
    return userSettings == nullptr || userSettings->saveIfNeeded();
}

void WrapdeskSettingsFile::closeFiles()
{
    userSettings.reset();
}

} // namespace qarn
