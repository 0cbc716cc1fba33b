#pragma once

#include "TestSupport.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace qarn::test
{

extern juce::File hostlingLogFile;

/** Whether any sample of any channel is exactly `value`: a marker written
    by a test shows up this way, whatever else the buffer's memory holds. */
inline bool holdsSample (const juce::AudioBuffer<float>& buffer, float value)
{
    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (buffer.getSample (channel, i) == value)
                return true;

    return false;
}

/** The log lines written since it was made. */
class LogCursor
{
public:
    LogCursor() : start (readLogMessages (hostlingLogFile).size()) {}

    juce::StringArray lines() const
    {
        auto all = readLogMessages (hostlingLogFile);
        all.removeRange (0, start);
        return all;
    }

    int count (const juce::String& prefix) const
    {
        int n = 0;
        for (auto& line : lines())
            if (line.startsWith (prefix))
                ++n;
        return n;
    }

    bool waitFor (const juce::String& prefix, int timeoutMs, int occurrences = 1) const
    {
        auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (count (prefix) < occurrences)
        {
            if (juce::Time::getMillisecondCounter() > end)
                return false;

            juce::Thread::sleep (10);
        }

        return true;
    }

private:
    int start;
};

} // namespace qarn::test
