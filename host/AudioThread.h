#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include "AudioBlockLoop.h"
#include "FifoStream.h"
#include "MyAudioPlayHead.h"
#include "SharedAudioRegion.h"
#include "SharedBlockLoop.h"

namespace qarn
{

/** The audio worker of one connection: serves the connection's audio pipe pair
    ("AudioPipe" followed by the plug-in index, under /tmp), one block frame per
    audio block, and runs the hosted plug-in on each block.
    Owned by its connection's HostedPlugin; deleted before the plug-in it calls.

    Every pipe read and write gives up after `timeoutMs`; a read that fails
    sooner (a pipe pair that could not be made fails at once) is paced to the
    same time-out, so a header wait never spins.

    A peer may ask, in "prepareToPlay", for the shared audio region in place
    of the pipes (see SharedAudioLayout): the region is then made at the
    prepare step for the prepared block size and channels, served by the
    shared block loop with the same time-out, and removed with the thread or
    at a later prepare step that does not ask for it. The pipe pair stays as
    it is either way. A peer may also ask for real-time scheduling of the
    thread, applied at each start.
*/
class AudioThread : public juce::Thread
{
public:
    static constexpr int stopTimeoutMs = 10000;

    /** Bounds on what a peer's "prepareToPlay" may size. */
    static constexpr int maxBlockSize = 65536;
    static constexpr int maxPeerChannels = 128;

    explicit AudioThread (int pluginIndex);
    ~AudioThread() override;

    void run() override;

    /** Parts of the prepare step, in the order in which the "prepareToPlay"
        handler calls them: stop (at most 10 s; false when not stopped), size
        numSamples and buffer (only after a clean stop), attach the play head
        to the plug-in (before its own prepare), start. */
    bool stopForPrepare();

    /** Asks the thread to exit and waits for it at most `stopTimeoutMs`; false
        when it is still running. Unlike the framework's stopThread it never
        kills the thread, which may be inside the plug-in holding its locks. */
    bool stopWithinTimeout();
    void setBlockSize (int blockSize, int numChans);
    void attachPlayHead();

    /** Starts the thread; with `realtime`, asks for real-time scheduling
        (SCHED_FIFO) and returns whether it was granted. A refusal is logged
        once per thread; the thread then runs as it would without the request. */
    bool start (bool realtime = false);

    /** Chooses the transport for the next start (only while stopped): with
        `wanted`, makes the shared region anew for the prepared block size and
        the buffer's channels, and returns whether it is in use (a refusal is
        logged, and the pipes serve); without, removes any region. */
    bool useSharedRegion (bool wanted);

    bool isUsingSharedRegion() const noexcept           { return region.isOpen(); }

    /** Where the plug-in keeps its latency, read after each block served
        through the shared region (see SharedBlockLoop). Set before start. */
    void setLatencyWord (const int* word) noexcept      { jassert (! isThreadRunning()); sharedLoop.setLatencyWord (word); }
    void setParameterGate (qarn::ParameterChangeGate* gate) noexcept { jassert (! isThreadRunning()); sharedLoop.setParameterGate (gate); }
    juce::String getSharedRegionName() const            { return region.getName(); }
    size_t getSharedRegionSize() const noexcept         { return region.getSize(); }

    /** Closes the pipe pair and removes its files; reads and writes fail from
        then on. Used for a thread that could not be stopped; the shared
        region's name is removed too, its memory stays mapped for that thread. */
    void closePipe();

    /** Whether the pipe pair was created. */
    bool hasPipe() const noexcept                       { return pipeCreated; }

    int getPreparedBlockSize() const noexcept           { return loop.getPreparedBlockSize(); }

    /** The plug-in run on each block (null: headers are consumed without
        processing). Set while the thread is stopped: run() reads it once, as
        it begins. The plug-in outlives the thread, whose destructor takes
        the play head back from it. */
    void setPlugin (juce::AudioPluginInstance* pluginToRun) noexcept;

    /** The time-out of every pipe read and write and of each wait on the shared region. */
    static constexpr int timeoutMs = 100;

    /** The buffer blocks are served in, and the play head the plug-in is
        given: the audio thread's while it serves a block, to be looked at
        between blocks or while stopped. */
    const juce::AudioBuffer<float>& getBuffer() const noexcept   { return buffer; }
    const MyAudioPlayHead& getPlayHead() const noexcept          { return *playHead; }

private:
    // `plugin` is set while the thread is stopped and read by run() as it
    // begins. The loops keep references to `buffer`, `numSamples` and
    // `playHead` (so they are declared first): the prepare step sizes them
    // while the thread is stopped, the audio thread writes them as it serves
    // each block.
    juce::AudioPluginInstance* plugin = nullptr;
    const int pipeIndex;
    juce::NamedPipe pipe;
    int numSamples = 0;
    juce::AudioBuffer<float> buffer;
    std::unique_ptr<MyAudioPlayHead> playHead;

    /** Signalled as run() returns: a stop waits for that, not in the
        framework's steps of a few milliseconds, which every prepare of every
        instance paid while a workstation opened a session. */
    juce::WaitableEvent runEnded;

    struct PipeTransport : public qarn::BlockTransport
    {
        explicit PipeTransport (AudioThread& t) : thread (t) {}
        int read (void* destination, int numBytes) override;
        int write (const void* source, int numBytes) override;
        int readInFrame (void* destination, int numBytes, const std::function<bool()>& shouldStop) override;
        int writeInFrame (const void* source, int numBytes, const std::function<bool()>& shouldStop) override;

        AudioThread& thread;
    };

    // The pair's data goes through these two ends of the FIFOs that `pipe`
    // made: they wait in poll() rather than retrying, which keeps the round
    // trip of a block close to that of plain blocking pipe calls.
    qarn::FifoStream inStream, outStream;
    PipeTransport transport { *this };
    qarn::AudioBlockLoop loop;
    bool pipeCreated = false;

    qarn::SharedAudioRegion region;
    qarn::SharedBlockLoop sharedLoop;
    bool realtimeRefusalLogged = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioThread)
};

} // namespace qarn
