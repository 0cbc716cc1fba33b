// What a bridged copy trusts: the Hostling it reaches, the meeting folder of
// its user, and the display it opens.
#include <gtest/gtest.h>

#include "BridgeTestHost.h"
#include "Folders.h"
#include "ListeningSocketOwner.h"
#include "ForeignUser.h"
#include "TestPluginPaths.h"
#include "TestSupport.h"

#include <cstdlib>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
using namespace qarn;
using namespace qarn::test;
using Host = BridgeTestHost;

constexpr int blockSize = 256;

bool logHas (const juce::String& text)
{
    return Host::bridgeLog().loadFileAsString().contains (text);
}

/** Processes one block of a sine; returns the largest difference between the
    output and `gain` times the input. */
float processSine (juce::AudioPluginInstance& plugin, float gain)
{
    juce::AudioBuffer<float> input (2, blockSize);

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < blockSize; ++i)
            input.setSample (channel, i, 0.5f * std::sin ((float) i * 0.0627f));

    auto buffer = input;
    juce::MidiBuffer midi;
    plugin.processBlock (buffer, midi);

    float worst = 0.0f;

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < blockSize; ++i)
            worst = juce::jmax (worst, std::abs (buffer.getSample (channel, i) - gain * input.getSample (channel, i)));

    return worst;
}

/** This process's connections to X servers: its sockets whose peer is an X
    server's socket (abstract or in /tmp/.X11-unix). */
int xConnectionsOfThisProcess()
{
    int connections = 0;
    std::vector<int> descriptors;

    if (auto* entries = ::opendir ("/proc/self/fd"))
    {
        while (auto* entry = ::readdir (entries))
            if (entry->d_name[0] != '.')
                descriptors.push_back (std::atoi (entry->d_name));

        ::closedir (entries);
    }

    for (auto descriptor : descriptors)
    {
        sockaddr_un peer {};
        socklen_t length = sizeof (peer);

        if (::getpeername (descriptor, (sockaddr*) &peer, &length) != 0 || peer.sun_family != AF_UNIX
             || length <= (socklen_t) offsetof (sockaddr_un, sun_path))
            continue;

        // An abstract name starts with a zero byte.
        const auto pathLength = (size_t) length - offsetof (sockaddr_un, sun_path);
        std::string path (peer.sun_path + 1, pathLength > 1 ? pathLength - 1 : 0);

        if (path.find (".X11-unix/X") != std::string::npos)
            ++connections;
    }

    return connections;
}

class BridgeTrust  : public ::testing::Test
{
protected:
    void TearDown() override
    {
        EXPECT_TRUE (Host::runUntil ([] { return Host::runningHostlings().isEmpty(); }, 20000))
            << "a Hostling outlived its instances";
    }

    static juce::File effectCopy()
    {
        auto description = Host::describe (TestPluginPaths::effectVst2());
        EXPECT_EQ (description.name, TestPluginPaths::effectName);
        return Host::bridge (description);
    }
};

