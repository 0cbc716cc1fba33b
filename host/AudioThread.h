#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** The audio worker of one connection: serves the connection's audio pipe pair,
    one block frame per audio block, and runs the hosted plug-in on each block.
    Owned by its HostlingConnection; deleted before the plug-in it calls.
*/
class AudioThread : public juce::Thread
{
public:
    explicit AudioThread (int pluginIndex);
    ~AudioThread() override;

    void run() override;

    juce::AudioPluginInstance* plugin = nullptr;
    int pipeIndex = 0;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioThread)
};
