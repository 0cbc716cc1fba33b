#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace qarn::test
{

/** A look-and-feel that notes every alert box made through it (title, message
    and buttons) and, when asked to, answers modal ones once the box runs: by
    pressing the button named for the box's title in `answers`, or else its
    first button. Installed as the default look-and-feel for the length of a
    test.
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

    /** The alerts made so far whose title is `title`. */
    juce::Array<Alert> alertsTitled (const juce::String& title) const;

    juce::Array<Alert> alerts;

    /** Box title to the text of the button that answers it. */
    juce::StringPairArray answers;

private:
    bool answerAlerts;
};

} // namespace qarn::test
