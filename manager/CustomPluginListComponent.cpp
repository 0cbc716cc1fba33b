#include "CustomPluginListComponent.h"

CustomPluginListComponent::CustomPluginListComponent (juce::AudioPluginFormatManager& manager,
                                                      juce::KnownPluginList& listToShow,
                                                      const juce::File& pedalFile,
                                                      juce::PropertiesFile* properties,
                                                      MainContentComponent& ownerComponent)
    : formatManager (manager),
      list (listToShow),
      deadMansPedalFile (pedalFile),
      propertiesToUse (properties),
      owner (ownerComponent)
{
    setSize (400, 600);

    applyDeadMansPedal();

    useCustomScanner = propertiesToUse == nullptr || propertiesToUse->getBoolValue (useCustomScannerKey, true);
}

CustomPluginListComponent::~CustomPluginListComponent()
{
    scanQueue.clear();
}

void CustomPluginListComponent::applyDeadMansPedal()
{
    juce::PluginDirectoryScanner::applyBlacklistingsFromDeadMansPedal (list, deadMansPedalFile);
    deadMansPedalFile.deleteFile();
}

juce::Array<int> CustomPluginListComponent::chooseFormats (bool scanAllWithoutAsking)
{
    juce::Array<int> chosen;
    auto numFormats = formatManager.getNumFormats();

    if (numFormats == 1 || (numFormats >= 2 && scanAllWithoutAsking))
    {
        for (int i = 0; i < numFormats; ++i)
            chosen.add (i);

        return chosen;
    }

    if (numFormats == 0)
        return chosen;

    juce::AlertWindow window ("Choose what to scan",
                              "The Wrapdesk will scan all available plugin types.\n"
                              "You can choose which plugin types you want to scan.",
                              juce::MessageBoxIconType::NoIcon);

    juce::OwnedArray<juce::ToggleButton> toggles;

    for (int i = 0; i < numFormats; ++i)
    {
        auto* toggle = toggles.add (new juce::ToggleButton ("Scan " + formatManager.getFormat (i)->getName() + " plugins"));
        toggle->setSize (juce::roundToInt (getWidth() / 2.0), 24);
        toggle->setToggleState (true, juce::dontSendNotification);
        window.addCustomComponent (toggle);
    }

    window.addButton ("Continue", 1);
    window.runModalLoop();

    for (int i = 0; i < numFormats; ++i)
        if (toggles[i]->getToggleState())
            chosen.add (i);

    return chosen;
}

void CustomPluginListComponent::scanAllFormats (bool scanAllWithoutAsking)
{
    scanQueue.clear();
    currentScanItem = nullptr;

    for (auto index : chooseFormats (scanAllWithoutAsking))
        if (auto* format = formatManager.getFormat (index); format != nullptr && format->canScanForPlugins())
            scanQueue.add (new ScanQueueItem { *this, *format });

    scanNextQueuedFormat();
}

void CustomPluginListComponent::scanNextQueuedFormat()
{
    if (currentScanItem != nullptr)
    {
        scanQueue.remove (0);
        currentScanItem = nullptr;
    }

    if (! scanQueue.isEmpty())
    {
        currentScanItem = scanQueue.getFirst();
        scanFor (currentScanItem->format);
    }
}

void CustomPluginListComponent::scanFor (juce::AudioPluginFormat&)
{
    // The scan of a format (folder choice, scan thread, progress and merge)
    // is added with the scanning driver.
}

juce::AudioPluginFormat* CustomPluginListComponent::getFormatBeingScanned() const noexcept
{
    return currentScanItem != nullptr ? &currentScanItem->format : nullptr;
}
