/*
 * Shows the model's known plug-in list in a sortable table with Options, Scan and Bridge buttons
 * below it, and turns presses, menu choices and dropped files into actions on the list or the
 * model. Scanning runs as a queue of formats: scanAllFormats fills the queue, and
 * scanNextQueuedFormat drops the finished item and starts a Scanner for the next one. Each Scanner
 * calls back to continue the run. Change messages from the list and the model make the table
 * redraw.
 */
#include "CustomPluginListComponent.h"
#include "CustomPluginListComponentScanner.h"
#include "CustomPluginListComponentTableModel.h"
#include "DiagnosticLog.h"
#include "WrapdeskModel.h"

namespace qarn
{

namespace
{
    /** Shows a progress bar in the middle of a component while it exists. */
    struct ProgressDisplay
    {
        explicit ProgressDisplay (juce::Component& parentToUse)
            : parent (parentToUse)
        {
            // The parent's size is read once here, so the bar does not follow later resizes.
            bar.setBounds (parent.getWidth() / 2 - 50, parent.getHeight() / 2, 100, 20);
            parent.addAndMakeVisible (bar);
        }

        ~ProgressDisplay()
        {
            // The bar is detached before it is destroyed, so the parent keeps no pointer to a dead
            // child.
            parent.removeChildComponent (&bar);
        }

        juce::Component& parent;
        double progress = 0.0;
        // progress is declared before bar, so it exists when the bar takes a reference to it; the
        // bar shows whatever value progress holds.
        juce::ProgressBar bar { progress };
    };
}

CustomPluginListComponent::CustomPluginListComponent (WrapdeskModel& modelToShow)
    : model (modelToShow),
      formatManager (modelToShow.getFormatManager()),
      list (modelToShow.getKnownList())
{
    // The table model is created before the table is given it; the destructor detaches the table
    // before destroying the model.
    tableModel = std::make_unique<TableModel> (*this, model);
    table.setModel (tableModel.get());

    auto& header = table.getHeader();
    using Flags = juce::TableHeaderComponent::ColumnPropertyFlags;
    // The Name column starts sorted forwards; the reSortTable call at the end of the constructor
    // applies that sort.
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
        // Each button acts on mouse-down rather than on release.
        button->setTriggeredOnMouseDown (true);
    }

    scanButton.setColour (juce::TextButton::buttonColourId, juce::Colours::green);
    bridgeButton.setColour (juce::TextButton::buttonColourId, juce::Colours::orange);

    setSize (400, 600);
    // Listeners are registered only after the table and buttons are set up.
    list.addChangeListener (this);
    model.addChangeListener (this);
    table.updateContent();
    header.reSortTable();
}

CustomPluginListComponent::~CustomPluginListComponent()
{
    // Teardown order: listeners go first so no callback arrives midway, then the scan state, and
    // the table is detached before its model is freed.
    for (auto* button : { &optionsButton, &scanButton, &bridgeButton })
        button->removeListener (this);

    list.removeChangeListener (this);
    model.removeChangeListener (this);

    // currentScanItem points into scanQueue, so it is nulled together with the queue.
    scanQueue.clear();
    currentScanItem = nullptr;
    currentScanner.reset();

    table.setModel (nullptr);
    tableModel.reset();
}

//==============================================================================
void CustomPluginListComponent::paint (juce::Graphics&)
{
}

void CustomPluginListComponent::resized()
{
    auto area = getLocalBounds().reduced (2);

    // jmin keeps a very short component from getting a negative button height.
    optionsButton.setBounds (area.removeFromBottom (juce::jmin (24, area.getHeight())));
    optionsButton.changeWidthToFitText (24);

    // Each button is placed 20 px to the right of the one before it, with the width and height of
    // the Options button, which was fitted to its text.
    auto nextTo = [] (juce::Button& button, const juce::Button& left)
    {
        button.setBounds (left.getRight() + 20, left.getY(), left.getWidth(), left.getHeight());
    };

    nextTo (scanButton, optionsButton);
    nextTo (bridgeButton, scanButton);

    // Leaves a gap of up to 3 px between the table and the buttons.
    area.removeFromBottom (juce::jmin (3, area.getHeight()));
    table.setBounds (area);
}

bool CustomPluginListComponent::isInterestedInFileDrag (const juce::StringArray&)
{
    // Every drag is accepted; the known list decides what the dropped files contain.
    return true;
}

void CustomPluginListComponent::filesDropped (const juce::StringArray& files, int, int)
{
    juce::OwnedArray<juce::PluginDescription> typesFound;
    // Found types are added to the list here; typesFound is only used to log an empty result.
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

void CustomPluginListComponent::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    // The table tints bridged plug-ins, so a change of the bridged list
    // paints it again; a change of the known list also sorts it again.
    if (source == &list)
    {
        // The table is re-sorted before its content is refreshed; a change from the model only
        // repaints.
        table.getHeader().reSortTable();
        table.updateContent();
    }

    table.repaint();
}

