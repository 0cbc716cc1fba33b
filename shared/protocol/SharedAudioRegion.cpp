/*
 * Maps the shared audio block region on either side and gives the futex signalling on its sequence
 * words. The side that makes it calls create, which checks the layout, opens the name exclusively,
 * sizes and maps it, then writes the header. The other side calls open, which checks owner and
 * mode, maps the whole object and keeps it only when readHeader finds a layout that fits.
 * SharedAudioSignal's stores use release ordering and its loads acquire ordering, and answer pairs
 * with announceSleep through full fences so a wake is skipped only for a peer known to be awake.
 * close removes the name only when the made flag is set, then unmaps and clears the state.
 */
#include "SharedAudioRegion.h"
#include "LeftoverFiles.h"
#include "AudioBlockFrame.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qarn
{

namespace
{
    juce::String systemError()
    {
        // Must run right after the failing call and before any close or unlink, which may
        // overwrite errno.
        return juce::String (std::strerror (errno));
    }

    // The futex call's own time-out record: two longs, as the kernel's futex
    // call takes it on both 64-bit and 32-bit programs, whatever width the C
    // library's timespec has there.
    struct FutexTimeout
    {
        long seconds;
        long nanoseconds;
    };

    // The operations carry no private flag, so a wait and a wake on the same word match across
    // processes that map the region.
    long futex (juce::uint8* word, int operation, juce::uint32 value, const FutexTimeout* timeout) noexcept
    {
        return ::syscall (SYS_futex, reinterpret_cast<juce::uint32*> (word), operation, value, timeout, nullptr, 0);
    }
}

//==============================================================================
bool SharedAudioLayout::isValid() const noexcept
{
    // For example, 2 channels of 512 samples pass, while 0 or 129 channels fail.
    return channels >= 1 && channels <= maxChannels && samples >= 1 && samples <= maxSamples;
}

juce::String SharedAudioLayout::regionName (int pluginIndex)
{
    return "/QARNAudioRegion" + juce::String (pluginIndex);
}

//==============================================================================
juce::uint32 SharedAudioSignal::load (const juce::uint8* word) noexcept
{
    // Acquire pairs with the release store below: once a new sequence value is seen, every field
    // written before it is visible too.
    return __atomic_load_n (reinterpret_cast<const juce::uint32*> (word), __ATOMIC_ACQUIRE);
}

void SharedAudioSignal::store (juce::uint8* word, juce::uint32 value) noexcept
{
    __atomic_store_n (reinterpret_cast<juce::uint32*> (word), value, __ATOMIC_RELEASE);
}

void SharedAudioSignal::setField (juce::uint8* base, int offset, juce::uint32 value) noexcept
{
    // Relaxed is enough because the sequence word's release store that follows publishes these
    // fields.
    __atomic_store_n (reinterpret_cast<juce::uint32*> (base + offset), value, __ATOMIC_RELAXED);
}

void SharedAudioSignal::post (juce::uint8* word, juce::uint32 value) noexcept
{
    store (word, value);
    wake (word);
}

void SharedAudioSignal::answer (juce::uint8* answerWord, juce::uint32 value, const juce::uint8* peerSleepWord) noexcept
{
    store (answerWord, value);
    // Store, fence, load here mirrors the peer's store, fence, load in announceSleep. At least one
    // side sees the other's store, so either this side sees peerMaySleep and wakes, or the peer
    // sees the answer and does not sleep.
    __atomic_thread_fence (__ATOMIC_SEQ_CST);

    // Both 0 (not told) and 2 lead to a wake.
    if (__atomic_load_n (reinterpret_cast<const juce::uint32*> (peerSleepWord), __ATOMIC_RELAXED) != SharedAudioLayout::peerAwake)
        wake (answerWord);
}

void SharedAudioSignal::announceSleep (juce::uint8* peerSleepWord) noexcept
{
    __atomic_store_n (reinterpret_cast<juce::uint32*> (peerSleepWord), (juce::uint32) SharedAudioLayout::peerMaySleep, __ATOMIC_RELAXED);
    __atomic_thread_fence (__ATOMIC_SEQ_CST);
}

void SharedAudioSignal::announceAwake (juce::uint8* peerSleepWord) noexcept
{
    __atomic_store_n (reinterpret_cast<juce::uint32*> (peerSleepWord), (juce::uint32) SharedAudioLayout::peerAwake, __ATOMIC_RELAXED);
}

void SharedAudioSignal::wake (juce::uint8* word) noexcept
{
    // INT_MAX as the count wakes every waiter.
    futex (word, FUTEX_WAKE, (juce::uint32) INT_MAX, nullptr);
}

juce::uint32 SharedAudioSignal::waitWhileEqual (juce::uint8* word, juce::uint32 expected, int timeoutMs) noexcept
{
    const auto current = load (word);

    // Returns at once when the word has already moved on, or when no wait is asked for.
    if (current != expected || timeoutMs <= 0)
        return current;

    // The time-out is relative: 1500 ms becomes 1 second and 500000000 nanoseconds.
    const FutexTimeout timeout { timeoutMs / 1000, (long) (timeoutMs % 1000) * 1000000L };
    // The futex result is ignored; a wait that ends early or by time-out is told apart only by the
    // reload below.
    futex (word, FUTEX_WAIT, expected, &timeout);
    return load (word);
}

//==============================================================================
SharedAudioRegion::~SharedAudioRegion()
{
    close();
}

bool SharedAudioRegion::readHeader (const juce::uint8* header, size_t available, SharedAudioLayout& result)
{
    // The fields read below all lie within the first 384 bytes, so a shorter buffer is refused
    // before any read.
    if (available < (size_t) SharedAudioLayout::midiInOffset)
        return false;

    const auto field = [header] (int offset) { return SharedAudioSignal::field (header, offset); };

    if (field (SharedAudioLayout::magicOffset) != SharedAudioLayout::magic
         || field (SharedAudioLayout::versionOffset) != SharedAudioLayout::version
         || field (SharedAudioLayout::midiCapacityOffset) != (juce::uint32) SharedAudioLayout::midiCapacity)
        return false;

    const auto channels = field (SharedAudioLayout::channelsOffset);
    const auto samples = field (SharedAudioLayout::samplesOffset);

    if (channels < 1 || channels > (juce::uint32) SharedAudioLayout::maxChannels
         || samples < 1 || samples > (juce::uint32) SharedAudioLayout::maxSamples)
        return false;

    SharedAudioLayout layout;
    layout.channels = (int) channels;
    layout.samples = (int) samples;

    // The size comes from the checked counts. For example, 2 channels of 512 samples give 131456 +
    // 4096 = 135552 bytes, which must both fit the mapping and equal the stored size field.
    if (layout.totalSize() > available || field (SharedAudioLayout::sizeOffset) != (juce::uint32) layout.totalSize())
        return false;

    // On any failure, result is left untouched.
    result = layout;
    return true;
}

void SharedAudioRegion::writeHeader (juce::uint8* region, const SharedAudioLayout& layout)
{
    // The header is written after the mapping is complete, so a region opened before create
    // returns may still fail readHeader.
    SharedAudioSignal::setField (region, SharedAudioLayout::magicOffset, SharedAudioLayout::magic);
    SharedAudioSignal::setField (region, SharedAudioLayout::versionOffset, SharedAudioLayout::version);
    SharedAudioSignal::setField (region, SharedAudioLayout::sizeOffset, (juce::uint32) layout.totalSize());
    SharedAudioSignal::setField (region, SharedAudioLayout::channelsOffset, (juce::uint32) layout.channels);
    SharedAudioSignal::setField (region, SharedAudioLayout::samplesOffset, (juce::uint32) layout.samples);
    SharedAudioSignal::setField (region, SharedAudioLayout::midiCapacityOffset, (juce::uint32) SharedAudioLayout::midiCapacity);
    SharedAudioSignal::setField (region, SharedAudioLayout::featuresOffset,
                                  SharedAudioLayout::featureMidiParts | SharedAudioLayout::featureLatency
                                    | SharedAudioLayout::featureParameters);
}

void SharedAudioRegion::copyMidiOut (const juce::uint8* region, const SharedAudioLayout& layout, juce::MidiBuffer& destination)
{
    destination.clear();
    // The count is clamped, so a field of 70000 copies only 65536 bytes.
    const auto count = juce::jmin (SharedAudioSignal::field (region, SharedAudioLayout::midiOutBytesOffset),
                                   (juce::uint32) SharedAudioLayout::midiCapacity);

    if (count == 0)
        return;

    destination.data.resize ((int) count);
    std::memcpy (destination.data.begin(), region + layout.midiOutOffset(), count);
    // Keeps only the length that AudioBlockFrame::wellFormedMidiSize accepts for the copied bytes.
    destination.data.resize (AudioBlockFrame::wellFormedMidiSize (destination.data.begin(), (int) count));
}

bool SharedAudioRegion::create (const juce::String& regionName, int channels, int samples, juce::String& error)
{
    // Closing first means a repeated create drops the earlier mapping and, if this side made it,
    // the earlier name.
    close();

    SharedAudioLayout wanted;
    wanted.channels = channels;
    wanted.samples = samples;

    if (! wanted.isValid())
    {
        error = "no region for " + juce::String (channels) + " channels of " + juce::String (samples) + " samples";
        return false;
    }

    const auto path = regionName.toStdString();
    // O_EXCL keeps an existing object from being reused as it stands, and O_NOFOLLOW refuses a
    // symbolic link.
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

    // Noted before it exists, for a later start to remove should this process be killed.
    LeftoverFiles::note ("/dev/shm" + regionName);
    auto fd = ::shm_open (path.c_str(), flags, S_IRUSR | S_IWUSR);

    if (fd < 0 && errno == EEXIST)
    {
        // Left over by an earlier run: removed only when it is a region of
        // this user (another user's name under the sticky /dev/shm cannot be
        // removed by us anyway, and is never used).
        const auto existing = ::shm_open (path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
        struct stat info {};
        // Counts as ours only a regular file that this user owns.
        const bool ours = existing >= 0 && ::fstat (existing, &info) == 0
                           && S_ISREG (info.st_mode) && info.st_uid == ::getuid();

        if (existing >= 0)
            ::close (existing);

        if (! ours)
        {
            error = "the name " + regionName + " is taken by something that is not a region of this user";
            return false;
        }

        ::shm_unlink (path.c_str());
        // Retried once; a second failure reaches the error below.
        fd = ::shm_open (path.c_str(), flags, S_IRUSR | S_IWUSR);
    }

    if (fd < 0)
    {
        error = "cannot make " + regionName + ": " + systemError();
        return false;
    }

    const auto total = wanted.totalSize();

    // The umask may have narrowed the mode further; it never widens it.
    ::fchmod (fd, S_IRUSR | S_IWUSR);

    // mmap runs only when ftruncate succeeded, so MAP_FAILED covers both failures.
    void* mapping = MAP_FAILED;

    if (::ftruncate (fd, (off_t) total) == 0)
        mapping = ::mmap (nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);

    if (mapping == MAP_FAILED)
    {
        // made is not set yet, so the name is unlinked here rather than by close.
        error = "cannot size " + regionName + ": " + systemError();
        ::close (fd);
        ::shm_unlink (path.c_str());
        return false;
    }

    ::close (fd);

    // State is set only after every step has succeeded; made lets close unlink the name.
    base = static_cast<juce::uint8*> (mapping);
    size = total;
    layout = wanted;
    name = regionName;
    made = true;
    writeHeader (base, layout);
    return true;
}

bool SharedAudioRegion::open (const juce::String& regionName, juce::String& error)
{
    close();

    const auto path = regionName.toStdString();
    // No O_CREAT, so this fails while the region has not been made yet.
    const auto fd = ::shm_open (path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);

    if (fd < 0)
    {
        error = "cannot open " + regionName + ": " + systemError();
        return false;
    }

    struct stat info {};

    // Checks a regular file of this user, no group or other permission bits, room for the header,
    // and a size that fits a signed 32-bit int.
    if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode) || info.st_uid != ::getuid()
         || (info.st_mode & (S_IRWXG | S_IRWXO)) != 0 || info.st_size < SharedAudioLayout::midiInOffset
         || (juce::uint64) info.st_size > (juce::uint64) 0x7fffffff)
    {
        error = regionName + " is not an owner-only region of this user";
        ::close (fd);
        return false;
    }

    const auto mappedSize = (size_t) info.st_size;
    // The whole object is mapped, and readHeader then bounds the layout by that size.
    auto* mapping = ::mmap (nullptr, mappedSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close (fd);

    if (mapping == MAP_FAILED)
    {
        error = "cannot map " + regionName + ": " + systemError();
        return false;
    }

    SharedAudioLayout found;

    if (! readHeader (static_cast<const juce::uint8*> (mapping), mappedSize, found))
    {
        ::munmap (mapping, mappedSize);
        error = regionName + " has no valid header";
        return false;
    }

    base = static_cast<juce::uint8*> (mapping);
    size = mappedSize;
    layout = found;
    name = regionName;
    // A region opened here is never unlinked by this side.
    made = false;
    return true;
}

void SharedAudioRegion::removeName()
{
    // made is cleared, so a second call, or the close that follows, does not unlink again.
    if (made && name.isNotEmpty())
        ::shm_unlink (name.toRawUTF8());

    made = false;
}

void SharedAudioRegion::close()
{
    removeName();

    // base is null when nothing is mapped, so closing twice or without opening is a no-op.
    if (base != nullptr)
        ::munmap (base, size);

    base = nullptr;
    size = 0;
    layout = {};
    name = {};
}

} // namespace qarn
