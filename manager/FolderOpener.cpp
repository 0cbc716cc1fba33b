#include "FolderOpener.h"

namespace qarn
{

bool FolderOpener::open (const juce::File& folder)
{
   #if JUCE_MAC || JUCE_WINDOWS
    lastOpener.reset();
    return folder.startAsProcess();
   #else
    // Asking whether it still runs collects an opener that has ended.
    if (lastOpener != nullptr)
        lastOpener->isRunning();

    lastOpener = std::make_unique<juce::ChildProcess>();
    return lastOpener->start (juce::StringArray { "xdg-open", folder.getFullPathName() }, 0);
   #endif
}

} // namespace qarn
