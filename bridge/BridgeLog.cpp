/*
 * Appends the bridge's log lines to one file per process when the log setting is on. logLock
 * serialises setSource and write, so lines from copies sharing the process never interleave, and
 * sourceName holds the name written in each line, "Ferrolink" until setSource is called.
 */
#include "BridgeLog.h"
#include "Folders.h"

#include <juce_data_structures/juce_data_structures.h>
#include <unistd.h>

namespace qarn
{

namespace
{
    juce::CriticalSection& logLock()
    {
        static juce::CriticalSection lock;
        return lock;
    }

    juce::String& sourceName()
    {
        static juce::String name { "Ferrolink" };
        return name;
    }
}

bool BridgeLog::isEnabled()
{
    // Read once per process on the first call and cached, so a later change of the setting is seen
    // only by a new process; without a settings file logging stays off.
    static const bool enabled = []
    {
        const auto settings = Folders::settingsFile();

        if (! settings.existsAsFile())
            return false;

        juce::PropertiesFile::Options options;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        options.millisecondsBeforeSaving = -1;
        juce::PropertiesFile properties (settings, options);
        return properties.getBoolValue (settingKey, false);
    }();

    return enabled;
}

juce::File BridgeLog::logFileForThisProcess()
{
    return Folders::logFolder().getChildFile ("FerrolinkLog-" + juce::String ((int) getpid()) + ".txt");
}

void BridgeLog::setSource (const juce::String& bundleName)
{
    const juce::ScopedLock guard (logLock());
    sourceName() = bundleName;
}

void BridgeLog::write (const juce::String& message)
{
    if (! isEnabled())
        return;

    const juce::ScopedLock guard (logLock());
    const auto file = logFileForThisProcess();
    file.getParentDirectory().createDirectory();
    // Line breaks in the message become spaces, so each message stays on one line.
    file.appendText (juce::String (juce::Time::currentTimeMillis()) + " " + sourceName() + ": "
                       + message.replaceCharacters ("\r\n", "  ") + "\n", false, false, "\n");
}

} // namespace qarn
