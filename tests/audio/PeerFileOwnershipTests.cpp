#include <gtest/gtest.h>
#include "AudioPipeClient.h"
#include "AudioPipeFiles.h"
#include "ForeignUser.h"
#include "SharedAudioClient.h"
#include "SharedAudioRegion.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace qarn;
using namespace qarn::test;

namespace
{
    int drawIndex()
    {
        return juce::Random::getSystemRandom().nextInt (1 << 30);
    }

    /** What stands where the peer looks for a FIFO or a region. */
    enum class InPlace { ownFile, foreignFile, linkToOwnFile };

    const char* describe (InPlace kind)
    {
        switch (kind)
        {
            case InPlace::ownFile:          return "this user's own";
            case InPlace::foreignFile:      return "another user's";
            case InPlace::linkToOwnFile:    return "a link to this user's own";
        }

        return "";
    }

    /** Puts a FIFO of the kind asked for at `path`; a link points to an own
        FIFO beside it, which is kept in `linkTarget` for removal. */
    bool makeFifo (const juce::File& path, InPlace kind, juce::File& linkTarget)
    {
        auto fifo = path;

        if (kind == InPlace::linkToOwnFile)
        {
            linkTarget = path.getSiblingFile (path.getFileName() + "-target");
            fifo = linkTarget;
        }

        if (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600) != 0)
            return false;

        if (kind == InPlace::foreignFile)
            return ForeignUser::chownToForeign (fifo);

        if (kind == InPlace::linkToOwnFile)
            return ::symlink (fifo.getFullPathName().toRawUTF8(), path.getFullPathName().toRawUTF8()) == 0;

        return true;
    }
}

// The peer opens the FIFOs and the region that Hostling names only when they
// are its own user's and not reached through a link: another user's file in
// their place would let that user read or forge the audio.
TEST (PeerFileOwnership, OnlyTheUsersOwnFifosAndRegionsAreOpened)
{
    if (! ForeignUser::available())
        GTEST_SKIP() << "needs root to make files of another user";

    for (auto kind : { InPlace::ownFile, InPlace::foreignFile, InPlace::linkToOwnFile })
    {
        SCOPED_TRACE (describe (kind));
        const bool expectOpened = kind == InPlace::ownFile;

        {
            const auto index = drawIndex();
            const auto name = AudioPipeFiles::pipeName (index);
            juce::File inTarget, outTarget;
            const auto inFile = AudioPipeFiles::fifoFile (name, "_in");
            const auto outFile = AudioPipeFiles::fifoFile (name, "_out");
            ASSERT_TRUE (makeFifo (inFile, kind, inTarget));
            ASSERT_TRUE (makeFifo (outFile, kind, outTarget));

            AudioPipeClient pipes;
            EXPECT_EQ (pipes.open (index), expectOpened);

            for (auto& file : { inFile, outFile, inTarget, outTarget })
                if (file != juce::File())
                    ::unlink (file.getFullPathName().toRawUTF8());
        }

        {
            const auto index = drawIndex();
            const auto name = SharedAudioLayout::regionName (index);
            const auto targetName = name + "-target";
            const juce::File regionPath ("/dev/shm" + name);

            SharedAudioRegion made;
            juce::String error;
            ASSERT_TRUE (made.create (kind == InPlace::linkToOwnFile ? targetName : name, 2, 64, error)) << error;

            if (kind == InPlace::foreignFile)
                ASSERT_TRUE (ForeignUser::chownToForeign (regionPath));

            if (kind == InPlace::linkToOwnFile)
                ASSERT_EQ (::symlink (("/dev/shm" + targetName).toRawUTF8(), regionPath.getFullPathName().toRawUTF8()), 0);

            SharedAudioClient client;
            EXPECT_EQ (client.open (name), expectOpened);

            client.close();
            made.close();
            ::unlink (regionPath.getFullPathName().toRawUTF8());
        }
    }
}
