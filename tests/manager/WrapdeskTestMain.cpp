#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include "ScannerWorkerLaunch.h"
#include "TestSupport.h"

// The tests run on the message thread of a JUCE GUI library instance, set up
// as for an application (X threads and error handling), since they make windows.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    // Scans inside the tests use the native worker, whether or not a 32-bit
    // build lies beside this one; the tests of the 32-bit worker choose it themselves.
    qarn::ScannerWorkerLaunch::setForThisProcess (qarn::ScannerWorkerLaunch::ownProgram (qarn::test::builtProgram ("Wrapdesk")));
    juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
    juce::ScopedJuceInitialiser_GUI libraryInitialiser;
    return RUN_ALL_TESTS();
}
