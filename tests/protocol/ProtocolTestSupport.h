#pragma once

#include "BinaryXmlEnvelope.h"
#include "RawControlSocket.h"
#include "TestSupport.h"

namespace qarn::test
{

extern juce::File inProcessLogFile;

/** An element's attributes as "name=value" texts, in their order. */
inline juce::StringArray attributesOf (const juce::XmlElement& element)
{
    juce::StringArray result;

    for (int i = 0; i < element.getNumAttributes(); ++i)
        result.add (element.getAttributeName (i) + "=" + element.getAttributeValue (i));

    return result;
}

/** A request element: the name, then "messageID", then the given attributes. */
inline juce::XmlElement makeRequest (const juce::String& name, int messageId,
                                     std::initializer_list<std::pair<const char*, juce::String>> attributes = {})
{
    juce::XmlElement element (name);
    element.setAttribute ("messageID", messageId);

    for (auto& a : attributes)
        element.setAttribute (a.first, a.second);

    return element;
}

/** Reads frames until one decodes; null on time-out. */
inline std::unique_ptr<juce::XmlElement> readElement (RawControlSocket& socket, int timeoutMs = 5000)
{
    juce::MemoryBlock body;

    if (! socket.readFrame (body, timeoutMs))
        return {};

    return BinaryXmlEnvelope::decode (body);
}

} // namespace qarn::test
