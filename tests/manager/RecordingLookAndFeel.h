#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace qarn::test
{

/** A look-and-feel that notes every alert box made through it (title, message
    and buttons) and, when asked to, answers modal ones by pressing their first
    button once the box runs. Installed as the default look-and-feel for the
    length of a test.
*/
class RecordingLookAndFeel   : public juce::LookAndFeel_V4
{
public:
    struct Alert
    {
        juce::String title, message;
        juce::StringArray buttons;
        juce::MessageBoxIconType icon;
    };

    explicit RecordingLookAndFeel (bool answerAlerts);
    ~RecordingLookAndFeel() override;

    juce::AlertWindow* createAlertWindow (const juce::String& title, const juce::String& message,
                                          const juce::String& button1, const juce::String& button2,
                                          const juce::String& button3, juce::MessageBoxIconType iconType,
                                          int numButtons, juce::Component* associatedComponent) override;

    juce::Array<Alert> alerts;

private:
    bool answerAlerts;
};

} // namespace qarn::test
