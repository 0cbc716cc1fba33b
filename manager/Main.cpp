#include "VEXOMasterWrapperApplication.h"

START_JUCE_APPLICATION (qarn::VEXOMasterWrapperApplication)
