#include "ListeningSocketOwner.h"

#include <dirent.h>
#include <unistd.h>

namespace qarn
{

namespace
{
    constexpr const char* listenState = "0A";

    /** Whether a local address in a socket table takes connections to
        127.0.0.1: the loopback address itself or any address, in IPv4, and in
        IPv6 any address or the IPv4-mapped loopback. */
    bool acceptsLoopback (const juce::String& address)
    {
        if (address.length() == 8)
            return address == "0100007F" || address == "00000000";

        return address == "00000000000000000000000000000000"
                || address == "0000000000000000FFFF00000100007F";
    }

    void addListeners (const juce::File& table, int port, juce::Array<ListeningSocketOwner::Listener>& found)
    {
        // Lines look like "  0: 0100007F:1F41 00000000:0000 0A ... uid timeout inode ...".
        juce::StringArray lines;
        lines.addLines (table.loadFileAsString());

        for (int i = 1; i < lines.size(); ++i)
        {
            auto fields = juce::StringArray::fromTokens (lines[i], " ", {});
            fields.removeEmptyStrings();

            if (fields.size() < 10 || fields[3] != listenState)
                continue;

            const auto local = fields[1];

            if (local.fromLastOccurrenceOf (":", false, false).getHexValue32() != port
                 || ! acceptsLoopback (local.upToLastOccurrenceOf (":", false, false)))
                continue;

            found.add ({ (uid_t) fields[7].getLargeIntValue(), (juce::uint64) fields[9].getLargeIntValue() });
        }
    }
}

juce::Array<ListeningSocketOwner::Listener> ListeningSocketOwner::findListeners (int port)
{
    juce::Array<Listener> found;
    addListeners (juce::File ("/proc/net/tcp"), port, found);
    addListeners (juce::File ("/proc/net/tcp6"), port, found);
    return found;
}

bool ListeningSocketOwner::processHoldsSocket (int processId, juce::uint64 inode)
{
    if (processId <= 0 || inode == 0)
        return false;

    const auto folder = "/proc/" + std::to_string (processId) + "/fd";
    const auto wanted = "socket:[" + std::to_string (inode) + "]";
    bool held = false;

    if (auto* entries = ::opendir (folder.c_str()))
    {
        while (auto* entry = ::readdir (entries))
        {
            if (entry->d_name[0] == '.')
                continue;

            char target[64] = {};
            const auto path = folder + "/" + entry->d_name;
            const auto length = ::readlink (path.c_str(), target, sizeof (target) - 1);

            if (length > 0 && wanted == std::string (target, (size_t) length))
            {
                held = true;
                break;
            }
        }

        ::closedir (entries);
    }

    return held;
}

ListeningSocketOwner::Verdict ListeningSocketOwner::check (int port, int processId, juce::String& description)
{
    const auto listeners = findListeners (port);

    if (listeners.isEmpty())
        return Verdict::nobody;

    for (const auto& listener : listeners)
    {
        if (listener.user != ::getuid())
        {
            description = "port " + juce::String (port) + " is held by another user ("
                            + juce::String ((juce::int64) listener.user) + ")";
            return Verdict::someoneElse;
        }

        if (! processHoldsSocket (processId, listener.inode))
        {
            description = "port " + juce::String (port) + " is held by a program other than Hostling "
                            + juce::String (processId);
            return Verdict::someoneElse;
        }
    }

    return Verdict::thatProcess;
}

} // namespace qarn
