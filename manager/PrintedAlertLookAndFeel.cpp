#include "PrintedAlertLookAndFeel.h"

#include <iostream>

namespace qarn
{

PrintedAlertLookAndFeel::PrintedAlertLookAndFeel()
{
    juce::LookAndFeel::setDefaultLookAndFeel (this);

    // Without an X display the framework knows no screen, and an alert box
    // lays itself out on the screen it would appear on. The boxes made here
    // never appear: one screen's area is given for their layout only.
    auto& displays = const_cast<juce::Displays&> (juce::Desktop::getInstance().getDisplays());

    if (displays.displays.isEmpty())
    {
        juce::Displays::Display layoutArea {};
        layoutArea.isMain = true;
        layoutArea.totalArea = layoutArea.userArea = { 0, 0, 1280, 1024 };
        layoutArea.scale = 1.0;
        layoutArea.dpi = 96.0;
        displays.displays.add (layoutArea);
    }
}

PrintedAlertLookAndFeel::~PrintedAlertLookAndFeel()
{
    if (&juce::LookAndFeel::getDefaultLookAndFeel() == this)
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}

void PrintedAlertLookAndFeel::print (const juce::String& title, const juce::String& message, bool isWarning)
{
    const auto text = (title + ": " + message).trimEnd();
    (isWarning ? std::cerr : std::cout) << text << std::endl;
}

juce::AlertWindow* PrintedAlertLookAndFeel::createAlertWindow (const juce::String& title, const juce::String& message,
                                                               const juce::String& button1, const juce::String& button2,
                                                               const juce::String& button3,
                                                               juce::MessageBoxIconType iconType,
                                                               int numButtons, juce::Component* associatedComponent)
{
    const bool isInformation = iconType == juce::MessageBoxIconType::InfoIcon
                                || iconType == juce::MessageBoxIconType::NoIcon;

    if (! isInformation)
        ++numWarnings;

    print (title, message, ! isInformation);

    auto* box = LookAndFeel_V4::createAlertWindow (title, message, button1, button2, button3, iconType,
                                                   numButtons, associatedComponent);

    // The box never reaches the screen: it leaves the desktop before it is
    // shown, and once shown (modal) the next message closes it with the
    // result 0, that of a box's only button or of the answer that declines
    // (Cancel, No): a question is never answered yes for a person.
    box->setDropShadowEnabled (false);
    box->removeFromDesktop();

    juce::Component::SafePointer<juce::AlertWindow> safeBox (box);

    juce::MessageManager::callAsync ([safeBox]
    {
        if (safeBox != nullptr && safeBox->isCurrentlyModal (false))
            safeBox->exitModalState (0);
    });

    return box;
}

} // namespace qarn
