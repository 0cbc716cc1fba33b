#pragma once

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "MainContentComponent.h"
#include "RecordingLookAndFeel.h"
#include "TestSupport.h"

namespace qarn::test
{

/** The four installed bridge bundles ("Ferrolink" and "FerrolinkInstrument",
    each as ".vst" and ".component") in a temporary folder that the bridge
    bundle variable points at while this object exists. Each bundle has its
    executable "Contents/MacOS/" + base name and an Info.plist holding the
    texts that bridging replaces.
*/
class InstalledBridgeBundles
{
public:
    InstalledBridgeBundles();
    ~InstalledBridgeBundles();

    const juce::File& getFolder() const noexcept    { return folder; }

    /** The Info.plist text of the bundle with the given base name. */
    static juce::String infoPlistText (const juce::String& baseName);

private:
    juce::File folder;
    juce::String previousValue;
    bool hadValue = false;

    JUCE_DECLARE_NON_COPYABLE (InstalledBridgeBundles)
};

/** A file or folder that not even root can delete (immutable) while this
    object exists; `isInPlace()` is false where that cannot be arranged. */
class UndeletableFile
{
public:
    explicit UndeletableFile (const juce::File& file);
    ~UndeletableFile();

    bool isInPlace() const noexcept     { return inPlace; }

private:
    juce::File file;
    bool inPlace = false;
};

juce::PluginDescription makePlugin (const juce::String& name, const juce::String& format = "VST",
                                    bool isInstrument = false, const juce::String& maker = "Tinkerworks");

/** A fresh HOME, the installed bridge bundles, alerts recorded (not answered
    unless a test asks), and the main window's content (the manager's model
    and its table) with a saved, empty plug-in list, laid out as in the main
    window.
*/
struct BridgingFixture : ::testing::Test
{
    TemporaryHome home;
    InstalledBridgeBundles bundles;
    RecordingLookAndFeel lookAndFeel { false };
    juce::File bridgeBundleFolder;
    std::unique_ptr<MainContentComponent> content;

    void SetUp() override;

    /** Creates the model (again), reading the saved settings. */
    void startModel();

    WrapdeskModel& model()                      { return content->getModel(); }
    juce::KnownPluginList& known()              { return model().getKnownList(); }
    juce::KnownPluginList& bridged()            { return model().getBridgedList(); }
    CustomPluginListComponent& plugins()        { return content->getPluginListComponent(); }

    /** Adds plug-ins to the known list and lets the table catch up. */
    void addKnown (std::initializer_list<juce::PluginDescription>);

    /** Bridges the given plug-ins the way the Bridge button does. */
    bool bridge (juce::Array<juce::PluginDescription> plugins);

    /** The row of the known list that holds the plug-in with this name, or -1. */
    int rowOf (const juce::String& name);

    /** Lets pending change messages arrive. */
    void settle();

    juce::StringArray bridgedNames();
    juce::StringArray alertTitles() const;

    std::unique_ptr<juce::PropertiesFile> readSettings() const;
};

} // namespace qarn::test
