/*
 * Presents the model's known list as table rows, asking the model which rows are bridged.
 * Painting, sorting, the right-click info box and the Delete key all act on that same list. Delete
 * is passed back to the list component, which removes the selected rows.
 */
#include "CustomPluginListComponentTableModel.h"
#include "WrapdeskModel.h"

namespace qarn
{

CustomPluginListComponent::TableModel::TableModel (CustomPluginListComponent& component,
                                                   WrapdeskModel& modelToShow)
    : listComponent (component), model (modelToShow), list (modelToShow.getKnownList())
{
}

int CustomPluginListComponent::TableModel::getNumRows()
{
    return list.getNumTypes();
}

void CustomPluginListComponent::TableModel::paintRowBackground (juce::Graphics& g, int, int, int, bool rowIsSelected)
{
    // Selected rows use the list component's highlight colour; all other rows are plain grey.
    g.fillAll (rowIsSelected ? listComponent.findColour (juce::TextEditor::highlightColourId, false)
                             : juce::Colours::grey);
}

void CustomPluginListComponent::TableModel::paintCell (juce::Graphics& g, int row, int columnId,
                                                       int width, int height, bool)
{
    // Works on one copy of the types, so the row check and the description used both refer to the
    // same array.
    auto types = list.getTypes();

    if (! juce::isPositiveAndBelow (row, types.size()))
        return;

    // Bridged state is looked up by row index, so it follows the list's current order.
    if (model.isBridged (row))
        g.fillAll (juce::Colours::lightgreen.withAlpha (bridgedTintAlpha));

    auto text = getCellText (types.getReference (row), columnId);

    if (text.isNotEmpty())
    {
        g.setColour (juce::Colours::antiquewhite);
        // The text is 70% of the row height, clamped to a valid font size; a 22-pixel row gives
        // 15.4.
        g.setFont (juce::Font (juce::jlimit (0.1f, 10000.0f, (float) height * 0.7f), juce::Font::bold));
        // Draws one line, 4 pixels in, squeezed to at most 90% width before it is cut off.
        g.drawFittedText (text, 4, 0, width - 6, height, juce::Justification::centredLeft, 1, 0.9f);
    }
}

juce::String CustomPluginListComponent::TableModel::getCellText (const juce::PluginDescription& description,
                                                                 int columnId)
{
    switch (columnId)
    {
        case nameColumn:            return description.name;
        case formatColumn:          return description.pluginFormatName;
        // An empty category shows "-" so that the cell is not blank.
        case categoryColumn:        return description.category.isNotEmpty() ? description.category : "-";
        case manufacturerColumn:    return description.manufacturerName;

        case descriptionColumn:
        {
            juce::StringArray items;

            // For example, a name and descriptive name that are both "Foo" with version "1.2" give
            // "1.2". An empty version leaves only the descriptive name, because empty items are
            // removed.
            if (description.descriptiveName != description.name)
                items.add (description.descriptiveName);

            items.add (description.version);
            items.removeEmptyStrings();
            return items.joinIntoString (" - ");
        }

        default:                    return {};
    }
}

juce::String CustomPluginListComponent::TableModel::getInfoText (const juce::PluginDescription& description)
{
    auto text = description.name;

    if (description.descriptiveName != description.name)
        text << "\n" << description.descriptiveName;

    // The file or identifier goes last, after a blank line.
    text << "\n" << description.version
         << "\n" << description.manufacturerName
         << "\n" << description.pluginFormatName
         << "\n" << description.category
         << "\n" << "\n" << description.fileOrIdentifier;

    return text;
}

void CustomPluginListComponent::TableModel::cellClicked (int row, int, const juce::MouseEvent& event)
{
    // Only right clicks show the info box; left clicks just select.
    if (! event.mods.isRightButtonDown())
        return;

    auto types = list.getTypes();

    if (juce::isPositiveAndBelow (row, types.size()))
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::InfoIcon, "Plug-in info",
                                                getInfoText (types.getReference (row)));
}

void CustomPluginListComponent::TableModel::sortOrderChanged (int newSortColumnId, bool isForwards)
{
    // The description column has no sort. The other columns reorder the known list in place, and
    // the table then shows the new order.
    switch (newSortColumnId)
    {
        case nameColumn:            list.sort (juce::KnownPluginList::sortAlphabetically, isForwards); break;
        case formatColumn:          list.sort (juce::KnownPluginList::sortByFormat, isForwards); break;
        case categoryColumn:        list.sort (juce::KnownPluginList::sortByCategory, isForwards); break;
        case manufacturerColumn:    list.sort (juce::KnownPluginList::sortByManufacturer, isForwards); break;
        default:                    break;
    }
}

void CustomPluginListComponent::TableModel::deleteKeyPressed (int)
{
    // The row number is ignored: every selected row is removed.
    listComponent.removeSelectedPlugins();
}

} // namespace qarn
