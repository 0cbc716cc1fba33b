/*
 * Tests the plug-in table of the main content component. Each test builds a MainContentComponent
 * under a temporary home whose saved plug-in list is empty, adds three plug-ins to the model's
 * known list and pumps pending messages so the table catches up. Tests then drive the table
 * through its header, its table model, selection, key presses, buttons and file drops. Results are
 * read back as rows from the known list, as colours from a snapshot, and as alert boxes from the
 * recording look-and-feel. The table sorts the known list itself, so the known list's order is the
 * order the rows are shown in.
 */
#include <gtest/gtest.h>

#include "CustomPluginListComponentTableModel.h"
#include "Folders.h"
#include "MainContentComponent.h"
#include "ModalWindows.h"
#include "RecordingLookAndFeel.h"
#include "TestSupport.h"

using namespace qarn;
using namespace qarn::test;
using juce::File;

namespace
{
    // Gives every test plug-in the same shape: descriptive name equal to name, version "1.0", and
    // a path built from name and format. The one uid is stored in both id fields.
    juce::PluginDescription makePlugin (const juce::String& name, const juce::String& format,
                                        const juce::String& category, const juce::String& maker, int uid)
    {
        juce::PluginDescription d;
        d.name = d.descriptiveName = name;
        d.pluginFormatName = format;
        d.category = category;
        d.manufacturerName = maker;
        d.version = "1.0";
        // For example ("Echo", "VST") gives "/p/Echo.VST", which the info alert prints as the last
        // line.
        d.fileOrIdentifier = "/p/" + name + "." + format;
        d.uniqueId = d.deprecatedUid = uid;
        return d;
    }

    /** A main content component with three listed plug-ins, laid out as in the main window. */
    struct PluginTable : ::testing::Test
    {
        // Declared first, so it is set up before the other members are initialised and is
        // destroyed after content is.
        TemporaryHome home;
        // With true, every alert box is answered from the message loop, so modal boxes never stall
        // a test. Its constructor installs it as the default before content is built.
        RecordingLookAndFeel lookAndFeel { true };
        File bridgeBundleFolder = qarn::Folders::bridgeBundleFolder();
        std::unique_ptr<MainContentComponent> content;

        void SetUp() override
        {
            // The empty list is saved before the component is made, so the known list starts with
            // no plug-ins and holds exactly the three added below.
            juce::PropertiesFile settings (qarn::Folders::settingsFile(), WrapdeskModel::createStorageOptions());
            settings.setValue ("pluginList", "<KNOWNPLUGINS/>");
            ASSERT_TRUE (settings.save());

            content = std::make_unique<MainContentComponent> (bridgeBundleFolder);
            content->setSize (800, 600);

            // Added out of name order so that the default forward sort by name visibly reorders
            // them. Echo's empty category is what the category cell shows as "-".
            known().addType (makePlugin ("Verb", "VST", "Reverb", "Loomhall", 3));
            known().addType (makePlugin ("Echo", "VST", "", "Tinkerworks", 1));
            known().addType (makePlugin ("Amp", "AudioUnit", "Distortion", "Brassyard", 2));
            // Without this the table has not yet seen the list's change messages and still reports
            // no rows.
            settle();
        }

        juce::KnownPluginList& known()              { return content->getModel().getKnownList(); }
        juce::KnownPluginList& bridged()            { return content->getModel().getBridgedList(); }
        CustomPluginListComponent& plugins()        { return content->getPluginListComponent(); }
        juce::TableListBox& table()                 { return plugins().getTableListBox(); }

        /** Lets the list's change messages reach the table. */
        void settle()
        {
            deliverPendingMessages();
        }

        // Reads the known list rather than the table cells. Because sorting reorders that list,
        // this is also the order of the table rows.
        juce::StringArray rowNames()
        {
            juce::StringArray names;

            for (auto& d : known().getTypes())
                names.add (d.name);

            return names;
        }

