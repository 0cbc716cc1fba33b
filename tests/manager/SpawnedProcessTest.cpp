/*
 * Tests what a child started by SpawnedProcess inherits from its parent. The fixture sets up a
 * blocked signal, two ignored signals and an inheritable open file, and TearDown restores all of
 * them. Each case starts a shell that writes its own /proc view to a report file. readView parses
 * that report, and the test compares the blocked and ignored masks, standard input and open
 * descriptors with what that launch style should keep.
 */
#include <gtest/gtest.h>

#include "SpawnedProcess.h"
#include "TestSupport.h"

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qarn;
using namespace qarn::test;
using juce::File;

namespace
{
    /** While it exists, this thread blocks SIGUSR1, the process ignores
        SIGUSR2 and SIGPIPE, and a file is open without close-on-exec: what a
        workstation or the manager may hand to a child. */
    struct SpawnedChildren : ::testing::Test
    {
        TemporaryHome home;
        sigset_t previousMask;
        struct sigaction previousPipe {}, previousUser2 {};
        int openFile = -1;

        void SetUp() override
        {
            sigset_t blocked;
            sigemptyset (&blocked);
            sigaddset (&blocked, SIGUSR1);
            // Only this thread's mask changes; the previous mask is saved for TearDown.
            pthread_sigmask (SIG_BLOCK, &blocked, &previousMask);

            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigaction (SIGPIPE, &ignore, &previousPipe);
            sigaction (SIGUSR2, &ignore, &previousUser2);

            // Opened without O_CLOEXEC, so it survives exec unless the spawner closes it.
            openFile = ::open ("/dev/null", O_RDONLY);
            // Above 2, so it cannot be confused with standard input, output or error in the
            // child's descriptor list.
            ASSERT_GT (openFile, 2);
        }

        // Undoes SetUp's changes in reverse order.
        void TearDown() override
        {
            ::close (openFile);
            sigaction (SIGPIPE, &previousPipe, nullptr);
            sigaction (SIGUSR2, &previousUser2, nullptr);
            pthread_sigmask (SIG_SETMASK, &previousMask, nullptr);
        }
    };

    /** What a child shell saw of itself. */
    struct ChildView
    {
        juce::uint64 blocked = 0, ignored = 0;
        juce::String input;
        juce::StringArray files;
    };

    /** The shell command line that writes what it sees of itself to
        `report`: its blocked and ignored signals, its standard input and its
        open files (the subshell does the writing, so the shell itself opens
        nothing). */
    juce::StringArray shellReportingTo (const juce::String& shell, const File& report)
    {
        // $$ expands to the outer shell's pid even inside the subshell, so the report describes
        // the shell itself. "sh" becomes $0 and the report path becomes $1. Writing to .part and
        // then renaming means the report exists only once it is complete.
        return { shell, "-c",
                 "( grep -E '^Sig(Blk|Ign):' /proc/$$/status; readlink /proc/$$/fd/0; ls /proc/$$/fd ) > \"$1.part\""
                 " && mv \"$1.part\" \"$1\"",
                 "sh", report.getFullPathName() };
    }

    ChildView readView (const File& report)
    {
        juce::StringArray lines;
        // trim drops the final newline. The lines come in this order: SigBlk before SigIgn (the
        // order /proc lists them), then the target of stdin, then one descriptor number per line.
        lines.addLines (report.loadFileAsString().trim());

        ChildView view;
        // The mask after the colon is hexadecimal.
        view.blocked = (juce::uint64) lines[0].fromFirstOccurrenceOf (":", false, false).trim().getHexValue64();
        view.ignored = (juce::uint64) lines[1].fromFirstOccurrenceOf (":", false, false).trim().getHexValue64();
        view.input = lines[2];

        for (int i = 3; i < lines.size(); ++i)
            view.files.add (lines[i]);

        return view;
    }

    bool has (juce::uint64 mask, int signal)
    {
        // Bit n-1 of a /proc signal mask stands for signal n; for example, signal 1 is bit 0.
        return ((mask >> (signal - 1)) & 1) != 0;
    }

    juce::String ownInput()
    {
        char target[4096] = {};
        // readlink adds no terminating zero; one byte is kept spare, and the returned length
        // bounds the string. A failure gives an empty string.
        const auto length = ::readlink ("/proc/self/fd/0", target, sizeof (target) - 1);
        return length > 0 ? juce::String::fromUTF8 (target, (int) length) : juce::String();
    }
}

TEST_F (SpawnedChildren, SeeTheSignalsFilesAndInputTheirProgramSetsUp)
{
    using Options = SpawnedProcess::Options;

    // The bridge inside a workstation: nothing of the workstation goes along.
    Options bridge;
    // All three standard streams go to the null device.
    bridge.input = bridge.output = bridge.error = Options::Stream::nullDevice;
    bridge.closeOtherFiles = true;
    bridge.clearSignalMask = true;
    bridge.defaultSignals = Options::DefaultSignals::all;

    // The tools' Hostling launcher: found in PATH, output nowhere, the rest inherited.
    Options launcher;
    launcher.input = launcher.output = launcher.error = Options::Stream::nullDevice;
    // searchPath lets the bare "sh" used below be found through PATH.
    launcher.searchPath = true;

    struct Case
    {
        const char* name;
        std::function<bool (const File& report)> run;
        bool keepsBlocked, keepsIgnored, keepsBrokenPipeIgnored, keepsOpenFile, inputFromNull;
    };

    auto spawnAndWait = [] (const juce::StringArray& args, const Options& options)
    {
        pid_t pid = -1;

        if (SpawnedProcess::spawn (args, options, pid) != 0)
            return false;

        int status = 0;
        // Succeeds only if the child is reaped, exited normally and returned 0.
        return waitpid (pid, &status, 0) == pid && WIFEXITED (status) && WEXITSTATUS (status) == 0;
    };

    // Expected: the bridge keeps none of the fixture's state; the launcher keeps all of it; the
    // manager keeps the blocked signal and the ignored SIGUSR2, but restores SIGPIPE, closes the
    // extra file and leaves standard input as the test's own.
    const Case cases[] = {
        { "bridge", [&] (const File& report) { return spawnAndWait (shellReportingTo ("/bin/sh", report), bridge); },
          false, false, false, false, true },
        { "launcher", [&] (const File& report) { return spawnAndWait (shellReportingTo ("sh", report), launcher); },
          true, true, true, true, true },
        { "manager", [] (const File& report)
                     {
                         SpawnedProcess process;
                         return process.start (shellReportingTo ("/bin/sh", report), {}, SpawnedProcess::Output::discard) == 0
                                 && process.waitForExit (60000) && process.getExitStatus() == 0;
                     },
          true, true, false, false, false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto report = home.getFolder().getChildFile (juce::String (c.name) + ".txt");
        ASSERT_TRUE (c.run (report));

        const auto view = readView (report);
        EXPECT_EQ (has (view.blocked, SIGUSR1), c.keepsBlocked);
        EXPECT_EQ (has (view.ignored, SIGUSR2), c.keepsIgnored);
        EXPECT_EQ (has (view.ignored, SIGPIPE), c.keepsBrokenPipeIgnored);
        EXPECT_EQ (view.files.contains (juce::String (openFile)), c.keepsOpenFile);
        EXPECT_EQ (view.input, c.inputFromNull ? juce::String ("/dev/null") : ownInput());

        // With the extra file closed, the child must hold exactly descriptors 0, 1 and 2, in the
        // order ls sorts them.
        if (! c.keepsOpenFile)
            EXPECT_EQ (view.files, juce::StringArray ({ "0", "1", "2" }));
    }
}
