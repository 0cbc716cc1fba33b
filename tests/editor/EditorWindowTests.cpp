/*
 * Drives a real Hostling through EditorSession over its control connection and checks what appears
 * on a private X server. It covers the own window and its size under display scaling, moves,
 * hiding while the workstation loses focus, the focus messages sent back, attaching the editor
 * inside a peer's window, and stacking order. Each test starts a fresh session, so servers, ports
 * and logs never carry over between tests. openEffectEditor is the shared way to get the own
 * window showing. Stacking comparisons go through the top-level ancestor, since a window manager
 * puts the window inside a frame.
 */
#include <gtest/gtest.h>
#include "EditorSession.h"

using namespace qarn::test;

namespace
{
    // The size the test effect's editor reports; the size checks and the scale cases below are
    // built on it.
    constexpr int effectEditorWidth = 300, effectEditorHeight = 200;

    PrivateDisplay::Options plainDisplay()
    {
        return {};
    }

    PrivateDisplay::Options displayWithWindowManager()
    {
        PrivateDisplay::Options options;
        // Starts openbox on the display as well, so windows get a window manager's frames and
        // stacking rules.
        options.windowManager = true;
        return options;
    }

    /** Opens the own window with the test effect's editor and waits until it shows. */
    Window openEffectEditor (EditorSession& session, bool fromPlexora = false)
    {
        // Returns 0 at the first failed step, so callers need only one check; createEditor needs a
        // plug-in before there is any window to show.
        if (! session.createPlugin (TestPluginPaths::effectVst3(), fromPlexora) || ! session.connection.createEditor())
            return 0;

        auto window = session.waitForOwnWindow();
        // A window that is found by name but never becomes viewable also gives 0.
        return window != 0 && session.display.waitUntilViewable (window) ? window : 0;
    }

    int stackingIndex (PrivateDisplay& display, Window window)
    {
        // Compared through the top-level ancestor because under a window manager the window itself
        // is not a child of the root. The result is -1 when that ancestor is not viewable, since
        // getStackingOrder lists only viewable windows.
        return display.getStackingOrder().indexOf (display.getTopLevel (window));
    }
}

//==============================================================================
struct ScaleCase
{
    // Written into the settings daemon's config as the window scaling factor.
    int displayScale;
    const char* dpi;              // the request's "DPI" text; null: no attribute
    // The three lines Hostling logs in a row after the request, starting with the one that begins
    // "Received dpi: ".
    const char* logLines[3];
    int width, height;            // reported for the 300 x 200 editor
};

class EditorScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P (EditorScale, SizesAreReportedInThePeersPixels)
{
    const auto& c = GetParam();
    PrivateDisplay::Options options;
    options.width = options.height = 1440;    // 144 dpi comes out exactly at this size
    options.dpi = 144;
    // The expected log lines show the local dpi staying 144 in every case; only the scale differs.
    options.scale = c.displayScale;

    EditorSession session (options);
    ASSERT_TRUE (session.ready);
    ASSERT_NE (openEffectEditor (session), 0u);

    // Without a DPI attribute Hostling logs a received dpi of 0 and then reports a size of 0 x 0.
    if (c.dpi != nullptr)
        ASSERT_TRUE (session.send ("SendDPI", { { "DPI", c.dpi } }));
    else
        ASSERT_TRUE (session.send ("SendDPI"));

    // The cases fit width × scale × received dpi ÷ local dpi in whole pixels. For example, 300 × 1
    // × 96.5 ÷ 144 = 201.04 gives 201, and 200 × 1 × 96.5 ÷ 144 = 134.03 gives 134.
    EXPECT_EQ (session.editorSize(), std::make_pair (c.width, c.height));

    const auto messages = session.hostling.messages();
    const auto first = findMessage (messages, "Received dpi: ");
    ASSERT_GE (first, 0);
    // All three lines must exist before they are read by index.
    ASSERT_LT (first + 2, messages.size());

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (messages[first + i], c.logLines[i]);
}

