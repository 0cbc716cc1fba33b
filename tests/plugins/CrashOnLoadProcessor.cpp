/*
 * Gives the crash test plug-in a stereo layout, then raises SIGSEGV in its constructor, so
 * whichever process creates it dies.
 */
#include "CrashOnLoadProcessor.h"
#include <csignal>

namespace qarn::test
{

CrashOnLoadProcessor::CrashOnLoadProcessor()
    : TestProcessorBase ("Qarn Crash On Load",
                         BusesProperties().withInput  ("Input",  juce::AudioChannelSet::stereo(), true)
                                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    // The base is already built here, so the signal comes during creation, before any instance
    // reaches the host.
    std::raise (SIGSEGV);
}

} // namespace qarn::test
