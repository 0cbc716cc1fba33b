#pragma once

#include "ControlConnection.h"
#include "HostlingProcess.h"
#include "PrivateDisplay.h"
#include "TestPluginPaths.h"
#include <mutex>

namespace qarn::test
{

/** The real Hostling on an X server of its own, with one peer connection
    that records the "BridgeInFocus" messages it receives.
*/
class EditorSession
{
public:
    explicit EditorSession (PrivateDisplay::Options options = {})
        : display (options),
          port (findFreePort()),
          hostling (juce::StringArray { juce::String (port) })
    {
        connection.onBridgeInFocus = [this] (bool inFocus)
        {
            const std::lock_guard<std::mutex> lock (focusLock);
            focusMessages.add (inFocus);
        };

        ready = display.isReady() && hostling.started && waitForListeningPort (port, 20000)
                 && connection.connect (port, 10000);
    }

    /** Creates the plug-in in Hostling; false when that fails. */
    bool createPlugin (const juce::File& plugin, bool fromPlexora = false)
    {
        auto reply = connection.sendPluginName (plugin.getFullPathName(), fromPlexora, 120000);

        if (reply == nullptr || reply->hasAttribute ("creationFailed"))
            return false;

        pluginIndex = reply->getIntAttribute ("pluginIndex");
        return true;
    }

    /** Hostling's own editor window, once it shows. */
    Window waitForOwnWindow()
    {
        return display.waitForViewableWindowNamed ("Bridged" + juce::String (pluginIndex));
    }

    /** Sends a request with a fresh "messageID" and the given attributes (as text). */
    bool send (const juce::String& name, std::initializer_list<std::pair<const char*, juce::String>> attributes = {})
    {
        auto request = connection.makeRequest (name);

        for (auto& a : attributes)
            request.setAttribute (a.first, a.second);

        return connection.send (request);
    }

    std::pair<int, int> editorSize()
    {
        auto size = connection.getEditorSize (10000);
        return size.has_value() ? *size : std::pair<int, int> { -1, -1 };
    }

    juce::Array<bool> receivedFocusMessages()
    {
        const std::lock_guard<std::mutex> lock (focusLock);
        return focusMessages;
    }

    /** Closes the connection and waits for Hostling to end by itself. */
    bool closeAndWaitForExit()
    {
        connection.close();
        return hostling.program.waitForExit (20000);
    }

    /** Hostling's log, for the failure messages of a test. */
    juce::String logText() const    { return hostling.messages().joinIntoString ("\n"); }

    bool logHas (const juce::String& prefix)    { return findMessage (hostling.messages(), prefix) >= 0; }

    PrivateDisplay display;
    const int port;
    HostlingProcess hostling;
    ControlConnection connection;
    int pluginIndex = 0;
    bool ready = false;

private:
    std::mutex focusLock;
    juce::Array<bool> focusMessages;
};

} // namespace qarn::test
