/*
 * Checks that ProtocolValues reads integers, doubles, booleans and hexadecimal text as
 * juce::String does, except where the framework's double reader would overflow on huge exponents.
 * It also checks that attributes and base64 state text it writes read back through the framework.
 * Each table-driven case names its input through SCOPED_TRACE or a streamed message, so a failure
 * points at its row.
 */
#include <gtest/gtest.h>
#include "ProtocolValues.h"

#include <cmath>
#include <limits>

using qarn::ProtocolValues;

TEST (ProtocolValues, IntegersReadAsTheFrameworkReadsThem)
{
    struct Case { const char* text; int expected; };
    // Leading whitespace is skipped, but a sign must touch the digits: "- 5" gives 0, while
    // "12abc" stops at the first non-digit and gives 12.
    const Case cases[] = {
        { "",              0 },
        { "abc",           0 },
        { "42",            42 },
        { "  \t 42",       42 },
        { "-17",           -17 },
        { "+5",            5 },
        { "12abc",         12 },
        { "- 5",           0 },
        { "2147483647",    2147483647 },
        { "-2147483648",   std::numeric_limits<int>::min() },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        EXPECT_EQ (ProtocolValues::parseInt (c.text), c.expected);
        // The second check ties parseInt to getIntValue on every row, so the table and the
        // framework must agree.
        EXPECT_EQ (ProtocolValues::parseInt (c.text), juce::String (c.text).getIntValue());
    }

    // Out of range: whatever the framework makes of it, without overflow.
    for (auto* text : { "4294967297", "99999999999999999999", "-99999999999999999999" })
        EXPECT_EQ (ProtocolValues::parseInt (text), juce::String (text).getIntValue()) << text;
}

TEST (ProtocolValues, DoublesReadAsTheFrameworkReadsThemEvenWithEndlessExponents)
{
    const auto infinity = std::numeric_limits<double>::infinity();
    struct Case { const char* text; double expected; };
    // A number ends at the first character that cannot continue it: "5 e99999999999" stops at the
    // space and gives 5, and "e999999999999" has no digits before the exponent, so it gives 0.
    const Case cases[] = {
        { "44100",                     44100.0 },
        { " 96000.5",                  96000.5 },
        { "-0.25abc",                  -0.25 },
        { "1.5e3",                     1500.0 },
        { "2E-2",                      0.02 },
        { "1e000000000000002",         100.0 },
        { "",                          0.0 },
        { "e999999999999",             0.0 },
        // Exponents the framework's reader would overflow on.
        { "1e832911379832911379",      infinity },
        { "-7e99999999999",            -infinity },
        { "3e-99999999999",            0.0 },
        { "0e99999999999",             infinity },   // as the framework reads "0e400"
        { "5 e99999999999",            5.0 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        EXPECT_EQ (ProtocolValues::parseDouble (c.text), c.expected);
    }

    // Everything else reads exactly as the framework reads it.
    for (auto* text : { "0.1", "-3.14159", "1e308", "1e309", "1e-320", "12.5.6", "+7", "inf", "-nan" })
    {
        const auto ours = ProtocolValues::parseDouble (text);
        const auto framework = juce::String (text).getDoubleValue();
        // NaN never equals itself, so two NaN results count as agreeing.
        EXPECT_TRUE (ours == framework || (std::isnan (ours) && std::isnan (framework))) << text;
    }
}

TEST (ProtocolValues, AMissingAttributeReadsAsZeroFalseOrEmpty)
{
    // No attribute is set, so each reader falls back to its own default.
    juce::XmlElement element ("x");
    EXPECT_EQ (ProtocolValues::readInt (element, "a"), 0);
    EXPECT_FALSE (ProtocolValues::readBool (element, "a"));
    EXPECT_EQ (ProtocolValues::readDouble (element, "a"), 0.0);
    EXPECT_EQ (ProtocolValues::readString (element, "a"), juce::String());
    EXPECT_EQ (ProtocolValues::readHex32 (element, "a"), 0u);
}

TEST (ProtocolValues, BooleansAreWrittenAsOneAndZeroAndReadByTheirFirstCharacter)
{
    juce::XmlElement element ("x");
    ProtocolValues::writeBool (element, "t", true);
    ProtocolValues::writeBool (element, "f", false);
    EXPECT_EQ (element.getStringAttribute ("t"), "1");
    EXPECT_EQ (element.getStringAttribute ("f"), "0");

    // Only the first non-space character counts: " yes" and "10" read true, while "2" and "-1"
    // read false, because only 1, t and y in either case mean true.
    const char* truths[] = { "1", "t", "T", "y", "Y", " yes", "true", "10" };
    const char* falsehoods[] = { "0", "", "f", "no", "2", "-1", "x" };

    for (auto* text : truths)
    {
        element.setAttribute ("b", text);
        EXPECT_TRUE (ProtocolValues::readBool (element, "b")) << text;
    }

    for (auto* text : falsehoods)
    {
        element.setAttribute ("b", text);
        EXPECT_FALSE (ProtocolValues::readBool (element, "b")) << text;
    }
}

TEST (ProtocolValues, DoublesAndStringsGoThroughTheFramework)
{
    juce::XmlElement element ("x");
    ProtocolValues::writeDouble (element, "d", 0.25);
    // The text is stored as given; escaping to &lt;, &amp; and &quot; happens only when the
    // element is written out, as the last check shows.
    ProtocolValues::writeString (element, "s", "a < b & \"c\"");

    EXPECT_EQ (element.getStringAttribute ("d"), "0.25");
    EXPECT_EQ (ProtocolValues::readDouble (element, "d"), 0.25);
    EXPECT_EQ (ProtocolValues::readString (element, "s"), "a < b & \"c\"");
    EXPECT_TRUE (element.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader())
                    .contains ("s=\"a &lt; b &amp; &quot;c&quot;\""));
}

