#include "HostlingConnection.h"
#include "BinaryXmlEnvelope.h"
#include "DiagnosticLog.h"
#include "ProtocolValues.h"

using qarn::ProtocolValues;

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
    // Without a plug-in nothing happens and nothing is logged; the window
    // itself comes with the editor issue.
    return Reply::none;
}

HostlingConnection::Reply HostlingConnection::attachEditor (const juce::XmlElement& request, juce::XmlElement&)
{
    nativeParentHandle = ProtocolValues::readHex32 (request, "windowHandle");
    pendingEditorAction = 1;
    triggerAsyncUpdate();

    // The action runs on this same (message) thread: run it now, so that the
    // wait below is met instead of blocking every connection for 100 s (also
    // when the update could not be posted, as after a quit request).
    cancelPendingUpdate();
    handleAsyncUpdate();

    writeToLogFile (editorActionDone.wait (100000) ? "transmitWindowHandle done"
                                                   : "transmitWindowHandle: waitForAsyncAction failed");
    return Reply::none;
}

void HostlingConnection::runEditorAction()
{
    if (wrappedPlugin != nullptr)
        writeToLogFile ("AsyncUpdate: starting with editor");

    if (editor == nullptr)
        writeToLogFile ("AsyncUpdate: editor creation returned nullptr");

    writeToLogFile ("AsyncUpdate: sending signal");
    editorActionDone.signal();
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

    if (pluginWindow != nullptr && editor == pluginWindow->editor)
        editor = nullptr;

    pluginWindow.reset();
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

        pluginWindow->toFront (true);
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

HostlingConnection::Reply HostlingConnection::orderEditorWindow (const juce::XmlElement&, juce::XmlElement&)
{
    // Nothing without an editor on the desktop; the X11 restacking comes with
    // the editor issue.
    return Reply::none;
}

void HostlingConnection::timerCallback()
{
    // The focus check does nothing without the own window, which comes with
    // the editor issue.
}

//==============================================================================
