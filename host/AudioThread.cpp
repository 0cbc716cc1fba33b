#include "AudioThread.h"
#include "AudioPipeFiles.h"
#include "DiagnosticLog.h"

AudioThread::AudioThread (int pluginIndex)
    : juce::Thread ("QARNAudioThread" + juce::String (pluginIndex)),
      pipeIndex (pluginIndex),
      playHead (std::make_unique<MyAudioPlayHead>()),
      loop (transport, buffer, numSamples, *playHead, [] (const juce::String& line) { writeToLogFile (line); })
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
}

void AudioThread::run()
{
    writeToLogFile ("start audio thread");

    if (threadShouldExit())
        return;

    loop.run (plugin, [this] { return threadShouldExit(); });
}

bool AudioThread::stopForPrepare()
{
    return stopWithinTimeout();
}

bool AudioThread::stopWithinTimeout()
{
    signalThreadShouldExit();
    notify();
    return waitForThreadToExit (stopTimeoutMs);
}

void AudioThread::setBlockSize (int blockSize, int numChans)
{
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

void AudioThread::start()
{
    startThread();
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
