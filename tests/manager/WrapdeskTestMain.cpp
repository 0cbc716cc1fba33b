#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include "ScannerMasterProcess.h"
#include "TestSupport.h"

#include <unistd.h>

// A scan run inside the tests launches this program as its scanner worker; the
// real Wrapdesk program then takes the process over with the same command line.
static void becomeTheWorkerWhenLaunchedAsOne (int argc, char** argv)
{
    auto workerPrefix = juce::String ("--") + ScannerMasterProcess::commandLineUniqueID + ":";

    if (argc != 2 || ! juce::String (argv[1]).startsWith (workerPrefix))
        return;

    auto wrapdesk = qarn::test::builtProgram ("Wrapdesk").getFullPathName();
    char* arguments[] = { const_cast<char*> (wrapdesk.toRawUTF8()), argv[1], nullptr };
    execv (arguments[0], arguments);
    _exit (127);
}

// The tests run on the message thread of a JUCE GUI library instance, set up
// as for an application (X threads and error handling), since they make windows.
int main (int argc, char** argv)
{
    becomeTheWorkerWhenLaunchedAsOne (argc, argv);

    ::testing::InitGoogleTest (&argc, argv);
    juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
    juce::ScopedJuceInitialiser_GUI libraryInitialiser;
    return RUN_ALL_TESTS();
}
