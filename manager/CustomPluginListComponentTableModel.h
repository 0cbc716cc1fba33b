#pragma once

#include "CustomPluginListComponent.h"

namespace qarn
{

class WrapdeskModel;

/** The table's model: row r shows the r-th plug-in description of the known
    list (blacklisted files have no row). It paints the rows, tinting bridged
    plug-ins light green over the row background, sorts the known list when the
    sort column changes, shows a plug-in's details on a right click and removes
    the selected plug-ins on the Delete key.

    Owned by the CustomPluginListComponent whose table it serves, which gives
    it the model and takes its Delete key.
*/
class CustomPluginListComponent::TableModel   : public juce::TableListBoxModel
{
public:
    TableModel (CustomPluginListComponent& listComponent, WrapdeskModel& model);

    int getNumRows() override;
    void paintRowBackground (juce::Graphics&, int rowNumber, int width, int height, bool rowIsSelected) override;
    void paintCell (juce::Graphics&, int rowNumber, int columnId, int width, int height, bool rowIsSelected) override;
    void cellClicked (int rowNumber, int columnId, const juce::MouseEvent&) override;
    void sortOrderChanged (int newSortColumnId, bool isForwards) override;
    void deleteKeyPressed (int lastRowSelected) override;

    enum ColumnIds
    {
        nameColumn = 1,
        formatColumn,
        categoryColumn,
        manufacturerColumn,
        descriptionColumn
    };

    /** The text a column shows for a plug-in. */
    static juce::String getCellText (const juce::PluginDescription&, int columnId);

    /** The text of the "Plug-in info" box for a plug-in. */
    static juce::String getInfoText (const juce::PluginDescription&);

    static constexpr juce::uint8 bridgedTintAlpha = 0x66;

private:
    CustomPluginListComponent& listComponent;
    WrapdeskModel& model;
    juce::KnownPluginList& list;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TableModel)
};

} // namespace qarn
