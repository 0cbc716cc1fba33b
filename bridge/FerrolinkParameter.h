#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace qarn
{

class FerrolinkProcessor;

/** One parameter of the bridged plug-in as the workstation sees it.

    Its name, default, flags and value come from Hostling when the bridge is
    made; later values arrive with "ParameterChanged" (through the
    processor's worker thread). A value the workstation
    sets is stored at once (so reading it never waits, also on the audio
    thread) and marked twice: for the next audio block, which carries it
    where the transport takes values, and for the processor's worker
    thread, which passes it on with "setParameter" when no block does. Value texts are asked of Hostling when the
    workstation wants them, with a short bounded wait, and remembered.
*/
class FerrolinkParameter  : public juce::AudioProcessorParameter
{
public:
    struct Info
    {
        juce::String name, id, text;
        float value = 0.0f, defaultValue = 0.0f;
        bool automatable = true, meta = false;
    };

    FerrolinkParameter (FerrolinkProcessor& owner, int index, const Info& info);

    float getValue() const override                         { return value.load(); }
    void setValue (float newValue) override;
    float getDefaultValue() const override                  { return info.defaultValue; }
    juce::String getName (int maximumStringLength) const override;
    juce::String getLabel() const override                  { return {}; }
    juce::String getText (float value, int maximumStringLength) const override;
    float getValueForText (const juce::String& text) const override;
    bool isAutomatable() const override                     { return info.automatable; }
    bool isMetaParameter() const override                   { return info.meta; }

    /** A value that Hostling reported or that was read from it after a
        program or state change: stored and told to the workstation as
        automation when it differs, without being sent back. */
    void refreshFromHostling (float newValue);

    /** Takes Hostling's answer to a question asked when the value was
        `asked`, unless the workstation set another value since: an answer
        that left before that value reached Hostling is older than it. */
    void refreshFromHostlingAskedAt (float asked, float newValue);

    /** Whether the workstation set a value that Hostling has not been sent;
        clears the mark. */
    bool takeUnsentChange()                                 { return unsent.exchange (false); }

    /** The same mark for the road that carries values with the audio
        blocks: every value the workstation set goes with the next block,
        whether or not it also went over the control connection, so that
        block is processed with it. */
    bool takeChangeForBlock() noexcept                      { return unsentToBlocks.exchange (false); }

    /** Marks a value taken with a block that did not reach Hostling as unsent again. */
    void markUnsentToBlocks() noexcept                      { unsentToBlocks = true; }

    const Info& getInfo() const noexcept                    { return info; }

    /** The processor's change stamp of this parameter's last change (0: none). */
    juce::uint32 getChangeStamp() const noexcept            { return changeStamp.load(); }
    void setChangeStamp (juce::uint32 stamp) noexcept       { changeStamp = stamp; }

private:
    FerrolinkProcessor& owner;
    const int index;
    const Info info;
    std::atomic<float> value;
    std::atomic<bool> unsent { false }, unsentToBlocks { false };
    std::atomic<juce::uint32> changeStamp { 0 };

    mutable juce::CriticalSection textLock;
    mutable float textValue;
    mutable juce::String text;
};

} // namespace qarn
