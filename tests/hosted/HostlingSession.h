#pragma once

#include "ControlConnection.h"
#include "HostlingProcess.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <cmath>

namespace qarn::test
{

/** The position record of a workstation that is not playing. */
inline juce::AudioPlayHead::CurrentPositionInfo stoppedPosition()
{
    juce::AudioPlayHead::CurrentPositionInfo position;
    position.resetToDefault();
    return position;
}

/** Streams stereo blocks of a ramp through a peer's audio client (the pipes
    or the shared region) to an effect at gain 0.5. Returns what went wrong,
    or an empty text when every block came back halved within `tolerance`. */
template <typename AudioClient>
juce::String streamHalvedBlocks (AudioClient& client, int pluginIndex, int numBlocks, int blockSize, float tolerance)
{
    juce::AudioBuffer<float> input (2, blockSize), output (2, blockSize);
    juce::MidiBuffer midiIn, midiOut;

    for (int block = 0; block < numBlocks; ++block)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                input.setSample (ch, i, 0.001f * (float) ((i + block + pluginIndex % 97) % 400) - 0.2f);

        if (! client.process (input, 2, blockSize, stoppedPosition(), midiIn, output, midiOut))
            return "block " + juce::String (block) + " not answered";

        if (std::abs (output.getSample (1, blockSize - 1) - 0.5f * input.getSample (1, blockSize - 1)) > tolerance)
            return "block " + juce::String (block) + " not halved";
    }

    return {};
}

/** A real Hostling on a free port in its own temporary HOME, and a way to
    open peer connections to it.
*/
class HostlingSession
{
public:
    HostlingSession()
        : port (findFreePort()),
          hostling (juce::StringArray { juce::String (port) })
    {
        ready = hostling.started && waitForListeningPort (port, 20000);
    }

    std::unique_ptr<ControlConnection> connect()
    {
        auto connection = std::make_unique<ControlConnection>();
        return connection->connect (port, 10000) ? std::move (connection) : nullptr;
    }

    /** Opens a connection and creates the plug-in in it; null when either fails. */
    std::unique_ptr<ControlConnection> connectWithPlugin (const juce::String& pluginName,
                                                          std::unique_ptr<juce::XmlElement>* replyOut = nullptr)
    {
        auto connection = connect();

        if (connection == nullptr)
            return nullptr;

        auto reply = connection->sendPluginName (pluginName, false, 120000);

        if (reply == nullptr || reply->hasAttribute ("creationFailed"))
            return nullptr;

        if (replyOut != nullptr)
            *replyOut = std::move (reply);

        return connection;
    }

    const int port;
    HostlingProcess hostling;
    bool ready = false;
};

} // namespace qarn::test
