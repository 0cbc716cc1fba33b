#pragma once

#include "TestSupport.h"

namespace qarn::test
{

extern juce::File hostlingLogFile;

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
