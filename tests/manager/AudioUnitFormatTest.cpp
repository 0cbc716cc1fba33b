/*
 * Exercises an Audio Unit format that finds bundles by walking folders and describes them from
 * their Info.plist files. The FolderWalk fixture builds fake bundles, which are folders with a
 * Contents child, under a "walk" folder in a temporary home. It then calls searchPathsForPlugins
 * on that one root, with or without recursion. Other tests check the default search path under the
 * home folder, and the descriptions built from fixture bundles in the source tree. They also check
 * that folders without a usable plist, and missing or relative paths, yield nothing.
 */
#include <gtest/gtest.h>

#include "AudioUnitPluginFormatWithDirs.h"
#include "Folders.h"
#include "TestSupport.h"

#include <unistd.h>

using namespace qarn;
using namespace qarn::test;
using juce::File;

namespace
{
    struct FolderWalk : ::testing::Test
    {
        TemporaryHome home;
        File root = home.getFolder().getChildFile ("walk");
        AudioUnitPluginFormatWithDirs format;

        // A bundle here is only a folder holding an empty Contents folder. createDirectory also
        // creates any missing parent folders, such as "sub/".
        File makeBundle (const juce::String& relativePath)
        {
            auto bundle = root.getChildFile (relativePath);
            bundle.getChildFile ("Contents").createDirectory();
            return bundle;
        }

        // Walks the single root path. Every test passes true as the third argument.
        juce::StringArray walk (bool recursive)
        {
            return format.searchPathsForPlugins (juce::FileSearchPath (root.getFullPathName()), recursive, true);
        }
    };
}

TEST_F (FolderWalk, RecursionDecidesWhetherSubfoldersAreEntered)
{
    auto a = makeBundle ("A.component");
    auto b = makeBundle ("sub/B.appex");

    // Without recursion only bundles directly inside the root are found, and B sits in "sub/".
    EXPECT_EQ (walk (false), juce::StringArray (a.getFullPathName()));

    auto both = walk (true);
    EXPECT_EQ (both.size(), 2);
    EXPECT_TRUE (both.contains (a.getFullPathName()));
    EXPECT_TRUE (both.contains (b.getFullPathName()));
}

TEST_F (FolderWalk, KeepsTheDirectoryOrder)
{
    for (auto name : { "one.component", "two.component", "three.appex" })
        makeBundle (name);

    juce::StringArray inDirectoryOrder;

    // The expected order comes from JUCE's own non-recursive iterator over the root, listing both
    // files and folders.
    for (const auto& entry : juce::RangedDirectoryIterator (root, false, "*", File::findFilesAndDirectories))
        inDirectoryOrder.add (entry.getFile().getFullPathName());

    // All three bundles are at the top level, so even a recursive walk must return them exactly in
    // the iterator's order.
    EXPECT_EQ (walk (true), inDirectoryOrder);
}

TEST_F (FolderWalk, ListsOnlyBundleFoldersAndNothingInsideThem)
{
    // This is a plain file with a bundle extension, so it must not be listed.
    root.getChildFile ("Plain.component").create();
    root.getChildFile ("notes.txt").create();
    auto outer = makeBundle ("Outer.component");
    // The nested bundle lies inside Outer's Contents. The walk does not descend into a bundle it
    // has found, so only Outer is listed.
    makeBundle ("Outer.component/Contents/PlugIns/Inner.appex");

    EXPECT_EQ (walk (true), juce::StringArray (outer.getFullPathName()));
}

TEST_F (FolderWalk, AFolderLinkBackIntoItsParentsEnds)
{
    auto a = makeBundle ("deep/A.component");
    // "deep/loop" points back at the root. The walk must stop there rather than revisit the root's
    // contents endlessly, so A is found exactly once.
    ASSERT_EQ (symlink (root.getFullPathName().toRawUTF8(),
                        root.getChildFile ("deep/loop").getFullPathName().toRawUTF8()), 0);

    auto found = walk (true);
    EXPECT_EQ (found.size(), 1);
    EXPECT_EQ (found[0], a.getFullPathName());
}

TEST_F (FolderWalk, MissingFoldersContributeNothing)
{
    auto a = makeBundle ("A.component");
    // FileSearchPath splits on ';', and its first entry does not exist.
    juce::FileSearchPath path (home.getFolder().getChildFile ("missing").getFullPathName() + ";" + root.getFullPathName());

    EXPECT_EQ (format.searchPathsForPlugins (path, true, true), juce::StringArray (a.getFullPathName()));
}

