/*
 * Builds a stereo test effect that constructs and prepares normally, but whose processing call
 * blocks its thread forever.
 */
#include "HangInProcessProcessor.h"

namespace qarn::test
{

HangInProcessProcessor::HangInProcessProcessor()
    : TestProcessorBase ("Qarn Hang In Process",
                         BusesProperties().withInput  ("Input",  juce::AudioChannelSet::stereo(), true)
                                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
}

void HangInProcessProcessor::processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&)
{
    // A timeout of -1 waits without limit, and nothing ever signals this event.
    neverSignalled.wait (-1);
}

} // namespace qarn::test
