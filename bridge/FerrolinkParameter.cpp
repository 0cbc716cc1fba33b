/*
 * Holds one bridged parameter's value in an atomic, clamped to 0..1, so reading it never waits. A
 * value the workstation sets marks the parameter both for the next audio block and for the worker,
 * and takes a change stamp from the owning processor. Hostling's reports update the value and
 * notify listeners without marking it. Value texts come from the owner when asked for and are
 * cached under a lock.
 */
#include "FerrolinkParameter.h"
#include "FerrolinkProcessor.h"

namespace qarn
{

FerrolinkParameter::FerrolinkParameter (FerrolinkProcessor& processorToUse, int parameterIndex, const Info& parameterInfo)
    : owner (processorToUse), index (parameterIndex), info (parameterInfo),
      value (parameterInfo.value), textValue (parameterInfo.value), text (parameterInfo.text)
{
}

void FerrolinkParameter::setValue (float newValue)
{
    newValue = juce::jlimit (0.0f, 1.0f, newValue);

    // An equal value returns here, so a repeated set neither stamps nor wakes the worker.
    if (value.exchange (newValue) == newValue)
        return;

    unsent = true;
    unsentToBlocks = true;
    // Both marks are set before the stamp, so a state kept after reading the counter and sending
    // unsent values includes this value.
    changeStamp = owner.stampChange();
    owner.parameterSetByWorkstation();
}

void FerrolinkParameter::refreshFromHostling (float newValue)
{
    newValue = juce::jlimit (0.0f, 1.0f, newValue);

    if (value.exchange (newValue) != newValue)
        sendValueChangedMessageToListeners (newValue);
}

void FerrolinkParameter::refreshFromHostlingAskedAt (float asked, float newValue)
{
    newValue = juce::jlimit (0.0f, 1.0f, newValue);

    // Stores only while the value still equals asked: if asked is 0.2 and the workstation set 0.5
    // since, an answer of 0.3 is dropped.
    if (asked != newValue && value.compare_exchange_strong (asked, newValue))
        sendValueChangedMessageToListeners (newValue);
}

juce::String FerrolinkParameter::getName (int maximumStringLength) const
{
    return info.name.substring (0, maximumStringLength);
}

juce::String FerrolinkParameter::getText (float valueToShow, int maximumStringLength) const
{
    const juce::ScopedLock guard (textLock);

    // Hostling tells the text of the current value only; other values are
    // shown as numbers.
    if (std::abs (valueToShow - value.load()) > 1.0e-6f)
        return juce::String (valueToShow, 3).substring (0, maximumStringLength);

    // The cached text is reused only for the exact value it was fetched for; a failed ask leaves
    // the old text.
    if (textValue != valueToShow)
    {
        if (auto fresh = owner.askParameterText (index))
        {
            text = *fresh;
            textValue = valueToShow;
        }
    }

    return text.substring (0, maximumStringLength);
}

float FerrolinkParameter::getValueForText (const juce::String& textToRead) const
{
    // A text with no number parses to 0.
    return juce::jlimit (0.0f, 1.0f, textToRead.getFloatValue());
}

} // namespace qarn
