/*
 * Helpers for bridging tests. They provide a scoped set of fake installed bridge bundles that an
 * environment variable points at, and a scoped immutable flag on a file. There is also a plug-in
 * description builder. Finally there is the fixture, which saves an empty known list and then
 * builds the main content component over the bundle folder. The fixture's members are built in
 * declaration order, so the home and the bundles exist before SetUp writes the settings and checks
 * that Folders resolves to the fake bundle folder.
 */
#include "BridgingFixture.h"
#include "Folders.h"

#include <unistd.h>

namespace qarn::test
{

InstalledBridgeBundles::InstalledBridgeBundles()
{
    // getenv tells an unset variable apart from an empty one, which getEnvironmentVariable with an
    // empty default cannot do. The destructor relies on this to unset rather than set it to empty.
    hadValue = getenv (qarn::Folders::bridgeBundleFolderVariable) != nullptr;
    previousValue = juce::SystemStats::getEnvironmentVariable (qarn::Folders::bridgeBundleFolderVariable, {});

    folder = juce::File::createTempFile ("bundles");

    // Two base names times two extensions give four bundles, each with its own executable and
    // plist.
    for (auto baseName : { "Ferrolink", "FerrolinkInstrument" })
    {
        for (auto extension : { ".vst", ".component" })
        {
            auto contents = folder.getChildFile (juce::String (baseName) + extension).getChildFile ("Contents");
            contents.getChildFile ("MacOS").createDirectory();
            contents.getChildFile ("MacOS").getChildFile (juce::String (baseName) + qarn::Folders::pluginExecutableSuffix)
                .replaceWithText ("bridge plug-in code");
            // Written without Unicode header bytes and with "\n" line endings.
            contents.getChildFile ("Info.plist").replaceWithText (infoPlistText (baseName), false, false, "\n");
        }
    }

    // Overwrites any existing value. The constructor's two reads above have already saved it for
    // the destructor.
    setenv (qarn::Folders::bridgeBundleFolderVariable, folder.getFullPathName().toRawUTF8(), 1);
}

InstalledBridgeBundles::~InstalledBridgeBundles()
{
    // Restores the environment exactly as found: the previous value if there was one, otherwise no
    // variable at all.
    if (hadValue)
        setenv (qarn::Folders::bridgeBundleFolderVariable, previousValue.toRawUTF8(), 1);
    else
        unsetenv (qarn::Folders::bridgeBundleFolderVariable);

    folder.deleteRecursively();
}

juce::String InstalledBridgeBundles::infoPlistText (const juce::String& baseName)
{
    // Every name in the plist derives from the base name. For example, "Ferrolink" gives the
    // executable "Ferrolink", the factory "FerrolinkAUFactory" and the component name "QARN:
    // Ferrolink".
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "\t<key>CFBundleExecutable</key>\n"
           "\t<string>" + baseName + "</string>\n"
           "\t<key>CFBundleIdentifier</key>\n"
           "\t<string>com.qarn." + baseName + "</string>\n"
           "\t<key>AudioComponents</key>\n"
           "\t<array>\n"
           "\t\t<dict>\n"
           "\t\t\t<key>factoryFunction</key>\n"
           "\t\t\t<string>" + baseName + "AUFactory</string>\n"
           "\t\t\t<key>name</key>\n"
           "\t\t\t<string>QARN: " + baseName + "</string>\n"
           "\t\t\t<key>subtype</key>\n"
           "\t\t\t<string>Ziza</string>\n"
           "\t\t</dict>\n"
           "\t</array>\n"
           "</dict>\n"
           "</plist>\n";
}

//==============================================================================
static bool runChattr (const char* change, const juce::File& file)
{
    juce::ChildProcess chattr;
    // Runs chattr found on the search path, with stream flags 0 so none of its output is read.
    // Success needs a start, an exit within 30 s and exit code 0.
    return chattr.start (juce::StringArray { "chattr", change, file.getFullPathName() }, 0)
            && chattr.waitForProcessToFinish (30000)
            && chattr.getExitCode() == 0;
}

UndeletableFile::UndeletableFile (const juce::File& fileToProtect)
    : file (fileToProtect)
{
    // The flag is attempted only when running as root. For other users chattr is never run and
    // inPlace stays false.
    inPlace = geteuid() == 0 && runChattr ("+i", file);
}

UndeletableFile::~UndeletableFile()
{
    // The flag is cleared only if it was set.
    if (inPlace)
        runChattr ("-i", file);
}

//==============================================================================
juce::PluginDescription makePlugin (const juce::String& name, const juce::String& format,
                                    bool isInstrument, const juce::String& maker)
{
    juce::PluginDescription d;
    d.name = d.descriptiveName = name;
    d.pluginFormatName = format;
    d.isInstrument = isInstrument;
    d.manufacturerName = maker;
    d.category = isInstrument ? "Synth" : "Effect";
    d.version = "1.0";
    // For example, "A/B" with format "VST" gives "/p/A_B.so"; any other format gets ".component".
    d.fileOrIdentifier = "/p/" + name.replaceCharacter ('/', '_') + (format == "VST" ? ".so" : ".component");
    // Both ids come from the name's hash, so equal names give equal ids.
    d.uniqueId = d.deprecatedUid = name.hashCode();
    // Instruments get no inputs; effects get a stereo input.
    d.numInputChannels = isInstrument ? 0 : 2;
    d.numOutputChannels = 2;
    return d;
}

void BridgingFixture::SetUp()
{
    juce::PropertiesFile settings (qarn::Folders::settingsFile(), WrapdeskModel::createStorageOptions());
    // Saved before the model exists, so startModel reads an empty known list.
    settings.setValue ("pluginList", "<KNOWNPLUGINS/>");
    ASSERT_TRUE (settings.save());

    bridgeBundleFolder = qarn::Folders::bridgeBundleFolder();
    // ASSERT stops the setup if Folders does not resolve to the fake bundles through the variable.
    ASSERT_EQ (bridgeBundleFolder, bundles.getFolder());
    startModel();
}

void BridgingFixture::startModel()
{
    // The old component is destroyed before the new one is constructed, so two models never exist
    // at once.
    content.reset();
    content = std::make_unique<MainContentComponent> (bridgeBundleFolder);
    content->setSize (800, 600);
}

void BridgingFixture::addKnown (std::initializer_list<juce::PluginDescription> descriptions)
{
    for (auto& d : descriptions)
        known().addType (d);

    // Change messages from the additions are delivered once, after all plug-ins are added.
    settle();
}

bool BridgingFixture::bridge (juce::Array<juce::PluginDescription> descriptions)
{
    return model().bridgePlugins (descriptions);
}

int BridgingFixture::rowOf (const juce::String& name)
{
    // Row numbers follow the known list's getTypes() order, and the first name that matches wins.
    auto types = known().getTypes();

    for (int i = 0; i < types.size(); ++i)
        if (types.getReference (i).name == name)
            return i;

    return -1;
}

void BridgingFixture::settle()
{
    deliverPendingMessages();
}

juce::StringArray BridgingFixture::bridgedNames()
{
    juce::StringArray names;

    for (auto& d : bridged().getTypes())
        names.add (d.name);

    return names;
}

juce::StringArray BridgingFixture::alertTitles() const
{
    juce::StringArray titles;

    for (auto& alert : lookAndFeel.alerts)
        titles.add (alert.title);

    return titles;
}

std::unique_ptr<juce::PropertiesFile> BridgingFixture::readSettings() const
{
    // Builds a new PropertiesFile on each call, so it reads whatever the model has saved to disk
    // up to that point.
    return std::make_unique<juce::PropertiesFile> (qarn::Folders::settingsFile(),
                                                   WrapdeskModel::createStorageOptions());
}

} // namespace qarn::test
