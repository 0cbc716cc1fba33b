/*
 * Runs request-and-reply messaging with Hostling over a loopback socket, whose reading is left to
 * juce::InterprocessConnection and whose writing goes through a duplicated descriptor with
 * deadlines. Each request gets a message ID and an empty slot in `awaited`; `messageReceived`
 * fills that slot or queues an unclaimed reply and notifies `changed`, on which `waitForReplies`
 * sleeps in slices while asking hang-check callbacks whether to keep waiting. Messages that are
 * not replies go to typed callbacks, a general callback and, when kept, a queue. The typed helpers
 * build one request each and read one attribute of the reply, or send without waiting.
 */
#include "ControlConnection.h"
#include "ProtocolCatalogue.h"
#include "ProtocolValues.h"
#include "BinaryXmlEnvelope.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

namespace qarn
{
namespace msg = protocol::message;
namespace attr = protocol::attribute;


// false asks the framework to call back on its own thread rather than the message thread; the
// header number is the one writeFrame puts in front of each frame.
ControlConnection::ControlConnection()
    : juce::InterprocessConnection (false, protocol::frameHeaderNumber)
{
}

ControlConnection::~ControlConnection()
{
    // The reader is stopped first, then the send descriptor goes.
    disconnect();
    closeSendDescriptor();
}

bool ControlConnection::connect (int port, int timeoutMs)
{
    // A descriptor from an earlier connection is closed before the new socket replaces it.
    closeSendDescriptor();

    // Only the loopback address is used.
    if (! connectToSocket ("127.0.0.1", port, timeoutMs))
        return false;

    // Frames go out through a descriptor of the connection's own, so that a
    // send can have a deadline and never raises SIGPIPE; the framework's
    // socket keeps the reading. Closing either side's socket shuts the
    // connection down for both.
    {
        const std::lock_guard<std::timed_mutex> sendGuard (sendLock);

        if (auto* socket = getSocket())
            sendDescriptor = ::fcntl (socket->getRawSocketHandle(), F_DUPFD_CLOEXEC, 0);
    }

    std::lock_guard<std::mutex> guard (lock);
    connected = true;
    // A new connection has not yet missed a reply, so it counts as answering.
    answering = true;
    return true;
}

void ControlConnection::close()
{
    disconnect();
    closeSendDescriptor();
}

void ControlConnection::closeSendDescriptor()
{
    // Taking sendLock waits out a send in progress, so the descriptor is not closed under it.
    const std::lock_guard<std::timed_mutex> sendGuard (sendLock);

    if (sendDescriptor >= 0)
    {
        ::shutdown (sendDescriptor, SHUT_RDWR);
        ::close (sendDescriptor);
        sendDescriptor = -1;
    }
}

bool ControlConnection::isOpen() const
{
    return isConnected();
}

bool ControlConnection::send (const juce::XmlElement& element)
{
    // The default send timeout is read at the moment of sending.
    return writeFrame (BinaryXmlEnvelope::encode (element), sendTimeoutMs.load());
}

bool ControlConnection::send (const juce::XmlElement& element, int timeoutMs)
{
    return writeFrame (BinaryXmlEnvelope::encode (element), timeoutMs);
}

bool ControlConnection::sendRawBody (const juce::MemoryBlock& body)
{
    // The body goes out as given, without XML encoding.
    return writeFrame (body, sendTimeoutMs.load());
}

bool ControlConnection::writeFrame (const juce::MemoryBlock& body, int timeoutMs)
{
    // The timeout first bounds the wait for sendLock, so a send stuck behind another fails instead
    // of stalling.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (juce::jmax (0, timeoutMs));
    std::unique_lock<std::timed_mutex> sendGuard (sendLock, std::defer_lock);

    if (! sendGuard.try_lock_until (deadline))
        return false;

    // Also refused after closeSendDescriptor or a lost connection.
    if (sendDescriptor < 0 || ! isConnected())
        return false;

    // The header number and body length, written with writeInt, make the 8 bytes before the body.
    juce::MemoryOutputStream frame ((size_t) body.getSize() + 8);
    frame.writeInt ((int) protocol::frameHeaderNumber);
    frame.writeInt ((int) body.getSize());
    frame.write (body.getData(), body.getSize());

    const auto* bytes = static_cast<const char*> (frame.getData());
    const auto total = frame.getDataSize();
    size_t done = 0;

    while (done < total)
    {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; MSG_DONTWAIT returns EAGAIN
        // instead of blocking, so poll can keep the deadline.
        const auto written = ::send (sendDescriptor, bytes + done, total - done, MSG_NOSIGNAL | MSG_DONTWAIT);

        if (written > 0)
        {
            // The time limit is on waiting for Hostling to take more: a large
            // frame that Hostling keeps reading is never cut off.
            done += (size_t) written;
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (juce::jmax (0, timeoutMs));
            continue;
        }

        if (written < 0 && errno == EINTR)
            continue;

        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();

            if (left > 0)
            {
                pollfd waitFor { sendDescriptor, POLLOUT, 0 };

                // Whatever poll returns, including a timeout, loops back to the send; after a
                // timeout `left` is no longer positive and the loop ends.
                if (::poll (&waitFor, 1, (int) left) >= 0 || errno == EINTR)
                    continue;
            }
        }

        // Any other error, a zero return or a spent deadline ends the attempt.
        break;
    }

