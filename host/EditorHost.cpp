#include "EditorHost.h"
#include "DiagnosticLog.h"
#include "X11WindowLayer.h"

#include <limits>

namespace qarn
{

namespace
{
    /** Truncates toward zero into the int range (NaN gives 0). */
    int truncateToInt (double value)
    {
        if (! (value == value))
            return 0;

        return (int) juce::jlimit ((double) std::numeric_limits<int>::min(),
                                   (double) std::numeric_limits<int>::max(), value);
    }

    X11WindowLayer::WindowId windowOf (const juce::ComponentPeer& peer)
    {
        return (X11WindowLayer::WindowId) (juce::pointer_sized_uint) peer.getNativeHandle();
    }

    /** Raises the window without taking the keyboard focus from another program. */
    void raiseWithoutFocus (PluginWindow& window)
    {
        if (auto* peer = window.getPeer())
            X11WindowLayer::raise (windowOf (*peer));
    }

    /** Whether Hostling is the active application: the X input focus is in
        one of its windows. */
    bool isHostlingActive()
    {
        juce::Array<X11WindowLayer::WindowId> windows;

        for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
            windows.add (windowOf (*juce::ComponentPeer::getPeer (i)));

        return X11WindowLayer::hasInputFocusIn (windows);
    }

    /** Shows the window in front of the others as Hostling's key window: it
        takes the keyboard focus only while Hostling is the active application,
        so that the workstation keeps the focus it has. */
    void bringToFront (PluginWindow& window)
    {
        window.setVisible (true);

        if (isHostlingActive())
            window.toFront (true);
        else
            raiseWithoutFocus (window);
    }
}

EditorHost::EditorHost (HostedPlugin& hostedPlugin, std::function<void (bool)> sendFocus)
    : hosted (hostedPlugin), sendBridgeInFocus (std::move (sendFocus))
{
}

EditorHost::~EditorHost()
{
    JUCE_ASSERT_MESSAGE_THREAD

    // The editors go before the plug-in, which its HostedPlugin lets go after
    // this (perhaps on a later turn of the message loop: see PluginDisposal).
    stopTimer();
    editor = nullptr;
    attachedEditor.reset();
    pluginWindow.reset();
}

void EditorHost::setScale (double peerDpi)
{
    JUCE_ASSERT_MESSAGE_THREAD
    writeToLogFile ("Received dpi: " + juce::String (peerDpi, 2));

    double localDpi = 96.0, localScale = 1.0;

    if (auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
    {
        localDpi = display->dpi;
        localScale = display->scale;
    }

    writeToLogFile ("Local dpi: " + juce::String (localDpi, 2));
    writeToLogFile ("Scale: " + juce::String (localScale, 2));

    scaleFactor = peerDpi * localScale / localDpi;
}

void EditorHost::openWindow()
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto* plugin = hosted.getPlugin();

    if (plugin == nullptr)
        return;

    writeToLogFile ("create editor");

    // An editor is never moved from one window into another (a plug-in's own
    // embedded view does not follow it): the window opened before and the
    // peer's window give theirs up, and the new window gets one of its own.
    deleteOwnWindow();
    removeAttachedEditor();

    auto window = std::make_unique<PluginWindow> ("Bridged" + juce::String (hosted.getPluginIndex()));
    writeToLogFile ("creating plugin window");

    window->setBounds (window->getX(), window->getY(), 400, 300);
    window->setUsingNativeTitleBar (false);
    window->setTitleBarHeight (0);

    std::unique_ptr<juce::AudioProcessorEditor> newEditor (plugin->createEditorIfNeeded());

    if (newEditor == nullptr)
        newEditor = std::make_unique<juce::GenericAudioProcessorEditor> (*plugin);

    window->setEditor (std::move (newEditor));

    // Always on top before it shows: the framework makes a new X window for it.
    window->setAlwaysOnTop (true);
    window->setVisible (true);

    pluginWindow = std::move (window);
    editor = plugin->getActiveEditor();

    bringToFront (*pluginWindow);
    dawInFocus = true;
    startTimer (100);
}

void EditorHost::attachToPeerWindow (juce::uint32 windowHandle)
{
    // The peer asks for the editor's size as soon as this request is done,
    // so the request is done only once the editor is attached. On the
    // message thread (where the connection delivers requests) the attach
    // runs here; on any other thread, that thread waits for the message
    // thread to run it.
    struct Attach
    {
        EditorHost& host;
        juce::uint32 handle;
    };

    Attach attach { *this, windowHandle };

    const auto* ran = juce::MessageManager::getInstance()->callFunctionOnMessageThread ([] (void* data) -> void*
    {
        auto* a = static_cast<Attach*> (data);
        a->host.attachNow (a->handle);
        return data;
    }, &attach);

    // Only a message loop that has stopped (its queue takes no more
    // messages) leaves the attach undone.
    writeToLogFile (ran != nullptr ? "transmitWindowHandle done"
                                   : "transmitWindowHandle: the message loop has stopped; editor not attached");
}

void EditorHost::attachNow (juce::uint32 windowHandle)
{
    JUCE_ASSERT_MESSAGE_THREAD

    peerWindowHandle = windowHandle;

    if (auto* plugin = hosted.getPlugin())
    {
        writeToLogFile ("AsyncUpdate: starting with editor");

        // The own window gives up the plug-in's editor rather than letting it
        // move into the peer's window.
        if (pluginWindow != nullptr && pluginWindow->getEditor() != nullptr
             && pluginWindow->getEditor() == plugin->getActiveEditor())
        {
            if (editor == pluginWindow->getEditor())
                editor = nullptr;

            pluginWindow->clearEditor();
        }

        editor = plugin->createEditorIfNeeded();

        if (editor == nullptr)
        {
            // A peer that sends its window again gets the generic editor made
            // for the one before, rather than one made anew.
            auto* generic = dynamic_cast<juce::GenericAudioProcessorEditor*> (attachedEditor.get());

            if (generic != nullptr && generic->getAudioProcessor() == plugin)
            {
                editor = generic;
            }
            else
            {
                editor = new juce::GenericAudioProcessorEditor (*plugin);
                editor->setVisible (true);
            }
        }
    }

    if (editor != nullptr)
        attachEditor (*editor);
    else
        writeToLogFile ("AsyncUpdate: editor creation returned nullptr");

    // The log keeps the lines it had when the attach ran as an update of the
    // message loop; tools and tests look for them.
    writeToLogFile ("AsyncUpdate: sending signal");
}

void EditorHost::attachEditor (juce::AudioProcessorEditor& editorToAttach)
{
    writeToLogFile ("AsyncUpdate: adding editor to desktop");

    if (attachedEditor.get() != &editorToAttach)
        attachedEditor.reset (&editorToAttach);

    if (! X11WindowLayer::isWindow (peerWindowHandle))
    {
        writeToLogFile ("AsyncUpdate: window handle refused, no such window: " + juce::String::toHexString (peerWindowHandle));
        return;
    }

    // The framework keeps a desktop component where it is when it is added
    // again with the same flags, so one attached to another window leaves it first.
    if (auto* peer = editorToAttach.getPeer(); peer != nullptr && editorToAttach.isOnDesktop()
                                                 && X11WindowLayer::getParentOf (windowOf (*peer)) != peerWindowHandle)
        editorToAttach.removeFromDesktop();

    editorToAttach.addToDesktop (0, (void*) (juce::pointer_sized_uint) peerWindowHandle);
    writeToLogFile ("AsyncUpdate: ...addded!");

    if (hosted.isLoadedInPlexora() && (hosted.getFormatName().endsWith ("VST") || hosted.getPlugin()->getNumPrograms() > 1))
    {
        // Room above the editor for the peer's program selector.
        writeToLogFile ("AsyncUpdate: adding space for programs");
        const auto menuBarHeight = juce::LookAndFeel::getDefaultLookAndFeel().getDefaultMenuBarHeight();
        editorToAttach.setTopLeftPosition (0, truncateToInt (menuBarHeight / scaleFactor));
    }
}

void EditorHost::deleteOwnWindow()
{
    if (pluginWindow != nullptr && editor == pluginWindow->getEditor())
        editor = nullptr;

    pluginWindow.reset();
}

void EditorHost::removeAttachedEditor()
{
    if (editor == attachedEditor.get())
        editor = nullptr;

    attachedEditor.reset();
}

juce::Point<int> EditorHost::getScaledEditorSize() const
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (editor == nullptr)
        return {};

