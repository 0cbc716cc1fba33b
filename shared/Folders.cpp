#include "Folders.h"

namespace qarn
{

using juce::File;

File Folders::homeFolder()
{
    return File::getSpecialLocation (File::userHomeDirectory);
}

File Folders::userLibraryFolder()           { return homeFolder().getChildFile ("Library"); }
File Folders::logFolder()                   { return userLibraryFolder().getChildFile ("Logs").getChildFile ("QARN"); }
File Folders::hostlingLogFile()             { return logFolder().getChildFile ("HostlingLog.txt"); }
File Folders::pontivexLogFile()             { return logFolder().getChildFile ("PontivexLog.txt"); }

File Folders::applicationSupportFolder()    { return userLibraryFolder().getChildFile ("Application Support").getChildFile ("QARN"); }
File Folders::settingsFile()                { return applicationSupportFolder().getChildFile ("Wrapdesk.settings"); }
File Folders::unreadableSettingsFile()     { return settingsFile().getSiblingFile ("Wrapdesk.settings.unreadable"); }
File Folders::crashedPluginsFile()          { return settingsFile().getSiblingFile ("RecentlyCrashedPluginsList"); }
File Folders::informationFolder()           { return settingsFile().getSiblingFile ("Settings"); }
File Folders::bridgeSettingsFolder()        { return settingsFile().getSiblingFile ("BridgeSettings"); }

File Folders::userPlugInsFolder()           { return userLibraryFolder().getChildFile ("Audio").getChildFile ("Plug-Ins"); }
File Folders::userVstFolder()
{
   #if JUCE_MAC
    return userPlugInsFolder().getChildFile ("VST");
   #else
    return homeFolder().getChildFile (".vst");
   #endif
}

File Folders::userComponentsFolder()        { return userPlugInsFolder().getChildFile ("Components"); }
File Folders::systemComponentsFolder()      { return File ("/Library/Audio/Plug-Ins/Components"); }

juce::String Folders::informationFileName (const juce::String& copyFileName)
{
    auto extension = copyFileName.fromLastOccurrenceOf (".", false, false);
    auto name = copyFileName.upToLastOccurrenceOf (".", false, false) + "_" + extension;

    if (name.containsChar ('.'))
        name = name.upToLastOccurrenceOf (".", false, false);

    return name + ".xml";
}

File Folders::bridgedCopiesFolder (const juce::String& formatName)
{
    return formatName == "VST" ? userVstFolder() : userComponentsFolder();
}

File Folders::fileInFolder (const File& folder, const juce::String& fileName)
{
    if (fileName.isEmpty() || fileName == "." || fileName == ".."
         || fileName.containsChar ('/') || fileName.containsChar (File::getSeparatorChar())
         || folder == File())
        return {};

    return File (folder.getFullPathName() + File::getSeparatorString() + fileName);
}

File Folders::bridgeBundleFolder()
{
    auto overridden = juce::SystemStats::getEnvironmentVariable (bridgeBundleFolderVariable, {});

    if (overridden.isNotEmpty() && File::isAbsolutePath (overridden))
        return File (overridden);

   #if JUCE_MAC
    return File ("/Library/QARN");
   #else
    return File::getSpecialLocation (File::commonApplicationDataDirectory).getChildFile ("QARN");
   #endif
}

} // namespace qarn
