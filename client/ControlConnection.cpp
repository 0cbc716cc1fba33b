#include "ControlConnection.h"
#include "BinaryXmlEnvelope.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

namespace qarn
{

ControlConnection::ControlConnection()
    : juce::InterprocessConnection (false, headerNumber)
{
}

ControlConnection::~ControlConnection()
{
    disconnect();
    closeSendDescriptor();
}

bool ControlConnection::connect (int port, int timeoutMs)
{
    closeSendDescriptor();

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
    return writeFrame (BinaryXmlEnvelope::encode (element), sendTimeoutMs.load());
}

bool ControlConnection::send (const juce::XmlElement& element, int timeoutMs)
{
    return writeFrame (BinaryXmlEnvelope::encode (element), timeoutMs);
}

bool ControlConnection::sendRawBody (const juce::MemoryBlock& body)
{
    return writeFrame (body, sendTimeoutMs.load());
}

bool ControlConnection::writeFrame (const juce::MemoryBlock& body, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (juce::jmax (0, timeoutMs));
    std::unique_lock<std::timed_mutex> sendGuard (sendLock, std::defer_lock);

    if (! sendGuard.try_lock_until (deadline))
        return false;

    if (sendDescriptor < 0 || ! isConnected())
        return false;

    juce::MemoryOutputStream frame ((size_t) body.getSize() + 8);
    frame.writeInt ((int) headerNumber);
    frame.writeInt ((int) body.getSize());
    frame.write (body.getData(), body.getSize());

    const auto* bytes = static_cast<const char*> (frame.getData());
    const auto total = frame.getDataSize();
    size_t done = 0;

    while (done < total)
    {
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

                if (::poll (&waitFor, 1, (int) left) >= 0 || errno == EINTR)
                    continue;
            }
        }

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

    if (! sendGuard.owns_lock())
        return true;

    int unread = 0;
    return sendDescriptor >= 0 && ::ioctl (sendDescriptor, FIONREAD, &unread) == 0 && unread > 0;
}

void ControlConnection::wakeWaiters()
{
    std::lock_guard<std::mutex> guard (lock);
    changed.notify_all();
}

int ControlConnection::prepareRequest (juce::XmlElement& requestElement)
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

    std::lock_guard<std::mutex> guard (lock);
    awaited[messageId];
    return messageId;
}

std::unique_ptr<juce::XmlElement> ControlConnection::takeAwaited (int messageId)
{
    auto it = awaited.find (messageId);

    if (it == awaited.end())
        return {};

    auto reply = std::move (it->second);
    awaited.erase (it);
    return reply;
}

bool ControlConnection::waitForReplies (const std::vector<int>& messageIds, int timeoutMs, std::unique_lock<std::mutex>& guard)
{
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
        return ! connected || allArrived() || (abandonWaitsWhen != nullptr && abandonWaitsWhen());
    };

    const int longest = juce::jmax (timeoutMs, longestWaitMs.load());
    const int slice = juce::jmax (1, hangCheckMs.load());
    const auto start = juce::Time::getMillisecondCounter();

    for (;;)
    {
        const int elapsed = (int) (juce::Time::getMillisecondCounter() - start);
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

    if (! complete && connected && ! (abandonWaitsWhen != nullptr && abandonWaitsWhen()))
        answering = false;

    return complete;
}

std::unique_ptr<juce::XmlElement> ControlConnection::request (juce::XmlElement requestElement, int timeoutMs)
{
    const int messageId = prepareRequest (requestElement);
    const auto start = juce::Time::getMillisecondCounter();

    if (! send (requestElement, timeoutMs))
    {
        std::lock_guard<std::mutex> guard (lock);
        awaited.erase (messageId);
        return {};
    }

    const int left = juce::jmax (0, timeoutMs - (int) (juce::Time::getMillisecondCounter() - start));
    std::unique_lock<std::mutex> guard (lock);
    waitForReplies ({ messageId }, left, guard);
    return takeAwaited (messageId);
}

