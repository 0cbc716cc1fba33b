/*
 * Hands peer parameter values to the plug-in, dropping any value older than the last one applied
 * to its parameter, and unpacks the batches that arrive in the shared region into single values
 * for apply.
 */
#include "ParameterChangeGate.h"

#include <cmath>
#include <cstring>

namespace qarn
{

namespace
{
    // Wraps the deprecated index-based setter so that only this one call silences the warning.
    JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wdeprecated-declarations")
    void setParameterValue (juce::AudioProcessor& p, int i, float v)    { p.setParameter (i, v); }
    JUCE_END_IGNORE_WARNINGS_GCC_LIKE

    bool isBefore (juce::uint32 a, juce::uint32 b) noexcept     { return (juce::int32) (a - b) < 0; }
}

// A negative count gives an empty table, and every apply then fails the range check; 0 in a slot
// means no numbered value has been applied yet.
ParameterChangeGate::ParameterChangeGate (int numParameters)
    : applied ((size_t) juce::jmax (0, numParameters), 0u)
{
}

bool ParameterChangeGate::apply (juce::AudioProcessor& plugin, int index, float value, juce::uint32 sequence)
{
    if (index < 0 || (size_t) index >= applied.size())
        return false;

    const std::lock_guard<std::mutex> guard (lock);
    auto& last = applied[(size_t) index];

    // An equal sequence is not older and is applied again; 0 never updates the slot, so a later
    // numbered value is judged against the last numbered one.
    if (sequence != 0)
    {
        if (last != 0 && isBefore (sequence, last))
            return false;

        last = sequence;
    }

    // Values outside 0..1 are clamped before they reach the plug-in.
    setParameterValue (plugin, index, juce::jlimit (0.0f, 1.0f, value));
    return true;
}

int ParameterChangeGate::applyAll (juce::AudioProcessor& plugin, const juce::uint8* changes, int count)
{
    int done = 0;

    for (int i = 0; i < count; ++i)
    {
        const auto* change = changes + i * bytesPerChange;
        // Each change is read as three little-endian words at byte offsets 0, 4 and 8: the index,
        // the bits of the float value, and the sequence.
        const auto index = (int) juce::ByteOrder::littleEndianInt (change);
        const auto bits = juce::ByteOrder::littleEndianInt (change + 4);
        const auto sequence = juce::ByteOrder::littleEndianInt (change + 8);
        float value = 0.0f;
        std::memcpy (&value, &bits, sizeof (value));

        // NaN and infinite values are skipped and not counted.
        if (std::isfinite (value) && apply (plugin, index, value, sequence))
            ++done;
    }

    return done;
}

} // namespace qarn
