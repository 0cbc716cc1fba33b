// Fuzz harness: the control protocol's envelope decoder with the dispatcher
// behind it. Each input is one frame body handed to messageReceived on the
// message thread, as the framework delivers it; the first byte chooses a
// connection with or without a hosted plug-in. The connections have no
// socket, so replies are encoded and dropped.
#include "HostlingConnection.h"
#include "FuzzPlugin.h"

#include <cstdlib>

namespace
{
    struct Harness
    {
        Harness()
        {
            withoutPlugin = std::make_unique<qarn::HostlingConnection> (1);
            withPlugin = std::make_unique<qarn::HostlingConnection> (2);
            withPlugin->getHostedPlugin().adoptPlugin (std::make_unique<qarn::fuzz::FuzzPlugin>());
        }

        juce::ScopedJuceInitialiser_GUI juce;
        std::unique_ptr<qarn::HostlingConnection> withoutPlugin, withPlugin;
    };

    Harness* harness = nullptr;
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // Hostling runs as a standalone application, and the framework sets up
    // its display connection for one: Xlib made safe for threads, and the
    // framework's own X error handlers, which let a failed request (a window
    // property read from a window that is going away) fail quietly where
    // Xlib's default handler would end the process. The harness is no
    // application, so it claims to be one before the display is opened; the
    // factory is never called.
    juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };

    // The log goes to a HOME of the harness's own (scripts/fuzz.sh sets one).
    harness = new Harness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;

    auto& connection = (data[0] & 1) != 0 ? *harness->withPlugin : *harness->withoutPlugin;

    // A body of exactly the input's size, so that any read past it shows.
    juce::MemoryBlock body (data + 1, size - 1);
    connection.messageReceived (body);

    // Messages that the dispatcher posted (quit requests, async updates) are
    // delivered now and then, so they do not pile up.
    static int counter = 0;

    if (++counter % 1024 == 0)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (0);

    return 0;
}
