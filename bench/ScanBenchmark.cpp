// Scanning speed of Wrapdesk with background scanning on (each file loaded by
// the scanner worker) and off (each file loaded in the manager), through the
// real plug-in table, its folder choice window and its scan thread.
//
// Run under an X server, e.g.:  xvfb-run -a build/bin/ScanBenchmark [rounds]

#include <juce_gui_basics/juce_gui_basics.h>
#include "DiagnosticLog.h"
#include "Folders.h"
#include "MainContentComponent.h"
#include "ScannerMasterProcess.h"

#include <iostream>
#include <optional>
#include <unistd.h>

namespace
{
    constexpr int numFiles = 48;

    /** A scan launches this program as its worker; the Wrapdesk program beside
        it then takes the process over with the same command line. */
    void becomeTheWorkerWhenLaunchedAsOne (int argc, char** argv)
    {
        auto workerPrefix = juce::String ("--") + ScannerMasterProcess::commandLineUniqueID + ":";

        if (argc != 2 || ! juce::String (argv[1]).startsWith (workerPrefix))
            return;

        auto wrapdesk = juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                            .getSiblingFile ("Wrapdesk").getFullPathName();
        char* arguments[] = { const_cast<char*> (wrapdesk.toRawUTF8()), argv[1], nullptr };
        execv (arguments[0], arguments);
        _exit (127);
    }