        // Searches only direct children of the plug-in list component. It throws when the text is
        // not found, so a renamed button fails the test instead of giving a dangling reference.
        juce::TextButton& button (const juce::String& text)
        {
            for (auto* child : plugins().getChildren())
                if (auto* b = dynamic_cast<juce::TextButton*> (child); b != nullptr && b->getButtonText() == text)
                    return *b;

            throw std::runtime_error ("no button " + text.toStdString());
        }
    };
}

TEST_F (PluginTable, HasTheFiveColumnsAndShowsTheKnownListSortedByName)
{
    auto& header = table().getHeader();
    ASSERT_EQ (header.getNumColumns (true), 5);

    struct Column { int id; const char* name; int width; };

    for (auto c : { Column { 1, "Name", 200 }, Column { 2, "Format", 80 }, Column { 3, "Category", 100 },
                    Column { 4, "Manufacturer", 200 }, Column { 5, "Description", 300 } })
    {
        // Column ids 1 to 5 sit at visible indices 0 to 4.
        EXPECT_EQ (header.getColumnIdOfIndex (c.id - 1, true), c.id);
        EXPECT_EQ (header.getColumnName (c.id), c.name);
        EXPECT_EQ (header.getColumnWidth (c.id), c.width);
    }

    EXPECT_EQ (header.getSortColumnId(), 1);
    EXPECT_TRUE (header.isSortedForwards());
    EXPECT_EQ (table().getHeaderHeight(), 22);
    EXPECT_EQ (table().getRowHeight(), 20);
    EXPECT_EQ (table().getNumRows(), 3);
    EXPECT_EQ (rowNames(), juce::StringArray ({ "Amp", "Echo", "Verb" }));

    // Blacklisted files have no rows.
    known().addToBlacklist ("/p/Broken.so");
    settle();
    // The blacklisted path creates no row, so the count stays at the three plug-ins.
    EXPECT_EQ (table().getNumRows(), 3);
}

TEST_F (PluginTable, SortsByTheFirstFourColumnsButNotByDescription)
{
    // Cases run in sequence, and each starts from the order the previous one left. Format: the
    // AudioUnit plug-in sorts first, and the two VSTs keep their name order. Category: empty sorts
    // before "Distortion", which sorts before "Reverb". Column 5 does not sort, so it keeps the
    // reverse-name order set by the case before it.
    struct Case { int column; bool forwards; juce::StringArray order; };

    for (auto& c : { Case { 2, true,  { "Amp", "Echo", "Verb" } },
                     Case { 3, true,  { "Echo", "Amp", "Verb" } },
                     Case { 4, true,  { "Amp", "Verb", "Echo" } },
                     Case { 4, false, { "Echo", "Verb", "Amp" } },
                     Case { 1, false, { "Verb", "Echo", "Amp" } },
                     Case { 5, true,  { "Verb", "Echo", "Amp" } } })
    {
        table().getHeader().setSortColumnId (c.column, c.forwards);
        settle();
        EXPECT_EQ (rowNames(), c.order) << "column " << c.column;
    }

    // Every change of the list is sorted again by the current column.
    table().getHeader().setSortColumnId (1, true);
    // With name sorting set again, "Bass" lands between "Amp" and "Echo" as soon as the change is
    // delivered.
    known().addType (makePlugin ("Bass", "VST", "Synth", "Brassyard", 4));
    settle();
    EXPECT_EQ (rowNames(), juce::StringArray ({ "Amp", "Bass", "Echo", "Verb" }));
}

