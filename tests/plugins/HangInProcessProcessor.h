#pragma once

#include "TestProcessorBase.h"

namespace qarn::test
{

/** "Qarn Hang In Process": a stereo effect that loads, prepares and answers
    like any other, but whose processBlock never returns.
*/
class HangInProcessProcessor  : public TestProcessorBase
{
public:
    HangInProcessProcessor();

    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using AudioProcessor::processBlock;

private:
    juce::WaitableEvent neverSignalled;
};

} // namespace qarn::test