    if (done == total)
        return true;

    // Out of time or refused: the peer does not read (or is gone), and a
    // frame cut short would leave the stream out of step, so the connection
    // ends; the reader reports the loss as for any other.
    ::shutdown (sendDescriptor, SHUT_RDWR);
    return false;
}

bool ControlConnection::replyIsArriving()
{
    // Bytes not yet read on this side: an answer is on its way, only this
    // process's reader has not run yet (a busy machine). A send in progress
    // counts too.
    std::unique_lock<std::timed_mutex> sendGuard (sendLock, std::try_to_lock);

    // A send holding the lock means traffic is under way, so waiting still counts as worthwhile.
    if (! sendGuard.owns_lock())
        return true;

    int unread = 0;
    // FIONREAD on the duplicate reports the socket's unread bytes, the same ones the framework's
    // reader will take.
    return sendDescriptor >= 0 && ::ioctl (sendDescriptor, FIONREAD, &unread) == 0 && unread > 0;
}

void ControlConnection::wakeWaiters()
{
    std::lock_guard<std::mutex> guard (lock);
    // Lets waiters re-check their stop conditions, such as abandonWaitsWhen, after something
    // outside changes.
    changed.notify_all();
}

int ControlConnection::prepareRequest (juce::XmlElement& requestElement)
{
    // An ID is drawn even when the element already carries one, which then wins; makeRequest
    // elements keep the ID they were made with.
    int messageId;

    {
        std::lock_guard<std::mutex> guard (lock);
        messageId = nextMessageId++;
    }

    if (requestElement.hasAttribute (attr::messageID))
        messageId = requestElement.getIntAttribute (attr::messageID);
    else
        requestElement.setAttribute (attr::messageID, messageId);

    std::lock_guard<std::mutex> guard (lock);
    // operator[] inserts an empty slot for the ID; messageReceived only fills slots that exist and
    // are still empty.
    awaited[messageId];
    return messageId;
}

std::unique_ptr<juce::XmlElement> ControlConnection::takeAwaited (int messageId)
{
    // The caller holds lock. The entry is erased whether or not a reply came, so a reply arriving
    // later joins the unclaimed replies.
    auto it = awaited.find (messageId);

    if (it == awaited.end())
        return {};

    auto reply = std::move (it->second);
    awaited.erase (it);
    return reply;
}