TEST_F (PluginTable, CellsShowTheirColumnsText)
{
    auto plugin = makePlugin ("Echo", "VST", "", "Tinkerworks", 1);
    using Model = CustomPluginListComponent::TableModel;

    // getCellText is static and works from a description alone, with no table involved.
    EXPECT_EQ (Model::getCellText (plugin, 1), "Echo");
    EXPECT_EQ (Model::getCellText (plugin, 2), "VST");
    EXPECT_EQ (Model::getCellText (plugin, 3), "-");
    EXPECT_EQ (Model::getCellText (plugin, 4), "Tinkerworks");

    struct Case { const char* descriptiveName; const char* version; const char* text; };

    // The description column pairs the descriptive name with the version. The name is shown only
    // when it differs from the plain name, and " - " is used only when both parts are shown. An
    // equal name with no version gives an empty cell.
    for (auto c : { Case { "Echo", "1.0", "1.0" }, Case { "Echo Delay", "1.0", "Echo Delay - 1.0" },
                    Case { "Echo Delay", "", "Echo Delay" }, Case { "", "2.1", "2.1" }, Case { "Echo", "", "" } })
    {
        plugin.descriptiveName = c.descriptiveName;
        plugin.version = c.version;
        EXPECT_EQ (Model::getCellText (plugin, 5), c.text) << c.descriptiveName << " / " << c.version;
    }
}

TEST_F (PluginTable, BridgedPluginsAreTintedAlsoWhenSelected)
{
    content->setSize (800, 600);
    // Only the first entry matches a known row: "Echo(QARNBridge)" with format VST. The Amp
    // entry's format differs from the known Amp, and the Verb entry has a space before the
    // parenthesis.
    bridged().addType (makePlugin ("Echo(QARNBridge)", "VST", "", "Tinkerworks", 1));
    bridged().addType (makePlugin ("Amp(QARNBridge)", "VST", "", "Brassyard", 2));      // another format
    bridged().addType (makePlugin ("Verb (QARNBridge)", "VST", "", "Loomhall", 3));     // not the bridged name
    settle();

    // Rows: Amp, Echo, Verb.
    EXPECT_FALSE (content->getModel().isBridged (0));
    EXPECT_TRUE (content->getModel().isBridged (1));
    EXPECT_FALSE (content->getModel().isBridged (2));
    // Indices past the last row, and negative ones, report not bridged.
    EXPECT_FALSE (content->getModel().isBridged (3));
    EXPECT_FALSE (content->getModel().isBridged (-1));

    auto tint = juce::Colours::lightgreen.withAlpha ((juce::uint8) 0x66);
    // The highlight colour is translucent over the table's own background.
    auto highlight = table().findColour (juce::ListBox::backgroundColourId)
                         .overlaidWith (plugins().findColour (juce::TextEditor::highlightColourId, false));

    // A pixel of the category cell past its short text.
    auto cellPixel = [this] (int row)
    {
        auto image = table().createComponentSnapshot (table().getLocalBounds());
        return image.getPixelAt (200 + 80 + 100 - 4, 22 + row * 20 + 10);
    };

    auto expectColour = [] (juce::Colour actual, juce::Colour expected, const char* what)
    {
        // A tolerance of 2 per channel absorbs rounding in the alpha blending.
        EXPECT_NEAR (actual.getRed(), expected.getRed(), 2) << what;
        EXPECT_NEAR (actual.getGreen(), expected.getGreen(), 2) << what;
        EXPECT_NEAR (actual.getBlue(), expected.getBlue(), 2) << what;
    };

    expectColour (cellPixel (0), juce::Colours::grey, "plain row");
    expectColour (cellPixel (1), juce::Colours::grey.overlaidWith (tint), "bridged row");

    table().selectRow (1);
    // Passing false as the third argument keeps row 1 selected, so rows 1 and 2 are both
    // highlighted.
    table().selectRow (2, false, false);
    // The tint is laid over the selection highlight, so a selected bridged row still differs from
    // a plain selected row.
    expectColour (cellPixel (1), highlight.overlaidWith (tint), "selected bridged row");
    expectColour (cellPixel (2), highlight, "selected row");

    // The tint follows the bridged list.
    bridged().clear();
    settle();
    expectColour (cellPixel (1), highlight, "no longer bridged");
}

