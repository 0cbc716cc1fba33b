#pragma once

#include "TestProcessorBase.h"

namespace qarn::test
{

/** "Qarn Slow Effect": a stereo effect whose output is its input times 0.5,
    and which, while its parameter "Slow" (index 0, off/on) is on, takes
    `slowBlockMs` milliseconds over every block: longer than a real-time
    block may wait for its answer, far shorter than a non-real-time one.
*/
class SlowEffectProcessor  : public TestProcessorBase
{
public:
    static constexpr int slowBlockMs = 250;

    SlowEffectProcessor();

    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using AudioProcessor::processBlock;

    void getStateInformation (juce::MemoryBlock&) override;
    void setStateInformation (const void* data, int size) override;

protected:
    explicit SlowEffectProcessor (const juce::String& name);

private:
    juce::AudioParameterBool* slow;
};

/** "Qarn Slow Load": the slow effect, which takes as long to load as a test
    holds it. While the file `holdFileName` exists in the home folder, its
    creation waits (at most `longestHoldMs`); it makes the file
    `waitingFileName` there when it begins to wait and removes it when it
    goes on, so that a test knows when a load is under way. Without the hold
    file it loads at once.
*/
class SlowLoadProcessor  : public SlowEffectProcessor
{
public:
    static constexpr const char* holdFileName = "QarnSlowLoadHold";
    static constexpr const char* waitingFileName = "QarnSlowLoadWaiting";
    static constexpr int longestHoldMs = 60000;

    SlowLoadProcessor();
};

/** "Qarn Midi Echo": no audio channels at all (0 in, 0 out); every MIDI
    event it gets, system-exclusive messages of any length included, comes
    back unchanged at the same position.
*/
class MidiEchoProcessor  : public TestProcessorBase
{
public:
    MidiEchoProcessor();

    bool acceptsMidi() const override                   { return true; }
    bool producesMidi() const override                  { return true; }

    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    using AudioProcessor::processBlock;
};

} // namespace qarn::test
