/*
 * Builds the effect's fixed-size editor: a centred title with the processor's name, then gain and
 * tone sliders and a trigger button stacked from top to bottom. The three attachments are built in
 * the initialiser list and tie each control to a processor parameter, so the controls and the
 * parameters follow each other both ways.
 */
#include "TestEffectEditor.h"

namespace qarn::test
{

TestEffectEditor::TestEffectEditor (TestEffectProcessor& processor)
    : AudioProcessorEditor (processor),
      gainAttachment (processor.getGain(), gainSlider),
      toneAttachment (processor.getTone(), toneSlider),
      triggerAttachment (processor.getTrigger(), triggerButton)
{
    title.setText (processor.getName(), juce::dontSendNotification);
    title.setJustificationType (juce::Justification::centred);

    // Both sliders share one text-box style: value text on the right, editable, 70 by 20 pixels.
    for (auto* slider : { &gainSlider, &toneSlider })
        slider->setTextBoxStyle (juce::Slider::TextBoxRight, false, 70, 20);

    for (auto* component : std::initializer_list<juce::Component*> { &title, &gainSlider, &toneSlider, &triggerButton })
        addAndMakeVisible (component);

    setResizable (false, false);
    // The children are added before this call, so the resized() that setSize can trigger lays out
    // components that already exist.
    setSize (width, height);
}

void TestEffectEditor::paint (juce::Graphics& g)
{
    g.fillAll (getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId));
}

void TestEffectEditor::resized()
{
    // After the 10-pixel inset of the 300 x 200 window, 180 pixels of height remain; the rows take
    // 30 + 40 + 40 + 40 = 150 of them, leaving 30 empty at the bottom.
    auto area = getLocalBounds().reduced (10);

    title.setBounds (area.removeFromTop (30));
    gainSlider.setBounds (area.removeFromTop (40));
    toneSlider.setBounds (area.removeFromTop (40));
    triggerButton.setBounds (area.removeFromTop (40));
}

} // namespace qarn::test