bool ControlConnection::waitForReplies (const std::vector<int>& messageIds, int timeoutMs, std::unique_lock<std::mutex>& guard)
{
    // True only when each ID has a filled slot; an empty list counts as all arrived.
    const auto allArrived = [&]
    {
        for (auto id : messageIds)
        {
            auto it = awaited.find (id);

            if (it == awaited.end() || it->second == nullptr)
                return false;
        }

        return true;
    };

    const auto shouldStop = [&]
    {
        // Stops on disconnection, when every reply is in, or when the owner asks to abandon waits.
        return ! connected || allArrived() || (abandonWaitsWhen != nullptr && abandonWaitsWhen());
    };

    // longestWaitMs only extends the wait; a smaller value leaves timeoutMs as the limit.
    const int longest = juce::jmax (timeoutMs, longestWaitMs.load());
    const int slice = juce::jmax (1, hangCheckMs.load());
    const auto start = juce::Time::getMillisecondCounter();

    for (;;)
    {
        const int elapsed = (int) (juce::Time::getMillisecondCounter() - start);
        // With timeoutMs 1000, longestWaitMs 10000 and hangCheckMs 250: slices of 250 ms up to
        // 1000 ms, then slices up to 10000 ms that go on only while Hostling looks busy.
        const int limit = elapsed < timeoutMs ? timeoutMs : longest;
        const int wait = juce::jmin (slice, limit - elapsed);

        if (wait <= 0 || changed.wait_for (guard, std::chrono::milliseconds (wait), shouldStop))
            break;

        // No reply yet: a stopped Hostling will not answer, and past the
        // request's own time only a Hostling seen working is waited for.
        guard.unlock();
        const auto now = (int) (juce::Time::getMillisecondCounter() - start);
        const bool stopped = isPeerStopped != nullptr && isPeerStopped();
        const bool goOn = ! stopped && (now < timeoutMs || (now < longest && ((isPeerWorking != nullptr && isPeerWorking())
                                                                                || replyIsArriving())));
        guard.lock();

        if (! goOn)
            break;
    }

    const bool complete = allArrived();

    // A timeout on a live connection that was not abandoned marks Hostling as not answering until
    // its next reply.
    if (! complete && connected && ! (abandonWaitsWhen != nullptr && abandonWaitsWhen()))
        answering = false;

    return complete;
}

std::unique_ptr<juce::XmlElement> ControlConnection::request (juce::XmlElement requestElement, int timeoutMs)
{
    const int messageId = prepareRequest (requestElement);
    const auto start = juce::Time::getMillisecondCounter();

    // A failed send leaves no empty slot behind to catch a stray reply.
    if (! send (requestElement, timeoutMs))
    {
        std::lock_guard<std::mutex> guard (lock);
        awaited.erase (messageId);
        return {};
    }

    // The wait gets what remains of timeoutMs after the send.
    const int left = juce::jmax (0, timeoutMs - (int) (juce::Time::getMillisecondCounter() - start));
    std::unique_lock<std::mutex> guard (lock);
    waitForReplies ({ messageId }, left, guard);
    return takeAwaited (messageId);
}

std::vector<std::unique_ptr<juce::XmlElement>> ControlConnection::requestAll (std::vector<juce::XmlElement> requestElements, int timeoutMs)
{
    const auto start = juce::Time::getMillisecondCounter();
    std::vector<int> messageIds;

    // Every ID is registered before any send, so a quick reply to the first request is not missed
    // while the later ones go out.
    for (auto& element : requestElements)
        messageIds.push_back (prepareRequest (element));

    for (auto& element : requestElements)
    {
        const int left = timeoutMs - (int) (juce::Time::getMillisecondCounter() - start);

        // Sending stops at the first failure or when time is gone; unsent requests get no reply
        // and yield null.
        if (left <= 0 || ! send (element, left))
            break;
    }

    std::vector<std::unique_ptr<juce::XmlElement>> results;
    const int left = juce::jmax (0, timeoutMs - (int) (juce::Time::getMillisecondCounter() - start));
    std::unique_lock<std::mutex> guard (lock);
    waitForReplies (messageIds, left, guard);

    // Results follow the order of the requests, null where no reply arrived.
    for (auto id : messageIds)
        results.push_back (takeAwaited (id));

    return results;
}

bool ControlConnection::waitForNotification (std::unique_ptr<juce::XmlElement>& element, int timeoutMs)
{
    std::unique_lock<std::mutex> guard (lock);

    // The queue is filled only when keepNotifications is set; otherwise this waits the full
    // timeout and returns false.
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
    {
        std::lock_guard<std::mutex> guard (lock);
        // Waiters wake to see connected false; the callback runs after the lock is dropped.
        connected = false;
        changed.notify_all();
    }

    if (onConnectionLost)
        onConnectionLost();
}

