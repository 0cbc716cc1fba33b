#include "HostlingConnection.h"
#include "BinaryXmlEnvelope.h"
#include "DiagnosticLog.h"
#include "ProtocolValues.h"
#include "X11WindowLayer.h"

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

// Editor window and focus: the operations behind the editor messages.

HostlingConnection::Reply HostlingConnection::setScale (const juce::XmlElement& request, juce::XmlElement&)
{
    const auto dpi = ProtocolValues::readDouble (request, "DPI");
    writeToLogFile ("Received dpi: " + juce::String (dpi, 2));

    double localDpi = 96.0, localScale = 1.0;

    if (auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
    {
        localDpi = display->dpi;
        localScale = display->scale;
    }

    writeToLogFile ("Local dpi: " + juce::String (localDpi, 2));
    writeToLogFile ("Scale: " + juce::String (localScale, 2));

    scaleFactor = dpi * localScale / localDpi;
    return Reply::none;
}

HostlingConnection::Reply HostlingConnection::openEditorWindow (const juce::XmlElement&, juce::XmlElement&)
{
    if (wrappedPlugin == nullptr)
        return Reply::none;

    writeToLogFile ("create editor");

    // An editor is never moved from one window into another (a plug-in's own
    // embedded view does not follow it): the window opened before and the
    // peer's window give theirs up, and the new window gets one of its own.
    deleteOwnWindow();
    removeAttachedEditor();

    auto window = std::make_unique<PluginWindow> ("Bridged" + juce::String (pluginIndex));
    window->plugin = wrappedPlugin.get();
    writeToLogFile ("creating plugin window");

    window->setBounds (window->getX(), window->getY(), 400, 300);
    window->setUsingNativeTitleBar (false);
    window->setTitleBarHeight (0);

    auto* newEditor = wrappedPlugin->createEditorIfNeeded();

    if (newEditor == nullptr)
        newEditor = new juce::GenericAudioProcessorEditor (*wrappedPlugin);

    window->editor = newEditor;
    newEditor->setVisible (true);
    window->setContentOwned (newEditor, true);

    // Always on top before it shows: the framework makes a new X window for it.
    window->setAlwaysOnTop (true);
    window->setVisible (true);

    pluginWindow = std::move (window);
    editor = wrappedPlugin->getActiveEditor();

    bringToFront (*pluginWindow);
    dawInFocus = true;
    startTimer (100);
    return Reply::none;
}

HostlingConnection::Reply HostlingConnection::attachEditor (const juce::XmlElement& request, juce::XmlElement&)
{
    nativeParentHandle = ProtocolValues::readHex32 (request, "windowHandle");

    // The peer asks for the editor's size as soon as this request is done,
    // so it is done only once the editor is attached: here on the message
    // thread (where requests are delivered); a request handled on any other
    // thread waits for the message thread to attach it.
    const auto* ran = juce::MessageManager::getInstance()->callFunctionOnMessageThread ([] (void* connection) -> void*
    {
        static_cast<HostlingConnection*> (connection)->runEditorAction();
        return connection;
    }, this);

    // Only a message loop that has stopped (its queue takes no more
    // messages) leaves the attach undone.
    writeToLogFile (ran != nullptr ? "transmitWindowHandle done"
                                   : "transmitWindowHandle: the message loop has stopped; editor not attached");
    return Reply::none;
}

void HostlingConnection::runEditorAction()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (wrappedPlugin != nullptr)
    {
        writeToLogFile ("AsyncUpdate: starting with editor");

        // The own window gives up the plug-in's editor rather than letting it
        // move into the peer's window.
        if (pluginWindow != nullptr && pluginWindow->editor != nullptr
             && pluginWindow->editor == wrappedPlugin->getActiveEditor())
        {
            if (editor == pluginWindow->editor)
                editor = nullptr;

            pluginWindow->clearEditor();
        }

        editor = wrappedPlugin->createEditorIfNeeded();

        if (editor == nullptr)
        {
            // A peer that sends its window again gets the generic editor made
            // for the one before, rather than one made anew.
            auto* generic = dynamic_cast<juce::GenericAudioProcessorEditor*> (attachedEditor.get());

            if (generic != nullptr && generic->getAudioProcessor() == wrappedPlugin.get())
            {
                editor = generic;
            }
            else
            {
                editor = new juce::GenericAudioProcessorEditor (*wrappedPlugin);
                editor->setVisible (true);
            }
        }
    }

    if (editor != nullptr)
        attachToPeerWindow (*editor);
    else
        writeToLogFile ("AsyncUpdate: editor creation returned nullptr");

    // The log keeps the lines it had when the attach ran as an update of the
    // message loop; tools and tests look for them.
    writeToLogFile ("AsyncUpdate: sending signal");
}

