#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <functional>

namespace qarn::test
{

/** Runs the message loop until `condition` holds; false when it still does
    not after the time-out. */
bool runMessageLoopUntil (const std::function<bool()>& condition, int timeoutMs = 60000);

/** The foremost modal component when it is an alert window, else null. */
juce::AlertWindow* foremostAlertWindow();

/** Waits until the foremost modal component is an alert window titled `title`
    and returns it, or null at the time-out. */
juce::AlertWindow* waitForModalWindow (const juce::String& title, int timeoutMs = 60000);

/** Clicks the button with the given text of an alert window; false when it has none. */
bool clickButton (juce::AlertWindow& window, const juce::String& buttonText);

/** The first child of a component that is of type T, or null. */
template <typename T>
T* findChildOfType (juce::Component& parent)
{
    for (auto* child : parent.getChildren())
        if (auto* found = dynamic_cast<T*> (child))
            return found;

    return nullptr;
}

} // namespace qarn::test
