#pragma once

#include "TestProcessorBase.h"

namespace qarn::test
{

/** "Qarn Crash On Load": raises SIGSEGV while it is being created, so the
    process that loads it goes down. Never load it in a test's own process.
*/
class CrashOnLoadProcessor  : public TestProcessorBase
{
public:
    CrashOnLoadProcessor();

    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override   {}
    using AudioProcessor::processBlock;
};

} // namespace qarn::test