void ControlConnection::messageReceived (const juce::MemoryBlock& message)
{
    auto element = BinaryXmlEnvelope::decode (message);

    // A reply fills the slot of its messageID only while that slot is still waiting; a second
    // reply to the same ID, or one nobody waits for, joins the unclaimed queue, whose oldest
    // entries are dropped past maxUnclaimedReplies.
    if (element != nullptr && element->hasTagName (msg::reply))
    {
        std::lock_guard<std::mutex> guard (lock);
        // Any reply, claimed or not, shows Hostling is answering again.
        answering = true;
        auto it = awaited.find (element->getIntAttribute (attr::messageID));

        if (it != awaited.end() && it->second == nullptr)
        {
            it->second = std::move (element);
        }
        else
        {
            replies.push_back (std::move (element));

            while (replies.size() > maxUnclaimedReplies)
                replies.pop_front();
        }

        changed.notify_all();
        return;
    }

    // Non-replies go to the typed callbacks and then to onNotification, both outside lock.
    if (element != nullptr)
        dispatchUnasked (*element);

    if (element != nullptr && onNotification)
        onNotification (*element);

    if (! keepNotifications)
        return;

    std::lock_guard<std::mutex> guard (lock);
    notifications.push_back (std::move (element));
    changed.notify_all();
}

bool ControlConnection::dispatchUnasked (const juce::XmlElement& element)
{
    // Read for every message, whether or not it uses a parameter index.
    const auto index = ProtocolValues::readInt (element, attr::parameterIndex);

    if (element.hasTagName (msg::parameterChanged))
    {
        if (onParameterChanged)
            onParameterChanged (index, ProtocolValues::readDouble (element, attr::newValue));
    }
    else if (element.hasTagName (msg::changeGestureBegin))
    {
        if (onChangeGestureBegin)
            onChangeGestureBegin (index);
    }
    else if (element.hasTagName (msg::changeGestureEnd))
    {
        if (onChangeGestureEnd)
            onChangeGestureEnd (index);
    }
    else if (element.hasTagName (msg::bridgeInFocus))
    {
        if (onBridgeInFocus)
            onBridgeInFocus (ProtocolValues::readBool (element, attr::inFocus));
    }
    else if (element.hasTagName (msg::latencyChanged))
    {
        // A Hostling that does not say whether the plug-in announced the
        // change is taken to mean that it did.
        if (onLatencyChanged)
            onLatencyChanged (ProtocolValues::readInt (element, attr::latencySamples),
                              ! element.hasAttribute (attr::announced) || ProtocolValues::readBool (element, attr::announced));
    }
    else
    {
        // Unknown tags report false; known tags report true even when no callback is set.
        return false;
    }

    return true;
}

//==============================================================================
juce::XmlElement ControlConnection::makeRequest (const juce::String& messageName)
{
    // Shares the counter with prepareRequest, so IDs drawn here and there stay distinct.
    int messageId;

    {
        std::lock_guard<std::mutex> guard (lock);
        messageId = nextMessageId++;
    }

    juce::XmlElement element (messageName);
    element.setAttribute (attr::messageID, messageId);
    return element;
}

namespace
{
    template <typename Value, typename Reader>
    std::optional<Value> attributeOf (const std::unique_ptr<juce::XmlElement>& reply, const char* name, Reader read)
    {
        // No reply gives an empty optional; otherwise the reader's result is returned as it is.
        if (reply == nullptr)
            return std::nullopt;

        return read (*reply, juce::Identifier (name));
    }

    // Replies are read with the protocol's own attribute rules, as Hostling
    // reads requests.
    constexpr auto readInt = ProtocolValues::readInt;
    constexpr auto readBool = ProtocolValues::readBool;
    constexpr auto readDouble = ProtocolValues::readDouble;
    constexpr auto readString = ProtocolValues::readString;
}

std::unique_ptr<juce::XmlElement> ControlConnection::sendPluginName (const juce::String& pluginName, bool fromPlexora, int timeoutMs)
{
    auto element = makeRequest (msg::sendPluginName);
    element.setAttribute (attr::pluginName, pluginName);
    // The flag is sent as 1 or 0.
    element.setAttribute (attr::fromPlexora, fromPlexora ? 1 : 0);
    // Unlike the other requests, it returns the whole reply element.
    return request (element, timeoutMs);
}

std::optional<std::pair<int, int>> ControlConnection::getEditorSize (int timeoutMs)
{
    auto reply = request (makeRequest (msg::getEditorSize), timeoutMs);

    if (reply == nullptr)
        return std::nullopt;

    // A missing width or height reads as 0.
    return std::make_pair (reply->getIntAttribute (attr::width), reply->getIntAttribute (attr::height));
}

bool ControlConnection::pluginDeleted (int timeoutMs)
{
    // Success only means a reply came; its contents are not read.
    return request (makeRequest (msg::pluginDeleted), timeoutMs) != nullptr;
}

