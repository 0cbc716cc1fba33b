#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <array>
#include <atomic>

namespace qarn::test
{

/** The small plug-in that the audio tests set as an AudioThread's plug-in:
    `numChannels` in and out on one bus each, multiplies every channel by
    `gain`, and records each processBlock call (sizes, which channels arrived
    non-silent, the play head's position, the MIDI it got) without allocating.
    Channels from `fillFrom` on are overwritten with 0.7 after processing.
    On demand it holds blocks until released (see `holding`).
*/
class TestAudioPlugin : public juce::AudioPluginInstance
{
public:
    enum class MidiMode { echo, clear };

    explicit TestAudioPlugin (int numChannels = 2)
        : juce::AudioPluginInstance (BusesProperties()
                                         .withInput ("In", juce::AudioChannelSet::discreteChannels (numChannels))
                                         .withOutput ("Out", juce::AudioChannelSet::discreteChannels (numChannels)))
    {
    }

    struct Call
    {
        int numChannels = 0, numSamples = 0;
        // Bit c is set when channel c had any nonzero sample; the loop below stops at 32 channels,
        // so higher channels are never marked.
        juce::uint32 nonSilentChannels = 0;
        juce::AudioPlayHead::CurrentPositionInfo position;
        juce::AudioPlayHead::FrameRate frameRate;
        bool positionPresent = false;
        int midiEvents = 0, midiBytes = 0;
    };

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        if (holding.load())
        {
            ++heldBlocks;
            // The event resets itself after each wait, and a signal sent before the block arrives
            // is kept, so a release that comes early still lets the block through at once.
            released.wait (-1);
        }

        Call call;
        call.numChannels = buffer.getNumChannels();
        call.numSamples = buffer.getNumSamples();

        for (int c = 0; c < juce::jmin (32, buffer.getNumChannels()); ++c)
            if (buffer.getMagnitude (c, 0, buffer.getNumSamples()) > 0.0f)
                call.nonSilentChannels |= (1u << c);

        if (auto* head = getPlayHead())
        {
            if (auto info = head->getPosition())
            {
                // True only when all four of these values are present; every other field falls
                // back to -1, 0 or a default value when the host leaves it out.
                call.positionPresent = info->getBpm().hasValue() && info->getTimeInSamples().hasValue()
                                    && info->getPpqPosition().hasValue() && info->getFrameRate().hasValue();
                call.position.bpm = info->getBpm().orFallback (0.0);
                call.position.timeSigNumerator = info->getTimeSignature().orFallback (juce::AudioPlayHead::TimeSignature {}).numerator;
                call.position.timeSigDenominator = info->getTimeSignature().orFallback (juce::AudioPlayHead::TimeSignature {}).denominator;
                call.position.timeInSamples = info->getTimeInSamples().orFallback (-1);
                call.position.timeInSeconds = info->getTimeInSeconds().orFallback (-1.0);
                call.position.editOriginTime = info->getEditOriginTime().orFallback (-1.0);
                call.position.ppqPosition = info->getPpqPosition().orFallback (-1.0);
                call.position.ppqPositionOfLastBarStart = info->getPpqPositionOfLastBarStart().orFallback (-1.0);
                call.position.isPlaying = info->getIsPlaying();
                call.position.isRecording = info->getIsRecording();
                call.position.ppqLoopStart = info->getLoopPoints().orFallback (juce::AudioPlayHead::LoopPoints {}).ppqStart;
                call.position.ppqLoopEnd = info->getLoopPoints().orFallback (juce::AudioPlayHead::LoopPoints {}).ppqEnd;
                call.position.isLooping = info->getIsLooping();
                call.frameRate = info->getFrameRate().orFallback (juce::AudioPlayHead::FrameRate {});
            }
        }

        for (const auto metadata : midi)
        {
            ++call.midiEvents;
            call.midiBytes += metadata.numBytes;
        }

        // Gain is applied before the fill, so filled channels read exactly 0.7 whatever the gain.
        // For example, with two channels and fillFrom = 1, channel 0 comes out as 2 × input and
        // channel 1 as 0.7.
        buffer.applyGain (gain);

        for (int c = fillFrom; c < buffer.getNumChannels(); ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 0.7f, buffer.getNumSamples());

        // In echo mode the incoming MIDI is left in the buffer and goes out unchanged.
        if (midiMode == MidiMode::clear)
            midi.clear();

        auto index = numCalls.load();

        // Calls after the 512th still raise the count but are not stored, so calls keeps only the
        // first 512.
        if (index < (int) calls.size())
            calls[(size_t) index] = call;

        // The count is read and then stored rather than incremented in one step, so it is right
        // only while one processBlock runs at a time.
        numCalls = index + 1;
    }

    int getNumCalls() const          { return numCalls.load(); }
    // There is no bounds check: the index must be below both getNumCalls() and 512.
    Call getCall (int index) const   { return calls[(size_t) index]; }

    float gain = 2.0f;
    // This default is larger than any channel count, so no channel is filled until a test lowers
    // it.
    int fillFrom = 1 << 20;
    MidiMode midiMode = MidiMode::echo;

    /** While holding, a block stays in processBlock until `release` (an
        answer that is late on demand); `heldBlocks` counts those that did. */
    std::atomic<bool> holding { false };
    std::atomic<int> heldBlocks { 0 };
    // holding is cleared before the signal, so a block that arrives after release does not wait.
    void release()                   { holding = false; released.signal(); }

    void fillInPluginDescription (juce::PluginDescription& d) const override
    {
        d.name = getName();
        d.pluginFormatName = "Test";
    }

    const juce::String getName() const override                { return "Test Plugin"; }
    void prepareToPlay (double, int) override                  {}
    void releaseResources() override                           {}
    double getTailLengthSeconds() const override               { return 0.0; }
    bool acceptsMidi() const override                          { return true; }
    bool producesMidi() const override                         { return true; }
    juce::AudioProcessorEditor* createEditor() override        { return nullptr; }
    bool hasEditor() const override                            { return false; }
    int getNumPrograms() override                              { return 1; }
    int getCurrentProgram() override                           { return 0; }
    void setCurrentProgram (int) override                      {}
    const juce::String getProgramName (int) override           { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override     {}
    void setStateInformation (const void*, int) override       {}

private:
    juce::WaitableEvent released;
    std::array<Call, 512> calls;
    std::atomic<int> numCalls { 0 };
};

} // namespace qarn::test
