/*
 * Runs the helper program LogProbe as a child process inside a temporary home and checks the log
 * file it leaves under Library/Logs/QARN. Each test builds its own TemporaryHome, then calls
 * runLogProbe with a program key (hostling or wrapdesk) and an action (message, race or crash).
 * Afterwards it reads the file back through readLogLines and readLogMessages, or as raw bytes when
 * line endings and encoding matter. The cases cover the header on a first message, per-program
 * file names and welcome lines, CR LF and UTF-8, racing first messages, trimming of oversized
 * logs, an uncreatable folder, and crash entries written from a signal handler.
 */
#include <gtest/gtest.h>
#include "DiagnosticLog.h"
#include "TestSupport.h"

#include <csignal>

using namespace qarn;
using namespace qarn::test;

namespace
{

// The separator line of each header. Tests compare whole lines with it, and counting it in a file
// counts the runs that wrote a header.
const juce::String stars ("**********************************************************");

// The log folder is resolved relative to the temporary home, so every path a test checks stays
// inside that home.
juce::File logFolderOf (const TemporaryHome& home)
{
    return home.getFolder().getChildFile ("Library/Logs/QARN");
}

// The arguments follow the program path on the command line. A failed start or no exit within 20
// seconds gives -1000, which matches neither status the tests expect (0 or -SIGKILL), so a stuck
// probe fails the assertion instead of passing by accident.
int runLogProbe (const juce::StringArray& arguments)
{
    ChildProgram probe;
    juce::StringArray commandLine { builtProgram ("LogProbe").getFullPathName() };
    commandLine.addArray (arguments);

    if (! probe.start (commandLine) || ! probe.waitForExit (20000))
        return -1000;

    return probe.getExitStatus();
}

// Stands in for an older run's log of exactly totalBytes bytes. CR LF-ended filler lines are
// appended until the stream holds at least that many bytes, and only the first totalBytes are
// kept, so the last line may be cut off without its CR LF.
juce::MemoryBlock makeLogOfLines (int totalBytes)
{
    juce::MemoryOutputStream out;
    int lineNumber = 0;

    while ((int) out.getDataSize() < totalBytes)
        out << "1700000000000 filler line " << lineNumber++ << " of an older run\r\n";

    // The stream already holds at least totalBytes, so this copy reads only bytes that were
    // written.
    juce::MemoryBlock block (out.getData(), (size_t) totalBytes);
    return block;
}

} // namespace

// Expected layout of a fresh file: an empty line, the stars, the welcome line, a "Log started: "
// line and another empty line, then each message as a 13-digit stamp, one space and the text.
TEST (DiagnosticLog, FirstMessageOfAProcessCreatesFolderFileAndHeader)
{
    TemporaryHome home;
    // The folder must be absent at the start, so its presence afterwards shows that the first
    // message created it.
    ASSERT_FALSE (logFolderOf (home).exists());

    ASSERT_EQ (runLogProbe ({ "hostling", "message", "opening port 8001" }), 0);

    auto lines = readLogLines (logFolderOf (home).getChildFile ("HostlingLog.txt"));
    ASSERT_GE (lines.size(), 6);
    EXPECT_EQ (lines[0], "");
    EXPECT_EQ (lines[1], stars);
    EXPECT_EQ (lines[2], "Welcome to v. 1.1.9");
    EXPECT_TRUE (lines[3].startsWith ("Log started: "));
    EXPECT_EQ (lines[4], "");

    auto stamp = lines[5].upToFirstOccurrenceOf (" ", false, false);
    EXPECT_EQ (stamp.length(), 13);
    EXPECT_TRUE (stamp.containsOnly ("0123456789"));
    EXPECT_EQ (lines[5].fromFirstOccurrenceOf (" ", false, false), "opening port 8001");
}

// Both programs log into one home. Each key must get its own file and its own welcome text, and
// the second run must leave the first program's file alone.
TEST (DiagnosticLog, TheTwoProgramsKeepTheirOwnFileAndWelcome)
{
    TemporaryHome home;
    ASSERT_EQ (runLogProbe ({ "wrapdesk", "message", "starting up..." }), 0);
    ASSERT_EQ (runLogProbe ({ "hostling", "message", "opening port 8001" }), 0);

    auto wrapdesk = readLogLines (logFolderOf (home).getChildFile ("PontivexLog.txt"));
    auto hostling = readLogLines (logFolderOf (home).getChildFile ("HostlingLog.txt"));

    EXPECT_EQ (wrapdesk[2], "Welcome to v1.1.9");
    EXPECT_EQ (hostling[2], "Welcome to v. 1.1.9");
}

