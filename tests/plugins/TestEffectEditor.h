#pragma once

#include "TestEffectProcessor.h"

namespace qarn::test
{

/** The test effect's editor: a fixed 300 x 200 pixels with the plug-in's name,
    sliders for gain and tone, and a button that fires the trigger.
*/
class TestEffectEditor  : public juce::AudioProcessorEditor
{
public:
    static constexpr int width = 300;
    static constexpr int height = 200;

    explicit TestEffectEditor (TestEffectProcessor&);

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    juce::Label title;
    juce::Slider gainSlider, toneSlider;
    juce::ToggleButton triggerButton { "Trigger" };

    juce::SliderParameterAttachment gainAttachment, toneAttachment;
    juce::ButtonParameterAttachment triggerAttachment;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TestEffectEditor)
};

} // namespace qarn::test