INSTANTIATE_TEST_SUITE_P (Cases, EditorScale, ::testing::Values (
    ScaleCase { 2, "144", { "Received dpi: 144.00", "Local dpi: 144.00", "Scale: 2.00" }, 600, 400 },
    ScaleCase { 2, nullptr, { "Received dpi: 0.00", "Local dpi: 144.00", "Scale: 2.00" }, 0, 0 },
    ScaleCase { 1, "72", { "Received dpi: 72.00", "Local dpi: 144.00", "Scale: 1.00" }, 150, 100 },
    ScaleCase { 1, "96.5", { "Received dpi: 96.50", "Local dpi: 144.00", "Scale: 1.00" }, 201, 134 }));

//==============================================================================
TEST (EditorWindow, TheOwnWindowIsTitledByTheIndexAndSizedToTheEditor)
{
    EditorSession session;
    ASSERT_TRUE (session.ready);
    ASSERT_TRUE (session.createPlugin (TestPluginPaths::effectVst3()));
    // A plug-in with no open editor reports 0 x 0.
    EXPECT_EQ (session.editorSize(), std::make_pair (0, 0));

    ASSERT_TRUE (session.connection.createEditor());
    auto window = session.waitForOwnWindow();
    ASSERT_NE (window, 0u);
    ASSERT_TRUE (session.display.waitUntilViewable (window));

    EXPECT_EQ (session.editorSize(), std::make_pair (effectEditorWidth, effectEditorHeight));

    // No title bar: the window is no more than the editor and a thin border.
    const auto bounds = session.display.getScreenBounds (window);
    EXPECT_GE (bounds.getWidth(), effectEditorWidth);
    EXPECT_LE (bounds.getWidth(), effectEditorWidth + 8);
    EXPECT_GE (bounds.getHeight(), effectEditorHeight);
    EXPECT_LE (bounds.getHeight(), effectEditorHeight + 8);

    const auto messages = session.hostling.messages();
    // If "create editor" were missing, -1 would pass this check, so the next line requires it to
    // exist.
    EXPECT_LT (findMessage (messages, "create editor"), findMessage (messages, "creating plugin window"));
    EXPECT_GE (findMessage (messages, "create editor"), 0);
}

TEST (EditorWindow, WithoutAPluginCreateEditorDoesNothing)
{
    EditorSession session;
    ASSERT_TRUE (session.ready);
    // The request is still accepted; it only has no effect.
    ASSERT_TRUE (session.connection.createEditor());
    EXPECT_EQ (session.editorSize(), std::make_pair (0, 0));
    EXPECT_FALSE (session.logHas ("create editor"));
}

TEST (EditorWindow, APluginWithoutAnEditorGetsTheGenericOne)
{
    EditorSession session;
    ASSERT_TRUE (session.ready);
    ASSERT_TRUE (session.createPlugin (TestPluginPaths::instrumentVst3()));
    ASSERT_TRUE (session.connection.createEditor());

    auto window = session.waitForOwnWindow();
    ASSERT_NE (window, 0u);
    ASSERT_TRUE (session.display.waitUntilViewable (window));

    // Sized to the generic editor, not left at 400 x 300.
    const auto bounds = session.display.getScreenBounds (window);
    EXPECT_FALSE (bounds.getWidth() == 400 && bounds.getHeight() == 300);
    // A zero width would also pass the check above, so it is ruled out separately.
    EXPECT_GT (bounds.getWidth(), 0);
}

TEST (EditorWindow, AfterDeleteEditorTheSizeIsZeroAndTheWindowGone)
{
    EditorSession session;
    ASSERT_TRUE (session.ready);
    auto window = openEffectEditor (session);
    ASSERT_NE (window, 0u);

    ASSERT_TRUE (session.connection.deleteEditor());
    EXPECT_EQ (session.editorSize(), std::make_pair (0, 0));
    // Polled, because the window is only seen as unviewable some time after the reply.
    EXPECT_TRUE (PrivateDisplay::waitUntil ([&] { return ! session.display.isViewable (window); }));
    EXPECT_TRUE (session.logHas ("delete editor"));

    // The editor can be opened again afterwards.
    ASSERT_TRUE (session.connection.createEditor());
    // Polled rather than checked once, since the size may take some time to return to 300 x 200.
    EXPECT_TRUE (PrivateDisplay::waitUntil ([&] { return session.editorSize() == std::make_pair (effectEditorWidth, effectEditorHeight); }));
}

