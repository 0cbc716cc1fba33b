#include "ProtocolValues.h"

namespace qarn
{

int ProtocolValues::parseInt (juce::StringRef text)
{
    // The framework reads through the C library (leading white space, an
    // optional sign, digits; out-of-range values saturate before narrowing),
    // which is defined for every input.
    return juce::String (text.text).getIntValue();
}

juce::uint32 ProtocolValues::parseHex32 (juce::StringRef text) noexcept
{
    juce::uint32 value = 0;

    for (auto s = text.text; ! s.isEmpty(); ++s)
    {
        auto digit = juce::CharacterFunctions::getHexDigitValue (*s);

        if (digit >= 0)
            value = (value << 4) | (juce::uint32) digit;
    }

    return value;
}

int ProtocolValues::readInt (const juce::XmlElement& element, const juce::Identifier& name)
{
    return parseInt (element.getStringAttribute (name));
}

bool ProtocolValues::readBool (const juce::XmlElement& element, const juce::Identifier& name)
{
    return element.getBoolAttribute (name, false);
}

double ProtocolValues::parseDouble (juce::StringRef text)
{
    // The framework's reader gathers an exponent's digits in an int, which
    // overflows past nine of them. An exponent of more than eight significant
    // digits puts the value beyond any double whatever the other digits are
    // (infinity or zero, with its sign), so such an exponent is read as eight
    // nines, which gives the same value. Runs of digits the reader never
    // reaches do not change what it reads.
    constexpr size_t longestExponent = 8;
    auto chars = juce::String (text.text).toStdString();

    for (size_t i = 0; i < chars.size(); ++i)
    {
        if (chars[i] != 'e' && chars[i] != 'E')
            continue;

        auto start = i + 1;

        if (start < chars.size() && (chars[start] == '+' || chars[start] == '-'))
            ++start;

        auto end = start;

        while (end < chars.size() && chars[end] >= '0' && chars[end] <= '9')
            ++end;

        auto firstSignificant = start;

        while (firstSignificant < end && chars[firstSignificant] == '0')
            ++firstSignificant;

        if (end - firstSignificant > longestExponent)
            chars.replace (start, end - start, std::string (longestExponent, '9'));
    }

    return juce::String (chars).getDoubleValue();
}

double ProtocolValues::readDouble (const juce::XmlElement& element, const juce::Identifier& name)
{
    return parseDouble (element.getStringAttribute (name));
}

juce::String ProtocolValues::readString (const juce::XmlElement& element, const juce::Identifier& name)
{
    return element.getStringAttribute (name);
}

juce::uint32 ProtocolValues::readHex32 (const juce::XmlElement& element, const juce::Identifier& name)
{
    return parseHex32 (element.getStringAttribute (name));
}

void ProtocolValues::writeInt (juce::XmlElement& element, const juce::Identifier& name, int value)
{
    element.setAttribute (name, value);
}

void ProtocolValues::writeBool (juce::XmlElement& element, const juce::Identifier& name, bool value)
{
    element.setAttribute (name, value ? 1 : 0);
}

void ProtocolValues::writeDouble (juce::XmlElement& element, const juce::Identifier& name, double value)
{
    element.setAttribute (name, value);
}

void ProtocolValues::writeString (juce::XmlElement& element, const juce::Identifier& name, const juce::String& value)
{
    element.setAttribute (name, value);
}

juce::String ProtocolValues::encodeStateText (const juce::MemoryBlock& state)
{
    return state.toBase64Encoding();
}

bool ProtocolValues::decodeStateText (const juce::String& text, juce::MemoryBlock& destination)
{
    destination.reset();

    auto dot = text.indexOfChar ('.');

    if (dot < 0)
        return false;

    auto byteCount = parseInt (text.substring (0, dot));
    auto characters = (juce::int64) (text.length() - dot - 1);

    if (byteCount < 0 || (juce::int64) byteCount * 8 > characters * 6)
        return false;

    return destination.fromBase64Encoding (text);
}

} // namespace qarn
