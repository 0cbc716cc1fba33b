#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include "AudioThread.h"
#include "PluginWindow.h"

/** One control connection of Hostling to one peer (a bridge plug-in instance,
    or Plexora). It hosts at most one plug-in for its peer, with the plug-in's
    audio thread and editor window.

    Created on the socket server's accept thread, owned by HostlingApplication's
    `connections`; every callback is delivered on the message thread.
*/
class HostlingConnection : public juce::InterprocessConnection,
                           public juce::AudioProcessorListener,
                           public juce::Timer,
                           public juce::ChangeBroadcaster,
                           public juce::AsyncUpdater
{
public:
    static constexpr juce::uint32 messageHeaderNumber = 0xf2b49e2c;

    explicit HostlingConnection (int pluginIndexToUse);
    ~HostlingConnection() override;

    void connectionMade() override;
    void connectionLost() override;
    void messageReceived (const juce::MemoryBlock& message) override;
    void timerCallback() override;
    void audioProcessorParameterChanged (juce::AudioProcessor*, int parameterIndex, float newValue) override;
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override;
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int parameterIndex) override;
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int parameterIndex) override;
    void handleAsyncUpdate() override;

    juce::AudioPluginFormatManager formatManager;
    std::unique_ptr<juce::AudioPluginInstance> wrappedPlugin;
    std::unique_ptr<AudioThread> audioThread;
    juce::AudioProcessorEditor* editor = nullptr;
    std::unique_ptr<PluginWindow> pluginWindow;
    int pluginIndex = 0;
    int latency = 0;
    bool dawInFocus = false;
    bool bridgeInFocus = false;
    juce::String pluginFormatName;
    juce::MemoryBlock replyBlock { 500 };
    juce::MemoryBlock notifyBlock { 500 };
    bool fromPlexora = false;
    int pendingEditorAction = 0;
    juce::WaitableEvent editorActionDone { false };
    bool parameterChangePending = false;
    int changedParameterIndex = 0;
    float changedParameterValue = 0.0f;
    juce::uint32 nativeParentHandle = 0;
    double scaleFactor = 1.0;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HostlingConnection)
};