//==============================================================================
void CustomPluginListComponent::removeSelectedPlugins()
{
    auto selected = table.getSelectedRows();

    // Rows are walked from the last to the first, so removing one entry does not shift the indices
    // of rows still to be handled.
    for (int row = table.getNumRows(); --row >= 0;)
    {
        if (! selected.contains (row))
            continue;

        // The types are fetched again on every pass because each removal changes the list.
        auto types = list.getTypes();

        // A selected row beyond the end of the list is skipped.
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

    // Selected rows outside the list are dropped; if none are left, the warning box below is shown
    // instead.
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

    // The progress bar lives on the stack for the duration of the blocking bridge call and is
    // removed when this function returns.
    ProgressDisplay display (*this);
    model.bridgePlugins (descriptions, [&display] (double progress) { display.progress = progress; });
}

//==============================================================================
juce::PopupMenu CustomPluginListComponent::createOptionsMenu()
{
    // Items that need a selection are greyed out when nothing is selected.
    const bool anySelected = table.getNumSelectedRows() > 0;

    juce::PopupMenu menu;
    menu.addItem (clearListItem, "Clear list");
    menu.addItem (removeSelectedItem, "Remove selected plug-in from list", anySelected);
    menu.addItem (showFolderItem, "Show folder containing selected plug-in", getSelectedPluginFile() != juce::File());
    menu.addItem (removeMissingItem, "Remove any plug-ins whose files no longer exist");
    menu.addItem (unbridgeSelectedItem, "Un-bridge selected plugins...", isAnySelectedRowBridged());
    menu.addItem (resetItem, "Reset");
    menu.addItem (uninstallItem, "Uninstall...");
    menu.addItem (backgroundScanningItem, model.isUsingCustomScanner() ? "Switch off background scanning"
                                                                       : "Switch on background scanning");
    menu.addSeparator();

    // Each item id is firstScanItem plus the format's index; the menu callback subtracts
    // firstScanItem to get the format back. Formats that cannot scan get no item.
    for (int i = 0; i < formatManager.getNumFormats(); ++i)
        if (auto* format = formatManager.getFormat (i); format->canScanForPlugins())
            menu.addItem (firstScanItem + i, "Scan for new or updated " + format->getName() + " plug-ins");

    return menu;
}

void CustomPluginListComponent::showOptionsMenu()
{
    // The deletion check and forComponent make the callback receive null if this component is
    // deleted while the menu is open.
    createOptionsMenu().showMenuAsync (juce::PopupMenu::Options().withTargetComponent (optionsButton)
                                                                 .withDeletionCheck (*this),
                                       juce::ModalCallbackFunction::forComponent (optionsMenuCallback, this));
}

void CustomPluginListComponent::optionsMenuCallback (int result, CustomPluginListComponent* component)
{
    // Null means the component went away before a choice was made.
    if (component == nullptr)
        return;

    auto& self = *component;
    // The selection is read before any action changes the list.
    const auto selection = self.table.getSelectedRows();

    switch (result)
    {
        // A result of 0 means the menu was dismissed without a choice.
        case 0:                         break;
        case clearListItem:             self.list.clear(); break;
        case removeSelectedItem:        self.removeSelectedPlugins(); break;
        case showFolderItem:            self.showSelectedFolder(); break;
        case removeMissingItem:         self.removeMissingPlugins(); break;
        case uninstallItem:             self.confirmUninstall(); break;
        case unbridgeSelectedItem:      self.model.unbridgeRows (selection); break;
        case resetItem:                 self.confirmReset(); break;
        case backgroundScanningItem:    self.model.switchBackgroundScanning(); break;

        default:
            // A result below firstScanItem, or one past the last format, starts nothing; for
            // example, firstScanItem + 1 scans format 1.
            if (auto* format = self.formatManager.getFormat (result - firstScanItem);
                result >= firstScanItem && format != nullptr)
                self.scanFor (*format);

            break;
    }
}

bool CustomPluginListComponent::isAnySelectedRowBridged() const
{
    const auto selection = table.getSelectedRows();

    // Returns at the first bridged row.
    for (int i = 0; i < selection.size(); ++i)
        if (model.isBridged (selection[i]))
            return true;

    return false;
}

juce::File CustomPluginListComponent::getSelectedPluginFile() const
{
    const auto selection = table.getSelectedRows();

    if (selection.isEmpty())
        return {};

    const auto types = list.getTypes();
    const auto row = selection[0];

    if (! juce::isPositiveAndBelow (row, types.size()))
        return {};

    // Only a full path is a file; an identifier of another kind, or a
    // home-relative or relative name, is not looked up.
    const auto path = types.getReference (row).fileOrIdentifier;

    // Only an absolute path that exists on disk counts as a file.
    if (! path.startsWithChar (juce::File::getSeparatorChar()) || ! juce::File (path).exists())
        return {};

    return juce::File (path);
}

void CustomPluginListComponent::showSelectedFolder()
{
    const auto file = getSelectedPluginFile();

    if (file == juce::File())
        return;

    const auto folder = file.getParentDirectory();

    // A parent that is not a folder does nothing; a failure to open the folder is logged.
    if (folder.isDirectory() && ! folderOpener.open (folder))
        writeToLogFile ("could not open the folder " + folder.getFullPathName());
}

void CustomPluginListComponent::removeMissingPlugins()
{
    const auto types = list.getTypes();

    // types is a copy taken before the loop, so removals from the list do not disturb the walk.
    for (int i = types.size(); --i >= 0;)
    {
        auto& plugin = types.getReference (i);
        juce::AudioPluginFormat* format = nullptr;

        for (auto* candidate : formatManager.getFormats())
        {
            if (candidate->getName() == plugin.pluginFormatName)
            {
                format = candidate;
                break;
            }
        }

        // Entries whose format is not in the manager are removed too.
        if (format == nullptr || ! format->doesPluginStillExist (plugin))
            list.removeType (plugin);
    }
}

void CustomPluginListComponent::confirmUninstall()
{
    // With no callback the box runs modally and returns whether Uninstall was pressed.
    if (juce::AlertWindow::showOkCancelBox (juce::MessageBoxIconType::InfoIcon, "Uninstall",
                                            "This action will unbridge all plugins and will remove all settings "
                                            "from your computer.\n\nDo you want to continue?",
                                            "Uninstall", {}, nullptr, nullptr))
        model.uninstall (true);
}

void CustomPluginListComponent::confirmReset()
{
    // Given a callback object, the box returns at once and reports the choice to
    // ResetConfirmCallback::modalStateFinished.
    juce::AlertWindow::showOkCancelBox (juce::MessageBoxIconType::InfoIcon, "Confirm",
                                        "Resetting will delete all wrapped plugins and erase your folder settings. "
                                        "This cannot be undone. The app will be closed to complete the reset. "
                                        "\nDo you want to continue?",
                                        "Yes", "No", nullptr, new ResetConfirmCallback (*this));
}

void CustomPluginListComponent::ResetConfirmCallback::modalStateFinished (int result)
{
    // 1 is the Yes button; nothing happens if the list component is gone.
    if (result != 1 || listComponent == nullptr)
        return;

    listComponent->model.reset();

    // The application is asked to quit once the reset has finished, as the box promised.
    if (auto* application = juce::JUCEApplicationBase::getInstance())
        application->systemRequestedQuit();
}

//==============================================================================
juce::Array<int> CustomPluginListComponent::chooseFormats (bool scanAllWithoutAsking)
{
    juce::Array<int> chosen;
    auto numFormats = formatManager.getNumFormats();

    // With one format, or when asking is skipped, every format is chosen without showing a dialog.
    if (numFormats == 1 || (numFormats >= 2 && scanAllWithoutAsking))
    {
        for (int i = 0; i < numFormats; ++i)
            chosen.add (i);

        return chosen;
    }

    // With no formats the result is empty.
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
        // Each toggle is half the width of this component.
        toggle->setSize (juce::roundToInt (getWidth() / 2.0), 24);
        toggle->setToggleState (true, juce::dontSendNotification);
        window.addCustomComponent (toggle);
    }

    window.addButton ("Continue", 1);
    // Blocks until Continue is pressed.
    window.runModalLoop();

    // Every toggle starts switched on, so an unchanged dialog scans all formats.
    for (int i = 0; i < numFormats; ++i)
        if (toggles[i]->getToggleState())
            chosen.add (i);

    return chosen;
}