TEST (EditorWindow, ASecondCreateEditorTakesTheEditorOverWithoutDeletingItTwice)
{
    EditorSession session;
    ASSERT_TRUE (session.ready);
    ASSERT_NE (openEffectEditor (session), 0u);

    // Two more createEditor calls on an open editor. The later deleteEditor, pluginDeleted, exit
    // status 0 and absence of "Crash!" show that the editor was not freed twice.
    ASSERT_TRUE (session.connection.createEditor());
    ASSERT_TRUE (session.connection.createEditor());
    EXPECT_EQ (session.editorSize(), std::make_pair (effectEditorWidth, effectEditorHeight));

    auto window = session.waitForOwnWindow();
    ASSERT_NE (window, 0u);
    EXPECT_TRUE (session.display.waitUntilViewable (window));

    ASSERT_TRUE (session.connection.deleteEditor());
    EXPECT_EQ (session.editorSize(), std::make_pair (0, 0));
    ASSERT_TRUE (session.connection.pluginDeleted());

    ASSERT_TRUE (session.closeAndWaitForExit());
    // The log is printed when the exit status is wrong.
    EXPECT_EQ (session.hostling.program.getExitStatus(), 0) << session.logText();
    EXPECT_FALSE (session.logHas ("Crash!"));
}

//==============================================================================
struct MoveCase
{
    int x, y;
    // Whether the plug-in was created with the Plexora flag, which decides which corner the point
    // names.
    bool fromPlexora;
};

class EditorMove : public ::testing::TestWithParam<MoveCase> {};

TEST_P (EditorMove, TheCornerNamedByThePeerGoesToThePoint)
{
    const auto& c = GetParam();
    EditorSession session;
    ASSERT_TRUE (session.ready);
    auto window = openEffectEditor (session, c.fromPlexora);
    ASSERT_NE (window, 0u);

    // The window's size as a point, from top-left to bottom-right, so it can be subtracted from
    // the target.
    const auto size = session.display.getScreenBounds (window).getBottomRight()
                        - session.display.getScreenBounds (window).getPosition();
    // With Plexora the point is the top-left corner; otherwise it is the bottom-right. For (1000,
    // 800) and a 300 x 200 window without border, that gives a top-left of (700, 600).
    const auto expected = c.fromPlexora ? juce::Point<int> (c.x, c.y)
                                        : juce::Point<int> (c.x - size.x, c.y - size.y);

    ASSERT_TRUE (session.connection.editorMoved (c.x, c.y));

    EXPECT_TRUE (PrivateDisplay::waitUntil ([&] { return session.display.getScreenBounds (window).getPosition() == expected; }))
        << session.display.getScreenBounds (window).toString() << " expected at " << expected.toString();
    // A move must keep the window's size.
    EXPECT_EQ (session.display.getScreenBounds (window).getBottomRight() - session.display.getScreenBounds (window).getPosition(), size);
}

INSTANTIATE_TEST_SUITE_P (Cases, EditorMove, ::testing::Values (
    MoveCase { 1000, 800, false },
    MoveCase { 1000, 800, true },
    MoveCase { 700, 450, false },
    MoveCase { 40, 30, true }));

//==============================================================================
class EditorFocus : public ::testing::TestWithParam<bool> {};

TEST_P (EditorFocus, DawInFocusShowsAndHidesTheWindowWhileHostlingIsNotActive)
{
    // Each test runs once on the bare server and once under a window manager.
    EditorSession session (GetParam() ? displayWithWindowManager() : plainDisplay());
    ASSERT_TRUE (session.ready);

    auto daw = session.display.createWindow ("Workstation", 50, 50, 600, 400);
    ASSERT_TRUE (session.display.waitUntilViewable (daw));
    // The "Workstation" window holds the focus before the editor opens.
    session.display.setFocus (daw);

    auto window = openEffectEditor (session);
    ASSERT_NE (window, 0u);

    // Two rounds show that hiding and showing can repeat.
    for (int round = 0; round < 2; ++round)
    {
        // Focus goes back to the workstation each round so that Hostling is not active. A false
        // dawInFocus then hides the window, and a true one shows it again.
        session.display.setFocus (daw);
        ASSERT_TRUE (session.connection.dawInFocus (false));
        EXPECT_TRUE (PrivateDisplay::waitUntil ([&] { return ! session.display.isViewable (window); }));

        ASSERT_TRUE (session.connection.dawInFocus (true));
        EXPECT_TRUE (session.display.waitUntilViewable (window));
    }

    // The window came back without taking the focus from the workstation.
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus (session.display.getDisplay(), &focus, &revert);
    EXPECT_EQ (focus, daw);
}