TEST_F (PluginTable, ARightClickOnAnyCellShowsThePluginInfo)
{
    auto plugin = makePlugin ("Echo", "VST", "Delay", "Tinkerworks", 1);
    plugin.descriptiveName = "Echo Delay";
    plugin.version = "1.2";
    // This entry has the same path and uid as the existing Echo, and the rows stay Amp, Echo,
    // Verb. Row 1 therefore shows this description.
    known().addType (plugin);
    settle();

    auto* model = table().getModel();
    auto mouse = juce::Desktop::getInstance().getMainMouseSource();
    // Only the modifier keys matter to cellClicked here, so the event is built at the table's
    // origin with zero pressure and orientation.
    auto click = [&] (juce::ModifierKeys mods)
    {
        auto now = juce::Time::getCurrentTime();
        return juce::MouseEvent (mouse, {}, mods, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &table(), &table(), now, {}, now, 1, false);
    };

    // Rows: Amp, Echo (the one above), Verb.
    model->cellClicked (1, 3, click (juce::ModifierKeys::leftButtonModifier));
    settle();
    EXPECT_TRUE (lookAndFeel.alerts.isEmpty());

    // Every column responds to a right click, giving five identical boxes.
    for (int column = 1; column <= 5; ++column)
        model->cellClicked (1, column, click (juce::ModifierKeys::rightButtonModifier));

    settle();
    ASSERT_EQ (lookAndFeel.alerts.size(), 5);

    for (auto& alert : lookAndFeel.alerts)
    {
        EXPECT_EQ (alert.title, "Plug-in info");
        EXPECT_EQ (alert.icon, juce::MessageBoxIconType::InfoIcon);
        // The lines are name, descriptive name, version, manufacturer, format, category, an empty
        // line, then the file path.
        EXPECT_EQ (alert.message, "Echo\nEcho Delay\n1.2\nTinkerworks\nVST\nDelay\n\n/p/Echo.VST");
    }

    lookAndFeel.alerts.clear();
    model->cellClicked (0, 1, click (juce::ModifierKeys::rightButtonModifier));
    settle();
    ASSERT_EQ (lookAndFeel.alerts.size(), 1);
    // Amp's descriptive name equals its name, so that line is left out and the message has one
    // line fewer than Echo's.
    EXPECT_EQ (lookAndFeel.alerts[0].message, "Amp\n1.0\nBrassyard\nAudioUnit\nDistortion\n\n/p/Amp.AudioUnit");
}

TEST_F (PluginTable, TheDeleteKeyRemovesTheSelectedRows)
{
    // Rows 0 and 2 (Amp and Verb) are selected. The key handler reports the press as used and
    // removes both, leaving Echo.
    table().selectRow (0);
    table().selectRow (2, false, false);

    EXPECT_TRUE (table().keyPressed (juce::KeyPress (juce::KeyPress::deleteKey)));
    settle();

    EXPECT_EQ (rowNames(), juce::StringArray ("Echo"));
    EXPECT_EQ (table().getNumRows(), 1);
}

TEST_F (PluginTable, TheButtonsLieBelowTheTableAndActOnMouseDown)
{
    struct Case { int width, height; };

    // The cases include sizes smaller than the button strip and the borders, to check that the
    // clamping keeps every size non-negative.
    for (auto c : { Case { 795, 590 }, Case { 300, 20 }, Case { 3, 3 } })
    {
        plugins().setSize (c.width, c.height);
        auto& options = button ("Options..."), & scan = button ("Scan"), & bridge = button ("Bridge");
        // A 2-pixel margin on each side leaves inner = height - 4, at least 0. The strip is at
        // most 24 high. Example: height 590 gives inner 586 and strip 24, so the buttons sit at y
        // = 2 + 562 = 564 and the table is 562 - 3 = 559 high. Height 20 gives inner 16 and strip
        // 16, so the buttons sit at y = 2 and the table height is 0.
        auto inner = juce::jmax (0, c.height - 4);
        auto strip = juce::jmin (24, inner);

        EXPECT_EQ (options.getPosition(), juce::Point<int> (2, 2 + inner - strip)) << c.height;
        // The buttons keep a height of 24 even when the strip is shorter.
        EXPECT_EQ (options.getHeight(), 24);
        // Each button follows the previous one with a 20-pixel gap.
        EXPECT_EQ (scan.getBounds(), options.getBounds().translated (options.getWidth() + 20, 0));
        EXPECT_EQ (bridge.getBounds(), scan.getBounds().translated (scan.getWidth() + 20, 0));
        EXPECT_EQ (table().getBounds(), juce::Rectangle<int> (2, 2, juce::jmax (0, c.width - 4),
                                                              inner - strip - juce::jmin (3, inner - strip)));
    }

    for (auto* b : { &button ("Options..."), &button ("Scan"), &button ("Bridge") })
        EXPECT_TRUE (b->getTriggeredOnMouseDown()) << b->getButtonText();

    EXPECT_EQ (button ("Scan").findColour (juce::TextButton::buttonColourId), juce::Colour (0xff008000));
    EXPECT_EQ (button ("Bridge").findColour (juce::TextButton::buttonColourId), juce::Colour (0xffffa500));
}

