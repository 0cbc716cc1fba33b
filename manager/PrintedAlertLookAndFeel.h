#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace qarn
{

/** The look-and-feel of a command-line run: every alert box the manager's
    operations make is printed instead of shown (information to the standard
    output, warnings and questions to the standard error, as "title: message")
    and closes itself at once with the result 0 (its only button, or the
    answer that declines), so that no window opens and no run waits for a
    person, with or without a display.

    Installed as the default look-and-feel by the command line for its run.
*/
class PrintedAlertLookAndFeel   : public juce::LookAndFeel_V4
{
public:
    PrintedAlertLookAndFeel();
    ~PrintedAlertLookAndFeel() override;

    juce::AlertWindow* createAlertWindow (const juce::String& title, const juce::String& message,
                                          const juce::String& button1, const juce::String& button2,
                                          const juce::String& button3, juce::MessageBoxIconType iconType,
                                          int numButtons, juce::Component* associatedComponent) override;

    /** Prints a message as a box of this look-and-feel prints it: "title:
        message", information to the standard output, a warning to the
        standard error. */
    static void print (const juce::String& title, const juce::String& message, bool isWarning);

    /** How many printed boxes were warnings. */
    int getNumWarnings() const noexcept     { return numWarnings; }

private:
    int numWarnings = 0;
};

} // namespace qarn
