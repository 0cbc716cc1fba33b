#pragma once

#include <juce_core/juce_core.h>

namespace qarn
{

/** The attribute rules of the control protocol, in both directions.

    Integers are read as the framework reads them (leading blanks, an optional
    sign, decimal digits up to the first other character; a missing attribute
    or text without digits is 0). Hexadecimal text is read with the
    framework's rules but without its signed overflow. Booleans are
    written as 1 and 0 and read by their first non-blank character. Doubles go
    through the framework's writer and reader, the reader without its signed
    overflow on an exponent of more than nine digits. State text is the
    framework's own base-64 variant, and its byte count is bounded by the text
    that carries it before anything is sized from it.
*/
struct ProtocolValues
{
    static int parseInt (juce::StringRef text);

    /** Every hexadecimal digit of the text, in either case, other characters
        skipped, as the framework's getHexValue32 reads it (modulo 2^32). */
    static juce::uint32 parseHex32 (juce::StringRef text) noexcept;

    static double parseDouble (juce::StringRef text);

    static int readInt (const juce::XmlElement& element, const juce::Identifier& name);
    static bool readBool (const juce::XmlElement& element, const juce::Identifier& name);
    static double readDouble (const juce::XmlElement& element, const juce::Identifier& name);
    static juce::String readString (const juce::XmlElement& element, const juce::Identifier& name);
    static juce::uint32 readHex32 (const juce::XmlElement& element, const juce::Identifier& name);

    static void writeInt (juce::XmlElement& element, const juce::Identifier& name, int value);
    static void writeBool (juce::XmlElement& element, const juce::Identifier& name, bool value);
    static void writeDouble (juce::XmlElement& element, const juce::Identifier& name, double value);
    static void writeString (juce::XmlElement& element, const juce::Identifier& name, const juce::String& value);

    /** The state text of a block: byte count, full stop, 6 bits per character. */
    static juce::String encodeStateText (const juce::MemoryBlock& state);

    /** Decodes state text into `destination`. False, leaving it empty, when the
        text has no full stop or its byte count is negative or larger than its
        characters can carry. */
    static bool decodeStateText (const juce::String& text, juce::MemoryBlock& destination);
};

} // namespace qarn
