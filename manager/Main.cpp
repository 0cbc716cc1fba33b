#include "VEXOMasterWrapperApplication.h"
#include "WrapdeskCommandLine.h"

JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wmissing-prototypes")
JUCE_CREATE_APPLICATION_DEFINE (qarn::VEXOMasterWrapperApplication)
JUCE_END_IGNORE_WARNINGS_GCC_LIKE

// The framework's own entry, with one step before it: a command-line run
// without DISPLAY must not reach the X server at ":0" as the framework
// starts (see WrapdeskCommandLine::keepOffTheDefaultDisplay).
int main (int argc, char* argv[])
{
    qarn::WrapdeskCommandLine::keepOffTheDefaultDisplay (argc, argv);
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
