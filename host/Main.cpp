/*
 * Starts the program with HostlingApplication as the framework's application class.
 */
#include "HostlingApplication.h"

START_JUCE_APPLICATION (qarn::HostlingApplication)