TEST_P (EditorFocus, BecomingActiveSendsOneBridgeInFocusAndLosingItOneMore)
{
    EditorSession session (GetParam() ? displayWithWindowManager() : plainDisplay());
    ASSERT_TRUE (session.ready);

    auto daw = session.display.createWindow ("Workstation", 50, 50, 600, 400);
    ASSERT_TRUE (session.display.waitUntilViewable (daw));
    session.display.setFocus (daw);

    auto window = openEffectEditor (session);
    ASSERT_NE (window, 0u);
    // Messages received up to here form the baseline, so only those caused by the two focus
    // changes below are counted.
    ASSERT_TRUE (session.connection.dawInFocus (false));
    session.display.setFocus (daw);
    const auto before = session.receivedFocusMessages();

    session.display.setFocus (window);
    // Giving the own window the focus makes Hostling active, which must add exactly one message.
    ASSERT_TRUE (PrivateDisplay::waitUntil ([&] { return session.receivedFocusMessages().size() == before.size() + 1; }));

    session.display.setFocus (daw);
    // Losing it again adds one more, for two above the baseline.
    ASSERT_TRUE (PrivateDisplay::waitUntil ([&] { return session.receivedFocusMessages().size() == before.size() + 2; }));

    // Several focus checks later nothing more has been sent.
    juce::Thread::sleep (600);
    auto after = session.receivedFocusMessages();
    // Drops the baseline, leaving only the new messages: one true, then one false.
    after.removeRange (0, before.size());
    EXPECT_EQ (after, juce::Array<bool> ({ true, false }));

    // Hostling is no longer active and the workstation no longer in focus.
    EXPECT_TRUE (PrivateDisplay::waitUntil ([&] { return ! session.display.isViewable (window); }));
}

INSTANTIATE_TEST_SUITE_P (WithAndWithoutWindowManager, EditorFocus, ::testing::Values (false, true));

//==============================================================================
class EditorAttach : public ::testing::TestWithParam<bool> {};

TEST_P (EditorAttach, TheEditorBecomesAChildOfThePeersWindowWhateverTheCaseOfTheHandle)
{
    // The handle is sent as hexadecimal text of the window id, in upper or lower case.
    const bool upperCase = GetParam();
    EditorSession session;
    ASSERT_TRUE (session.ready);
    ASSERT_TRUE (session.createPlugin (TestPluginPaths::effectVst3()));

    auto peerWindow = session.display.createWindow ("Peer", 100, 100, 500, 400);
    ASSERT_TRUE (session.display.waitUntilViewable (peerWindow));

    auto handle = juce::String::toHexString ((juce::int64) peerWindow);
    handle = upperCase ? handle.toUpperCase() : handle.toLowerCase();
    ASSERT_TRUE (session.send ("transmitWindowHandle", { { "windowHandle", handle } }));

    // Answered at once: the action ran before the wait of the request ended.
    EXPECT_EQ (session.editorSize(), std::make_pair (effectEditorWidth, effectEditorHeight));

    // The editor arrives as the peer window's only child.
    ASSERT_TRUE (PrivateDisplay::waitUntil ([&] { return session.display.getChildren (peerWindow).size() == 1; }));
    const auto child = session.display.getChildren (peerWindow).getFirst();
    EXPECT_TRUE (session.display.waitUntilViewable (child));
    EXPECT_EQ (session.display.getScreenBounds (child).getWidth(), effectEditorWidth);
    EXPECT_EQ (session.display.getScreenBounds (child).getHeight(), effectEditorHeight);

    const auto messages = session.hostling.messages();
    const char* expected[] = { "AsyncUpdate: starting with editor", "AsyncUpdate: adding editor to desktop",
                               "AsyncUpdate: ...addded!", "AsyncUpdate: sending signal", "transmitWindowHandle done" };
    // The lines must appear in this order; each search starts where the previous one matched.
    int at = 0;

    for (auto* line : expected)
    {
        at = findMessage (messages, line, at);
        EXPECT_GE (at, 0) << line;
        // A miss gives -1, so the next search starts at 0 instead and the later lines are still
        // looked for.
        at = juce::jmax (at, 0);
    }

    // The request's wait for its asynchronous action must not have failed.
    EXPECT_FALSE (session.logHas ("transmitWindowHandle: waitForAsyncAction failed"));
}