//==============================================================================
// The kernel is asked about the one port or the one connection, and names
// this process's user and its very sockets, for IPv4 and dual-stack IPv6
// listeners alike; a connection that does not exist is none.
TEST (SocketOwners, ListenersAndConnectionsAreFoundWithTheirUserAndSocket)
{
    constexpr juce::uint32 loopback = 0x7f000001;

    for (const auto family : { AF_INET, AF_INET6 })
    {
        SCOPED_TRACE (family == AF_INET ? "IPv4 listener" : "IPv6 listener");
        const auto listening = ::socket (family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE (listening, 0);

        sockaddr_storage address {};
        socklen_t size = 0;

        if (family == AF_INET)
        {
            auto& v4 = reinterpret_cast<sockaddr_in&> (address);
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr = htonl (loopback);
            size = sizeof (v4);
        }
        else
        {
            const int both = 0;
            ::setsockopt (listening, IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof (both));
            auto& v6 = reinterpret_cast<sockaddr_in6&> (address);
            v6.sin6_family = AF_INET6;
            v6.sin6_addr = in6addr_any;
            size = sizeof (v6);
        }

        ASSERT_EQ (::bind (listening, reinterpret_cast<sockaddr*> (&address), size), 0);
        ASSERT_EQ (::listen (listening, 4), 0);
        ASSERT_EQ (::getsockname (listening, reinterpret_cast<sockaddr*> (&address), &size), 0);
        const int port = ntohs (family == AF_INET ? reinterpret_cast<sockaddr_in&> (address).sin_port
                                                  : reinterpret_cast<sockaddr_in6&> (address).sin6_port);

        const auto listeners = ListeningSocketOwner::findListeners (port);
        ASSERT_EQ (listeners.size(), 1);
        EXPECT_EQ (listeners[0].user, ::getuid());
        EXPECT_TRUE (ListeningSocketOwner::processHoldsSocket ((int) ::getpid(), listeners[0].inode));

        juce::String holder;
        EXPECT_EQ (ListeningSocketOwner::check (port, (int) ::getpid(), holder), ListeningSocketOwner::Verdict::thatProcess) << holder;

        const auto client = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in server {};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl (loopback);
        server.sin_port = htons ((juce::uint16) port);
        ASSERT_EQ (::connect (client, reinterpret_cast<sockaddr*> (&server), sizeof (server)), 0);

        sockaddr_in own {};
        socklen_t ownSize = sizeof (own);
        ASSERT_EQ (::getsockname (client, reinterpret_cast<sockaddr*> (&own), &ownSize), 0);

        const auto connection = ListeningSocketOwner::findConnection (loopback, ntohs (own.sin_port), loopback, port);
        ASSERT_TRUE (connection.has_value());
        EXPECT_EQ (connection->user, ::getuid());
        EXPECT_TRUE (ListeningSocketOwner::processHoldsSocket ((int) ::getpid(), connection->inode));
        EXPECT_NE (connection->inode, listeners[0].inode);

        ::close (client);
        ::close (listening);
        EXPECT_TRUE (ListeningSocketOwner::findListeners (port).isEmpty());
    }

    EXPECT_FALSE (ListeningSocketOwner::findConnection (loopback, 1, loopback, 2).has_value());
}

TEST_F (BridgeTrust, AListenerOfAnotherUserOnHostlingsPortGetsNothing)
{
    if (! ForeignUser::available())
        GTEST_SKIP() << "needs root to listen as another user";

    ForeignListener listener;
    ASSERT_TRUE (listener.isListening());

    // This process's record names a live child of it (the listener) and the
    // listener's port, as if that were its Hostling: a copy that trusted the
    // record would connect there and send its requests.
    juce::String problem;
    ASSERT_NE (Folders::meetingFolder (problem), juce::File()) << problem;
    ASSERT_TRUE (Host::recordFile ("x86_64").replaceWithText (juce::String (listener.getPid()) + " "
                                                               + juce::String (listener.getPort()) + " 1\n"));

    auto plugin = Host::load (effectCopy());
    ASSERT_NE (plugin, nullptr);

    EXPECT_TRUE (logHas ("Refused to connect to Hostling " + juce::String (listener.getPid()) + ": port "
                           + juce::String (listener.getPort()) + " is held by another user ("
                           + juce::String ((int) ForeignUser::uid) + "). Nothing was sent to it."))
        << Host::bridgeLog().loadFileAsString();
    EXPECT_EQ (listener.connectionsOnPort(), 0);
    EXPECT_EQ (listener.bytesSentToPort(), 0);
    EXPECT_EQ (::kill (listener.getPid(), 0), 0) << "the copy ended a process that is not its Hostling";

    // The false record is dropped: the next instance (the host makes one to
    // describe the copy and one to use it) starts a Hostling of its own and
    // plays through it.
    EXPECT_NE (Host::readRecord ("x86_64").processId, (int) listener.getPid());
    auto next = Host::load (effectCopy());
    ASSERT_NE (next, nullptr);
    next->prepareToPlay (44100.0, blockSize);
    EXPECT_LT (processSine (*next, 1.0f), 1.0e-6f);
    EXPECT_EQ (Host::runningHostlings().size(), 1);
    EXPECT_EQ (listener.connectionsOnPort(), 0);
}

//==============================================================================
TEST_F (BridgeTrust, AForeignLinkedOrOpenMeetingFolderIsRefusedAndNothingStarts)
{
    if (! ForeignUser::available())
        GTEST_SKIP() << "needs root to make a folder of another user";

    const auto runtime = juce::File::getSpecialLocation (juce::File::tempDirectory)
                             .getNonexistentChildFile ("bridge-runtime", {}, false);
    ASSERT_TRUE (runtime.createDirectory());
    ::chmod (runtime.getFullPathName().toRawUTF8(), 0700);
    ScopedEnvironment runtimeFolder ("XDG_RUNTIME_DIR", runtime.getFullPathName().toRawUTF8());

    const auto meeting = runtime.getChildFile ("QARNBridge");
    const auto elsewhere = runtime.getChildFile ("elsewhere");

    struct Case
    {
        const char* name;
        std::function<bool()> make;
        juce::String problem;
    };

    const Case cases[] = {
        { "another user's folder",
          [&] { return meeting.createDirectory() && ForeignUser::chownToForeign (meeting); },
          "belongs to another user (" + juce::String ((int) ForeignUser::uid) + ")" },
        { "a link to a folder of this user",
          [&] { return elsewhere.createDirectory() && ::chmod (elsewhere.getFullPathName().toRawUTF8(), 0700) == 0
                         && ::symlink (elsewhere.getFullPathName().toRawUTF8(), meeting.getFullPathName().toRawUTF8()) == 0; },
          "is a symbolic link, which is not followed" },
        { "a folder open to every user",
          [&] { return meeting.createDirectory() && ::chmod (meeting.getFullPathName().toRawUTF8(), 0777) == 0; },
          "is open to other users (mode 0777)" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (c.make());

        {
            auto plugin = Host::load (effectCopy());
            ASSERT_NE (plugin, nullptr);
            EXPECT_TRUE (logHas ("Hostling could not be started for \"" + juce::String (TestPluginPaths::effectName)
                                   + "\": the folder " + meeting.getFullPathName() + " " + c.problem))
                << Host::bridgeLog().loadFileAsString();
            EXPECT_TRUE (Host::runningHostlings().isEmpty());

            // Silent, and its editor explains (it shows the problem page).
            plugin->prepareToPlay (44100.0, blockSize);
            EXPECT_LT (processSine (*plugin, 0.0f), 1.0e-6f);
            std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
            ASSERT_NE (editor, nullptr);
            EXPECT_TRUE (Host::runUntil ([&] { return editor->getWidth() == 520; }));
        }

        EXPECT_EQ (elsewhere.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0)
            << "something was written through the link";
        ::unlink (meeting.getFullPathName().toRawUTF8());
        meeting.deleteRecursively();
        elsewhere.deleteRecursively();
    }

    runtime.deleteRecursively();
}

//==============================================================================
// A headless workstation (an export, a render server) loads and renders the
// copy without a display; the copy opens none, so a display that goes away
// cannot take the workstation with it. Only an editor opens one.
TEST_F (BridgeTrust, ALoadedAndRenderingCopyOpensNoDisplay)
{
    // The host's own connection is made before counting.
    juce::Desktop::getInstance().getDisplays();
    const auto* givenDisplay = std::getenv ("DISPLAY");
    ASSERT_NE (givenDisplay, nullptr) << "the bridge tests run under an X server";
    const auto copy = effectCopy();

    for (const bool withDisplay : { true, false })
    {
        SCOPED_TRACE (withDisplay ? "DISPLAY given" : "no DISPLAY");
        ScopedEnvironment display ("DISPLAY", withDisplay ? givenDisplay : nullptr);
        const auto before = xConnectionsOfThisProcess();

        auto plugin = Host::load (copy);
        ASSERT_NE (plugin, nullptr);

        // Rendered as an export renders, so that every block is answered
        // however busy the machine is (in real time a late block is silent).
        plugin->setNonRealtime (true);
        plugin->prepareToPlay (44100.0, blockSize);

        for (int block = 0; block < 8; ++block)
            EXPECT_LT (processSine (*plugin, 1.0f), 1.0e-6f);

        EXPECT_EQ (xConnectionsOfThisProcess(), before);
        EXPECT_EQ (plugin->hasEditor(), withDisplay);
        plugin->releaseResources();
        plugin.reset();
        EXPECT_TRUE (Host::runUntil ([] { return Host::runningHostlings().isEmpty(); }, 20000));
    }
}

} // namespace
