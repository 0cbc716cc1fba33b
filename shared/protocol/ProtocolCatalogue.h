#pragma once

#include <cstdint>

/** The control protocol between Hostling and its peers (a bridge plug-in
    instance, the tools, Plexora), written once for both sides.

    A frame is the framework's interprocess frame with `frameHeaderNumber`,
    its body one element in the binary XML envelope. The element's tag is the
    message's name and its attributes carry the values, written and read with
    the rules of ProtocolValues. A peer's request carries "messageID"; a
    request that Hostling answers gets a "return" element with the same
    "messageID". Hostling also sends a few messages unasked.

    Every name on the wire is a constant here; Hostling's dispatch and the
    peer's typed calls use these constants, never a literal of their own.
*/
namespace qarn::protocol
{

/** The magic number in the header of every control frame. */
inline constexpr std::uint32_t frameHeaderNumber = 0xf2b49e2c;

/** Message names: the tags of the elements that the two sides send. */
namespace message
{
    // Sent by a peer; Hostling answers with a "return" element.
    inline constexpr char sendPluginName[]              = "SendPluginName";
    inline constexpr char getEditorSize[]               = "getEditorSize";
    inline constexpr char pluginDeleted[]               = "PluginDeleted";
    inline constexpr char prepareToPlay[]               = "prepareToPlay";
    inline constexpr char getStateInformation[]         = "getStateInformation";
    inline constexpr char getName[]                     = "getName";
    inline constexpr char acceptsMidi[]                 = "acceptsMidi";
    inline constexpr char producesMidi[]                = "producesMidi";
    inline constexpr char getTailLengthSeconds[]        = "getTailLengthSeconds";
    inline constexpr char getNumPrograms[]              = "getNumPrograms";
    inline constexpr char getCurrentProgram[]           = "getCurrentProgram";
    inline constexpr char getProgramName[]              = "getProgramName";
    inline constexpr char getNumParameters[]            = "getNumParameters";
    inline constexpr char getParameterName[]            = "getParameterName";
    inline constexpr char getParameterID[]              = "getParameterID";
    inline constexpr char getParameter[]                = "getParameter";
    inline constexpr char getParameterText[]            = "getParameterText";
    inline constexpr char getParameterDefaultValue[]    = "getParameterDefaultValue";
    inline constexpr char isParameterAutomatable[]      = "isParameterAutomatable";
    inline constexpr char isMetaParameter[]             = "isMetaParameter";
    inline constexpr char isBusesLayoutSupported[]      = "isBusesLayoutSupported";

    // Sent by a peer; Hostling answers with an empty frame.
    inline constexpr char getImage[]                    = "getImage";

    // Sent by a peer; never answered.
    inline constexpr char sendDPI[]                     = "SendDPI";
    inline constexpr char createEditor[]                = "createEditor";
    inline constexpr char transmitWindowHandle[]        = "transmitWindowHandle";
    inline constexpr char lastPluginDeleted[]           = "LastPluginDeleted";
    inline constexpr char setStateInformation[]         = "setStateInformation";
    inline constexpr char setCurrentProgram[]           = "setCurrentProgram";
    inline constexpr char changeProgramName[]           = "changeProgramName";
    inline constexpr char setParameter[]                = "setParameter";
    inline constexpr char releaseResources[]            = "releaseResources";
    inline constexpr char deleteEditor[]                = "deleteEditor";
    inline constexpr char editorMoved[]                 = "editorMoved";
    inline constexpr char dawInFocus[]                  = "dawInFocus";
    inline constexpr char zOrder[]                      = "zOrder";

    // Sent by Hostling unasked. "LatencyChanged" goes only to a peer that
    // asked for it with "reportLatencyChanges".
    inline constexpr char parameterChanged[]            = "ParameterChanged";
    inline constexpr char changeGestureBegin[]          = "ChangeGestureBegin";
    inline constexpr char changeGestureEnd[]            = "ChangeGestureEnd";
    inline constexpr char bridgeInFocus[]               = "BridgeInFocus";
    inline constexpr char latencyChanged[]              = "LatencyChanged";

    // Hostling's answer to a request, carrying the request's "messageID".
    inline constexpr char reply[]                       = "return";
}

/** Attribute names. Where a name serves several messages, its comment says
    which. */
namespace attribute
{
    inline constexpr char messageID[]                   = "messageID";      // every request and its reply

