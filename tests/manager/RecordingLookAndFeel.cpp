/*
 * Records every alert box created through the default look-and-feel, including the button texts
 * found on the finished window. Optionally it answers each box from the message loop once the box
 * is running.
 */
#include "RecordingLookAndFeel.h"

namespace qarn::test
{

// Direct TextButton children, in child order. Both the recorded button list and the auto-answer
// use this order, so "first button" means the same thing in both.
static juce::Array<juce::TextButton*> findButtons (juce::AlertWindow& window)
{
    juce::Array<juce::TextButton*> buttons;

    for (auto* child : window.getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (child))
            buttons.add (button);

    return buttons;
}

RecordingLookAndFeel::RecordingLookAndFeel (bool shouldAnswer)
    : answerAlerts (shouldAnswer)
{
    juce::LookAndFeel::setDefaultLookAndFeel (this);
}

RecordingLookAndFeel::~RecordingLookAndFeel()
{
    // Open modal boxes are cancelled before the default is cleared, so no box outlives the
    // look-and-feel it was drawn with.
    juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}

juce::AlertWindow* RecordingLookAndFeel::createAlertWindow (const juce::String& title, const juce::String& message,
                                                            const juce::String& button1, const juce::String& button2,
                                                            const juce::String& button3, juce::MessageBoxIconType iconType,
                                                            int numButtons, juce::Component* associatedComponent)
{
    auto* window = LookAndFeel_V4::createAlertWindow (title, message, button1, button2, button3,
                                                      iconType, numButtons, associatedComponent);

    Alert alert { title, message, {}, iconType };

    for (auto* button : findButtons (*window))
        alert.buttons.add (button->getButtonText());

    alerts.add (alert);

    if (answerAlerts)
    {
        // A title with no entry gives an empty answer. No button then matches, and the first
        // button is clicked.
        auto answer = answers[title];

        // Posted rather than clicked now, so the click happens after the caller has shown and
        // entered the box. The SafePointer becomes null if the box was deleted in the meantime.
        juce::MessageManager::callAsync ([safeWindow = juce::Component::SafePointer<juce::AlertWindow> (window), answer]
        {
            if (safeWindow == nullptr)
                return;

            auto buttons = findButtons (*safeWindow);

            for (auto* button : buttons)
            {
                if (button->getButtonText() == answer)
                {
                    button->triggerClick();
                    return;
                }
            }

            if (! buttons.isEmpty())
                buttons.getFirst()->triggerClick();
        });
    }

    return window;
}

juce::Array<RecordingLookAndFeel::Alert> RecordingLookAndFeel::alertsTitled (const juce::String& title) const
{
    juce::Array<Alert> titled;

    for (auto& alert : alerts)
        if (alert.title == title)
            titled.add (alert);

    return titled;
}

} // namespace qarn::test