void HostlingConnection::attachToPeerWindow (juce::AudioProcessorEditor& editorToAttach)
{
    writeToLogFile ("AsyncUpdate: adding editor to desktop");

    if (attachedEditor.get() != &editorToAttach)
        attachedEditor.reset (&editorToAttach);

    if (! X11WindowLayer::isWindow (nativeParentHandle))
    {
        writeToLogFile ("AsyncUpdate: window handle refused, no such window: " + juce::String::toHexString (nativeParentHandle));
        return;
    }

    // The framework keeps a desktop component where it is when it is added
    // again with the same flags, so one attached to another window leaves it first.
    if (auto* peer = editorToAttach.getPeer(); peer != nullptr && editorToAttach.isOnDesktop()
                                                 && X11WindowLayer::getParentOf (windowOf (*peer)) != nativeParentHandle)
        editorToAttach.removeFromDesktop();

    editorToAttach.addToDesktop (0, (void*) (juce::pointer_sized_uint) nativeParentHandle);
    writeToLogFile ("AsyncUpdate: ...addded!");

    if (fromPlexora && (pluginFormatName.endsWith ("VST") || wrappedPlugin->getNumPrograms() > 1))
    {
        // Room above the editor for the peer's program selector.
        writeToLogFile ("AsyncUpdate: adding space for programs");
        const auto menuBarHeight = juce::LookAndFeel::getDefaultLookAndFeel().getDefaultMenuBarHeight();
        editorToAttach.setTopLeftPosition (0, truncateToInt (menuBarHeight / scaleFactor));
    }
}

void HostlingConnection::deleteOwnWindow()
{
    if (pluginWindow != nullptr && editor == pluginWindow->editor)
        editor = nullptr;

    pluginWindow.reset();
}

void HostlingConnection::removeAttachedEditor()
{
    if (editor == attachedEditor.get())
        editor = nullptr;

    attachedEditor.reset();
}

HostlingConnection::Reply HostlingConnection::reportEditorSize (const juce::XmlElement&, juce::XmlElement& reply)
{
    int width = 0, height = 0;

    if (editor != nullptr)
    {
        width = truncateToInt (editor->getWidth() * scaleFactor);
        height = truncateToInt (editor->getHeight() * scaleFactor);
    }

    ProtocolValues::writeInt (reply, "width", width);
    ProtocolValues::writeInt (reply, "height", height);
    return Reply::reply;
}

HostlingConnection::Reply HostlingConnection::closeEditorWindow (const juce::XmlElement&, juce::XmlElement&)
{
    deleteEditor();
    return Reply::none;
}

void HostlingConnection::deleteEditor()
{
    writeToLogFile ("delete editor");
    stopTimer();

    if (wrappedPlugin != nullptr)
        wrappedPlugin->editorBeingDeleted (wrappedPlugin->getActiveEditor());

    deleteOwnWindow();
}

HostlingConnection::Reply HostlingConnection::moveEditorWindow (const juce::XmlElement& request, juce::XmlElement&)
{
    if (pluginWindow != nullptr)
    {
        const auto x = ProtocolValues::readInt (request, "x");
        const auto y = ProtocolValues::readInt (request, "y");

        if (fromPlexora)
            pluginWindow->setTopLeftPosition (x, y);
        else
            pluginWindow->setTopLeftPosition (x - pluginWindow->getWidth(), y - pluginWindow->getHeight());

        bringToFront (*pluginWindow);
    }

    return Reply::none;
}

HostlingConnection::Reply HostlingConnection::recordDawFocus (const juce::XmlElement& request, juce::XmlElement&)
{
    dawInFocus = ProtocolValues::readBool (request, "inFocus");
    return Reply::none;
}

HostlingConnection::Reply HostlingConnection::answerImage (const juce::XmlElement&, juce::XmlElement&)
{
    return Reply::emptyFrame;
}

HostlingConnection::Reply HostlingConnection::orderEditorWindow (const juce::XmlElement& request, juce::XmlElement&)
{
    // The editor counts as on the desktop when it is shown there, in the own
    // window or in the peer's; its top-level window is the one ordered.
    auto* peer = editor != nullptr ? editor->getPeer() : nullptr;

    if (peer == nullptr)
        return Reply::none;

    const auto window = windowOf (*peer);
    const auto peerWindow = (X11WindowLayer::WindowId) ProtocolValues::readInt (request, "z");

    if (X11WindowLayer::placeDirectlyAbove (window, peerWindow) && ! X11WindowLayer::isKeptAbove (window))
        X11WindowLayer::keepAbove (window);

    return Reply::none;
}

void HostlingConnection::timerCallback()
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

//==============================================================================

} // namespace qarn