INSTANTIATE_TEST_SUITE_P (UpperAndLowerCase, EditorAttach, ::testing::Values (false, true));

TEST (EditorAttach, APlexoraPeerGetsRoomForItsProgramSelector)
{
    EditorSession session;
    ASSERT_TRUE (session.ready);
    // Created with the Plexora flag, which gives the attached editor a gap above it.
    ASSERT_TRUE (session.createPlugin (TestPluginPaths::effectVst2(), true));

    auto peerWindow = session.display.createWindow ("Plexora", 100, 100, 500, 400);
    ASSERT_TRUE (session.display.waitUntilViewable (peerWindow));
    // The typed helper sends the window id as a number, unlike the text handles of the test above.
    ASSERT_TRUE (session.connection.transmitWindowHandle ((juce::uint32) peerWindow));

    ASSERT_TRUE (PrivateDisplay::waitUntil ([&] { return session.display.getChildren (peerWindow).size() == 1; }));
    const auto child = session.display.getChildren (peerWindow).getFirst();
    // Polled until the child sits at offset (0, 24) inside the peer's window.
    EXPECT_TRUE (PrivateDisplay::waitUntil ([&] {
        return session.display.getScreenBounds (child).getPosition() - session.display.getScreenBounds (peerWindow).getPosition()
                 == juce::Point<int> (0, 24); }));
    EXPECT_TRUE (session.logHas ("AsyncUpdate: adding space for programs"));
}

struct RefusedHandle
{
    // Becomes the suffix of the test's name.
    const char* name;
    // Builds the text to send. It gets the display so that a case can make a window first.
    std::function<juce::String (PrivateDisplay&)> handle;
};

class EditorAttachRefused : public ::testing::TestWithParam<RefusedHandle> {};

TEST_P (EditorAttachRefused, AHandleThatIsNoWindowIsRefusedWithALogLine)
{
    EditorSession session;
    ASSERT_TRUE (session.ready);
    ASSERT_TRUE (session.createPlugin (TestPluginPaths::effectVst3()));

    // A refused handle still ends with an editor of 300 x 200 and a finished request, but nothing
    // is attached.
    ASSERT_TRUE (session.send ("transmitWindowHandle", { { "windowHandle", GetParam().handle (session.display) } }));
    EXPECT_EQ (session.editorSize(), std::make_pair (effectEditorWidth, effectEditorHeight));

    EXPECT_TRUE (session.logHas ("AsyncUpdate: window handle refused, no such window: "));
    EXPECT_FALSE (session.logHas ("AsyncUpdate: ...addded!"));
    EXPECT_TRUE (session.logHas ("transmitWindowHandle done"));

    // Still serving, and ends cleanly.
    ASSERT_TRUE (session.connection.createEditor());
    EXPECT_NE (session.waitForOwnWindow(), 0u);
    ASSERT_TRUE (session.closeAndWaitForExit());
    EXPECT_EQ (session.hostling.program.getExitStatus(), 0) << session.logText();
}

