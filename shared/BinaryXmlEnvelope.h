#pragma once

#include <juce_core/juce_core.h>

namespace qarn
{

/** The binary XML envelope of the control protocol and the scanner messages:
    "VC2!", the text length as a 32-bit little-endian number, the element as
    single-line UTF-8 XML with its document header, and a zero byte.
*/
struct BinaryXmlEnvelope
{
    static constexpr juce::uint32 magic = 0x21324356; // "VC2!" read little-endian

    /** Writes the envelope of an element into a block, resizing it to fit exactly. */
    static void encode (const juce::XmlElement& element, juce::MemoryBlock& destination);

    static juce::MemoryBlock encode (const juce::XmlElement& element);

    /** Reads an envelope: a body longer than 8 bytes that starts with the magic
        and whose length, taken as signed, is positive; min (length, size - 8)
        bytes are parsed. Anything else, and text that is not XML, gives null.
    */
    static std::unique_ptr<juce::XmlElement> decode (const void* data, size_t size);

    static std::unique_ptr<juce::XmlElement> decode (const juce::MemoryBlock& block)
    {
        return decode (block.getData(), block.getSize());
    }
};

} // namespace qarn
