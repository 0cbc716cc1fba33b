/*
 * Wraps one descriptor to a FIFO and moves exact byte counts across it against a MonotonicClock
 * deadline. readUntil and writeUntil try the transfer first, and when the non-blocking descriptor
 * can take or give nothing, waitUntilReady polls for the time still left. read and write turn a
 * timeout into a deadline and accept only a complete transfer. open drops any descriptor already
 * held, and close can be called again because it resets descriptor to -1.
 */
#include "FifoStream.h"
#include "MonotonicClock.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qarn
{

FifoStream::~FifoStream()
{
    close();
}

bool FifoStream::open (const juce::File& fifo)
{
    close();

    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and
    // O_NONBLOCK keeps every later read and write from blocking, so all waiting happens in poll.
    const auto fd = ::open (fifo.getFullPathName().toRawUTF8(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);

    if (fd < 0)
        return false;

    struct stat info;

    // Only a FIFO of this user is used: another user's file in its place
    // would let that user read or forge the audio.
    if (::fstat (fd, &info) != 0 || ! S_ISFIFO (info.st_mode) || info.st_uid != ::getuid())
    {
        ::close (fd);
        return false;
    }

    descriptor = fd;
    return true;
}

void FifoStream::close()
{
    if (descriptor >= 0)
        ::close (descriptor);

    descriptor = -1;
}

bool FifoStream::waitUntilReady (short events, juce::int64 deadline)
{
    for (;;)
    {
        // The time left is worked out again on each pass, so a poll that EINTR cut short waits
        // only for what remains of the one deadline, not for a fresh full time-out.
        const auto remaining = MonotonicClock::remainingMs (deadline);

        if (remaining <= 0)
            return false;

        pollfd request { descriptor, events, 0 };
        const auto result = ::poll (&request, 1, remaining);

        if (result > 0)
            return (request.revents & (POLLERR | POLLNVAL)) == 0;

        if (result == 0)
            return false;

        if (errno != EINTR)
            return false;
    }
}

int FifoStream::readUntil (void* destination, int numBytes, juce::int64 deadline)
{
    if (descriptor < 0 || numBytes < 0)
        return -1;

    auto* bytes = static_cast<char*> (destination);
    int done = 0;

    while (done < numBytes)
    {
        const auto result = ::read (descriptor, bytes + done, (size_t) (numBytes - done));

        if (result > 0)
        {
            done += (int) result;
            continue;
        }

        // EAGAIN, EWOULDBLOCK and EINTR, and also a read that returned 0, all go on to wait rather
        // than end the transfer.
        if (result < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return -1;

        // When the deadline passes, the bytes moved so far are returned, so a caller can go on
        // from that count later.
        if (! waitUntilReady (POLLIN, deadline))
            break;
    }

    return done;
}

int FifoStream::writeUntil (const void* source, int numBytes, juce::int64 deadline)
{
    if (descriptor < 0 || numBytes < 0)
        return -1;

    auto* bytes = static_cast<const char*> (source);
    int done = 0;

    while (done < numBytes)
    {
        const auto result = ::write (descriptor, bytes + done, (size_t) (numBytes - done));

        if (result > 0)
        {
            done += (int) result;
            continue;
        }

        if (result < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return -1;

        if (! waitUntilReady (POLLOUT, deadline))
            break;
    }

    return done;
}

int FifoStream::read (void* destination, int numBytes, int timeoutMs)
{
    const auto done = readUntil (destination, numBytes, MonotonicClock::deadlineIn (timeoutMs));
    // Asking for 512 bytes and getting 300 before the time-out gives -1, and those 300 bytes are
    // already taken from the FIFO.
    return done == numBytes ? done : -1;
}

int FifoStream::write (const void* source, int numBytes, int timeoutMs)
{
    const auto done = writeUntil (source, numBytes, MonotonicClock::deadlineIn (timeoutMs));
    return done == numBytes ? done : -1;
}

int FifoStream::discardPending()
{
    if (descriptor < 0)
        return 0;

    char scratch[4096];
    int discarded = 0;

    for (;;)
    {
        // Ends at the first EAGAIN (the FIFO is empty) or any other failure; only EINTR reads
        // again.
        const auto result = ::read (descriptor, scratch, sizeof (scratch));

        if (result > 0)
            discarded += (int) result;
        else if (! (result < 0 && errno == EINTR))
            return discarded;
    }
}

} // namespace qarn
