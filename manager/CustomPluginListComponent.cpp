#include "CustomPluginListComponent.h"
#include "CustomPluginListComponentScanner.h"
#include "CustomPluginListComponentTableModel.h"
#include "DiagnosticLog.h"
#include "MainContentComponent.h"

CustomPluginListComponent::CustomPluginListComponent (juce::AudioPluginFormatManager& manager,
                                                      juce::KnownPluginList& listToShow,
                                                      const juce::File& pedalFile,
                                                      juce::PropertiesFile* properties,
                                                      MainContentComponent& ownerComponent)
    : formatManager (manager),
      list (listToShow),
      deadMansPedalFile (pedalFile),
      propertiesToUse (properties),
      owner (&ownerComponent)
{
    tableModel = std::make_unique<TableModel> (*this, list);
    table.setModel (tableModel.get());

    auto& header = table.getHeader();
    using Flags = juce::TableHeaderComponent::ColumnPropertyFlags;
    header.addColumn ("Name",         TableModel::nameColumn,         200, 100, 700, Flags::defaultFlags | Flags::sortedForwards);
    header.addColumn ("Format",       TableModel::formatColumn,        80,  80,  80, Flags::notResizable);
    header.addColumn ("Category",     TableModel::categoryColumn,     100, 100, 200, Flags::defaultFlags);
    header.addColumn ("Manufacturer", TableModel::manufacturerColumn, 200, 100, 300, Flags::defaultFlags);
    header.addColumn ("Description",  TableModel::descriptionColumn,  300, 100, 500, Flags::notSortable);

    table.setHeaderHeight (22);
    table.setRowHeight (20);
    table.setMultipleSelectionEnabled (true);
    addAndMakeVisible (table);

    for (auto* button : { &optionsButton, &scanButton, &bridgeButton })
    {
        addAndMakeVisible (*button);
        button->addListener (this);
        button->setTriggeredOnMouseDown (true);
    }

    scanButton.setColour (juce::TextButton::buttonColourId, juce::Colours::green);
    bridgeButton.setColour (juce::TextButton::buttonColourId, juce::Colours::orange);

    setSize (400, 600);
    list.addChangeListener (this);
    table.updateContent();
    header.reSortTable();

    applyDeadMansPedal();

    useCustomScanner = propertiesToUse == nullptr || propertiesToUse->getBoolValue (useCustomScannerKey, true);
}

CustomPluginListComponent::~CustomPluginListComponent()
{
    for (auto* button : { &optionsButton, &scanButton, &bridgeButton })
        button->removeListener (this);

    list.removeChangeListener (this);

    scanQueue.clear();
    currentScanItem = nullptr;
    currentScanner.reset();

    table.setModel (nullptr);
    tableModel.reset();
}

void CustomPluginListComponent::applyDeadMansPedal()
{
    juce::PluginDirectoryScanner::applyBlacklistingsFromDeadMansPedal (list, deadMansPedalFile);
    deadMansPedalFile.deleteFile();
}

//==============================================================================
void CustomPluginListComponent::paint (juce::Graphics&)
{
}

void CustomPluginListComponent::resized()
{
    auto area = getLocalBounds().reduced (2);

    optionsButton.setBounds (area.removeFromBottom (juce::jmin (24, area.getHeight())));
    optionsButton.changeWidthToFitText (24);

    auto nextTo = [] (juce::Button& button, const juce::Button& left)
    {
        button.setBounds (left.getRight() + 20, left.getY(), left.getWidth(), left.getHeight());
    };

    nextTo (scanButton, optionsButton);
    nextTo (bridgeButton, scanButton);

    area.removeFromBottom (juce::jmin (3, area.getHeight()));
    table.setBounds (area);
}

bool CustomPluginListComponent::isInterestedInFileDrag (const juce::StringArray&)
{
    return true;
}

void CustomPluginListComponent::filesDropped (const juce::StringArray& files, int, int)
{
    juce::OwnedArray<juce::PluginDescription> typesFound;
    list.scanAndAddDragAndDroppedFiles (formatManager, files, typesFound);

    if (typesFound.isEmpty())
        writeToLogFile ("no plug-ins found in dropped files: " + files.joinIntoString ("; "));
}

void CustomPluginListComponent::buttonClicked (juce::Button* button)
{
    if (button == &optionsButton)
        showOptionsMenu();
    else if (button == &scanButton)
        scanAllFormats (false);
    else if (button == &bridgeButton)
        bridgeSelectedPlugins();
}

void CustomPluginListComponent::changeListenerCallback (juce::ChangeBroadcaster*)
{
    table.getHeader().reSortTable();
    table.updateContent();
    table.repaint();
}

//==============================================================================
void CustomPluginListComponent::removeSelectedPlugins()
{
    auto selected = table.getSelectedRows();

    for (int row = table.getNumRows(); --row >= 0;)
    {
        if (! selected.contains (row))
            continue;

        auto types = list.getTypes();

        if (juce::isPositiveAndBelow (row, types.size()))
            list.removeType (types.getReference (row));
    }
}

void CustomPluginListComponent::bridgeSelectedPlugins()
{
    auto selected = table.getSelectedRows();

    if (selected.isEmpty())
    {
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::InfoIcon, "No plugins chosen",
                                                "Please select at least one plug-in to wrap");
        return;
    }

    juce::Array<juce::PluginDescription> descriptions;
    auto types = list.getTypes();

    for (int i = 0; i < selected.size(); ++i)
        if (juce::isPositiveAndBelow (selected[i], types.size()))
            descriptions.add (types.getReference (selected[i]));

    if (descriptions.isEmpty())
    {
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, "Bridging failed",
                                                "Please make sure to only bridge non-deactivated plug-ins",
                                                "Okay");
        return;
    }

    bridgePlugins (descriptions);
}

void CustomPluginListComponent::bridgePlugins (juce::Array<juce::PluginDescription> descriptions)
{
    // Creating the bridged copies is not part of this version yet: the chosen
    // plug-ins are named in the log and nothing is recorded as bridged.
    juce::StringArray names;

    for (auto& description : descriptions)
        names.add (description.name);

    writeToLogFile ("bridging is not available yet, not bridged: " + names.joinIntoString (", "));
}

juce::PopupMenu CustomPluginListComponent::createOptionsMenu()
{
    // The list and maintenance commands are not part of this version yet.
    return {};
}

void CustomPluginListComponent::showOptionsMenu()
{
    createOptionsMenu().showMenuAsync (juce::PopupMenu::Options().withTargetComponent (optionsButton)
                                                                 .withDeletionCheck (*this));
}

//==============================================================================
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

void CustomPluginListComponent::scanFor (juce::AudioPluginFormat& format)
{
    currentScanner.reset (new Scanner (*this, format, propertiesToUse, allowAsync, numThreads));
}

void CustomPluginListComponent::scanFailed (juce::AudioPluginFormat&, ScanResult)
{
    juce::MessageManager::callAsync ([safeThis = SafePointer<CustomPluginListComponent> (this)]
    {
        if (safeThis != nullptr)
            safeThis->scanNextQueuedFormat();
    });
}

juce::AudioPluginFormat* CustomPluginListComponent::getFormatBeingScanned() const noexcept
{
    return currentScanItem != nullptr ? &currentScanItem->format : nullptr;
}