INSTANTIATE_TEST_SUITE_P (Cases, EditorAttachRefused, ::testing::Values (
    RefusedHandle { "Zero", [] (PrivateDisplay&) { return juce::String ("0"); } },
    RefusedHandle { "NoDigits", [] (PrivateDisplay&) { return juce::String ("window"); } },
    RefusedHandle { "Unknown", [] (PrivateDisplay&) { return juce::String ("1FFFFFF0"); } },
    RefusedHandle { "Destroyed", [] (PrivateDisplay& d)
    {
        // A window created and then destroyed leaves an id that existed but now names no window.
        auto gone = d.createWindow ("Gone", 0, 0, 10, 10);
        d.destroyWindow (gone);
        return juce::String::toHexString ((juce::int64) gone);
    } }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (EditorAttach, TheAttachedEditorGoesBeforeItsPlugin)
{
    EditorSession session;
    ASSERT_TRUE (session.ready);
    ASSERT_TRUE (session.createPlugin (TestPluginPaths::effectVst3()));

    auto peerWindow = session.display.createWindow ("Peer", 100, 100, 500, 400);
    ASSERT_TRUE (session.display.waitUntilViewable (peerWindow));
    ASSERT_TRUE (session.connection.transmitWindowHandle ((juce::uint32) peerWindow));
    ASSERT_TRUE (PrivateDisplay::waitUntil ([&] { return session.display.getChildren (peerWindow).size() == 1; }));

    // A new plug-in replaces the old one: the old one's editor leaves the peer's window first.
    ASSERT_TRUE (session.createPlugin (TestPluginPaths::effectVst3()));
    EXPECT_TRUE (PrivateDisplay::waitUntil ([&] { return session.display.getChildren (peerWindow).isEmpty(); }));
    // The new plug-in has no editor yet.
    EXPECT_EQ (session.editorSize(), std::make_pair (0, 0));

    // The same peer window then takes the new plug-in's editor.
    ASSERT_TRUE (session.connection.transmitWindowHandle ((juce::uint32) peerWindow));
    ASSERT_TRUE (PrivateDisplay::waitUntil ([&] { return session.display.getChildren (peerWindow).size() == 1; }));

    // The connection's end deletes the attached editor, then the plug-in.
    ASSERT_TRUE (session.closeAndWaitForExit());
    EXPECT_EQ (session.hostling.program.getExitStatus(), 0) << session.logText();
    EXPECT_TRUE (session.logHas ("proper exit of Hostling"));
    EXPECT_FALSE (session.logHas ("Crash!"));
}

TEST (EditorAttach, TheOwnWindowAndThePeersWindowHandTheEditorOver)
{
    EditorSession session;
    ASSERT_TRUE (session.ready);
    auto window = openEffectEditor (session);
    ASSERT_NE (window, 0u);

    auto peerWindow = session.display.createWindow ("Peer", 100, 100, 500, 400);
    ASSERT_TRUE (session.display.waitUntilViewable (peerWindow));
    ASSERT_TRUE (session.connection.transmitWindowHandle ((juce::uint32) peerWindow));
    ASSERT_TRUE (PrivateDisplay::waitUntil ([&] { return session.display.getChildren (peerWindow).size() == 1; }));

    // A createEditor while attached moves the editor out of the peer's window into the own one,
    // and the size stays 300 x 200.
    ASSERT_TRUE (session.connection.createEditor());
    EXPECT_TRUE (PrivateDisplay::waitUntil ([&] { return session.display.getChildren (peerWindow).isEmpty(); }));
    EXPECT_EQ (session.editorSize(), std::make_pair (effectEditorWidth, effectEditorHeight));

    // Deleting the editor and exiting must not crash after the hand-over.
    ASSERT_TRUE (session.connection.deleteEditor());
    ASSERT_TRUE (session.closeAndWaitForExit());
    EXPECT_EQ (session.hostling.program.getExitStatus(), 0) << session.logText();
    EXPECT_FALSE (session.logHas ("Crash!"));
}

//==============================================================================
TEST (EditorOrder, ZOrderPutsTheWindowDirectlyAboveThePeersWindow)
{
    EditorSession session;
    ASSERT_TRUE (session.ready);
    auto window = openEffectEditor (session);
    ASSERT_NE (window, 0u);

    // With the workstation in focus the window stays shown. Once that message
    // has been handled (a query answered after it) and the window is shown on
    // top, no raise of Hostling's own is still to come.
    ASSERT_TRUE (session.connection.dawInFocus (true));
    ASSERT_TRUE (session.connection.getNumPrograms().has_value());
    // The last entry is topmost, because the root's children are listed bottom to top.
    ASSERT_TRUE (PrivateDisplay::waitUntil ([&] { return session.display.isViewable (window)
                                                           && session.display.getStackingOrder().getLast()
                                                                == session.display.getTopLevel (window); }));

    auto peerWindow = session.display.createWindow ("Peer", 100, 100, 500, 400);
    auto otherWindow = session.display.createWindow ("Other", 150, 150, 500, 400);
    ASSERT_TRUE (session.display.waitUntilViewable (peerWindow));
    ASSERT_TRUE (session.display.waitUntilViewable (otherWindow));
    // Both new windows were mapped raised, so the editor starts below the peer.
    ASSERT_LT (stackingIndex (session.display, window), stackingIndex (session.display, peerWindow));

    ASSERT_TRUE (session.connection.zOrder ((int) peerWindow));

    EXPECT_TRUE (PrivateDisplay::waitUntil ([&] {
        // Directly above means the next index up, with "Other", mapped after "Peer", still above
        // both.
        return stackingIndex (session.display, window) == stackingIndex (session.display, peerWindow) + 1; }));
    EXPECT_LT (stackingIndex (session.display, window), stackingIndex (session.display, otherWindow));
    // The window is also put in the always-above state.
    EXPECT_TRUE (session.display.hasNetWmState (window, "_NET_WM_STATE_ABOVE"));
}

TEST (EditorOrder, UnderAWindowManagerTheWindowStaysAboveTheOthers)
{
    EditorSession session (displayWithWindowManager());
    ASSERT_TRUE (session.ready);
    auto window = openEffectEditor (session);
    ASSERT_NE (window, 0u);

    // "Other" is created before "Peer" here, so "Peer" starts on top.
    auto otherWindow = session.display.createWindow ("Other", 150, 150, 500, 400);
    auto peerWindow = session.display.createWindow ("Peer", 100, 100, 500, 400);
    ASSERT_TRUE (session.display.waitUntilViewable (peerWindow));
    ASSERT_TRUE (session.display.waitUntilViewable (otherWindow));

    ASSERT_TRUE (session.connection.zOrder ((int) peerWindow));
    EXPECT_TRUE (PrivateDisplay::waitUntil ([&] {
        return stackingIndex (session.display, window) == stackingIndex (session.display, peerWindow) + 1; }));
    EXPECT_TRUE (session.display.hasNetWmState (window, "_NET_WM_STATE_ABOVE"));

    // Raising "Other" above the peer must not take it over the editor, which the above state keeps
    // on top under a window manager.
    session.display.raise (otherWindow);
    EXPECT_TRUE (PrivateDisplay::waitUntil ([&] {
        return stackingIndex (session.display, otherWindow) > stackingIndex (session.display, peerWindow); }));
    EXPECT_GT (stackingIndex (session.display, window), stackingIndex (session.display, otherWindow));
}

TEST (EditorOrder, ZOrderWithoutAWindowOrWithAnUnknownOneDoesNothing)
{
    EditorSession session;
    ASSERT_TRUE (session.ready);
    ASSERT_TRUE (session.createPlugin (TestPluginPaths::effectVst3()));
    // Before any editor exists, zOrder is accepted but creates nothing.
    ASSERT_TRUE (session.connection.zOrder (12345));
    EXPECT_EQ (session.editorSize(), std::make_pair (0, 0));

    auto window = openEffectEditor (session);
    ASSERT_NE (window, 0u);
    // The stacking is recorded before two handles that name no window: an unknown id and 0.
    const auto order = session.display.getStackingOrder();
    ASSERT_TRUE (session.connection.zOrder (0x1ffffff0));
    ASSERT_TRUE (session.connection.zOrder (0));
    EXPECT_EQ (session.editorSize(), std::make_pair (effectEditorWidth, effectEditorHeight));
    // Neither call may have changed the stacking.
    EXPECT_EQ (session.display.getStackingOrder(), order);
}
