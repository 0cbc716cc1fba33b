/*
 * Helpers that let tests drive modal alert boxes: they pump the JUCE message loop until a
 * condition holds, find the foremost alert, wait for one with a given title, and press one of its
 * text buttons.
 */
#include "ModalWindows.h"

namespace qarn::test
{

bool runMessageLoopUntil (const std::function<bool()>& condition, int timeoutMs)
{
    auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! condition())
    {
        // The check comes after the condition, so a condition that turns true during the last
        // slice still counts as success.
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;

        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    }

    return true;
}

juce::AlertWindow* foremostAlertWindow()
{
    // Index 0 is the topmost modal component; dynamic_cast gives null when that component is not
    // an AlertWindow.
    return dynamic_cast<juce::AlertWindow*> (juce::ModalComponentManager::getInstance()->getModalComponent (0));
}

juce::AlertWindow* waitForModalWindow (const juce::String& title, int timeoutMs)
{
    juce::AlertWindow* found = nullptr;

    runMessageLoopUntil ([&]
    {
        found = foremostAlertWindow();
        return found != nullptr && found->getName() == title;
    }, timeoutMs);

    // Checked again here, because after a time-out `found` may hold another window or null.
    return found != nullptr && found->getName() == title ? found : nullptr;
}

bool clickButton (juce::AlertWindow& window, const juce::String& buttonText)
{
    for (auto* child : window.getChildren())
    {
        // Only direct children that are TextButtons are searched; the first one whose text matches
        // is clicked.
        if (auto* button = dynamic_cast<juce::TextButton*> (child); button != nullptr && button->getButtonText() == buttonText)
        {
            button->triggerClick();
            return true;
        }
    }

    return false;
}

} // namespace qarn::test
