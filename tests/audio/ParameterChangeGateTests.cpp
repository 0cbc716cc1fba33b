/*
 * Tests for ParameterChangeGate, which applies parameter changes to a juce::AudioProcessor and
 * drops a numbered change that is older than the last one applied to the same parameter. The first
 * test drives apply() with pairs of sequence numbers, including zero and numbers across the 32-bit
 * wrap. The second feeds applyAll() raw records of three little-endian 32-bit words, in the shape
 * the shared region carries them, and checks which records are skipped and which are clamped.
 */
#include <gtest/gtest.h>

#include "ParameterChangeGate.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace
{

/** A plug-in with two plain parameters, nothing else. */
struct TwoParameters : juce::AudioProcessor
{
    // Indexes 0 and 1, both starting at 0 with a range of 0 to 1, so a value of 2.0 ends up
    // clamped to 1.0.
    TwoParameters()
    {
        addParameter (new juce::AudioParameterFloat ({ "a", 1 }, "A", 0.0f, 1.0f, 0.0f));
        addParameter (new juce::AudioParameterFloat ({ "b", 1 }, "B", 0.0f, 1.0f, 0.0f));
    }

    // With a 0 to 1 range the normalised value that getValue() returns equals the plain value, so
    // the tests compare it directly.
    float value (int index) const                   { return getParameters()[index]->getValue(); }

    const juce::String getName() const override     { return "TwoParameters"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override    { return 0.0; }
    bool acceptsMidi() const override               { return false; }
    bool producesMidi() const override              { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override                 { return false; }
    int getNumPrograms() override                   { return 1; }
    int getCurrentProgram() override                { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}
};

// A value that took the slower road (the control connection) after a newer
// one came with a block must not undo it; unnumbered values always apply.
TEST (ParameterChangeGate, DropsOnlyValuesOlderThanTheLastApplied)
{
    // Each case applies `first` and then `second` to parameter 1; the table shows that the
    // comparison wraps, so 3 counts as newer than 0xfffffff0.
    struct Case { const char* name; juce::uint32 first, second; bool secondApplies; };
    const Case cases[] {
        { "newer",                     5, 6,  true },
        { "older",                     5, 4,  false },
        { "the same number again",     5, 5,  true },
        { "unnumbered after numbered", 5, 0,  true },
        { "numbered after unnumbered", 0, 1,  true },
        { "newer across the wrap",     0xfffffff0u, 3, true },
        { "older across the wrap",     3, 0xfffffff0u, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TwoParameters plugin;
        // A fresh gate and plug-in for each case, so no last-applied number carries over from one
        // case to the next.
        qarn::ParameterChangeGate gate (2);

        // The first change always applies, whether or not it carries a number.
        EXPECT_TRUE (gate.apply (plugin, 1, 0.25f, c.first));
        EXPECT_EQ (gate.apply (plugin, 1, 0.75f, c.second), c.secondApplies);
        EXPECT_EQ (plugin.value (1), c.secondApplies ? 0.75f : 0.25f);
        EXPECT_EQ (plugin.value (0), 0.0f);   // numbers are kept per parameter
    }
}

// Changes as they arrive in the shared region: a bad index or a value that is
// not a number is skipped, the rest applied, out-of-range values clamped.
TEST (ParameterChangeGate, AppliesTheChangesOfOneExchange)
{
    TwoParameters plugin;
    qarn::ParameterChangeGate gate (2);

    // Builds one 12-byte record of index, float bits and sequence number; swapIfBigEndian stores
    // each word little-endian on any host.
    const auto change = [] (juce::uint32 index, float value, juce::uint32 sequence)
    {
        juce::uint32 bits = 0;
        // memcpy takes the float's bit pattern without breaking aliasing rules.
        std::memcpy (&bits, &value, sizeof (bits));
        return std::array<juce::uint32, 3> { juce::ByteOrder::swapIfBigEndian (index), juce::ByteOrder::swapIfBigEndian (bits),
                                             juce::ByteOrder::swapIfBigEndian (sequence) };
    };

    // Four records: one valid, one with index 7 past the two parameters, one NaN, and one out of
    // range at 2.0.
    const std::array<juce::uint32, 3> changes[] { change (0, 0.5f, 1), change (7, 0.5f, 2),
                                                  change (1, std::numeric_limits<float>::quiet_NaN(), 3),
                                                  change (1, 2.0f, 4) };
    juce::uint8 bytes[sizeof (changes)];
    std::memcpy (bytes, changes, sizeof (changes));

    // The count passed is the number of records, not bytes; only the first and the clamped last
    // apply, so 2 is returned.
    EXPECT_EQ (gate.applyAll (plugin, bytes, 4), 2);
    EXPECT_EQ (plugin.value (0), 0.5f);
    EXPECT_EQ (plugin.value (1), 1.0f);
}

} // namespace
