#include "VEXOMasterWrapperApplication.h"

START_JUCE_APPLICATION (VEXOMasterWrapperApplication)
