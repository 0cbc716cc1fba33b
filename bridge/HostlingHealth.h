#pragma once

#include <juce_core/juce_core.h>
#include <atomic>
#include <thread>

namespace qarn
{

/** What every bridged instance in one workstation process knows about the
    Hostling that serves it: serving, stopped (a stop signal, or a debugger)
    or gone. Copies are separate shared objects that share no memory, so the
    knowledge lives in a small owner-only file mapped by each of them
    (`<process>-health-<Hostling's process>` in the meeting folder).

    The audio thread only reads and adds to words of the mapping and wakes
    a futex: it never locks, allocates or reads a file. Looking at the
    process (its /proc state) is the watcher thread's part: it does so when
    an exchange asks (`askForVerdict`, after a wait that reached its bound)
    and, while Hostling is stopped, every few milliseconds until it runs
    again.

    The rule for the audio path:
    - a block that is late in real time is not a fault of Hostling: its
      exchange asks for a verdict, and as long as the process runs, the next
      blocks wait again;
    - a Hostling found stopped or gone costs no further wait at all: every
      instance sees the word and is silent at once, until the process runs
      again (stopped) or a fresh Hostling is started (gone).
*/
class HostlingHealth
{
public:
    enum State : juce::uint32 { serving = 0, stopped = 1, gone = 2 };

    HostlingHealth() = default;
    ~HostlingHealth();

    /** Maps the shared record of a Hostling process and starts watching it. */
    bool open (int hostlingProcessId);
    void close();
    bool isOpen() const noexcept                { return base != nullptr; }
    int getProcessId() const noexcept           { return processId; }

    /** The shared state word (0 while serving), for ExchangeWait. */
    const juce::uint32* stateWord() const noexcept;
    State getState() const noexcept;

    /** The word an exchange adds to and wakes when its wait has lasted long
        enough for a verdict to be worth having. */
    juce::uint32* attentionWord() const noexcept;

    /** From the audio thread, after a wait reached its bound: asks the
        watchers for a verdict on the process and waits at most `waitMs` for
        it. Returns the state then. */
    State askForVerdict (int waitMs) noexcept;

    /** A lost control connection: Hostling is looked at at once. */
    void askForVerdictSoon() noexcept;

    /** Counted by every instance of the process: exchanges that waited as
        long as their bound allowed, and blocks passed over in silence without
        a wait because Hostling was known stopped or gone. */
    void noteFullWait() noexcept;
    void noteSilentBlock() noexcept;
    juce::uint32 getFullWaits() const noexcept;
    juce::uint32 getSilentBlocks() const noexcept;

    /** The record's file for a Hostling process of this workstation process. */
    static juce::File fileFor (int hostlingProcessId);

    /** The process's state as /proc tells it. */
    static State inspect (int hostlingProcessId);

private:
    void watch();

    juce::uint8* base = nullptr;
    int processId = 0;
    std::atomic<bool> watching { false };
    std::thread watcher;

    JUCE_DECLARE_NON_COPYABLE (HostlingHealth)
};

} // namespace qarn
