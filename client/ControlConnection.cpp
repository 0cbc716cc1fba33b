#include "ControlConnection.h"
#include "BinaryXmlEnvelope.h"

namespace qarn
{

ControlConnection::ControlConnection()
    : juce::InterprocessConnection (false, headerNumber)
{
}

ControlConnection::~ControlConnection()
{
    disconnect();
}

bool ControlConnection::connect (int port, int timeoutMs)
{
    if (! connectToSocket ("127.0.0.1", port, timeoutMs))
        return false;

    std::lock_guard<std::mutex> guard (lock);
    connected = true;
    return true;
}

void ControlConnection::close()
{
    disconnect();
}

bool ControlConnection::isOpen() const
{
    return isConnected();
}

bool ControlConnection::send (const juce::XmlElement& element)
{
    return sendMessage (BinaryXmlEnvelope::encode (element));
}

bool ControlConnection::sendRawBody (const juce::MemoryBlock& body)
{
    return sendMessage (body);
}

std::unique_ptr<juce::XmlElement> ControlConnection::request (juce::XmlElement requestElement, int timeoutMs)
{
    int messageId;

    {
        std::lock_guard<std::mutex> guard (lock);
        messageId = nextMessageId++;
    }

    if (requestElement.hasAttribute ("messageID"))
        messageId = requestElement.getIntAttribute ("messageID");
    else
        requestElement.setAttribute ("messageID", messageId);

    if (! send (requestElement))
        return {};

    std::unique_lock<std::mutex> guard (lock);
    std::unique_ptr<juce::XmlElement> reply;

    changed.wait_for (guard, std::chrono::milliseconds (timeoutMs), [&]
    {
        for (auto it = replies.begin(); it != replies.end(); ++it)
        {
            if ((*it)->getIntAttribute ("messageID") == messageId)
            {
                reply = std::move (*it);
                replies.erase (it);
                return true;
            }
        }

        return false;
    });

    return reply;
}

bool ControlConnection::waitForNotification (std::unique_ptr<juce::XmlElement>& element, int timeoutMs)
{
    std::unique_lock<std::mutex> guard (lock);

    if (! changed.wait_for (guard, std::chrono::milliseconds (timeoutMs), [&] { return ! notifications.empty(); }))
        return false;

    element = std::move (notifications.front());
    notifications.pop_front();
    return true;
}

bool ControlConnection::waitForDisconnection (int timeoutMs)
{
    std::unique_lock<std::mutex> guard (lock);
    return changed.wait_for (guard, std::chrono::milliseconds (timeoutMs), [&] { return ! connected; });
}

void ControlConnection::connectionMade()
{
    std::lock_guard<std::mutex> guard (lock);
    connected = true;
    changed.notify_all();
}

void ControlConnection::connectionLost()
{
    std::lock_guard<std::mutex> guard (lock);
    connected = false;
    changed.notify_all();
}

void ControlConnection::messageReceived (const juce::MemoryBlock& message)
{
    auto element = BinaryXmlEnvelope::decode (message);

    if (element != nullptr && element->hasTagName ("return"))
    {
        std::lock_guard<std::mutex> guard (lock);
        replies.push_back (std::move (element));
        changed.notify_all();
        return;
    }

    if (element != nullptr && onNotification)
        onNotification (*element);

    std::lock_guard<std::mutex> guard (lock);
    notifications.push_back (std::move (element));
    changed.notify_all();
}

} // namespace qarn
