#include "AudioPipeClient.h"
#include "AudioBlockFrame.h"
#include "AudioPipeFiles.h"

namespace qarn
{

AudioPipeClient::~AudioPipeClient()
{
    close();
}

bool AudioPipeClient::open (int pluginIndex)
{
    close();

    // The peer writes to Hostling's "_in" FIFO and reads from its "_out" FIFO.
    const auto name = AudioPipeFiles::pipeName (pluginIndex);

    if (toHostling.open (AudioPipeFiles::fifoFile (name, "_in"))
         && fromHostling.open (AudioPipeFiles::fifoFile (name, "_out")))
        return true;

    close();
    return false;
}

void AudioPipeClient::close()
{
    toHostling.close();
    fromHostling.close();
}

bool AudioPipeClient::isOpen() const
{
    return toHostling.isOpen() && fromHostling.isOpen();
}

bool AudioPipeClient::writeRaw (const void* data, int numBytes)
{
    return numBytes == 0 || toHostling.write (data, numBytes, timeoutMs) == numBytes;
}

bool AudioPipeClient::readRaw (void* destination, int numBytes)
{
    return numBytes == 0 || fromHostling.read (destination, numBytes, timeoutMs) == numBytes;
}

bool AudioPipeClient::writeHeader (juce::uint32 numChans, juce::int32 numSamples)
{
    return writeRaw (&numChans, (int) sizeof (numChans)) && writeRaw (&numSamples, (int) sizeof (numSamples));
}

bool AudioPipeClient::writePosition (const juce::AudioPlayHead::CurrentPositionInfo& position)
{
    juce::uint8 record[AudioBlockFrame::positionRecordSize];
    AudioBlockFrame::writePosition (position, record);
    return writeRaw (record, (int) sizeof (record));
}

bool AudioPipeClient::process (const juce::AudioBuffer<float>& input, int numChans, int numSamples,
                               const juce::AudioPlayHead::CurrentPositionInfo& position,
                               const juce::MidiBuffer& midiIn,
                               juce::AudioBuffer<float>& output, juce::MidiBuffer& midiOut)
{
    jassert (numChans <= input.getNumChannels() && numChans <= output.getNumChannels());
    jassert (numSamples <= input.getNumSamples() && numSamples <= output.getNumSamples());

    bool ok = writeHeader ((juce::uint32) numChans, numSamples) && writePosition (position);
    const int channelBytes = numSamples * (int) sizeof (float);
    juce::uint8 acknowledgement = 0;

    for (int channel = 0; channel < numChans; ++channel)
    {
        ok = writeRaw (input.getReadPointer (channel), channelBytes) && ok;
        ok = readRaw (&acknowledgement, 1) && ok;
    }

    const auto midiSize = (juce::uint32) midiIn.data.size();
    ok = writeRaw (&midiSize, (int) sizeof (midiSize)) && ok;
    ok = writeRaw (midiIn.data.begin(), (int) midiSize) && ok;

    acknowledgement = 1;

    for (int channel = 0; channel < numChans; ++channel)
    {
        ok = readRaw (output.getWritePointer (channel), channelBytes) && ok;
        ok = writeRaw (&acknowledgement, 1) && ok;
    }

    juce::int32 midiOutSize = 0;
    midiOut.clear();

    if (! readRaw (&midiOutSize, (int) sizeof (midiOutSize)) || midiOutSize < 0 || midiOutSize > maxMidiBytes)
        return false;

    midiOut.data.resize (midiOutSize);
    return readRaw (midiOut.data.begin(), midiOutSize) && ok;
}

} // namespace qarn
