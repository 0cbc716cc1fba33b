// The factory of one test plug-in: the build names its processor class in
// QARN_TEST_PROCESSOR, beside the plug-in's name and codes for JUCE's wrapper.
#include "TestEffectProcessor.h"
#include "TestInstrumentProcessor.h"
#include "CrashOnLoadProcessor.h"
#include "HangInProcessProcessor.h"
#include "RefuseLoadProcessor.h"
#include "SlowEffectProcessor.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new qarn::test::QARN_TEST_PROCESSOR();
}