TEST_F (PluginTable, TheBridgeButtonChecksTheSelection)
{
    // triggerClick delivers the click through the message queue, so the box only appears once the
    // loop runs.
    button ("Bridge").triggerClick();
    ASSERT_TRUE (runMessageLoopUntil ([this] { return ! lookAndFeel.alerts.isEmpty(); }));

    EXPECT_EQ (lookAndFeel.alerts[0].title, "No plugins chosen");
    EXPECT_EQ (lookAndFeel.alerts[0].message, "Please select at least one plug-in to wrap");
    EXPECT_EQ (lookAndFeel.alerts[0].icon, juce::MessageBoxIconType::InfoIcon);

    // A selection left over from a longer list denotes no listed plug-in.
    lookAndFeel.alerts.clear();
    // Row 2 is selected while there are three rows. Then every plug-in except Amp is removed, so
    // the selection points past the end. getTypes returns a copy, so the loop runs over the old
    // entries while the list shrinks.
    table().selectRow (2);
    for (auto& d : known().getTypes())
        if (d.name != "Amp")
            known().removeType (d);

    // Called directly so that the shrunken selection reaches the bridging step. The alert still
    // appears only once messages run.
    plugins().bridgeSelectedPlugins();
    ASSERT_TRUE (runMessageLoopUntil ([this] { return ! lookAndFeel.alerts.isEmpty(); }));

    EXPECT_EQ (lookAndFeel.alerts[0].title, "Bridging failed");
    EXPECT_EQ (lookAndFeel.alerts[0].message, "Please make sure to only bridge non-deactivated plug-ins");
    EXPECT_EQ (lookAndFeel.alerts[0].icon, juce::MessageBoxIconType::WarningIcon);
    EXPECT_EQ (lookAndFeel.alerts[0].buttons, juce::StringArray ("Okay"));
}

TEST_F (PluginTable, DroppedFilesAreScannedIntoTheKnownList)
{
    const juce::String zamPlugin = "/usr/lib/vst/ZamDelay-vst.so";
    auto notAPlugin = home.getFolder().getChildFile ("notes.txt");
    notAPlugin.replaceWithText ("not a plug-in");

    // The component accepts the drag before knowing whether the file holds a plug-in; the check
    // happens on drop.
    EXPECT_TRUE (plugins().isInterestedInFileDrag ({ notAPlugin.getFullPathName() }));

    // A text file yields no types. The list stays at three and a log line names the dropped path.
    plugins().filesDropped ({ notAPlugin.getFullPathName() }, 10, 10);
    settle();
    EXPECT_EQ (known().getNumTypes(), 3);
    EXPECT_GE (findMessage (readLogMessages (qarn::Folders::pontivexLogFile()),
                            "no plug-ins found in dropped files: " + notAPlugin.getFullPathName()), 0);

    // A real plug-in path adds one type, which the table shows as a fourth row after settling.
    plugins().filesDropped ({ zamPlugin }, 10, 10);
    settle();
    ASSERT_EQ (known().getNumTypes(), 4);
    EXPECT_NE (known().getTypeForFile (zamPlugin), nullptr);
    EXPECT_EQ (table().getNumRows(), 4);
}