    // "SendPluginName" and its reply
    inline constexpr char pluginName[]                  = "PluginName";     // the file or identifier to load
    inline constexpr char fromPlexora[]                 = "fromPlexora";
    inline constexpr char pluginDetails[]               = "pluginDetails";  // ask for the editor flag, tail and VST2 details
    inline constexpr char reportLatencyChanges[]        = "reportLatencyChanges";
    inline constexpr char parameterDescriptions[]       = "parameterDescriptions"; // how many parameters to describe in the reply
    inline constexpr char creationFailed[]              = "creationFailed";
    inline constexpr char pluginIndex[]                 = "pluginIndex";
    inline constexpr char latency[]                     = "latency";
    inline constexpr char numInputBuses[]               = "numInputBuses";  // also "isBusesLayoutSupported"
    inline constexpr char numMainInputChannels[]        = "numMainInputChannels";
    inline constexpr char numMainOutputChannels[]       = "numMainOutputChannels";
    inline constexpr char numSideInputChannels[]        = "numSideInputChannels";
    inline constexpr char manufacturer[]                = "manufacturer";
    inline constexpr char hasEditor[]                   = "hasEditor";
    inline constexpr char vstFlags[]                    = "vstFlags";
    inline constexpr char vstVersion[]                  = "vstVersion";
    inline constexpr char vstCategory[]                 = "vstCategory";
    inline constexpr char vstVendorVersion[]            = "vstVendorVersion";

    // The plug-in's properties: replies of their own requests, and of "SendPluginName"
    inline constexpr char name[]                        = "name";
    inline constexpr char acceptsMidi[]                 = "acceptsMidi";
    inline constexpr char producesMidi[]                = "producesMidi";
    inline constexpr char tailLengthSeconds[]           = "tailLengthSeconds";
    inline constexpr char numPrograms[]                 = "numPrograms";
    inline constexpr char currentProgram[]              = "currentProgram";
    inline constexpr char numParameters[]               = "numParameters";

    // Programs and parameters, asked and set by "index"
    inline constexpr char index[]                       = "index";
    inline constexpr char programName[]                 = "programName";
    inline constexpr char newName[]                     = "newName";
    inline constexpr char parameterName[]               = "parameterName";
    inline constexpr char parameterID[]                 = "parameterID";
    inline constexpr char parameter[]                   = "parameter";      // a parameter's value in a reply
    inline constexpr char parameterText[]               = "parameterText";
    inline constexpr char parameterDefaultValue[]       = "parameterDefaultValue";
    inline constexpr char parameterAutomatable[]        = "parameterAutomatable";
    inline constexpr char metaParameter[]               = "metaParameter";
    inline constexpr char value[]                       = "value";          // "setParameter"
    inline constexpr char sequence[]                    = "sequence";       // "setParameter": the peer's number of the value

    // "isBusesLayoutSupported": bus counts, one attribute per bus (the prefix
    // followed by the bus number) with its channel count, and the answer
    inline constexpr char numOutputBuses[]              = "numOutputBuses";
    inline constexpr char inputBusPrefix[]              = "inputbus";
    inline constexpr char outputBusPrefix[]             = "outputbus";
    inline constexpr char isBusesLayoutSupported[]      = "isBusesLayoutSupported";

    // "prepareToPlay" and its reply
    inline constexpr char sampleRate[]                  = "sampleRate";
    inline constexpr char samplesPerBlock[]             = "samplesPerBlock";
    inline constexpr char numChans[]                    = "numChans";
    inline constexpr char audioTransport[]              = "audioTransport";
    inline constexpr char realtimePriority[]            = "realtimePriority";
    inline constexpr char midiBytesPerBlock[]           = "midiBytesPerBlock";
    inline constexpr char latencySamples[]              = "latencySamples"; // also "LatencyChanged"
    inline constexpr char sharedMemoryName[]            = "sharedMemoryName";
    inline constexpr char sharedMemorySize[]            = "sharedMemorySize";

    // The editor and focus
    inline constexpr char dpi[]                         = "DPI";
    inline constexpr char windowHandle[]                = "windowHandle";   // hexadecimal
    inline constexpr char width[]                       = "width";
    inline constexpr char height[]                      = "height";
    inline constexpr char x[]                           = "x";
    inline constexpr char y[]                           = "y";
    inline constexpr char inFocus[]                     = "inFocus";        // "dawInFocus", "BridgeInFocus"
    inline constexpr char z[]                           = "z";