juce::XmlElement ControlConnection::makePrepareToPlay (double sampleRate, int samplesPerBlock, int numChans)
{
    auto element = makeRequest (msg::prepareToPlay);
    element.setAttribute (attr::sampleRate, sampleRate);
    element.setAttribute (attr::samplesPerBlock, samplesPerBlock);
    element.setAttribute (attr::numChans, numChans);
    return element;
}

std::optional<int> ControlConnection::prepareToPlay (double sampleRate, int samplesPerBlock, int numChans, int timeoutMs)
{
    // The same element AudioStreamClient extends, here sent without extra attributes.
    return attributeOf<int> (request (makePrepareToPlay (sampleRate, samplesPerBlock, numChans), timeoutMs),
                             attr::latencySamples, readInt);
}

std::optional<juce::MemoryBlock> ControlConnection::getStateInformation (int timeoutMs)
{
    auto reply = request (makeRequest (msg::getStateInformation), timeoutMs);

    if (reply == nullptr)
        return std::nullopt;

    // Text that is not state text gives an empty state rather than part of one.
    juce::MemoryBlock state;
    ProtocolValues::decodeStateText (reply->getAllSubText(), state);
    return state;
}

std::optional<juce::String> ControlConnection::getName (int timeoutMs)
{
    return attributeOf<juce::String> (request (makeRequest (msg::getName), timeoutMs), attr::name, readString);
}

std::optional<bool> ControlConnection::acceptsMidi (int timeoutMs)
{
    return attributeOf<bool> (request (makeRequest (msg::acceptsMidi), timeoutMs), attr::acceptsMidi, readBool);
}

std::optional<bool> ControlConnection::producesMidi (int timeoutMs)
{
    return attributeOf<bool> (request (makeRequest (msg::producesMidi), timeoutMs), attr::producesMidi, readBool);
}

std::optional<double> ControlConnection::getTailLengthSeconds (int timeoutMs)
{
    return attributeOf<double> (request (makeRequest (msg::getTailLengthSeconds), timeoutMs), attr::tailLengthSeconds, readDouble);
}

std::optional<int> ControlConnection::getNumPrograms (int timeoutMs)
{
    return attributeOf<int> (request (makeRequest (msg::getNumPrograms), timeoutMs), attr::numPrograms, readInt);
}

std::optional<int> ControlConnection::getCurrentProgram (int timeoutMs)
{
    return attributeOf<int> (request (makeRequest (msg::getCurrentProgram), timeoutMs), attr::currentProgram, readInt);
}

namespace
{
    // Takes the element by value and returns it with the index attribute set.
    juce::XmlElement withIndex (juce::XmlElement element, int index)
    {
        element.setAttribute (attr::index, index);
        return element;
    }
}

std::optional<juce::String> ControlConnection::getProgramName (int index, int timeoutMs)
{
    return attributeOf<juce::String> (request (withIndex (makeRequest (msg::getProgramName), index), timeoutMs), attr::programName, readString);
}

std::optional<int> ControlConnection::getNumParameters (int timeoutMs)
{
    return attributeOf<int> (request (makeRequest (msg::getNumParameters), timeoutMs), attr::numParameters, readInt);
}

std::optional<juce::String> ControlConnection::getParameterName (int index, int timeoutMs)
{
    return attributeOf<juce::String> (request (withIndex (makeRequest (msg::getParameterName), index), timeoutMs), attr::parameterName, readString);
}

std::optional<juce::String> ControlConnection::getParameterID (int index, int timeoutMs)
{
    return attributeOf<juce::String> (request (withIndex (makeRequest (msg::getParameterID), index), timeoutMs), attr::parameterID, readString);
}

std::optional<double> ControlConnection::getParameter (int index, int timeoutMs)
{
    return attributeOf<double> (request (withIndex (makeRequest (msg::getParameter), index), timeoutMs), attr::parameter, readDouble);
}

std::optional<juce::String> ControlConnection::getParameterText (int index, int timeoutMs)
{
    return attributeOf<juce::String> (request (withIndex (makeRequest (msg::getParameterText), index), timeoutMs), attr::parameterText, readString);
}

std::optional<double> ControlConnection::getParameterDefaultValue (int index, int timeoutMs)
{
    return attributeOf<double> (request (withIndex (makeRequest (msg::getParameterDefaultValue), index), timeoutMs),
                                attr::parameterDefaultValue, readDouble);
}

