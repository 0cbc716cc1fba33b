/*
 * Sets up the stereo test processor's base, then throws from the constructor, so creating it never
 * yields an instance.
 */
#include "RefuseLoadProcessor.h"
#include <stdexcept>

namespace qarn::test
{

RefuseLoadProcessor::RefuseLoadProcessor()
    : TestProcessorBase ("Qarn Refuse Load",
                         BusesProperties().withInput  ("Input",  juce::AudioChannelSet::stereo(), true)
                                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    // The exception leaves the constructor, so the object is never complete.
    throw std::runtime_error ("Qarn Refuse Load refuses to be created");
}

} // namespace qarn::test
