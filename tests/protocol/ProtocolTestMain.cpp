#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include "ProtocolTestSupport.h"

namespace qarn::test
{
    juce::File inProcessLogFile;
}

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    // In-process connections log once per process, under the HOME of the first line.
    qarn::test::TemporaryHome home;
    qarn::test::inProcessLogFile = home.getFolder().getChildFile ("Library/Logs/QARN/HostlingLog.txt");
    juce::ScopedJuceInitialiser_GUI juce;

    return RUN_ALL_TESTS();
}
