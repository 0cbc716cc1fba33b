#include <gtest/gtest.h>
#include "ControlConnection.h"
#include "RawControlSocket.h"
#include "TestSupport.h"

#include <csignal>

using namespace qarn;
using namespace qarn::test;

namespace
{
    /** A peer that accepts one connection and then does what the case asks:
        never reads, or closes at once. */
    struct SilentPeer
    {
        SilentPeer()
        {
            port = findFreePort();
            EXPECT_TRUE (listener.createListener (port, "127.0.0.1"));
        }

        std::unique_ptr<juce::StreamingSocket> accept()
        {
            return std::unique_ptr<juce::StreamingSocket> (listener.waitForNextConnection());
        }

        int port = 0;
        juce::StreamingSocket listener;
    };

    /** SIGPIPE as a workstation may leave it: ending the process. */
    struct DefaultSigpipe
    {
        DefaultSigpipe()    { previous = std::signal (SIGPIPE, SIG_DFL); }
        ~DefaultSigpipe()   { std::signal (SIGPIPE, previous); }
        void (*previous) (int);
    };

    juce::MemoryBlock bigBody()
    {
        return juce::MemoryBlock (32 * 1024 * 1024, true);
    }
}

TEST (ControlConnectionBounds, APeerThatDoesNotReadEndsTheConnectionAtTheSendDeadline)
{
    SilentPeer peer;
    ControlConnection client;
    ASSERT_TRUE (client.connect (peer.port));
    auto accepted = peer.accept();
    ASSERT_NE (accepted, nullptr);

    // The frame cannot fit in the socket buffers: the send gives up at its
    // deadline instead of waiting for a reader, and the connection ends, since
    // the stream would be cut inside a frame.
    client.sendTimeoutMs = 200;
    EXPECT_FALSE (client.sendRawBody (bigBody()));
    EXPECT_TRUE (client.waitForDisconnection (10000));
    EXPECT_FALSE (client.isOpen());
}

TEST (ControlConnectionBounds, SendingToAPeerThatHasGoneFailsWithoutSigpipe)
{
    const DefaultSigpipe sigpipe;
    SilentPeer peer;

    {
        ControlConnection client;
        ASSERT_TRUE (client.connect (peer.port));
        peer.accept().reset();

        // Until the loss is seen, sends may still go into the socket; after
        // that each one fails, and none ends the process.
        ASSERT_TRUE (client.waitForDisconnection (10000));

        juce::XmlElement element ("setParameter");
        element.setAttribute ("index", 0);

        for (int i = 0; i < 50; ++i)
            EXPECT_FALSE (client.send (element));

        EXPECT_FALSE (client.sendRawBody (bigBody()));
    }

    {
        RawControlSocket raw;
        ASSERT_TRUE (raw.connect (peer.port));
        peer.accept().reset();

        bool failed = false;

        for (int i = 0; i < 1000 && ! failed; ++i)
            failed = ! raw.sendFrame (juce::MemoryBlock (4096, true));

        EXPECT_TRUE (failed);
    }
}

TEST (ControlConnectionBounds, ARawFrameToAPeerThatDoesNotReadGivesUpAtItsDeadline)
{
    SilentPeer peer;
    RawControlSocket raw;
    ASSERT_TRUE (raw.connect (peer.port));
    auto accepted = peer.accept();
    ASSERT_NE (accepted, nullptr);

    raw.sendTimeoutMs = 200;
    EXPECT_FALSE (raw.sendFrame (bigBody()));
}