    juce::String plistFor (int index)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>AudioComponents</key><array><dict>"
               "<key>name</key><string>Benchworks: Effect " + juce::String (index) + "</string>"
               "<key>type</key><string>aufx</string>"
               "<key>subtype</key><string>" + juce::String::toHexString (0x1000 + index) + "</string>"
               "<key>manufacturer</key><string>Bnch</string>"
               "<key>version</key><integer>65536</integer>"
               "</dict></array></dict></plist>\n";
    }

    /** numFiles AudioUnit bundles, described from their Info.plist. */
    juce::File makeAudioUnitFolder (const juce::File& parent)
    {
        auto folder = parent.getChildFile ("AudioUnits");

        for (int i = 0; i < numFiles; ++i)
        {
            auto plist = folder.getChildFile ("Effect" + juce::String (i) + ".component/Contents/Info.plist");
            plist.create();
            plist.replaceWithText (plistFor (i));
        }

        return folder;
    }

    /** numFiles links to the VST plug-ins of /usr/lib/vst, each loaded when scanned
        (the worker's architecture test sees a link, not the 64-bit library). */
    juce::File makeVstFolder (const juce::File& parent)
    {
        auto folder = parent.getChildFile ("VST");
        folder.createDirectory();

        auto plugins = juce::File ("/usr/lib/vst").findChildFiles (juce::File::findFiles, false, "*.so");
        plugins.sort();

        for (int i = 0; i < numFiles && ! plugins.isEmpty(); ++i)
        {
            auto link = folder.getChildFile ("Link" + juce::String (i) + "-" + plugins[i % plugins.size()].getFileName());
            plugins[i % plugins.size()].createSymbolicLink (link, true);
        }

        return folder;
    }

    int countLogMessages (const juce::String& prefix)
    {
        juce::StringArray lines;
        lines.addLines (qarn::Folders::pontivexLogFile().loadFileAsString());

        int count = 0;

        for (auto& line : lines)
            if (line.contains (prefix))
                ++count;

        return count;
    }

    bool runUntil (const std::function<bool()>& condition, int timeoutMs)
    {
        auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (! condition())
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;

            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }

        return true;
    }

    struct ScanTime
    {
        double seconds = 0;
        int found = 0, workerLaunches = 0;
    };

    /** One scan of a format's folder with a fresh manager model; null time on failure. */
    std::optional<ScanTime> scanOnce (int formatIndex, const juce::File& folder, bool backgroundScanning)
    {
        qarn::Folders::settingsFile().deleteFile();

        {
            juce::PropertiesFile settings (qarn::Folders::settingsFile(), MainContentComponent::createStorageOptions());
            settings.setValue ("pluginList", "<KNOWNPLUGINS/>");
            settings.setValue ("useCustomScanner", backgroundScanning);
            settings.save();
        }

        juce::File bridgeBundleFolder = qarn::Folders::bridgeBundleFolder();
        MainContentComponent content (bridgeBundleFolder);
        auto& plugins = content.getPluginListComponent();
        auto& format = *content.getFormatManager().getFormat (formatIndex);
        auto launchesBefore = countLogMessages ("in slave mode");

        plugins.scanFor (format);

        juce::AlertWindow* chooser = nullptr;
        auto chooserTitle = "Select folders to scan for " + format.getName() + " plug-ins ...";

        if (! runUntil ([&]
                        {
                            chooser = dynamic_cast<juce::AlertWindow*> (juce::ModalComponentManager::getInstance()->getModalComponent (0));
                            return chooser != nullptr && chooser->getName() == chooserTitle;
                        }, 60000))
            return {};

        for (auto* child : chooser->getChildren())
            if (auto* pathList = dynamic_cast<juce::FileSearchPathListComponent*> (child))
                pathList->setPath (juce::FileSearchPath (folder.getFullPathName()));

        juce::TextButton* scanButton = nullptr;

        for (auto* child : chooser->getChildren())
            if (auto* button = dynamic_cast<juce::TextButton*> (child); button != nullptr && button->getButtonText() == "Scan")
                scanButton = button;

        auto started = juce::Time::getMillisecondCounterHiRes();
        scanButton->triggerClick();

        if (! runUntil ([&] { return content.getKnownList().getNumTypes() > 0 && ! plugins.isScanning(); }, 600000))
            return {};

        ScanTime time;
        time.seconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
        time.found = content.getKnownList().getNumTypes();
        time.workerLaunches = countLogMessages ("in slave mode") - launchesBefore;

        // Closes the "Scan complete" box.
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        return time;
    }

    double median (juce::Array<double> values)
    {
        values.sort();
        auto n = values.size();
        return n == 0 ? 0.0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0);
    }

    bool benchmarkFormat (const juce::String& label, int formatIndex, const juce::File& folder, int rounds)
    {
        juce::Array<double> inManager, throughWorker;
        int found = 0, launches = 0;

        for (int round = 0; round < rounds; ++round)
        {
            for (auto background : { false, true })
            {
                auto time = scanOnce (formatIndex, folder, background);

                if (! time)
                {
                    std::cout << label << ": a scan did not finish" << std::endl;
                    return false;
                }

                (background ? throughWorker : inManager).add (time->seconds);
                found = time->found;

                if (background)
                    launches = juce::jmax (launches, time->workerLaunches);
            }
        }

        auto managerRate = numFiles / median (inManager);
        auto workerRate = numFiles / median (throughWorker);

        std::cout << juce::String (label).paddedRight (' ', 22)
                  << "files " << numFiles << ", found " << found
                  << " | in manager " << juce::String (managerRate, 1) << " files/s"
                  << " | through worker " << juce::String (workerRate, 1) << " files/s"
                  << " | ratio " << juce::String (managerRate / workerRate, 2) << "x"
                  << " | worker launches per scan " << launches
                  << std::endl;
        return true;
    }
}

int main (int argc, char** argv)
{
    becomeTheWorkerWhenLaunchedAsOne (argc, argv);

    auto rounds = argc > 1 ? juce::jmax (1, juce::String (argv[1]).getIntValue()) : 3;

    // Set up as for an application (X threads and error handling), since it makes windows.
    juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
    juce::ScopedJuceInitialiser_GUI libraryInitialiser;

    // Everything the manager writes goes into a HOME of this run.
    auto home = juce::File::createTempFile ("ScanBenchmarkHome");
    home.createDirectory();
    auto previousHome = juce::SystemStats::getEnvironmentVariable ("HOME", {});
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    auto plugins = home.getChildFile ("plugins");

    std::cout << "ScanBenchmark: median of " << rounds << " rounds, background scanning off (in manager) and on"
              << " (through worker)" << std::endl;

    bool ok = benchmarkFormat ("AudioUnit bundles", 1, makeAudioUnitFolder (plugins), rounds)
               && benchmarkFormat ("VST plug-ins (zam)", 0, makeVstFolder (plugins), rounds);

    setenv ("HOME", previousHome.toRawUTF8(), 1);
    home.deleteRecursively();
    return ok ? 0 : 1;
}