TEST (DiagnosticLog, LinesEndInCarriageReturnLineFeedAndAreUtf8)
{
    TemporaryHome home;
    // The empty message goes first, so the file holds a line that is a stamp with nothing after
    // its space.
    ASSERT_EQ (runLogProbe ({ "hostling", "message", "" }), 0);
    ASSERT_EQ (runLogProbe ({ "hostling", "message", juce::String::fromUTF8 ("Gr\xc3\xbc\xc3\x9f" "e \xe2\x99\xaa") }), 0);

    juce::MemoryBlock raw;
    ASSERT_TRUE (logFolderOf (home).getChildFile ("HostlingLog.txt").loadFileAsData (raw));

    auto messages = readLogMessages (logFolderOf (home).getChildFile ("HostlingLog.txt"));
    ASSERT_EQ (messages.size(), 2);
    EXPECT_EQ (messages[0], "");
    EXPECT_EQ (messages[1], juce::String::fromUTF8 ("Gr\xc3\xbc\xc3\x9f" "e \xe2\x99\xaa"));

    auto bytes = std::string (static_cast<const char*> (raw.getData()), raw.getSize());
    EXPECT_NE (bytes.find ("Gr\xc3\xbc\xc3\x9f" "e \xe2\x99\xaa\r\n"), std::string::npos);
    // The header's leading empty line shows up in the bytes as two CR LF pairs directly before the
    // stars.
    EXPECT_NE (bytes.find ("\r\n\r\n**********"), std::string::npos);

    // Every line break is CR LF.
    for (size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\n')
            ASSERT_TRUE (i > 0 && bytes[i - 1] == '\r') << "bare LF at " << i;

    // The empty message is the stamp, one space and CR LF.
    auto emptyLineEnd = bytes.find (" \r\n");
    ASSERT_NE (emptyLineEnd, std::string::npos);
    // rfind finds the CR LF that ends the previous line, and +2 steps past it to the stamp. For a
    // line "1700000000000 \r\n" the span from its start to the space is 13, meaning the line holds
    // the stamp alone.
    auto emptyLineStart = bytes.rfind ("\r\n", emptyLineEnd) + 2;
    EXPECT_EQ (emptyLineEnd - emptyLineStart, 13u);
}

// With "race", the probe's first two messages come from two threads at once. Five runs into one
// file must give exactly five headers and ten messages, and each message must match one of the two
// texts exactly, so a doubled header or two interleaved lines fails a check.
TEST (DiagnosticLog, TwoThreadsLoggingFirstGiveOneHeaderAndTwoWholeLines)
{
    TemporaryHome home;

    // The race is repeated to give a doubled header or a torn line several chances to appear.
    for (int run = 0; run < 5; ++run)
        ASSERT_EQ (runLogProbe ({ "hostling", "race" }), 0);

    auto lines = readLogLines (logFolderOf (home).getChildFile ("HostlingLog.txt"));
    auto messages = readLogMessages (logFolderOf (home).getChildFile ("HostlingLog.txt"));

    EXPECT_EQ (std::count (lines.begin(), lines.end(), stars), 5);
    EXPECT_EQ (messages.size(), 10);

    for (auto& m : messages)
        EXPECT_TRUE (m == "first thread says hello" || m == "second thread says hello") << m;
}

// The limit lies between 131072 and 131073 bytes: a file of exactly 131072 bytes is kept whole,
// while one byte more, or 200000 bytes, is trimmed before the new header is appended.
TEST (DiagnosticLog, OversizedLogIsCutToItsTailAtALineBreak)
{
    struct Case { int existingSize; bool trimmed; };

    for (auto c : { Case { 200000, true }, Case { 131072, false }, Case { 131073, true } })
    {
        SCOPED_TRACE (c.existingSize);
        TemporaryHome home;
        auto file = logFolderOf (home).getChildFile ("HostlingLog.txt");
        // The folder is made by hand so the old log can be placed before the probe runs.
        ASSERT_TRUE (file.getParentDirectory().createDirectory());

        auto old = makeLogOfLines (c.existingSize);
        ASSERT_TRUE (file.replaceWithData (old.getData(), old.getSize()));

        ASSERT_EQ (runLogProbe ({ "hostling", "message", "next run" }), 0);

        juce::MemoryBlock now;
        ASSERT_TRUE (file.loadFileAsData (now));
        auto text = now.toString();
        // The header starts at the CR LF before the stars, which is the blank line that opens it.
        auto headerStart = text.indexOf ("\r\n" + stars);
        ASSERT_GE (headerStart, 0);

        if (c.trimmed)
        {
            // After trimming, the kept tail plus the blank line comes to no more than 131072
            // bytes.
            EXPECT_LE (headerStart, 131072);
            // A first byte of CR or LF shows the cut fell on a line break rather than in the
            // middle of a filler line.
            auto first = static_cast<const char*> (now.getData())[0];
            EXPECT_TRUE (first == '\r' || first == '\n');
        }
        else
        {
            // Untrimmed, the old bytes stay unchanged and the header begins exactly where they
            // ended, at offset existingSize.
            EXPECT_EQ (headerStart, c.existingSize);
            EXPECT_EQ (memcmp (now.getData(), old.getData(), old.getSize()), 0);
        }

        EXPECT_TRUE (text.endsWith ("next run\r\n"));
    }
}

TEST (DiagnosticLog, UnwritableFolderDropsMessagesSilently)
{
    TemporaryHome home;
    // A plain file where the log folder should be: nothing can be created.
    auto library = home.getFolder().getChildFile ("Library");
    // Library as a plain file makes Library/Logs/QARN impossible to create.
    ASSERT_TRUE (library.replaceWithText ("not a folder"));

    // The probe still exits with 0, and the plain file keeps its text, so nothing was written over
    // it.
    EXPECT_EQ (runLogProbe ({ "hostling", "message", "dropped" }), 0);
    EXPECT_EQ (library.loadFileAsString(), "not a folder");
}

// The crash entry is written from a signal handler without the logger; it must
// still read as one of the logger's entries: stamp, "Crash! ", one backtrace
// frame a line, CR LF line ends and an empty line to close it. A log that was
// replaced after start-up (another instance trimming it) gets the entry too.
TEST (DiagnosticLog, CrashEntryReadsAsTheLoggersEntriesAndEndsTheProcess)
{
    // The "replaced" run passes an extra argument to the probe, so the crash entry must reach a
    // log file that was replaced after start-up.
    for (auto replaced : { false, true })
    {
        SCOPED_TRACE (replaced);
        TemporaryHome home;
        auto file = logFolderOf (home).getChildFile ("HostlingLog.txt");

        // before and after bracket the probe's whole run, so the crash entry's stamp must fall
        // between them.
        const auto before = juce::Time::currentTimeMillis();
        juce::StringArray arguments { "hostling", "crash" };

        if (replaced)
            arguments.add ("replaced");

        // The process is expected to end by SIGKILL once the entry is written; the status is minus
        // the signal number.
        EXPECT_EQ (runLogProbe (arguments), -SIGKILL);
        const auto after = juce::Time::currentTimeMillis();

        juce::MemoryBlock raw;
        ASSERT_TRUE (file.loadFileAsData (raw));
        auto bytes = std::string (static_cast<const char*> (raw.getData()), raw.getSize());

        // The crash writer does not go through the logger, so its bytes are checked separately for
        // bare LF characters.
        for (size_t i = 0; i < bytes.size(); ++i)
            if (bytes[i] == '\n')
                ASSERT_TRUE (i > 0 && bytes[i - 1] == '\r') << "bare LF at " << i;

        auto messages = readLogMessages (file);
        // The crash entry spans several lines but must still count as one message, next to the
        // probe's own message.
        ASSERT_EQ (messages.size(), 2);
        EXPECT_EQ (messages[0], "about to crash");
        EXPECT_EQ (messages[1].upToFirstOccurrenceOf (" ", true, false), "Crash! ");

        auto lines = readLogLines (file);
        // The loop keeps the last line whose text after the stamp starts with "Crash! ", which
        // marks the entry's first line.
        int entry = -1;
        for (int i = 0; i < lines.size(); ++i)
            if (lines[i].fromFirstOccurrenceOf (" ", false, false).startsWith ("Crash! "))
                entry = i;

        ASSERT_GE (entry, 0);

        auto stamp = lines[entry].upToFirstOccurrenceOf (" ", false, false).getLargeIntValue();
        EXPECT_GE (stamp, before);
        EXPECT_LE (stamp, after);

        // The frames: the first on the entry's own line, the rest one a line,
        // each naming the program or library it is in.
        EXPECT_TRUE (lines[entry].contains ("LogProbe")) << lines[entry];
        // At least the entry's line and three more lines must follow, so several frames were
        // written.
        EXPECT_GE (lines.size() - entry, 4);
        // A frame line below the entry carries a parenthesised part and a hexadecimal address in
        // brackets.
        EXPECT_TRUE (lines[entry + 1].contains ("(") && lines[entry + 1].contains ("[0x")) << lines[entry + 1];
        // The file ends with CR LF CR LF: the last frame's line end plus the empty line that
        // closes the entry.
        EXPECT_TRUE (bytes.size() > 4 && bytes.compare (bytes.size() - 4, 4, "\r\n\r\n") == 0);
    }
}
