// Scanning speed of Wrapdesk with background scanning on (each file loaded by
// the scanner worker) and off (each file loaded in the manager), through the
// real plug-in table, its folder choice window and its scan thread; and for a
// folder of 32-bit plug-ins, the native Wrapdesk through its 32-bit worker
// (the i386 Wrapdesk), started directly where the kernel allows and through
// qemu-i386, beside the time the 32-bit Wrapdesk spends loading those files in
// its own process (from its log: request received to answer ready).
//
// Run under an X server, e.g.:  xvfb-run -a build/bin/ScanBenchmark [rounds]

#include <juce_gui_basics/juce_gui_basics.h>
#include "DiagnosticLog.h"
#include "Folders.h"
#include "MainContentComponent.h"
#include "PluginArchitectureTest.h"
#include "ScannerMasterProcess.h"
#include "ScannerWorkerLaunch.h"

#include <iostream>
#include <optional>
#include <unistd.h>

using namespace qarn;

namespace
{
    constexpr int numFiles = 48;

    constexpr int num32BitFiles = 16;

    juce::File nativeWrapdesk()
    {
        return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("Wrapdesk");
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

    /** num32BitFiles links to 32-bit VST plug-ins (ZynAddSubFX's effects and
        the unpacked zam-plugins:i386); empty when there are none. */
    juce::File make32BitVstFolder (const juce::File& parent)
    {
        auto folder = parent.getChildFile ("VST32");
        folder.createDirectory();

        auto plugins = juce::File ("/var/lib/qarn/zam-plugins-i386/usr/lib/vst").findChildFiles (juce::File::findFiles, false, "*.so");
        plugins.addArray (juce::File ("/usr/lib/vst").findChildFiles (juce::File::findFiles, false, "Zyn*.so"));
        plugins.removeIf ([] (const juce::File& f) { return f.getFileName() == "ZynAddSubFX.so"; });
        plugins.sort();

        for (int i = 0; i < num32BitFiles && ! plugins.isEmpty(); ++i)
            plugins[i % plugins.size()].createSymbolicLink (folder.getChildFile ("Link" + juce::String (i) + "-"
                                                                                  + plugins[i % plugins.size()].getFileName()), true);

        return folder;
    }

    /** Seconds the worker spent between receiving each request and having its
        answer ready, summed over the log lines from `firstLine` on. */
    double workerLoadingSeconds (int firstLine)
    {
        juce::StringArray lines;
        lines.addLines (qarn::Folders::pontivexLogFile().loadFileAsString());

        double total = 0;
        juce::int64 received = -1;

        for (int i = firstLine; i < lines.size(); ++i)
        {
            auto stamp = lines[i].upToFirstOccurrenceOf (" ", false, false).getLargeIntValue();

            if (lines[i].contains (" message from master received"))
                received = stamp;
            else if (lines[i].contains (" Slave: found ") && received >= 0)
                total += (double) (stamp - received) / 1000.0, received = -1;
        }

        return total;
    }

    int numLogLines()
    {
        juce::StringArray lines;
        lines.addLines (qarn::Folders::pontivexLogFile().loadFileAsString());
        return lines.size();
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
        double seconds = 0, workerLoadingSeconds = 0;
        int found = 0, workerLaunches = 0;
    };

    /** One scan of a format's folder with a fresh manager model; null time on failure. */
    std::optional<ScanTime> scanOnce (int formatIndex, const juce::File& folder, bool backgroundScanning)
    {
        qarn::Folders::settingsFile().deleteFile();

        {
            juce::PropertiesFile settings (qarn::Folders::settingsFile(), WrapdeskModel::createStorageOptions());
            settings.setValue ("pluginList", "<KNOWNPLUGINS/>");
            settings.setValue ("useCustomScanner", backgroundScanning);
            settings.save();
        }

        juce::File bridgeBundleFolder = qarn::Folders::bridgeBundleFolder();
        MainContentComponent content (bridgeBundleFolder);
        auto& plugins = content.getPluginListComponent();
        auto& format = *content.getModel().getFormatManager().getFormat (formatIndex);
        auto launchesBefore = countLogMessages ("in slave mode");
        auto firstLogLine = numLogLines();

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

        if (! runUntil ([&] { return content.getModel().getKnownList().getNumTypes() > 0 && ! plugins.isScanning(); }, 600000))
            return {};

        ScanTime time;
        time.seconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
        time.found = content.getModel().getKnownList().getNumTypes();
        time.workerLaunches = countLogMessages ("in slave mode") - launchesBefore;
        time.workerLoadingSeconds = workerLoadingSeconds (firstLogLine);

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

    /** Seconds the worker's architecture check takes for every plug-in of
        the folder (one run of `file` each, as the worker does before it
        loads a plug-in): the part of a scan through the worker that a scan
        in the manager does not have, whatever the exchange with the worker
        costs. */
    double architectureCheckSeconds (const juce::File& folder)
    {
        const auto started = juce::Time::getMillisecondCounterHiRes();

        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories))
        {
            juce::String output;
            PluginArchitectureTest::describeBinary (PluginArchitectureTest::findBinary (entry.getFile().getFullPathName()), output);
        }

        return (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
    }

    bool benchmarkFormat (const juce::String& label, int formatIndex, const juce::File& folder, int rounds)
    {
        juce::Array<double> inManager, throughWorker, architectureChecks;
        int found = 0, launches = 0;

        for (int round = 0; round < rounds; ++round)
        {
            architectureChecks.add (architectureCheckSeconds (folder));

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

        // The floor of the ratio: the manager's own time plus the worker's
        // architecture check, with nothing for the exchange itself.
        const auto checkSeconds = median (architectureChecks);
        std::cout << juce::String().paddedRight (' ', 22)
                  << "floor: the worker's architecture check (`file`) " << juce::String (1000.0 * checkSeconds / numFiles, 2)
                  << " ms per file | in manager plus the check " << juce::String (numFiles / (median (inManager) + checkSeconds), 1)
                  << " files/s | ratio " << juce::String ((median (inManager) + checkSeconds) / median (inManager), 2) << "x"
                  << std::endl;
        return true;
    }

    /** The 32-bit folder scanned by the native Wrapdesk through the 32-bit
        worker started as `launch` says. */
    bool benchmark32BitWorker (const juce::String& label, const ScannerWorkerLaunch& launch, const juce::File& folder,
                               int rounds)
    {
        ScannerWorkerLaunch::setForThisProcess (launch);
        juce::Array<double> throughWorker, inWorkerProcess;
        int found = 0, launches = 0;

        for (int round = 0; round < rounds; ++round)
        {
            auto time = scanOnce (0, folder, true);

            if (! time)
            {
                std::cout << label << ": a scan did not finish" << std::endl;
                return false;
            }

            throughWorker.add (time->seconds);
            inWorkerProcess.add (time->workerLoadingSeconds);
            found = time->found;
            launches = juce::jmax (launches, time->workerLaunches);
        }

        std::cout << juce::String (label).paddedRight (' ', 22)
                  << "files " << num32BitFiles << ", found " << found
                  << " | 32-bit Wrapdesk in its own process " << juce::String (num32BitFiles / median (inWorkerProcess), 1) << " files/s"
                  << " | native Wrapdesk through the worker " << juce::String (num32BitFiles / median (throughWorker), 1) << " files/s"
                  << " | worker launches per scan " << launches
                  << std::endl;
        return true;
    }

    bool benchmark32BitPlugins (const juce::File& folder, int rounds)
    {
        auto i386Wrapdesk = ScannerWorkerLaunch::placesBeside (nativeWrapdesk());
        auto program = i386Wrapdesk[0].existsAsFile() ? i386Wrapdesk[0] : i386Wrapdesk[1];

        if (! program.existsAsFile() || folder.getNumberOfChildFiles (juce::File::findFiles) == 0)
        {
            std::cout << "32-bit plug-ins: skipped (no i386 build of Wrapdesk beside this one, or no 32-bit plug-ins)" << std::endl;
            return true;
        }

        auto direct = ScannerWorkerLaunch::choose (nativeWrapdesk(), program.getFullPathName(), false,
                                                   ScannerWorkerLaunch::findQemuI386());

        if (direct.kind == ScannerWorkerLaunch::Kind::direct)
        {
            if (! benchmark32BitWorker ("32-bit, direct", direct, folder, rounds))
                return false;
        }
        else
        {
            std::cout << "32-bit, direct        skipped: "
                      << (direct.kind == ScannerWorkerLaunch::Kind::emulated ? juce::String ("this machine's kernel does not run 32-bit programs")
                                                                             : direct.problem)
                      << std::endl;
        }

        auto emulated = ScannerWorkerLaunch::choose (nativeWrapdesk(), program.getFullPathName(), true,
                                                     ScannerWorkerLaunch::findQemuI386());

        if (emulated.kind != ScannerWorkerLaunch::Kind::emulated)
        {
            std::cout << "32-bit, qemu-i386     skipped: " << emulated.problem << std::endl;
            return true;
        }

        return benchmark32BitWorker ("32-bit, qemu-i386", emulated, folder, rounds);
    }
}

int main (int argc, char** argv)
{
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

    // The native rows scan with the native Wrapdesk beside this program as the worker.
    ScannerWorkerLaunch::setForThisProcess (ScannerWorkerLaunch::ownProgram (nativeWrapdesk()));

    std::cout << "ScanBenchmark: median of " << rounds << " rounds, background scanning off (in manager) and on"
              << " (through worker)" << std::endl;

    bool ok = benchmarkFormat ("AudioUnit bundles", 1, makeAudioUnitFolder (plugins), rounds)
               && benchmarkFormat ("VST plug-ins (zam)", 0, makeVstFolder (plugins), rounds)
               && benchmark32BitPlugins (make32BitVstFolder (plugins), rounds);

    setenv ("HOME", previousHome.toRawUTF8(), 1);
    home.deleteRecursively();
    return ok ? 0 : 1;
}
