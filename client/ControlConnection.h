#pragma once

#include <juce_events/juce_events.h>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <deque>

namespace qarn
{

/** A control connection to Hostling over TCP on 127.0.0.1, as a bridge
    plug-in opens it: JUCE interprocess frames with the header number
    0xf2b49e2c, each body one element in the binary XML envelope.

    Callbacks arrive on the connection's own reader thread, so no message loop
    is needed. Replies are paired with their request by "messageID"; frames
    that are not replies (unasked notifications, empty frames) are handed to
    the notification callback and kept in a queue.
*/
class ControlConnection : private juce::InterprocessConnection
{
public:
    static constexpr juce::uint32 headerNumber = 0xf2b49e2c;

    ControlConnection();
    ~ControlConnection() override;

    bool connect (int port, int timeoutMs = 3000);
    void close();
    bool isOpen() const;

    /** Sends one element in the envelope. */
    bool send (const juce::XmlElement& element);

    /** Sends a raw body as one frame, exactly as given. */
    bool sendRawBody (const juce::MemoryBlock& body);

    /** Sends a request with a fresh "messageID" (unless it has one) and waits
        for the "return" element carrying that ID; null on time-out.
    */
    std::unique_ptr<juce::XmlElement> request (juce::XmlElement requestElement, int timeoutMs = 5000);

    /** Waits for the next frame that is not a reply (decoded; null element for a
        frame that does not decode). Returns false on time-out.
    */
    bool waitForNotification (std::unique_ptr<juce::XmlElement>& element, int timeoutMs);

    /** Waits until the connection is lost. */
    bool waitForDisconnection (int timeoutMs);

    std::function<void (const juce::XmlElement&)> onNotification;

private:
    void connectionMade() override;
    void connectionLost() override;
    void messageReceived (const juce::MemoryBlock& message) override;


    mutable std::mutex lock;
    std::condition_variable changed;
    std::deque<std::unique_ptr<juce::XmlElement>> replies, notifications;
    bool connected = false;
    int nextMessageId = 1;

    JUCE_DECLARE_NON_COPYABLE (ControlConnection)
};

} // namespace qarn
