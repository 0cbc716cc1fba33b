#include "BinaryXmlEnvelope.h"

namespace qarn
{

void BinaryXmlEnvelope::encode (const juce::XmlElement& element, juce::MemoryBlock& destination)
{
    {
        juce::MemoryOutputStream out (destination, false);
        out.writeInt ((int) magic);
        out.writeInt (0);
        element.writeTo (out, juce::XmlElement::TextFormat().singleLine());
        out.writeByte (0);
    }

    auto textLength = (juce::uint32) (destination.getSize() - 9);
    auto* bytes = static_cast<juce::uint8*> (destination.getData());
    bytes[4] = (juce::uint8) (textLength & 0xff);
    bytes[5] = (juce::uint8) ((textLength >> 8) & 0xff);
    bytes[6] = (juce::uint8) ((textLength >> 16) & 0xff);
    bytes[7] = (juce::uint8) ((textLength >> 24) & 0xff);
}

juce::MemoryBlock BinaryXmlEnvelope::encode (const juce::XmlElement& element)
{
    juce::MemoryBlock block;
    encode (element, block);
    return block;
}

std::unique_ptr<juce::XmlElement> BinaryXmlEnvelope::decode (const void* data, size_t size)
{
    if (data == nullptr || size <= 8)
        return {};

    if (juce::ByteOrder::littleEndianInt (data) != magic)
        return {};

    auto textLength = (juce::int32) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));

    if (textLength <= 0)
        return {};

    auto available = size - 8;
    auto toParse = juce::jmin ((size_t) textLength, available);

    return juce::parseXML (juce::String::fromUTF8 (static_cast<const char*> (data) + 8, (int) toParse));
}

} // namespace qarn
