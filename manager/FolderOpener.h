#pragma once

#include <juce_core/juce_core.h>

namespace qarn
{

/** Shows a folder in the desktop's file manager, as the Finder shows it on a
    Mac. Elsewhere it runs "xdg-open" with the folder as one argument, without
    a shell, so no character of a folder name can change the command.

    Owned by the plug-in list component; keeps the last opener process so that
    it is collected once it has ended.
*/
class FolderOpener
{
public:
    /** Starts showing the folder; false when no opener could be started. */
    bool open (const juce::File& folder);

private:
    std::unique_ptr<juce::ChildProcess> lastOpener;
};

} // namespace qarn
