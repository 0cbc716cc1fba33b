#include <gtest/gtest.h>
#include "BinaryXmlEnvelope.h"
#include "HostlingConnection.h"
#include "RawControlSocket.h"
#include "TestSupport.h"

#include <thread>

using namespace qarn;
using namespace qarn::test;

// A HostlingConnection in this process, connected to a frame-level peer, so
// the plug-in's listener callbacks can be called in a known order relative
// to the message thread.
TEST (ListenerNotifications, ChangesBeforeTheMessageThreadRunsAreSentOnceAndGesturesAtOnce)
{
    TemporaryHome home;
    juce::ScopedJuceInitialiser_GUI gui;

    juce::StreamingSocket listener;
    ASSERT_TRUE (listener.createListener (0, "127.0.0.1"));

    HostlingConnection connection (7);
    ASSERT_TRUE (connection.connectToSocket ("127.0.0.1", listener.getBoundPort(), 5000));
    RawControlSocket peer (std::unique_ptr<juce::StreamingSocket> (listener.waitForNextConnection()));

    connection.audioProcessorParameterChanged (nullptr, 3, 0.25f);
    connection.audioProcessorParameterChanged (nullptr, 5, 0.75f);
    deliverPendingMessages();

    // A gesture from another thread is sent there and then, with no message
    // loop running; it marks the end of what the update has sent.
    std::thread pluginThread ([&] { connection.audioProcessorParameterChangeGestureBegin (nullptr, 9); });
    pluginThread.join();

    std::vector<std::unique_ptr<juce::XmlElement>> changes;

    for (;;)
    {
        juce::MemoryBlock body;
        ASSERT_TRUE (peer.readFrame (body, 20000));
        auto element = BinaryXmlEnvelope::decode (body);
        ASSERT_NE (element, nullptr);

        if (element->hasTagName ("ChangeGestureBegin"))
        {
            EXPECT_EQ (element->getIntAttribute ("parameterIndex"), 9);
            break;
        }

        ASSERT_TRUE (element->hasTagName ("ParameterChanged")) << element->getTagName();
        changes.push_back (std::move (element));
    }

    ASSERT_EQ (changes.size(), 1u);
    EXPECT_EQ (changes[0]->getIntAttribute ("parameterIndex"), 5);
    EXPECT_DOUBLE_EQ (changes[0]->getDoubleAttribute ("newValue"), 0.75);

    connection.disconnect();
}