    // The unasked messages
    inline constexpr char parameterIndex[]              = "parameterIndex";
    inline constexpr char newValue[]                    = "newValue";
    inline constexpr char announced[]                   = "announced";      // "LatencyChanged": the plug-in announced it
}

/** Child elements of a reply. */
namespace element
{
    // "SendPluginName": the plug-in's description as the framework writes it
    inline constexpr char pluginDescription[]           = "PLUGIN";
    // "SendPluginName" with "parameterDescriptions": one per parameter and
    // program, each with "index" and the attributes of the single replies
    inline constexpr char parameter[]                   = "parameter";
    inline constexpr char program[]                     = "program";
}

/** Values of "audioTransport". */
namespace transport
{
    inline constexpr char sharedMemory[]                = "sharedMemory";
    inline constexpr char pipes[]                       = "pipes";
}

/** A question about one parameter (asked with "index") and the attribute
    that carries its answer. A parameter child of the creation reply carries
    the answers to all of them, exactly as the single replies do. */
struct ParameterQuestion
{
    const char* message;
    const char* answer;
};

inline constexpr ParameterQuestion parameterQuestions[] =
{
    { message::getParameterName,          attribute::parameterName },
    { message::getParameterID,            attribute::parameterID },
    { message::getParameter,              attribute::parameter },
    { message::getParameterDefaultValue,  attribute::parameterDefaultValue },
    { message::getParameterText,          attribute::parameterText },
    { message::isParameterAutomatable,    attribute::parameterAutomatable },
    { message::isMetaParameter,           attribute::metaParameter },
};

/** Who sends a message, and how Hostling answers a peer's. */
enum class Sender { peer, hostling };
enum class Answer { reply, emptyFrame, none };

struct Message
{
    const char* name;
    Sender sender;
    Answer answer;
};

/** Every message of the protocol. */
inline constexpr Message catalogue[] =
{
    { message::sendPluginName,            Sender::peer,     Answer::reply },
    { message::getEditorSize,             Sender::peer,     Answer::reply },
    { message::pluginDeleted,             Sender::peer,     Answer::reply },
    { message::prepareToPlay,             Sender::peer,     Answer::reply },
    { message::getStateInformation,       Sender::peer,     Answer::reply },
    { message::getName,                   Sender::peer,     Answer::reply },
    { message::acceptsMidi,               Sender::peer,     Answer::reply },
    { message::producesMidi,              Sender::peer,     Answer::reply },
    { message::getTailLengthSeconds,      Sender::peer,     Answer::reply },
    { message::getNumPrograms,            Sender::peer,     Answer::reply },
    { message::getCurrentProgram,         Sender::peer,     Answer::reply },
    { message::getProgramName,            Sender::peer,     Answer::reply },
    { message::getNumParameters,          Sender::peer,     Answer::reply },
    { message::getParameterName,          Sender::peer,     Answer::reply },
    { message::getParameterID,            Sender::peer,     Answer::reply },
    { message::getParameter,              Sender::peer,     Answer::reply },
    { message::getParameterText,          Sender::peer,     Answer::reply },
    { message::getParameterDefaultValue,  Sender::peer,     Answer::reply },
    { message::isParameterAutomatable,    Sender::peer,     Answer::reply },
    { message::isMetaParameter,           Sender::peer,     Answer::reply },
    { message::isBusesLayoutSupported,    Sender::peer,     Answer::reply },
    { message::getImage,                  Sender::peer,     Answer::emptyFrame },
    { message::sendDPI,                   Sender::peer,     Answer::none },
    { message::createEditor,              Sender::peer,     Answer::none },
    { message::transmitWindowHandle,      Sender::peer,     Answer::none },
    { message::lastPluginDeleted,         Sender::peer,     Answer::none },
    { message::setStateInformation,       Sender::peer,     Answer::none },
    { message::setCurrentProgram,         Sender::peer,     Answer::none },
    { message::changeProgramName,         Sender::peer,     Answer::none },
    { message::setParameter,              Sender::peer,     Answer::none },
    { message::releaseResources,          Sender::peer,     Answer::none },
    { message::deleteEditor,              Sender::peer,     Answer::none },
    { message::editorMoved,               Sender::peer,     Answer::none },
    { message::dawInFocus,                Sender::peer,     Answer::none },
    { message::zOrder,                    Sender::peer,     Answer::none },
    { message::parameterChanged,          Sender::hostling, Answer::none },
    { message::changeGestureBegin,        Sender::hostling, Answer::none },
    { message::changeGestureEnd,          Sender::hostling, Answer::none },
    { message::bridgeInFocus,             Sender::hostling, Answer::none },
    { message::latencyChanged,            Sender::hostling, Answer::none },
};

} // namespace qarn::protocol
