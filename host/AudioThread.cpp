#include "AudioThread.h"
#include "AudioPipeFiles.h"
#include "DiagnosticLog.h"
#include "MonotonicClock.h"

#include <cstring>
#include <thread>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

namespace qarn
{

AudioThread::AudioThread (int pluginIndex)
    : juce::Thread ("QARNAudioThread" + juce::String (pluginIndex)),
      pipeIndex (pluginIndex),
      playHead (std::make_unique<MyAudioPlayHead>()),
      loop (transport, buffer, numSamples, *playHead, [] (const juce::String& line) { writeToLogFile (line); }),
      sharedLoop (buffer, numSamples, *playHead, [] (const juce::String& line) { writeToLogFile (line); })
{
    const auto name = qarn::AudioPipeFiles::pipeName (pipeIndex);
    pipeCreated = qarn::AudioPipeFiles::prepare (name)
                   && pipe.createNewPipe (name, false)
                   && inStream.open (qarn::AudioPipeFiles::fifoFile (name, "_in"))
                   && outStream.open (qarn::AudioPipeFiles::fifoFile (name, "_out"));

    writeToLogFile (pipeCreated ? "created audio pipes: " + juce::String (pipeIndex)
                                : juce::String ("audio pipe creation failed"));
}

AudioThread::~AudioThread()
{
    writeToLogFile ("closing audio pipe: " + juce::String (pipeIndex));

    if (! stopWithinTimeout())
    {
        writeToLogFile ("thread couldn't be stopped");
        stopThread (-1);
    }

    closePipe();

    if (region.isOpen())
        writeToLogFile ("removing shared memory region: " + region.getName());

    region.close();

    // The plug-in outlives this thread; it must not keep a play head that is gone.
    if (plugin != nullptr)
        plugin->setPlayHead (nullptr);

    playHead.reset();
    buffer.setSize (0, 0);
}

void AudioThread::closePipe()
{
    inStream.close();
    outStream.close();
    pipe.close();
    region.removeName();
}

void AudioThread::run()
{
    struct SignalOnReturn
    {
        juce::WaitableEvent& event;
        ~SignalOnReturn()   { event.signal(); }
    } signalOnReturn { runEnded };

    writeToLogFile ("start audio thread");

    // The system keeps 15 characters of a thread's name and the framework
    // gives up on a longer one, which left the thread named after the
    // program: the name's first 15 characters are what a peer looking at
    // Hostling's threads in /proc tells the audio threads by.
    pthread_setname_np (pthread_self(), getThreadName().substring (0, 15).toRawUTF8());

    // The shared loop looks at the stop request after its first wait, so a
    // stop always ends it with its line.
    if (region.isOpen())
    {
        sharedLoop.run (plugin, [this] { return threadShouldExit(); }, timeoutMs);
        return;
    }

    if (threadShouldExit())
        return;

    loop.run (plugin, [this] { return threadShouldExit(); });
}

bool AudioThread::stopForPrepare()
{
    if (! stopWithinTimeout())
        return false;

    // A frame the peer had begun belongs to the stream before this prepare;
    // the next start reads from a fresh header.
    inStream.discardPending();
    return true;
}

bool AudioThread::stopWithinTimeout()
{
    signalThreadShouldExit();
    notify();

    // A wait on the shared region ends at once rather than at its time-out.
    if (region.isOpen())
        qarn::SharedAudioSignal::wake (region.getBase() + qarn::SharedAudioLayout::blockSequenceOffset);

    if (isThreadRunning() && ! runEnded.wait (stopTimeoutMs))
        return ! isThreadRunning();

    // Once run() has returned the framework only closes the thread's handle.
    const auto giveUp = qarn::MonotonicClock::nowMs() + 100;

    while (isThreadRunning() && qarn::MonotonicClock::nowMs() < giveUp)
        std::this_thread::yield();

    return waitForThreadToExit (stopTimeoutMs);
}

void AudioThread::setPlugin (juce::AudioPluginInstance* pluginToRun) noexcept
{
    jassert (! isThreadRunning());
    plugin = pluginToRun;
}

void AudioThread::setBlockSize (int blockSize, int numChans)
{
    jassert (! isThreadRunning());
    auto channels = juce::jlimit (0, maxPeerChannels, numChans);

    if (plugin != nullptr)
        channels = juce::jmax (channels, plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels());

    loop.prepare (juce::jlimit (0, maxBlockSize, blockSize), channels);
}

void AudioThread::attachPlayHead()
{
    if (plugin != nullptr)
        plugin->setPlayHead (playHead.get());
}

bool AudioThread::useSharedRegion (bool wanted)
{
    jassert (! isThreadRunning());

    if (region.isOpen())
        writeToLogFile ("removing shared memory region: " + region.getName());

    region.close();

    if (! wanted)
        return false;

    const auto channels = juce::jmin (buffer.getNumChannels(), qarn::SharedAudioLayout::maxChannels);
    const auto samples = loop.getPreparedBlockSize();
    juce::String error;

    if (! region.create (qarn::SharedAudioLayout::regionName (pipeIndex), channels, samples, error))
    {
        writeToLogFile ("shared memory refused, audio pipes kept: " + error);
        return false;
    }

    sharedLoop.prepare (region.getBase(), region.getLayout(), samples);
    writeToLogFile ("created shared memory region: " + region.getName() + " for " + juce::String (channels)
                      + " chans and " + juce::String (samples) + " samples, " + juce::String ((juce::int64) region.getSize())
                      + " bytes");
    return true;
}

bool AudioThread::start (bool realtime)
{
    runEnded.reset();
    startThread();

    if (! realtime)
        return false;

    // Within the system's limit for this user: all of SCHED_FIFO's range for a
    // privileged process, else at most the real-time priority limit it allows.
    auto priority = juce::jmin (70, sched_get_priority_max (SCHED_FIFO));
    struct rlimit limit {};

    if (::getrlimit (RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && ::geteuid() != 0)
        priority = juce::jmin (priority, (int) limit.rlim_cur);

    int result = EPERM;

    if (priority >= sched_get_priority_min (SCHED_FIFO) && priority > 0)
    {
        const sched_param parameters { priority };
        result = pthread_setschedparam ((pthread_t) getThreadId(), SCHED_FIFO, &parameters);
    }

    if (result == 0)
    {
        writeToLogFile ("audio thread real-time priority: SCHED_FIFO " + juce::String (priority));
        return true;
    }

    if (! realtimeRefusalLogged)
        writeToLogFile ("audio thread real-time priority refused, running at normal priority: "
                          + juce::String (std::strerror (result)));

    realtimeRefusalLogged = true;
    return false;
}

int AudioThread::PipeTransport::read (void* destination, int numBytes)
{
    const auto started = juce::Time::getMillisecondCounter();
    const auto result = thread.inStream.read (destination, numBytes, thread.timeoutMs);

    if (result < 0)
    {
        const auto elapsed = (int) (juce::Time::getMillisecondCounter() - started);

        if (elapsed < thread.timeoutMs)
            thread.wait (thread.timeoutMs - elapsed);
    }

    return result;
}

int AudioThread::PipeTransport::write (const void* source, int numBytes)
{
    return thread.outStream.write (source, numBytes, thread.timeoutMs);
}

int AudioThread::PipeTransport::readInFrame (void* destination, int numBytes, const std::function<bool()>& shouldStop)
{
    auto* bytes = static_cast<char*> (destination);
    int done = 0;

    for (;;)
    {
        const auto moved = thread.inStream.readUntil (bytes + done, numBytes - done, qarn::MonotonicClock::deadlineIn (thread.timeoutMs));

        if (moved < 0)
            return -1;

        done += moved;

        if (done == numBytes)
            return done;

        if (shouldStop())
            return -1;
    }
}

int AudioThread::PipeTransport::writeInFrame (const void* source, int numBytes, const std::function<bool()>& shouldStop)
{
    auto* bytes = static_cast<const char*> (source);
    int done = 0;

    for (;;)
    {
        const auto moved = thread.outStream.writeUntil (bytes + done, numBytes - done, qarn::MonotonicClock::deadlineIn (thread.timeoutMs));

        if (moved < 0)
            return -1;

        done += moved;

        if (done == numBytes)
            return done;

        if (shouldStop())
            return -1;
    }
}

} // namespace qarn
