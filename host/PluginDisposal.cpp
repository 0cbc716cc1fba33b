#include "PluginDisposal.h"

#include <atomic>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qarn::PluginDisposal
{

namespace
{
    /** The instances waiting, and an event descriptor whose callback runs at
        most once per turn of the message loop. */
    struct Waiting
    {
        std::vector<std::unique_ptr<juce::AudioPluginInstance>> letGo, due;
        int eventFd = -1;

        void signal()
        {
            const uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write (eventFd, &one, sizeof (one));
        }

        /** The descriptor's callback. An instance let go on turn N is moved
            to `due` on turn N or later, and deleted on a later turn than that. */
        void onTurn()
        {
            uint64_t count = 0;
            [[maybe_unused]] const auto got = ::read (eventFd, &count, sizeof (count));

            auto deleting = std::move (due);
            due = std::move (letGo);
            letGo.clear();

            if (! due.empty())
                signal();

            deleting.clear();
        }

        bool ensureRegistered()
        {
            if (eventFd >= 0)
                return true;

            eventFd = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);

            if (eventFd < 0)
                return false;

            juce::LinuxEventLoop::registerFdCallback (eventFd, [this] (int) { onTurn(); });
            return true;
        }
    };

    // Never destroyed: an instance still waiting when the process ends is not
    // deleted after the framework has shut down.
    Waiting& waiting()
    {
        static auto* instance = new Waiting();
        return *instance;
    }

    bool isVst3 (juce::AudioPluginInstance& instance)
    {
        return instance.getPluginDescription().pluginFormatName == "VST3";
    }
}

void deleteLater (std::unique_ptr<juce::AudioPluginInstance> instance)
{
    if (instance == nullptr)
        return;

    auto& w = waiting();

    // Any other instance, or one that cannot wait, is deleted on return.
    if (! isVst3 (*instance) || ! w.ensureRegistered())
        return;

    w.letGo.push_back (std::move (instance));
    w.signal();
}

void deleteAllNow()
{
    auto& w = waiting();
    w.due.clear();
    w.letGo.clear();
}

namespace
{
    std::atomic<bool> anyAbandoned { false };
}

void abandon (std::unique_ptr<juce::AudioPluginInstance> instance)
{
    if (instance == nullptr)
        return;

    anyAbandoned = true;
    instance.release();
}

bool mustEndWithoutUnloading()
{
    return anyAbandoned;
}

} // namespace qarn::PluginDisposal