TEST (ProtocolValues, HexadecimalHandlesInEitherCase)
{
    EXPECT_EQ (ProtocolValues::parseHex32 ("1a2B3c"), 0x1a2b3cu);
    EXPECT_EQ (ProtocolValues::parseHex32 ("1A2b3C"), 0x1a2b3cu);
    // The x is passed over as a non-hex character, so the digits 0, 1, f give 0x1f; on "123456789"
    // the leading 1 shifts out of 32 bits, leaving 0x23456789.
    EXPECT_EQ (ProtocolValues::parseHex32 ("0x1f"), 0x1fu);
    EXPECT_EQ (ProtocolValues::parseHex32 ("ffffffff"), 0xffffffffu);
    EXPECT_EQ (ProtocolValues::parseHex32 ("123456789"), 0x23456789u);
    EXPECT_EQ (ProtocolValues::parseHex32 ("1a2B3c"), (juce::uint32) juce::String ("1a2B3c").getHexValue32());
}

TEST (ProtocolValues, StateTextIsTheFrameworksOwnBase64)
{
    juce::MemoryBlock state ("\x01\x02\x03hello", 8);
    auto text = ProtocolValues::encodeStateText (state);
    // The text is the byte count, a full stop, then the base64 characters, so 8 bytes give the
    // prefix "8.".
    EXPECT_TRUE (text.startsWith ("8."));
    EXPECT_TRUE (text.fromFirstOccurrenceOf (".", false, false)
                    .containsOnly (".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"));

    juce::MemoryBlock decoded;
    ASSERT_TRUE (ProtocolValues::decodeStateText (text, decoded));
    EXPECT_EQ (decoded, state);

    juce::MemoryBlock empty;
    EXPECT_TRUE (ProtocolValues::decodeStateText (ProtocolValues::encodeStateText ({}), empty));
    EXPECT_EQ (empty.getSize(), 0u);
}

TEST (ProtocolValues, StateTextIsBoundedByItsCharacters)
{
    juce::MemoryBlock decoded;
    EXPECT_FALSE (ProtocolValues::decodeStateText ("no full stop", decoded));
    // Each character carries 6 bits, so two characters hold at most one byte and 2000000000 cannot
    // fit; negative counts are refused outright.
    EXPECT_FALSE (ProtocolValues::decodeStateText ("2000000000.AB", decoded));
    EXPECT_FALSE (ProtocolValues::decodeStateText ("-5.ABCD", decoded));
    EXPECT_FALSE (ProtocolValues::decodeStateText ("-2147483648.AB", decoded));
    EXPECT_FALSE (ProtocolValues::decodeStateText ("4.ABC", decoded)); // 3 characters carry 2 bytes
    EXPECT_EQ (decoded.getSize(), 0u);
    // Four characters carry 24 bits, exactly the 3 bytes claimed, and none of the rejected texts
    // above left bytes in decoded.
    EXPECT_TRUE (ProtocolValues::decodeStateText ("3.ABCD", decoded));
    EXPECT_EQ (decoded.getSize(), 3u);
}
