#pragma once

#include "ControlConnection.h"
#include "HostlingProcess.h"

namespace qarn::test
{

/** A real Hostling on a free port in its own temporary HOME, and a way to
    open peer connections to it.
*/
class HostlingSession
{
public:
    HostlingSession()
        : port (findFreePort()),
          hostling (juce::StringArray { juce::String (port) })
    {
        ready = hostling.started && waitForListeningPort (port, 20000);
    }

    std::unique_ptr<ControlConnection> connect()
    {
        auto connection = std::make_unique<ControlConnection>();
        return connection->connect (port, 10000) ? std::move (connection) : nullptr;
    }

    /** Opens a connection and creates the plug-in in it; null when either fails. */
    std::unique_ptr<ControlConnection> connectWithPlugin (const juce::String& pluginName,
                                                          std::unique_ptr<juce::XmlElement>* replyOut = nullptr)
    {
        auto connection = connect();

        if (connection == nullptr)
            return nullptr;

        auto reply = connection->sendPluginName (pluginName, false, 120000);

        if (reply == nullptr || reply->hasAttribute ("creationFailed"))
            return nullptr;

        if (replyOut != nullptr)
            *replyOut = std::move (reply);

        return connection;
    }

    const int port;
    HostlingProcess hostling;
    bool ready = false;
};

} // namespace qarn::test
