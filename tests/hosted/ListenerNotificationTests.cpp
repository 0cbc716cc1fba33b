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
TEST (ListenerNotifications, ReportsFromAnyThreadAreSentByTheMessageThreadInTheirOrder)
{
    TemporaryHome home;
    juce::ScopedJuceInitialiser_GUI gui;

    juce::StreamingSocket listener;
    ASSERT_TRUE (listener.createListener (0, "127.0.0.1"));

    HostlingConnection connection (7);
    ASSERT_TRUE (connection.connectToSocket ("127.0.0.1", listener.getBoundPort(), 5000));
    RawControlSocket peer (std::unique_ptr<juce::StreamingSocket> (listener.waitForNextConnection()));

    // As a plug-in's audio thread reports a gesture with its values.
    std::thread pluginThread ([&]
    {
        connection.getHostedPlugin().audioProcessorParameterChangeGestureBegin (nullptr, 9);
        connection.getHostedPlugin().audioProcessorParameterChanged (nullptr, 3, 0.25f);
        connection.getHostedPlugin().audioProcessorParameterChanged (nullptr, 5, 0.75f);
        connection.getHostedPlugin().audioProcessorParameterChangeGestureEnd (nullptr, 9);
    });
    pluginThread.join();

    // Nothing is sent from the plug-in's thread; the message loop sends it all.
    deliverPendingMessages();

    juce::StringArray received;

    while (received.size() < 4)
    {
        juce::MemoryBlock body;
        ASSERT_TRUE (peer.readFrame (body, 20000));
        auto element = BinaryXmlEnvelope::decode (body);
        ASSERT_NE (element, nullptr);
        received.add (element->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()));
    }

    EXPECT_EQ (received, juce::StringArray ({ "<ChangeGestureBegin parameterIndex=\"9\"/>",
                                              "<ParameterChanged parameterIndex=\"3\" newValue=\"0.25\"/>",
                                              "<ParameterChanged parameterIndex=\"5\" newValue=\"0.75\"/>",
                                              "<ChangeGestureEnd parameterIndex=\"9\"/>" }));

    connection.disconnect();
}