void CustomPluginListComponent::scanAllFormats (bool scanAllWithoutAsking)
{
    // Starting a new run drops any queue in progress; the next scanFor replaces the running
    // scanner.
    scanQueue.clear();
    currentScanItem = nullptr;

    for (auto index : chooseFormats (scanAllWithoutAsking))
        if (auto* format = formatManager.getFormat (index); format != nullptr && format->canScanForPlugins())
            scanQueue.add (new ScanQueueItem { *format });

    scanNextQueuedFormat();
}

void CustomPluginListComponent::scanNextQueuedFormat()
{
    // A current item means the previous format has finished; it is always the first entry of the
    // queue, so it is removed.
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
    // The run goes on only while this component is there.
    auto goOnWithRun = [safeThis = SafePointer<CustomPluginListComponent> (this)]
    {
        if (safeThis != nullptr)
            safeThis->scanNextQueuedFormat();
    };

    // reset destroys any scanner still running; the new scanner calls goOnWithRun to continue the
    // queue and scanEnded when it finishes.
    currentScanner.reset (new Scanner (model, format, model.getSettings(), allowAsync, numThreads,
                                       std::move (goOnWithRun), [this] (Scanner& scanner) { scanEnded (scanner); }));
}

void CustomPluginListComponent::scanEnded (Scanner& scanner)
{
    // Only the current scanner is released, so an older scanner that finishes late cannot drop a
    // newer one.
    if (currentScanner.get() == &scanner)
        currentScanner.reset();
}

juce::AudioPluginFormat* CustomPluginListComponent::getFormatBeingScanned() const noexcept
{
    // A scan started straight from the options menu sets no queue item, so this gives null during
    // such a scan.
    return currentScanItem != nullptr ? &currentScanItem->format : nullptr;
}

} // namespace qarn
