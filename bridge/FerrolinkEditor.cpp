#include "FerrolinkEditor.h"
#include "FerrolinkProcessor.h"

namespace qarn
{

FerrolinkEditor::FerrolinkEditor (FerrolinkProcessor& processorToEdit)
    : AudioProcessorEditor (processorToEdit), bridge (processorToEdit)
{
    addChildComponent (restartButton);
    // The fresh start runs on the copy's own thread; the editor shows how
    // far it has come and then the plug-in's editor (or what went wrong).
    restartButton.onClick = [this]
    {
        bridge.requestRestart();
        timerCallback();
    };

    const auto status = bridge.getStatus();

    if (status.problem.isNotEmpty())
        showProblem (status.problem, status.canRestart);
    else
        setSize (juce::jmax (1, bridge.lastEditorSize.x), juce::jmax (1, bridge.lastEditorSize.y));

    startTimer (50);
}

FerrolinkEditor::~FerrolinkEditor()
{
    stopTimer();
    detach();
}

void FerrolinkEditor::showProblem (const juce::String& problem, bool canRestart)
{
    shownProblem = problem;
    restartButton.setVisible (canRestart);
    setSize (problemWidth, problemHeight);
    repaint();
}

void FerrolinkEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff20242a));

    if (shownProblem.isEmpty())
        return;

    auto area = getLocalBounds().reduced (16);
    g.setColour (juce::Colours::white);
    g.setFont (juce::Font (17.0f, juce::Font::bold));
    g.drawText (bridge.getName() + " (QARN bridge)", area.removeFromTop (26), juce::Justification::centredLeft);
    area.removeFromTop (8);

    if (restartButton.isVisible())
        area.removeFromBottom (40);

    g.setColour (juce::Colour (0xffffc66d));
    g.setFont (juce::Font (14.0f));
    g.drawFittedText (shownProblem, area, juce::Justification::topLeft, 10, 1.0f);
}

void FerrolinkEditor::resized()
{
    restartButton.setBounds (16, getHeight() - 16 - 28, 120, 28);
}

void FerrolinkEditor::timerCallback()
{
    const auto status = bridge.getStatus();

    if (status.problem.isNotEmpty())
    {
        // Hostling's editor window went with it.
        attachedProcessId = 0;
        attachedWindow = 0;

        if (status.problem != shownProblem || restartButton.isVisible() != status.canRestart)
            showProblem (status.problem, status.canRestart);

        return;
    }

    if (shownProblem.isNotEmpty())
    {
        shownProblem.clear();
        restartButton.setVisible (false);
        repaint();
    }

    auto* peer = getPeer();

    if (peer == nullptr || ! isShowing())
        return;

    const auto window = (juce::uint32) (juce::pointer_sized_uint) peer->getNativeHandle();

    if (attachedProcessId != bridge.getHostlingProcessId() || attachedWindow != window)
        attach();
    else if (++ticks % 10 == 0)
        followSize();
}

void FerrolinkEditor::attach()
{
    auto session = bridge.accessSession();

    if (session == nullptr)
        return;

    auto* peer = getPeer();
    const auto window = (juce::uint32) (juce::pointer_sized_uint) peer->getNativeHandle();

    // The resolution goes to Hostling only now that the editor has opened the
    // display, so that it scales the plug-in's editor for this screen.
    if (const auto editorDpi = FerrolinkStartup::screenDpi (getScreenBounds()); editorDpi > 0.0)
    {
        bridge.setDpi (editorDpi);
        session->connection.sendDPI (editorDpi);
    }

    session->connection.transmitWindowHandle (window);
    attachedProcessId = session->getHostlingProcessId();
    attachedWindow = window;
    session.reset();
    followSize();
}

void FerrolinkEditor::followSize()
{
    // Asked again on later ticks when Hostling is slow to answer; never a
    // longer wait on the interface thread.
    auto session = bridge.accessSession();

    if (session == nullptr)
        return;

    const auto size = session->connection.getEditorSize (FerrolinkProcessor::interfaceWaitMs);

    if (! size.has_value() || size->first <= 0 || size->second <= 0)
        return;

    const auto scale = juce::jmax (0.1, getPeer() != nullptr ? getPeer()->getPlatformScaleFactor() : 1.0);
    const int width = juce::roundToInt (size->first / scale), height = juce::roundToInt (size->second / scale);

    if (width != getWidth() || height != getHeight())
    {
        bridge.lastEditorSize = { width, height };
        setSize (width, height);
    }
}

void FerrolinkEditor::detach()
{
    if (attachedProcessId == 0)
        return;

    auto session = bridge.accessSession();

    if (session == nullptr)
        return;

    // The editor leaves this window before the window goes; the size request
    // that follows returns once Hostling has done it (or the interface bound
    // has passed).
    session->connection.deleteEditor();
    session->connection.getEditorSize (FerrolinkProcessor::interfaceWaitMs);
    attachedProcessId = 0;
}

} // namespace qarn
