#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include "HostedPlugin.h"
#include "PluginWindow.h"

#include <functional>

namespace qarn
{

/** The editor of one connection's hosted plug-in, shown either in Hostling's
    own window (PluginWindow) or attached to (embedded in) a window of the
    peer, with the keyboard focus kept where the workstation expects it.

    The editor is shown in one place at a time: opening the own window takes
    it from the peer's window, and attaching it takes it from the own window
    (a plug-in's embedded view does not follow its component from one
    window into another, so the editor is made anew there).

    Threads: the message thread, for everything: the editor is a component.
    `attachToPeerWindow` may be called on another thread too; it then waits
    until the message thread has attached the editor. While its own window
    is open, a timer looks at the focus ten times a second and tells the peer
    when Hostling gains or loses it ("BridgeInFocus"), through `sendBridgeInFocus`.

    Owned by the connection, beside the HostedPlugin whose plug-in it shows;
    it goes (with its editors) before that plug-in does.
*/
class EditorHost : private juce::Timer
{
public:
    EditorHost (HostedPlugin&, std::function<void (bool inFocus)> sendBridgeInFocus);
    ~EditorHost() override;

    /** "SendDPI": the peer's screen density, which scales the editor's size
        and the room above it that the peer keeps. */
    void setScale (double peerDpi);

    /** "createEditor": opens the own window with the plug-in's editor (or a
        generic one), in front of the others. */
    void openWindow();

    /** "transmitWindowHandle": attaches the plug-in's editor (or a generic
        one) to the peer's X window. Returns once the editor has been
        attached: at once on the message thread, after waiting for the message
        thread on any other. A handle that is no window is refused with a log
        line. */
    void attachToPeerWindow (juce::uint32 windowHandle);

    /** "getEditorSize": the shown editor's size in the peer's scale (0 x 0
        when none is shown). */
    juce::Point<int> getScaledEditorSize() const;

    /** "deleteEditor": closes the own window; an attached editor stays. */
    void closeWindow();

    /** "editorMoved": puts the own window where the peer's position says (a
        Plexora peer gives the top left corner, any other the bottom right)
        and brings it to the front. */
    void moveWindow (int x, int y);

    /** "dawInFocus": whether the workstation has the focus; the own window is
        hidden while neither the workstation nor Hostling has it. */
    void setDawInFocus (bool inFocus);

    /** "zOrder": stacks the shown editor's top-level window directly above the
        peer's window and keeps it above the others. */
    void placeAbove (int peerWindow);

    /** Closes the own window and deletes the attached editor: before the
        plug-in goes. */
    void closeAll();

private:
    void timerCallback() override;

    /** The attach itself; message thread. */
    void attachNow (juce::uint32 windowHandle);
    void attachEditor (juce::AudioProcessorEditor&);
    void deleteOwnWindow();
    void removeAttachedEditor();

    HostedPlugin& hosted;
    std::function<void (bool)> sendBridgeInFocus;

    /** The editor shown now, in the own window or in the peer's; null when
        none is. Owned by the window or by `attachedEditor`. */
    juce::AudioProcessorEditor* editor = nullptr;
    std::unique_ptr<PluginWindow> pluginWindow;

    /** The editor attached to the peer's window. */
    std::unique_ptr<juce::AudioProcessorEditor> attachedEditor;

    juce::uint32 peerWindowHandle = 0;
    double scaleFactor = 1.0;
    bool dawInFocus = false;
    bool bridgeInFocus = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (EditorHost)
};

} // namespace qarn
