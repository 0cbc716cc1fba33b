#pragma once

#include "TestProcessorBase.h"

namespace qarn::test
{

/** "Qarn Refuse Load", VST2 form: its creation throws, which JUCE's VST2
    entry point turns into a null effect, so the host gets no instance. The
    VST3 form is the refusing factory of RefusingVst3Factory.cpp.
*/
class RefuseLoadProcessor  : public TestProcessorBase
{
public:
    RefuseLoadProcessor();

    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override   {}
    using AudioProcessor::processBlock;
};

} // namespace qarn::test
