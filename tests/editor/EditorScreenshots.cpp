/*
 * Opens a plug-in's editor in Hostling's own window on a private X server, saves that window as a
 * PNG file and checks that the picture has the window's size. savePicture does the grabbing
 * through external programs, and screenshotFolder picks where the file goes. The two cases differ
 * only in the plug-in they load and the file name they write.
 */
#include <gtest/gtest.h>
#include "EditorSession.h"

using namespace qarn::test;

namespace
{
    /** The folder named by QARN_EDITOR_SCREENSHOTS, or one of the test's own. */
    juce::File screenshotFolder (const TemporaryHome& home)
    {
        const auto named = juce::SystemStats::getEnvironmentVariable ("QARN_EDITOR_SCREENSHOTS", {});
        // A name in QARN_EDITOR_SCREENSHOTS is taken relative to the working directory, so the
        // pictures are kept outside the session; otherwise they go into the session's temporary
        // home.
        auto folder = named.isNotEmpty() ? juce::File::getCurrentWorkingDirectory().getChildFile (named)
                                         : home.getFolder().getChildFile ("screenshots");
        folder.createDirectory();
        return folder;
    }

    /** Saves the window as a PNG picture with xwd and netpbm. */
    bool savePicture (Window window, const juce::File& picture)
    {
        // Removed first so that a picture left from an earlier run cannot pass the size check at
        // the end.
        picture.deleteFile();
        const auto xwd = picture.withFileExtension ("xwd");

        juce::ChildProcess grab;
        // xwd dumps the window, found by its X id, into an intermediate file. A failed start, a 30
        // s timeout or a non-zero exit each count as failure.
        if (! grab.start (juce::StringArray { "xwd", "-silent", "-id", juce::String ((juce::int64) window), "-out", xwd.getFullPathName() })
             || ! grab.waitForProcessToFinish (30000) || grab.getExitCode() != 0)
            return false;

        juce::ChildProcess convert;
        // The shell's exit code is pnmtopng's alone, and the redirection creates the file even
        // when xwdtopnm fails, hence the size check on the result.
        const auto command = "xwdtopnm '" + xwd.getFullPathName() + "' 2>/dev/null | pnmtopng > '" + picture.getFullPathName() + "'";
        const auto converted = convert.start (juce::StringArray { "/bin/sh", "-c", command })
                                && convert.waitForProcessToFinish (30000) && convert.getExitCode() == 0;
        // The intermediate file is removed whether or not the conversion worked.
        xwd.deleteFile();
        return converted && picture.getSize() > 0;
    }

    struct PictureCase
    {
        const char* name;
        juce::File (*plugin)();
        const char* fileName;
    };
}

class EditorScreenshot : public ::testing::TestWithParam<PictureCase> {};

TEST_P (EditorScreenshot, TheOwnWindowIsSavedAsAPicture)
{
    EditorSession session;
    ASSERT_TRUE (session.ready);
    ASSERT_TRUE (session.createPlugin (GetParam().plugin()));
    ASSERT_TRUE (session.connection.createEditor());

    auto window = session.waitForOwnWindow();
    ASSERT_NE (window, 0u);
    ASSERT_TRUE (session.display.waitUntilViewable (window));
    // Without the Plexora flag the point names the bottom-right corner, so the window's lower
    // right goes to (700, 500).
    ASSERT_TRUE (session.connection.editorMoved (700, 500));
    juce::Thread::sleep (1000);    // let the editor paint before the picture is taken

    const auto picture = screenshotFolder (session.hostling.home).getChildFile (GetParam().fileName);
    ASSERT_TRUE (savePicture (window, picture)) << picture.getFullPathName();

    // A PNG file: its signature, then the header chunk with the window's size.
    juce::MemoryBlock data;
    ASSERT_TRUE (picture.loadFileAsData (data));
    ASSERT_GT (data.getSize(), 24u);
    // The first signature byte is not text; bytes 1 to 3 spell the format's name.
    EXPECT_EQ (juce::String::fromUTF8 (static_cast<const char*> (data.getData()) + 1, 3), "PNG");

    auto* bytes = static_cast<const juce::uint8*> (data.getData());
    // PNG puts 8 signature bytes first, then the header chunk's 4-byte length and 4-byte type, so
    // its big-endian width starts at offset 16 and its height at 20.
    const auto width = (int) juce::ByteOrder::bigEndianInt (bytes + 16);
    const auto height = (int) juce::ByteOrder::bigEndianInt (bytes + 20);
    const auto bounds = session.display.getScreenBounds (window);
    EXPECT_EQ (width, bounds.getWidth());
    EXPECT_EQ (height, bounds.getHeight());
}

// Each case's name becomes the suffix of its test's name.
INSTANTIATE_TEST_SUITE_P (Pictures, EditorScreenshot, ::testing::Values (
    PictureCase { "TestEffectEditor", &TestPluginPaths::effectVst3, "hostling-editor-effect.png" },
    PictureCase { "GenericEditor", &TestPluginPaths::instrumentVst3, "hostling-editor-generic.png" }),
    [] (const auto& info) { return std::string (info.param.name); });