    return { truncateToInt (editor->getWidth() * scaleFactor),
             truncateToInt (editor->getHeight() * scaleFactor) };
}

void EditorHost::closeWindow()
{
    JUCE_ASSERT_MESSAGE_THREAD

    writeToLogFile ("delete editor");
    stopTimer();

    if (auto* plugin = hosted.getPlugin())
        plugin->editorBeingDeleted (plugin->getActiveEditor());

    deleteOwnWindow();
}

void EditorHost::closeAll()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (pluginWindow != nullptr)
        closeWindow();

    removeAttachedEditor();
}

void EditorHost::moveWindow (int x, int y)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (pluginWindow == nullptr)
        return;

    if (hosted.isLoadedInPlexora())
        pluginWindow->setTopLeftPosition (x, y);
    else
        pluginWindow->setTopLeftPosition (x - pluginWindow->getWidth(), y - pluginWindow->getHeight());

    bringToFront (*pluginWindow);
}

void EditorHost::setDawInFocus (bool inFocus)
{
    JUCE_ASSERT_MESSAGE_THREAD
    dawInFocus = inFocus;
}

void EditorHost::placeAbove (int peerWindow)
{
    JUCE_ASSERT_MESSAGE_THREAD

    // The editor counts as on the desktop when it is shown there, in the own
    // window or in the peer's; its top-level window is the one ordered.
    auto* peer = editor != nullptr ? editor->getPeer() : nullptr;

    if (peer == nullptr)
        return;

    const auto window = windowOf (*peer);
    const auto above = (X11WindowLayer::WindowId) peerWindow;

    if (X11WindowLayer::placeDirectlyAbove (window, above) && ! X11WindowLayer::isKeptAbove (window))
        X11WindowLayer::keepAbove (window);
}

void EditorHost::timerCallback()
{
    if (pluginWindow == nullptr)
        return;

    const auto active = isHostlingActive();

    if (active != bridgeInFocus)
    {
        bridgeInFocus = active;
        sendBridgeInFocus (bridgeInFocus);
    }

    if (dawInFocus || bridgeInFocus)
    {
        // Shown in front when it comes back; the window manager keeps an
        // always-on-top window above the others meanwhile, and the focus
        // stays where it is (raising it every time, or taking the focus,
        // would pull the focus away from the workstation ten times a second).
        if (! pluginWindow->isVisible())
        {
            pluginWindow->setVisible (true);
            raiseWithoutFocus (*pluginWindow);
        }
    }
    else
    {
        pluginWindow->setVisible (false);
    }
}

} // namespace qarn
