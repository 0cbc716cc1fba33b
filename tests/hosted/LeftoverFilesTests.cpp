#include <gtest/gtest.h>
#include "AudioPipeFiles.h"
#include "AudioStreamClient.h"
#include "ForeignUser.h"
#include "HostlingSession.h"
#include "TestPluginPaths.h"

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>

using namespace qarn;
using namespace qarn::test;

namespace
{
    /** A Hostling with one peer playing over the shared region, and the
        files that made: its FIFO pair and its region. */
    struct PlayingHostling
    {
        PlayingHostling()
        {
            if (! session.ready)
                return;

            std::unique_ptr<juce::XmlElement> reply;
            connection = session.connectWithPlugin (TestPluginPaths::effectVst3().getFullPathName(), &reply);

            if (connection == nullptr)
                return;

            const auto index = reply->getIntAttribute ("pluginIndex");

            if (! stream.prepare (*connection, index, 44100.0, 256, 2, 60000).has_value())
                return;

            const auto pipe = AudioPipeFiles::pipeName (index);
            files = { AudioPipeFiles::fifoFile (pipe, "_in"), AudioPipeFiles::fifoFile (pipe, "_out"),
                      juce::File ("/dev/shm" + SharedAudioLayout::regionName (index)) };
        }

        bool allExist() const
        {
            return files.size() == 3 && std::all_of (files.begin(), files.end(), [] (auto& f) { return f.exists(); });
        }

        HostlingSession session;
        std::unique_ptr<ControlConnection> connection;
        AudioStreamClient stream { { AudioStreamClient::Transport::sharedMemory, false } };
        std::vector<juce::File> files;
    };
}

// Hostling removes its FIFOs and region when it ends; one killed outright
// cannot. The next Hostling of the user removes them at its start, and
// nothing of a running Hostling or of another user.
TEST (LeftoverFiles, FilesOfAKilledHostlingGoWithTheNextStartAndNothingElse)
{
    // A meeting folder of this test's own, away from other tests' Hostlings.
    const auto runtime = juce::File::getSpecialLocation (juce::File::tempDirectory)
                             .getNonexistentChildFile ("leftover-runtime", {}, false);
    ASSERT_TRUE (runtime.createDirectory());
    ::chmod (runtime.getFullPathName().toRawUTF8(), 0700);
    const auto* previous = std::getenv ("XDG_RUNTIME_DIR");
    const std::string previousRuntime = previous != nullptr ? previous : "";
    ::setenv ("XDG_RUNTIME_DIR", runtime.getFullPathName().toRawUTF8(), 1);

    {
        PlayingHostling killed, running;
        ASSERT_TRUE (killed.allExist());
        ASSERT_TRUE (running.allExist());

        killed.session.hostling.program.sendSignal (SIGKILL);
        ASSERT_TRUE (killed.session.hostling.program.waitForExit (20000));
        ASSERT_TRUE (killed.allExist()) << "a killed Hostling cannot remove its files";

        // One of the killed Hostling's FIFOs now belongs to another user.
        const bool withForeignFile = ForeignUser::available();

        if (withForeignFile)
            ASSERT_TRUE (ForeignUser::chownToForeign (killed.files[1]));

        HostlingSession next;
        ASSERT_TRUE (next.ready);

        // The region is the last file the killed Hostling noted.
        ASSERT_TRUE (next.hostling.waitFor ("removed a file left by an ended Hostling: "
                                              + killed.files[2].getFullPathName()));
        const auto messages = next.hostling.messages();

        EXPECT_FALSE (killed.files[0].exists());
        EXPECT_FALSE (killed.files[2].exists());
        EXPECT_GE (findMessage (messages, "removed a file left by an ended Hostling: " + killed.files[0].getFullPathName()), 0);

        if (withForeignFile)
        {
            EXPECT_TRUE (killed.files[1].exists()) << "another user's file was removed";
            killed.files[1].deleteFile();
        }
        else
        {
            EXPECT_FALSE (killed.files[1].exists());
        }

        EXPECT_TRUE (running.allExist()) << "a running Hostling's files were removed";

        for (auto& file : running.files)
            EXPECT_LT (findMessage (messages, "removed a file left by an ended Hostling: " + file.getFullPathName()), 0);

        running.stream.close();
    }

    if (previous != nullptr)
        ::setenv ("XDG_RUNTIME_DIR", previousRuntime.c_str(), 1);
    else
        ::unsetenv ("XDG_RUNTIME_DIR");

    runtime.deleteRecursively();
}
