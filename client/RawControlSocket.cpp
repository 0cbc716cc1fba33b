#include "RawControlSocket.h"

namespace qarn
{

bool RawControlSocket::connect (int port, int timeoutMs)
{
    return socket != nullptr && socket->connect ("127.0.0.1", port, timeoutMs);
}

void RawControlSocket::close()
{
    if (socket != nullptr)
        socket->close();
}

bool RawControlSocket::sendFrame (const juce::MemoryBlock& body)
{
    juce::MemoryOutputStream frame;
    frame.writeInt ((int) headerNumber);
    frame.writeInt ((int) body.getSize());
    frame.write (body.getData(), body.getSize());

    return socket->write (frame.getData(), (int) frame.getDataSize()) == (int) frame.getDataSize();
}

bool RawControlSocket::readExactly (void* destination, int numBytes, juce::uint32 deadline)
{
    auto* bytes = static_cast<char*> (destination);
    int done = 0;

    while (done < numBytes)
    {
        const auto now = juce::Time::getMillisecondCounter();

        if (now >= deadline)
            return false;

        if (socket->waitUntilReady (true, (int) (deadline - now)) != 1)
            return false;

        const auto got = socket->read (bytes + done, numBytes - done, false);

        if (got <= 0)
            return false;

        done += got;
    }

    return true;
}

bool RawControlSocket::readFrame (juce::MemoryBlock& body, int timeoutMs, int maxBodySize)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    juce::uint8 header[8];

    if (! readExactly (header, (int) sizeof (header), deadline))
        return false;

    if (juce::ByteOrder::littleEndianInt (header) != headerNumber)
        return false;

    const auto size = juce::ByteOrder::littleEndianInt (header + 4);

    if (size > (juce::uint32) maxBodySize)
        return false;

    body.setSize (size, false);
    return size == 0 || readExactly (body.getData(), (int) size, deadline);
}

} // namespace qarn
