#include "AudioThread.h"

AudioThread::AudioThread (int pluginIndex)
    : juce::Thread ("QARNAudioThread" + juce::String (pluginIndex)),
      pipeIndex (pluginIndex)
{
}

AudioThread::~AudioThread()
{
    stopThread (10000);
}

void AudioThread::run()
{
}