std::vector<std::unique_ptr<juce::XmlElement>> ControlConnection::requestAll (std::vector<juce::XmlElement> requestElements, int timeoutMs)
{
    const auto start = juce::Time::getMillisecondCounter();
    std::vector<int> messageIds;

    for (auto& element : requestElements)
        messageIds.push_back (prepareRequest (element));

    for (auto& element : requestElements)
    {
        const int left = timeoutMs - (int) (juce::Time::getMillisecondCounter() - start);

        if (left <= 0 || ! send (element, left))
            break;
    }

    std::vector<std::unique_ptr<juce::XmlElement>> results;
    const int left = juce::jmax (0, timeoutMs - (int) (juce::Time::getMillisecondCounter() - start));
    std::unique_lock<std::mutex> guard (lock);
    waitForReplies (messageIds, left, guard);

    for (auto id : messageIds)
        results.push_back (takeAwaited (id));

    return results;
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
    {
        std::lock_guard<std::mutex> guard (lock);
        connected = false;
        changed.notify_all();
    }

    if (onConnectionLost)
        onConnectionLost();
}

void ControlConnection::messageReceived (const juce::MemoryBlock& message)
{
    auto element = BinaryXmlEnvelope::decode (message);

    if (element != nullptr && element->hasTagName ("return"))
    {
        std::lock_guard<std::mutex> guard (lock);
        answering = true;
        auto it = awaited.find (element->getIntAttribute ("messageID"));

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
    const auto index = element.getIntAttribute ("parameterIndex");

    if (element.hasTagName ("ParameterChanged"))
    {
        if (onParameterChanged)
            onParameterChanged (index, element.getDoubleAttribute ("newValue"));
    }
    else if (element.hasTagName ("ChangeGestureBegin"))
    {
        if (onChangeGestureBegin)
            onChangeGestureBegin (index);
    }
    else if (element.hasTagName ("ChangeGestureEnd"))
    {
        if (onChangeGestureEnd)
            onChangeGestureEnd (index);
    }
    else if (element.hasTagName ("BridgeInFocus"))
    {
        if (onBridgeInFocus)
            onBridgeInFocus (element.getBoolAttribute ("inFocus"));
    }
    else if (element.hasTagName ("LatencyChanged"))
    {
        // A Hostling that does not say whether the plug-in announced the
        // change is taken to mean that it did.
        if (onLatencyChanged)
            onLatencyChanged (element.getIntAttribute ("latencySamples"), element.getBoolAttribute ("announced", true));
    }
    else
    {
        return false;
    }

    return true;
}

//==============================================================================
juce::XmlElement ControlConnection::makeRequest (const juce::String& messageName)
{
    int messageId;

    {
        std::lock_guard<std::mutex> guard (lock);
        messageId = nextMessageId++;
    }

    juce::XmlElement element (messageName);
    element.setAttribute ("messageID", messageId);
    return element;
}

namespace
{
    template <typename Value, typename Reader>
    std::optional<Value> attributeOf (const std::unique_ptr<juce::XmlElement>& reply, const char* name, Reader read)
    {
        if (reply == nullptr)
            return std::nullopt;

        return read (*reply, juce::Identifier (name));
    }

    int readInt (const juce::XmlElement& e, const juce::Identifier& n)              { return e.getIntAttribute (n); }
    bool readBool (const juce::XmlElement& e, const juce::Identifier& n)            { return e.getBoolAttribute (n); }
    double readDouble (const juce::XmlElement& e, const juce::Identifier& n)        { return e.getDoubleAttribute (n); }
    juce::String readString (const juce::XmlElement& e, const juce::Identifier& n)  { return e.getStringAttribute (n); }
}

std::unique_ptr<juce::XmlElement> ControlConnection::sendPluginName (const juce::String& pluginName, bool fromPlexora, int timeoutMs)
{
    auto element = makeRequest ("SendPluginName");
    element.setAttribute ("PluginName", pluginName);
    element.setAttribute ("fromPlexora", fromPlexora ? 1 : 0);
    return request (element, timeoutMs);
}

std::optional<std::pair<int, int>> ControlConnection::getEditorSize (int timeoutMs)
{
    auto reply = request (makeRequest ("getEditorSize"), timeoutMs);

    if (reply == nullptr)
        return std::nullopt;

    return std::make_pair (reply->getIntAttribute ("width"), reply->getIntAttribute ("height"));
}

bool ControlConnection::pluginDeleted (int timeoutMs)
{
    return request (makeRequest ("PluginDeleted"), timeoutMs) != nullptr;
}

std::optional<int> ControlConnection::prepareToPlay (double sampleRate, int samplesPerBlock, int numChans, int timeoutMs)
{
    auto element = makeRequest ("prepareToPlay");
    element.setAttribute ("sampleRate", sampleRate);
    element.setAttribute ("samplesPerBlock", samplesPerBlock);
    element.setAttribute ("numChans", numChans);
    return attributeOf<int> (request (element, timeoutMs), "latencySamples", readInt);
}

std::optional<juce::MemoryBlock> ControlConnection::getStateInformation (int timeoutMs)
{
    auto reply = request (makeRequest ("getStateInformation"), timeoutMs);

    if (reply == nullptr)
        return std::nullopt;

    juce::MemoryBlock state;
    state.fromBase64Encoding (reply->getAllSubText());
    return state;
}

std::optional<juce::String> ControlConnection::getName (int timeoutMs)
{
    return attributeOf<juce::String> (request (makeRequest ("getName"), timeoutMs), "name", readString);
}

std::optional<bool> ControlConnection::acceptsMidi (int timeoutMs)
{
    return attributeOf<bool> (request (makeRequest ("acceptsMidi"), timeoutMs), "acceptsMidi", readBool);
}

std::optional<bool> ControlConnection::producesMidi (int timeoutMs)
{
    return attributeOf<bool> (request (makeRequest ("producesMidi"), timeoutMs), "producesMidi", readBool);
}

std::optional<double> ControlConnection::getTailLengthSeconds (int timeoutMs)
{
    return attributeOf<double> (request (makeRequest ("getTailLengthSeconds"), timeoutMs), "tailLengthSeconds", readDouble);
}

std::optional<int> ControlConnection::getNumPrograms (int timeoutMs)
{
    return attributeOf<int> (request (makeRequest ("getNumPrograms"), timeoutMs), "numPrograms", readInt);
}

std::optional<int> ControlConnection::getCurrentProgram (int timeoutMs)
{
    return attributeOf<int> (request (makeRequest ("getCurrentProgram"), timeoutMs), "currentProgram", readInt);
}

namespace
{
    juce::XmlElement withIndex (juce::XmlElement element, int index)
    {
        element.setAttribute ("index", index);
        return element;
    }
}

std::optional<juce::String> ControlConnection::getProgramName (int index, int timeoutMs)
{
    return attributeOf<juce::String> (request (withIndex (makeRequest ("getProgramName"), index), timeoutMs), "programName", readString);
}

std::optional<int> ControlConnection::getNumParameters (int timeoutMs)
{
    return attributeOf<int> (request (makeRequest ("getNumParameters"), timeoutMs), "numParameters", readInt);
}

std::optional<juce::String> ControlConnection::getParameterName (int index, int timeoutMs)
{
    return attributeOf<juce::String> (request (withIndex (makeRequest ("getParameterName"), index), timeoutMs), "parameterName", readString);
}

std::optional<juce::String> ControlConnection::getParameterID (int index, int timeoutMs)
{
    return attributeOf<juce::String> (request (withIndex (makeRequest ("getParameterID"), index), timeoutMs), "parameterID", readString);
}

std::optional<double> ControlConnection::getParameter (int index, int timeoutMs)
{
    return attributeOf<double> (request (withIndex (makeRequest ("getParameter"), index), timeoutMs), "parameter", readDouble);
}

std::optional<juce::String> ControlConnection::getParameterText (int index, int timeoutMs)
{
    return attributeOf<juce::String> (request (withIndex (makeRequest ("getParameterText"), index), timeoutMs), "parameterText", readString);
}

std::optional<double> ControlConnection::getParameterDefaultValue (int index, int timeoutMs)
{
    return attributeOf<double> (request (withIndex (makeRequest ("getParameterDefaultValue"), index), timeoutMs),
                                "parameterDefaultValue", readDouble);
}

std::optional<bool> ControlConnection::isParameterAutomatable (int index, int timeoutMs)
{
    return attributeOf<bool> (request (withIndex (makeRequest ("isParameterAutomatable"), index), timeoutMs),
                              "parameterAutomatable", readBool);
}

std::optional<bool> ControlConnection::isMetaParameter (int index, int timeoutMs)
{
    return attributeOf<bool> (request (withIndex (makeRequest ("isMetaParameter"), index), timeoutMs), "metaParameter", readBool);
}

std::optional<bool> ControlConnection::isBusesLayoutSupported (const juce::Array<int>& inputBusChannels,
                                                               const juce::Array<int>& outputBusChannels,
                                                               int timeoutMs)
{
    auto element = makeRequest ("isBusesLayoutSupported");
    element.setAttribute ("numInputBuses", inputBusChannels.size());
    element.setAttribute ("numOutputBuses", outputBusChannels.size());

    for (int i = 0; i < inputBusChannels.size(); ++i)
        element.setAttribute ("inputbus" + juce::String (i), inputBusChannels[i]);

    for (int i = 0; i < outputBusChannels.size(); ++i)
        element.setAttribute ("outputbus" + juce::String (i), outputBusChannels[i]);

    return attributeOf<bool> (request (element, timeoutMs), "isBusesLayoutSupported", readBool);
}

//==============================================================================
bool ControlConnection::sendDPI (double dpi)
{
    auto element = makeRequest ("SendDPI");
    element.setAttribute ("DPI", dpi);
    return send (element);
}

bool ControlConnection::createEditor()          { return send (makeRequest ("createEditor")); }
bool ControlConnection::lastPluginDeleted()     { return send (makeRequest ("LastPluginDeleted")); }
bool ControlConnection::releaseResources()      { return send (makeRequest ("releaseResources")); }
bool ControlConnection::deleteEditor()          { return send (makeRequest ("deleteEditor")); }
bool ControlConnection::getImage()              { return send (makeRequest ("getImage")); }

bool ControlConnection::transmitWindowHandle (juce::uint32 windowHandle)
{
    auto element = makeRequest ("transmitWindowHandle");
    element.setAttribute ("windowHandle", juce::String::toHexString ((juce::int64) windowHandle));
    return send (element);
}

bool ControlConnection::setStateInformation (const juce::MemoryBlock& state, int timeoutMs)
{
    auto element = makeRequest ("setStateInformation");
    element.addTextElement (state.toBase64Encoding());
    return timeoutMs < 0 ? send (element) : send (element, timeoutMs);
}

bool ControlConnection::setCurrentProgram (int index)
{
    return send (withIndex (makeRequest ("setCurrentProgram"), index));
}

bool ControlConnection::changeProgramName (int index, const juce::String& newName)
{
    auto element = withIndex (makeRequest ("changeProgramName"), index);
    element.setAttribute ("newName", newName);
    return send (element);
}

bool ControlConnection::setParameter (int index, float value, juce::uint32 sequence)
{
    auto element = withIndex (makeRequest ("setParameter"), index);
    element.setAttribute ("value", (double) value);

    if (sequence != 0)
        element.setAttribute ("sequence", juce::String ((juce::int64) sequence));

    return send (element);
}

bool ControlConnection::editorMoved (int x, int y)
{
    auto element = makeRequest ("editorMoved");
    element.setAttribute ("x", x);
    element.setAttribute ("y", y);
    return send (element);
}

bool ControlConnection::dawInFocus (bool inFocus)
{
    auto element = makeRequest ("dawInFocus");
    element.setAttribute ("inFocus", inFocus ? 1 : 0);
    return send (element);
}

bool ControlConnection::zOrder (int windowNumber)
{
    auto element = makeRequest ("zOrder");
    element.setAttribute ("z", windowNumber);
    return send (element);
}

} // namespace qarn
