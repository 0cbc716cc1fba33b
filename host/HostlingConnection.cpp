/*
 * Serves one peer over a framed socket. Each incoming message is decoded from its binary XML
 * envelope, matched by tag name against a fixed table of handlers, and run on the hosted plug-in
 * or its editor host, which fill a reply element. After every handler, the plug-in's queued
 * parameter reports are sent, then the reply, an empty frame or nothing, as the handler's outcome
 * says. The connection is also the hosted plug-in's Owner: it turns the plug-in's reports into
 * notifications, encoded and sent under one lock through a shared block, while the creation reply
 * and focus changes go in blocks of their own. When the socket is lost it broadcasts a change, so
 * its listener can remove it.
 */
#include "HostlingConnection.h"
#include "BinaryXmlEnvelope.h"
#include "DiagnosticLog.h"
#include "LivenessResponder.h"
#include "ProtocolCatalogue.h"
#include "ProtocolValues.h"

namespace qarn
{
namespace msg = protocol::message;
namespace attr = protocol::attribute;

//==============================================================================
HostlingConnection::HostlingConnection (int pluginIndexToUse)
    : juce::InterprocessConnection (true, protocol::frameHeaderNumber),
      hostedPlugin (pluginIndexToUse, *this),
      editorHost (hostedPlugin, [this] (bool inFocus) { sendBridgeInFocus (inFocus); })
{
}

// Runs when the application removes the connection from its list, or clears that list as it ends.
HostlingConnection::~HostlingConnection()
{
    // Deleting the audio thread below must happen on the message thread, as HostedPlugin asserts.
    JUCE_ASSERT_MESSAGE_THREAD

    disconnect();

    // The audio thread goes first, then (as the members go) the editors, and
    // last the plug-in, which may go on a later turn of the message loop
    // (see PluginDisposal).
    hostedPlugin.deleteAudioThread();

    // The plug-in index is drawn per connection, so it tells apart the log lines of several peers.
    writeToLogFile ("connection deleted: " + juce::String (getPluginIndex()));
}

void HostlingConnection::connectionMade()
{
    writeToLogFile ("connectionMade: " + juce::String (getPluginIndex()));
}

// The peer's socket has gone; the plug-in, its thread and its editors stay until the listener
// deletes this object.
void HostlingConnection::connectionLost()
{
    writeToLogFile ("connectionLost: " + juce::String (getPluginIndex()));
    // JUCE delivers the change message asynchronously on the message thread, where the application
    // removes and deletes this connection and, once none is left, waits a grace period before it
    // quits.
    sendChangeMessage();
}

// HostedPlugin calls this before it lets go of a plug-in, after its audio thread has gone, so that
// no editor is left showing a plug-in that is about to be deleted.
void HostlingConnection::pluginGoing()
{
    // Closes every editor the editor host keeps, not only the one the peer opened last.
    editorHost.closeAll();
}

//==============================================================================
// The handler of every message the protocol's catalogue has a peer send;
// `handledMessages` lets the tests hold the two lists together.
const HostlingConnection::Dispatch HostlingConnection::handlers[] =
{
    { msg::sendDPI,                   &HostlingConnection::setScale },
    { msg::sendPluginName,            &HostlingConnection::createPlugin },
    { msg::createEditor,              &HostlingConnection::openEditorWindow },
    { msg::transmitWindowHandle,      &HostlingConnection::attachEditor },
    { msg::getEditorSize,             &HostlingConnection::reportEditorSize },
    { msg::pluginDeleted,             &HostlingConnection::deletePlugin },
    { msg::lastPluginDeleted,         &HostlingConnection::lastPluginDeleted },
    { msg::prepareToPlay,             &HostlingConnection::prepareToPlay },
    { msg::getStateInformation,       &HostlingConnection::getStateInformation },
    { msg::setStateInformation,       &HostlingConnection::setStateInformation },
    { msg::getName,                   &HostlingConnection::getName },
    { msg::acceptsMidi,               &HostlingConnection::acceptsMidi },
    { msg::producesMidi,              &HostlingConnection::producesMidi },
    { msg::getTailLengthSeconds,      &HostlingConnection::getTailLengthSeconds },
    { msg::getNumPrograms,            &HostlingConnection::getNumPrograms },
    { msg::getCurrentProgram,         &HostlingConnection::getCurrentProgram },
    { msg::setCurrentProgram,         &HostlingConnection::setCurrentProgram },
    { msg::getProgramName,            &HostlingConnection::getProgramName },
    { msg::changeProgramName,         &HostlingConnection::changeProgramName },
    { msg::getNumParameters,          &HostlingConnection::getNumParameters },
    { msg::getParameterName,          &HostlingConnection::getParameterName },
    { msg::getParameterID,            &HostlingConnection::getParameterID },
    { msg::getParameter,              &HostlingConnection::getParameter },
    { msg::getParameterText,          &HostlingConnection::getParameterText },
    { msg::getParameterDefaultValue,  &HostlingConnection::getParameterDefaultValue },
    { msg::setParameter,              &HostlingConnection::setParameter },
    { msg::isParameterAutomatable,    &HostlingConnection::isParameterAutomatable },
    { msg::isMetaParameter,           &HostlingConnection::isMetaParameter },
    { msg::releaseResources,          &HostlingConnection::releaseResources },
    { msg::isBusesLayoutSupported,    &HostlingConnection::isBusesLayoutSupported },
    { msg::deleteEditor,              &HostlingConnection::closeEditorWindow },
    { msg::editorMoved,               &HostlingConnection::moveEditorWindow },
    { msg::dawInFocus,                &HostlingConnection::recordDawFocus },
    { msg::getImage,                  &HostlingConnection::answerImage },
    { msg::zOrder,                    &HostlingConnection::orderEditorWindow },
};

// A linear search of the handler table by exact tag name; returns null for any name the table
// lacks.
const HostlingConnection::Dispatch* HostlingConnection::findHandler (const juce::String& name)
{
    for (auto& entry : handlers)
        if (name == entry.name)
            return &entry;

    return nullptr;
}

// Lists the table's names in table order, so a test can compare them with the protocol catalogue.
juce::StringArray HostlingConnection::handledMessages()
{
    juce::StringArray names;

    for (auto& entry : handlers)
        names.add (entry.name);

    return names;
}

// The first constructor argument is true, so JUCE calls this on the message thread, one request at
// a time.
void HostlingConnection::messageReceived (const juce::MemoryBlock& message)
{
    auto request = BinaryXmlEnvelope::decode (message);

    // A message that is not a well-formed envelope is logged and dropped, and the peer gets no
    // reply.
    if (request == nullptr)
    {
        writeToLogFile ("null xml received");
        return;
    }

    // The reply carries the request's messageID, so the peer can match it to its request; for
    // example a request with messageID 17 is answered by a reply with messageID 17.
    juce::XmlElement reply (msg::reply);
    ProtocolValues::writeInt (reply, attr::messageID, ProtocolValues::readInt (*request, attr::messageID));

    auto* entry = findHandler (request->getTagName());

    // An unknown tag is logged and dropped without any reply; the reply element built above is
    // discarded.
    if (entry == nullptr)
    {
        writeToLogFile ("received unknown message: " + request->getTagName());
        return;
    }

    // What the liveness line tells a peer that waits: a load may take long,
    // and has its own bound at the peer that asked for it.
    const LivenessResponder::ScopedTask task (entry->handler == &HostlingConnection::createPlugin
                                                ? HostlingLiveness::Task::loading
                                                : HostlingLiveness::Task::request);

    // The handler is called through its member pointer; it may fill the reply, send something
    // itself, or do neither, and its outcome chooses what is sent below.
    const auto outcome = (this->*(entry->handler)) (*request, reply);

    // The plug-in's reports made so far go before the reply, so that a peer
    // that has its answer has every report made before it.
    hostedPlugin.sendParameterReports();

    // Reply::none covers handlers that answer nothing and handlers that sent their own answer, so
    // nothing is sent twice.
    switch (outcome)
    {
        case Reply::reply:       sendReply (reply); break;
        // The empty frame is the whole answer for requests that expect a frame but have nothing to
        // carry.
        case Reply::emptyFrame:  sendMessage (juce::MemoryBlock()); break;
        case Reply::none:        break;
    }
}

// Reuses the member replyBlock for encoding; it takes no lock, and its callers here are the
// request handlers on the message thread.
void HostlingConnection::sendReply (const juce::XmlElement& reply)
{
    BinaryXmlEnvelope::encode (reply, replyBlock);
    sendMessage (replyBlock);
}

// Encodes into a new block each time, so it shares neither replyBlock nor notifyBlock and needs no
// lock.
void HostlingConnection::sendInOwnBlock (const juce::XmlElement& element)
{
    sendMessage (BinaryXmlEnvelope::encode (element));
}

// The lock covers both encoding into the shared notifyBlock and sending it. Reports may be sent
// from more than one thread, and without the lock one thread could overwrite the block while
// another still sends it.
void HostlingConnection::sendNotification (const juce::XmlElement& element)
{
    const juce::ScopedLock sl (notifyLock);
    BinaryXmlEnvelope::encode (element, notifyBlock);
    sendMessage (notifyBlock);
}

//==============================================================================
void HostlingConnection::sendParameterChanged (int parameterIndex, double newValue)
{
    // One message per value change, carrying the parameter's index and its new value.
    juce::XmlElement message (msg::parameterChanged);
    ProtocolValues::writeInt (message, attr::parameterIndex, parameterIndex);
    ProtocolValues::writeDouble (message, attr::newValue, newValue);
    sendNotification (message);
}

// Sent ahead of the values inside the gesture, because the plug-in's report queue keeps their
// order.
void HostlingConnection::sendChangeGestureBegin (int parameterIndex)
{
    juce::XmlElement message (msg::changeGestureBegin);
    ProtocolValues::writeInt (message, attr::parameterIndex, parameterIndex);
    sendNotification (message);
}

void HostlingConnection::sendChangeGestureEnd (int parameterIndex)
{
    juce::XmlElement message (msg::changeGestureEnd);
    ProtocolValues::writeInt (message, attr::parameterIndex, parameterIndex);
    sendNotification (message);
}

// Called through the lambda given to the editor host in the constructor, whenever an editor gains
// or loses focus.
void HostlingConnection::sendBridgeInFocus (bool inFocus)
{
    juce::XmlElement message (msg::bridgeInFocus);
    ProtocolValues::writeBool (message, attr::inFocus, inFocus);
    // Sent in its own block rather than through notifyLock and notifyBlock.
    sendInOwnBlock (message);
}

// The announced flag lets the peer tell a change the plug-in announced from one found only by
// polling its latency.
void HostlingConnection::sendLatencyChanged (int latencySamples, bool announced)
{
    juce::XmlElement message (msg::latencyChanged);
    ProtocolValues::writeInt (message, attr::latencySamples, latencySamples);
    ProtocolValues::writeBool (message, attr::announced, announced);
    sendNotification (message);
}

//==============================================================================
// Editor window and focus.

HostlingConnection::Reply HostlingConnection::setScale (const juce::XmlElement& request, juce::XmlElement&)
{
    // Only the editor host's scale changes; the peer expects no answer.
    editorHost.setScale (ProtocolValues::readDouble (request, attr::dpi));
    return Reply::none;
}

HostlingConnection::Reply HostlingConnection::openEditorWindow (const juce::XmlElement&, juce::XmlElement&)
{
    editorHost.openWindow();
    return Reply::none;
}

HostlingConnection::Reply HostlingConnection::attachEditor (const juce::XmlElement& request, juce::XmlElement&)
{
    // Returns once the editor is attached, so the peer's next request
    // (its size) finds it.
    editorHost.attachToPeerWindow (ProtocolValues::readHex32 (request, attr::windowHandle));
    // Returns Reply::none, so the peer's next request is answered only once this call has
    // returned.
    return Reply::none;
}

// The editor size is scaled by the factor last set through setScale, and sent as width and height
// attributes.
HostlingConnection::Reply HostlingConnection::reportEditorSize (const juce::XmlElement&, juce::XmlElement& reply)
{
    const auto size = editorHost.getScaledEditorSize();
    ProtocolValues::writeInt (reply, attr::width, size.x);
    ProtocolValues::writeInt (reply, attr::height, size.y);
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::closeEditorWindow (const juce::XmlElement&, juce::XmlElement&)
{
    editorHost.closeWindow();
    return Reply::none;
}

HostlingConnection::Reply HostlingConnection::moveEditorWindow (const juce::XmlElement& request, juce::XmlElement&)
{
    editorHost.moveWindow (ProtocolValues::readInt (request, attr::x), ProtocolValues::readInt (request, attr::y));
    return Reply::none;
}

HostlingConnection::Reply HostlingConnection::recordDawFocus (const juce::XmlElement& request, juce::XmlElement&)
{
    editorHost.setDawInFocus (ProtocolValues::readBool (request, attr::inFocus));
    return Reply::none;
}

// Answers every image request with an empty frame and never with image data.
HostlingConnection::Reply HostlingConnection::answerImage (const juce::XmlElement&, juce::XmlElement&)
{
    return Reply::emptyFrame;
}

HostlingConnection::Reply HostlingConnection::orderEditorWindow (const juce::XmlElement& request, juce::XmlElement&)
{
    // The z value read from the request is passed unchanged to the editor host.
    editorHost.placeAbove (ProtocolValues::readInt (request, attr::z));
    return Reply::none;
}

//==============================================================================
// The hosted plug-in.

HostlingConnection::Reply HostlingConnection::createPlugin (const juce::XmlElement& request, juce::XmlElement& reply)
{
    // The creation reply (or its failure) goes in a block of its own.
    hostedPlugin.create (request, reply);
    // Sent whether create succeeded or not, since create either fills the reply or marks it
    // failed. Because this happens inside the handler, the creation reply reaches the peer before
    // any parameter reports the plug-in made while loading.
    sendInOwnBlock (reply);
    return Reply::none;
}

// Stops the audio thread and closes the editor window. The plug-in object itself stays until a new
// creation replaces it or the connection is deleted.
HostlingConnection::Reply HostlingConnection::deletePlugin (const juce::XmlElement&, juce::XmlElement&)
{
    writeToLogFile ("PluginDeleted");
    hostedPlugin.deleteAudioThread();
    editorHost.closeWindow();
    // The reply carries only the messageID, confirming that the thread and window have gone.
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::lastPluginDeleted (const juce::XmlElement&, juce::XmlElement&)
{
    writeToLogFile ("LastPluginDeleted");
    // Ends the whole application, with every connection it serves, and sends no reply.
    juce::JUCEApplicationBase::quit();
    return Reply::none;
}

HostlingConnection::Reply HostlingConnection::prepareToPlay (const juce::XmlElement& request, juce::XmlElement& reply)
{
    // HostedPlugin::prepareToPlay returns false when a block size of 0 arrives while an audio
    // thread exists, and then the peer gets no reply.
    return hostedPlugin.prepareToPlay (request, reply) ? Reply::reply : Reply::none;
}

HostlingConnection::Reply HostlingConnection::getStateInformation (const juce::XmlElement&, juce::XmlElement& reply)
{
    // The state goes out ahead of the reports the plug-in made while it was
    // asked for it.
    if (hostedPlugin.getStateInformation (reply))
        sendReply (reply);

    // Reply::none in either case: with a plug-in, the reply was already sent above; without one,
    // no reply is sent at all.
    return Reply::none;
}

HostlingConnection::Reply HostlingConnection::setStateInformation (const juce::XmlElement& request, juce::XmlElement&)
{
    // No reply; reports the plug-in makes while loading the state go out as soon as this returns.
    hostedPlugin.setStateInformation (request);
    return Reply::none;
}

HostlingConnection::Reply HostlingConnection::getName (const juce::XmlElement&, juce::XmlElement& reply)
{
    hostedPlugin.getName (reply);
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::acceptsMidi (const juce::XmlElement&, juce::XmlElement& reply)
{
    hostedPlugin.acceptsMidi (reply);
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::producesMidi (const juce::XmlElement&, juce::XmlElement& reply)
{
    hostedPlugin.producesMidi (reply);
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::getTailLengthSeconds (const juce::XmlElement&, juce::XmlElement& reply)
{
    hostedPlugin.getTailLengthSeconds (reply);
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::getNumPrograms (const juce::XmlElement&, juce::XmlElement& reply)
{
    hostedPlugin.getNumPrograms (reply);
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::getCurrentProgram (const juce::XmlElement&, juce::XmlElement& reply)
{
    hostedPlugin.getCurrentProgram (reply);
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::setCurrentProgram (const juce::XmlElement& request, juce::XmlElement&)
{
    // No reply; a program change the plug-in reports as parameter changes goes out right after
    // this handler.
    hostedPlugin.setCurrentProgram (request);
    return Reply::none;
}

HostlingConnection::Reply HostlingConnection::getProgramName (const juce::XmlElement& request, juce::XmlElement& reply)
{
    hostedPlugin.getProgramName (request, reply);
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::changeProgramName (const juce::XmlElement& request, juce::XmlElement&)
{
    hostedPlugin.changeProgramName (request);
    return Reply::none;
}

HostlingConnection::Reply HostlingConnection::getNumParameters (const juce::XmlElement&, juce::XmlElement& reply)
{
    hostedPlugin.getNumParameters (reply);
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::getParameterName (const juce::XmlElement& request, juce::XmlElement& reply)
{
    hostedPlugin.getParameterName (request, reply);
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::getParameterID (const juce::XmlElement& request, juce::XmlElement& reply)
{
    hostedPlugin.getParameterID (request, reply);
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::getParameter (const juce::XmlElement& request, juce::XmlElement& reply)
{
    hostedPlugin.getParameter (request, reply);
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::getParameterText (const juce::XmlElement& request, juce::XmlElement& reply)
{
    hostedPlugin.getParameterText (request, reply);
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::getParameterDefaultValue (const juce::XmlElement& request, juce::XmlElement& reply)
{
    hostedPlugin.getParameterDefaultValue (request, reply);
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::setParameter (const juce::XmlElement& request, juce::XmlElement&)
{
    // No reply; a value change that the plug-in reports back goes out at once as a notification.
    hostedPlugin.setParameter (request);
    return Reply::none;
}

HostlingConnection::Reply HostlingConnection::isParameterAutomatable (const juce::XmlElement& request, juce::XmlElement& reply)
{
    hostedPlugin.isParameterAutomatable (request, reply);
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::isMetaParameter (const juce::XmlElement& request, juce::XmlElement& reply)
{
    hostedPlugin.isMetaParameter (request, reply);
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::releaseResources (const juce::XmlElement&, juce::XmlElement&)
{
    // No reply is sent for this request.
    hostedPlugin.releaseResources();
    return Reply::none;
}

HostlingConnection::Reply HostlingConnection::isBusesLayoutSupported (const juce::XmlElement& request, juce::XmlElement& reply)
{
    // The request's layout is passed to HostedPlugin, which writes its answer into the reply.
    hostedPlugin.isBusesLayoutSupported (request, reply);
    return Reply::reply;
}

} // namespace qarn
