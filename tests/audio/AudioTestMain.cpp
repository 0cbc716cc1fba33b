#include <gtest/gtest.h>
#include "TestSupport.h"
#include "AudioTestSupport.h"

namespace qarn::test
{
    juce::File hostlingLogFile;
}

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    // The log is opened once per process, under the HOME of its first line.
    qarn::test::TemporaryHome home;
    qarn::test::hostlingLogFile = home.getFolder().getChildFile ("Library/Logs/QARN/HostlingLog.txt");

    return RUN_ALL_TESTS();
}
