/*
 * Keeps one small record per Hostling process in an owner-only file that each copy maps, so all
 * copies read the same state word and counters. `open` maps the file and starts a watcher thread;
 * `close` wakes and joins it, unmaps the record and deletes the file once the state is gone. A
 * caller adds to the attention word and wakes it. The watcher then reads the process state from
 * /proc, stores it unless gone is already set, and moves the verdict word up to the attention
 * count it saw. `askForVerdict` waits on the verdict word until it covers its own request or its
 * time runs out.
 */
#include "HostlingHealth.h"
#include "Folders.h"
#include "MonotonicClock.h"
#include "SharedAudioRegion.h"
#include "SharedHostling.h"

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qarn
{

namespace
{
    // One word per cache line: the state, the attention asked for, the
    // attention answered, and the two counters.
    constexpr int stateOffset = 0;
    constexpr int attentionOffset = 64;
    constexpr int verdictOffset = 128;
    // The two counters share one cache line, four bytes apart.
    constexpr int fullWaitsOffset = 192;
    constexpr int silentBlocksOffset = 196;
    // The file is grown to this size when it is shorter, and the whole of it is mapped.
    constexpr size_t recordSize = 4096;

    // While Hostling is stopped, how often the watcher looks whether it runs again.
    constexpr int stoppedPollMs = 20;
    // Even with nothing asked, the idle watcher wakes this often and looks at `watching` again.
    constexpr int idleWaitMs = 500;

    // Compares counters across wrap-around: for a=2 and b=0xFFFFFFFF the difference is 3 as a
    // signed value, so 2 counts as after.
    bool isAfter (juce::uint32 a, juce::uint32 b) noexcept     { return (juce::int32) (a - b) > 0; }
}

HostlingHealth::~HostlingHealth()
{
    close();
}

juce::File HostlingHealth::fileFor (int hostlingProcessId)
{
    juce::String problem;
    const auto folder = Folders::meetingFolder (problem);

    if (folder == juce::File())
        return {};

    // For a workstation process 1200 and Hostling 3400, the name is "1200-health-3400". An empty
    // File means the meeting folder could not be had.
    return folder.getChildFile (juce::String ((int) ::getpid()) + "-health-" + juce::String (hostlingProcessId));
}

bool HostlingHealth::open (int hostlingProcessId)
{
    // Opening the process already mapped does nothing; any other process first closes the current
    // record.
    if (isOpen() && processId == hostlingProcessId)
        return true;

    close();

    if (hostlingProcessId <= 0)
        return false;

    // The folder is the meeting folder the shared Hostling's records live in,
    // checked there: owner-only, never a link.
    const auto file = fileFor (hostlingProcessId);

    if (file == juce::File())
        return false;

    struct stat info {};

    const auto fd = ::open (file.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);

    if (fd < 0)
        return false;

    void* mapping = MAP_FAILED;

    // Maps only a regular file owned by this user with no group or other permissions. The
    // descriptor is closed either way, because the mapping outlives it.
    if (::fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && info.st_uid == ::getuid()
         && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0
         && ((size_t) info.st_size >= recordSize || ::ftruncate (fd, (off_t) recordSize) == 0))
        mapping = ::mmap (nullptr, recordSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);

    ::close (fd);

    if (mapping == MAP_FAILED)
        return false;

    base = static_cast<juce::uint8*> (mapping);
    processId = hostlingProcessId;
    watching = true;
    watcher = std::thread ([this] { watch(); });
    return true;
}

void HostlingHealth::close()
{
    if (base == nullptr)
        return;

    watching = false;
    // Cuts the watcher's futex wait short, so the join does not wait up to `idleWaitMs`.
    SharedAudioSignal::wake (base + attentionOffset);

    if (watcher.joinable())
        watcher.join();

    // The record of a Hostling that is gone serves no one any more.
    if (getState() == gone)
        fileFor (processId).deleteFile();

    ::munmap (base, recordSize);
    base = nullptr;
    processId = 0;
}

const juce::uint32* HostlingHealth::stateWord() const noexcept
{
    return base != nullptr ? reinterpret_cast<const juce::uint32*> (base + stateOffset) : nullptr;
}

juce::uint32* HostlingHealth::attentionWord() const noexcept
{
    return base != nullptr ? reinterpret_cast<juce::uint32*> (base + attentionOffset) : nullptr;
}

HostlingHealth::State HostlingHealth::getState() const noexcept
{
    // With no record, serving is reported, so callers behave as though Hostling runs.
    return base != nullptr ? (State) SharedAudioSignal::load (base + stateOffset) : serving;
}

void HostlingHealth::askForVerdictSoon() noexcept
{
    if (base == nullptr)
        return;

    __atomic_add_fetch (reinterpret_cast<juce::uint32*> (base + attentionOffset), 1u, __ATOMIC_ACQ_REL);
    SharedAudioSignal::wake (base + attentionOffset);
}

HostlingHealth::State HostlingHealth::askForVerdict (int waitMs) noexcept
{
    if (base == nullptr)
        return serving;

    // `target` is this request's number; the verdict answers it once the verdict is no longer
    // before it.
    const auto target = __atomic_add_fetch (reinterpret_cast<juce::uint32*> (base + attentionOffset), 1u, __ATOMIC_ACQ_REL);
    SharedAudioSignal::wake (base + attentionOffset);

    const auto deadline = MonotonicClock::deadlineIn (waitMs);

    for (;;)
    {
        const auto verdict = SharedAudioSignal::load (base + verdictOffset);

        if (! isAfter (target, verdict))
            break;

        const auto remaining = MonotonicClock::remainingMs (deadline);

        if (remaining <= 0)
            break;

        // Sleeps only while the verdict is unchanged, and checks again after each answer from any
        // watcher.
        SharedAudioSignal::waitWhileEqual (base + verdictOffset, verdict, remaining);
    }

    // The state is returned whether or not the verdict came in time.
    return getState();
}

void HostlingHealth::noteFullWait() noexcept
{
    if (base != nullptr)
        __atomic_add_fetch (reinterpret_cast<juce::uint32*> (base + fullWaitsOffset), 1u, __ATOMIC_RELAXED);
}

void HostlingHealth::noteSilentBlock() noexcept
{
    if (base != nullptr)
        __atomic_add_fetch (reinterpret_cast<juce::uint32*> (base + silentBlocksOffset), 1u, __ATOMIC_RELAXED);
}

juce::uint32 HostlingHealth::getFullWaits() const noexcept
{
    return base != nullptr ? SharedAudioSignal::load (base + fullWaitsOffset) : 0;
}

juce::uint32 HostlingHealth::getSilentBlocks() const noexcept
{
    return base != nullptr ? SharedAudioSignal::load (base + silentBlocksOffset) : 0;
}

HostlingHealth::State HostlingHealth::inspect (int hostlingProcessId)
{
    // Reaps it too when it is a child that has ended.
    if (! SharedHostling::isAlive (hostlingProcessId))
        return gone;

    char text[512] = {};
    const auto path = "/proc/" + juce::String (hostlingProcessId) + "/stat";
    const auto fd = ::open (path.toRawUTF8(), O_RDONLY | O_CLOEXEC);

    if (fd < 0)
        return gone;

    const auto size = ::read (fd, text, sizeof (text) - 1);
    ::close (fd);

    // The last ')' ends the command name, which may itself contain ')'; the state letter follows
    // it after one space.
    const auto* nameEnd = size > 0 ? std::strrchr (text, ')') : nullptr;

    // A stat line that cannot be read this way counts as serving.
    if (nameEnd == nullptr || nameEnd[1] != ' ')
        return serving;

    switch (nameEnd[2])
    {
        case 'T': case 't':     return stopped;
        case 'Z': case 'X':     return gone;
        default:                return serving;
    }
}

void HostlingHealth::watch()
{
    auto* stateField = base + stateOffset;
    auto* attention = base + attentionOffset;
    auto* verdict = base + verdictOffset;
    // Starts at the current count, so only requests made after the watcher began lead to an
    // inspection.
    auto answered = SharedAudioSignal::load (attention);

    while (watching.load())
    {
        const auto state = (State) SharedAudioSignal::load (stateField);
        const auto asked = SharedAudioSignal::load (attention);

        if (asked == answered && state != stopped)
        {
            SharedAudioSignal::waitWhileEqual (attention, asked, idleWaitMs);
            continue;
        }

        // While stopped with nothing asked, polls every `stoppedPollMs`, so a process that runs
        // again is noticed.
        if (asked == answered)
            SharedAudioSignal::waitWhileEqual (attention, asked, stoppedPollMs);

        if (! watching.load())
            break;

        // Read before inspecting, so a request that arrives during the inspection stays unanswered
        // and causes another round.
        const auto seen = SharedAudioSignal::load (attention);

        // Gone is for good; stopped and serving follow the process.
        if ((State) SharedAudioSignal::load (stateField) != gone)
        {
            const auto found = inspect (processId);

            if (found != (State) SharedAudioSignal::load (stateField))
                SharedAudioSignal::store (stateField, found);
        }

        answered = seen;

        // The verdict word only moves forward, whichever watcher answers first.
        auto current = SharedAudioSignal::load (verdict);

        // A failed exchange reloads `current`; the loop ends when another watcher has already
        // stored a value not before `seen`.
        while (isAfter (seen, current)
                && ! __atomic_compare_exchange_n (reinterpret_cast<juce::uint32*> (verdict), &current, seen, false,
                                                  __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        {
        }

        SharedAudioSignal::wake (verdict);
    }
}

} // namespace qarn