TEST (AudioUnitFormatWithDirs, DefaultSearchPathListsTheUsersFolderFirst)
{
    TemporaryHome home;
    AudioUnitPluginFormatWithDirs format;
    auto path = format.getDefaultLocationsToSearch();

    ASSERT_EQ (path.getNumPaths(), 2);
    // The user's Components folder under the temporary home comes before the system-wide one.
    EXPECT_EQ (path[0], home.getFolder().getChildFile ("Library/Audio/Plug-Ins/Components"));
    EXPECT_EQ (path[1], File ("/Library/Audio/Plug-Ins/Components"));
}

TEST (AudioUnitFormatWithDirs, DescribesABundleByItsFirstComponentUnderItsPath)
{
    AudioUnitPluginFormatWithDirs format;
    auto bundle = sourceFile ("tests/fixtures/manager/Echo Delay.component").getFullPathName();

    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, bundle);

    ASSERT_EQ (found.size(), 1);
    auto& d = *found[0];
    EXPECT_EQ (d.name, "Echo Delay");
    EXPECT_EQ (d.manufacturerName, "Tinkerworks");
    EXPECT_EQ (d.pluginFormatName, "AudioUnit");
    EXPECT_EQ (d.category, "Effect");
    EXPECT_EQ (d.version, "1.2.3");
    EXPECT_EQ (d.fileOrIdentifier, bundle);
    EXPECT_FALSE (d.isInstrument);
    // The expected id is the XOR of the type, subtype and manufacturer four-character codes, each
    // read as a big-endian 32-bit integer, then cast to int.
    EXPECT_EQ (d.uniqueId, (int) (juce::ByteOrder::bigEndianInt ("aufx") ^ juce::ByteOrder::bigEndianInt ("EcDl") ^ juce::ByteOrder::bigEndianInt ("Tnkw")));

    EXPECT_EQ (format.getName(), "AudioUnit");
    EXPECT_FALSE (format.requiresUnblockedMessageThreadDuringCreation (d));
    EXPECT_TRUE (format.pluginNeedsRescanning (d));
    EXPECT_TRUE (format.doesPluginStillExist (d));
    // The identifier is the bundle path itself, and the name derived from it is that same path.
    EXPECT_EQ (format.getNameOfPluginFromIdentifier (bundle), bundle);
}

TEST (AudioUnitFormatWithDirs, InstrumentsAreMarkedAndInstancesCannotBeCreated)
{
    AudioUnitPluginFormatWithDirs format;
    auto bundle = sourceFile ("tests/fixtures/manager/NoCode.component").getFullPathName();

    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, bundle);

    ASSERT_EQ (found.size(), 1);
    EXPECT_TRUE (found[0]->isInstrument);
    EXPECT_EQ (found[0]->category, "Synth");

    juce::String error;
    // Creating an instance from this description fails: the result is null and the error text is
    // filled in.
    EXPECT_EQ (format.createInstanceFromDescription (*found[0], 44100.0, 512, error), nullptr);
    EXPECT_EQ (error, "Cannot find AudioUnit from description");
}

TEST (AudioUnitFormatWithDirs, PathsThatAreNoBundlesYieldNothing)
{
    TemporaryHome home;
    AudioUnitPluginFormatWithDirs format;

    auto noPlist = home.getFolder().getChildFile ("Empty.component");
    noPlist.createDirectory();
    auto badPlist = home.getFolder().getChildFile ("Bad.component/Contents/Info.plist");
    badPlist.create();
    // The component entry has a "type" key with no value after it.
    badPlist.replaceWithText ("<plist><dict><key>AudioComponents</key><array><dict><key>type</key></dict></array></dict></plist>");

    // A folder with no plist, a bundle with that broken plist, a missing path and a relative path
    // each yield no description.
    for (auto path : { noPlist.getFullPathName(), badPlist.getParentDirectory().getParentDirectory().getFullPathName(),
                       home.getFolder().getChildFile ("missing.component").getFullPathName(), juce::String ("relative.component") })
    {
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, path);
        EXPECT_TRUE (found.isEmpty()) << path;
    }
}