std::optional<bool> ControlConnection::isParameterAutomatable (int index, int timeoutMs)
{
    return attributeOf<bool> (request (withIndex (makeRequest (msg::isParameterAutomatable), index), timeoutMs),
                              attr::parameterAutomatable, readBool);
}

std::optional<bool> ControlConnection::isMetaParameter (int index, int timeoutMs)
{
    return attributeOf<bool> (request (withIndex (makeRequest (msg::isMetaParameter), index), timeoutMs), attr::metaParameter, readBool);
}

std::optional<bool> ControlConnection::isBusesLayoutSupported (const juce::Array<int>& inputBusChannels,
                                                               const juce::Array<int>& outputBusChannels,
                                                               int timeoutMs)
{
    auto element = makeRequest (msg::isBusesLayoutSupported);
    element.setAttribute (attr::numInputBuses, inputBusChannels.size());
    element.setAttribute (attr::numOutputBuses, outputBusChannels.size());

    // Each bus's channel count goes in its own attribute, named by the prefix followed by the bus
    // index, starting at 0.
    for (int i = 0; i < inputBusChannels.size(); ++i)
        element.setAttribute (attr::inputBusPrefix + juce::String (i), inputBusChannels[i]);

    for (int i = 0; i < outputBusChannels.size(); ++i)
        element.setAttribute (attr::outputBusPrefix + juce::String (i), outputBusChannels[i]);

    return attributeOf<bool> (request (element, timeoutMs), attr::isBusesLayoutSupported, readBool);
}

//==============================================================================
bool ControlConnection::sendDPI (double dpi)
{
    auto element = makeRequest (msg::sendDPI);
    element.setAttribute (attr::dpi, dpi);
    return send (element);
}

// These requests are sent with the default timeout, and no reply is awaited.
bool ControlConnection::createEditor()          { return send (makeRequest (msg::createEditor)); }
bool ControlConnection::lastPluginDeleted()     { return send (makeRequest (msg::lastPluginDeleted)); }
bool ControlConnection::releaseResources()      { return send (makeRequest (msg::releaseResources)); }
bool ControlConnection::deleteEditor()          { return send (makeRequest (msg::deleteEditor)); }
bool ControlConnection::getImage()              { return send (makeRequest (msg::getImage)); }

bool ControlConnection::transmitWindowHandle (juce::uint32 windowHandle)
{
    auto element = makeRequest (msg::transmitWindowHandle);
    // The handle goes as a hex string.
    element.setAttribute (attr::windowHandle, juce::String::toHexString ((juce::int64) windowHandle));
    return send (element);
}

bool ControlConnection::setStateInformation (const juce::MemoryBlock& state, int timeoutMs)
{
    auto element = makeRequest (msg::setStateInformation);
    element.addTextElement (ProtocolValues::encodeStateText (state));
    // A negative timeout selects the connection's default send timeout.
    return timeoutMs < 0 ? send (element) : send (element, timeoutMs);
}

bool ControlConnection::setCurrentProgram (int index)
{
    return send (withIndex (makeRequest (msg::setCurrentProgram), index));
}

bool ControlConnection::changeProgramName (int index, const juce::String& newName)
{
    auto element = withIndex (makeRequest (msg::changeProgramName), index);
    element.setAttribute (attr::newName, newName);
    return send (element);
}

bool ControlConnection::setParameter (int index, float value, juce::uint32 sequence)
{
    auto element = withIndex (makeRequest (msg::setParameter), index);
    element.setAttribute (attr::value, (double) value);

    // Sequence 0 means none and leaves the attribute out; other values pass through int64 so they
    // stay unsigned, e.g. 4000000000 is written as 4000000000.
    if (sequence != 0)
        element.setAttribute (attr::sequence, juce::String ((juce::int64) sequence));

    return send (element);
}

bool ControlConnection::editorMoved (int x, int y)
{
    auto element = makeRequest (msg::editorMoved);
    element.setAttribute (attr::x, x);
    element.setAttribute (attr::y, y);
    return send (element);
}

bool ControlConnection::dawInFocus (bool inFocus)
{
    auto element = makeRequest (msg::dawInFocus);
    element.setAttribute (attr::inFocus, inFocus ? 1 : 0);
    return send (element);
}

bool ControlConnection::zOrder (int windowNumber)
{
    auto element = makeRequest (msg::zOrder);
    element.setAttribute (attr::z, windowNumber);
    return send (element);
}

} // namespace qarn
