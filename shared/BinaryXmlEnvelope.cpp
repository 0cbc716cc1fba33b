#include "BinaryXmlEnvelope.h"

namespace qarn
{

namespace
{
    /** Whether bytes are UTF-8 whose every sequence is complete. The framework's
        text reader trusts a lead byte's count of continuation bytes and reads
        past the end of its buffer when they are missing, so nothing else may
        reach the XML parser. */
    bool isWellFormedUtf8 (const juce::uint8* bytes, size_t size)
    {
        size_t i = 0;

        while (i < size)
        {
            const auto lead = bytes[i++];
            size_t continuation = 0;

            if (lead < 0x80)                        continuation = 0;
            else if (lead >= 0xc2 && lead <= 0xdf)  continuation = 1;
            else if (lead >= 0xe0 && lead <= 0xef)  continuation = 2;
            else if (lead >= 0xf0 && lead <= 0xf4)  continuation = 3;
            else                                    return false;

            if (size - i < continuation)
                return false;

            for (size_t k = 0; k < continuation; ++k)
                if ((bytes[i++] & 0xc0) != 0x80)
                    return false;
        }

        return true;
    }

    /** Whether every hexadecimal character reference ("&#x41;") is closed by
        its semicolon. The framework's parser steps over whatever ends the
        digits, so an open one at the end of the text makes it read past it. */
    bool closesHexReferences (const char* text, size_t size)
    {
        for (size_t i = 0; i + 2 < size; ++i)
        {
            if (text[i] != '&' || text[i + 1] != '#' || (text[i + 2] != 'x' && text[i + 2] != 'X'))
                continue;

            auto end = i + 3;

            while (end < size && juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (juce::uint8) text[end]) >= 0)
                ++end;

            if (end >= size || text[end] != ';')
                return false;
        }

        return true;
    }

    /** Whether text stays clear of what hangs the framework's XML parser
        (JUCE 7.0.5) or makes it read past the text: a processing instruction
        anywhere but at the start (one followed by text inside an element loops
        for ever), a document type declaration, whose entities can expand into
        the same or into themselves, and an open hexadecimal character
        reference. The envelope writer produces none of them. */
    bool avoidsParserTraps (const char* text, size_t size)
    {
        if (! closesHexReferences (text, size))
            return false;

        const juce::String content (juce::CharPointer_UTF8 (text), juce::CharPointer_UTF8 (text + size));
        const auto start = content.length() - content.trimStart().length();
        const auto firstInstruction = content.indexOf ("<?");

        if (firstInstruction >= 0 && (firstInstruction != start || content.indexOf (start + 2, "<?") >= 0))
            return false;

        return ! content.contains ("<!DOCTYPE");
    }
}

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

    auto* text = static_cast<const char*> (data) + 8;

    if (! isWellFormedUtf8 (reinterpret_cast<const juce::uint8*> (text), toParse)
         || ! avoidsParserTraps (text, toParse))
        return {};

    return juce::parseXML (juce::String::fromUTF8 (text, (int) toParse));
}

} // namespace qarn
