#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

// The tests run on the message thread of a JUCE GUI library instance, set up
// as for an application (X threads and error handling), since they make windows.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
    juce::ScopedJuceInitialiser_GUI libraryInitialiser;
    return RUN_ALL_TESTS();
}
