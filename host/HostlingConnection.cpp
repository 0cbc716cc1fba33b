#include "HostlingConnection.h"
#include "DiagnosticLog.h"

HostlingConnection::HostlingConnection (int pluginIndexToUse)
    : juce::InterprocessConnection (true, messageHeaderNumber),
      pluginIndex (pluginIndexToUse)
{
    formatManager.addFormat (new juce::VSTPluginFormat());
    formatManager.addFormat (new juce::VST3PluginFormat());
}

HostlingConnection::~HostlingConnection()
{
    disconnect();
    audioThread.reset();
    writeToLogFile ("connection deleted: " + juce::String (pluginIndex));
}

void HostlingConnection::connectionMade()
{
    writeToLogFile ("connectionMade: " + juce::String (pluginIndex));
}

void HostlingConnection::connectionLost()
{
    writeToLogFile ("connectionLost: " + juce::String (pluginIndex));
    sendChangeMessage();
}

void HostlingConnection::messageReceived (const juce::MemoryBlock&)
{
}

void HostlingConnection::timerCallback()
{
}

void HostlingConnection::audioProcessorParameterChanged (juce::AudioProcessor*, int, float)
{
}

void HostlingConnection::audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&)
{
}

void HostlingConnection::audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int)
{
}

void HostlingConnection::audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int)
{
}

void HostlingConnection::handleAsyncUpdate()
{
}
