#pragma once

#include "CustomPluginListComponent.h"

#include <functional>

namespace qarn
{

class ScannerMasterProcess;
class WrapdeskModel;

/** The scan of one plug-in format.

    It asks for the folders to search (offering those of the last scan of the
    format), warns about folders that hold far more than plug-ins, walks the
    folders with the framework's directory scanner on one scan thread while a
    progress window shows which plug-in is being tested, and at the end merges
    what it found into the known list and says how many plug-ins are new.

    With background scanning on, each file is loaded by the scanner worker
    process instead of by the manager. The scan adds only to its own list; the
    known list is touched only on the message thread.

    When it ends it goes on with the scan run (once the "Scan complete" box
    closes, or at once without a box when the scan never started) and then
    hands itself back to be deleted.

    Owned by the CustomPluginListComponent that started it, as its current
    scanner.
*/
class CustomPluginListComponent::Scanner   : private juce::Timer
{
public:
    /** The scan adds what it finds to the model's known list, and loads each
        file in the scanner worker when the model says so as the scan starts.
        goOnWithRun continues the scan run; scanEnded is called last of all,
        with this scanner, which may be deleted in it. */
    Scanner (WrapdeskModel& model, juce::AudioPluginFormat& format,
             juce::PropertiesFile* propertiesToUse, bool allowAsync, int numThreads,
             std::function<void()> goOnWithRun, std::function<void (Scanner&)> scanEnded);
    ~Scanner() override;

    /** Scans or skips the next file; false when there is none left. Runs on the scan thread. */
    bool doNextScan();

    /** Whether a folder should not be scanned: the file-system root, or a folder
        that is or holds the applications folder, the home folder, Documents,
        Desktop, the temporary folder, Music, Movies or Pictures (ignoring case). */
    static bool shouldNotBeScanned (const juce::File& folder);

    static constexpr const char* lastScanPathKeyPrefix = "lastPluginScanPath_";
    static constexpr const char* bridgeNameMark = "QARNBridge";
    static constexpr int timerIntervalMs = 20;
    static constexpr int cancelGraceMs = 200;
    static constexpr int finalWaitMs = 60000;

private:
    class ScanJob;

    static void startScanCallback (int result, juce::AlertWindow* chooser, Scanner* scanner);
    static void warnAboutStupidPathsCallback (int result, juce::AlertWindow* chooser, Scanner* scanner);
    void warnAboutStupidPath (const juce::File& folder);
    void startScan();
    void finishedScan();
    void timerCallback() override;
    void setPluginBeingScanned (const juce::String& name);
    juce::String getPluginBeingScanned() const;
    void stopWorkerAfterScanThread();

    WrapdeskModel& model;
    juce::AudioPluginFormat& formatToScan;
    juce::PropertiesFile* propertiesToUse;
    std::unique_ptr<juce::PluginDirectoryScanner> directoryScanner;
    juce::AlertWindow pathChooserWindow, progressWindow;
    juce::FileSearchPathListComponent pathList;
    juce::KnownPluginList scanList;
    juce::String pluginBeingScanned;
    double progress = 0;
    const int numThreads;
    const bool allowAsync;
    std::atomic<bool> finished { false };
    std::unique_ptr<juce::ThreadPool> pool;

    juce::CriticalSection pluginBeingScannedLock;
    ScannerMasterProcess* coordinator = nullptr;
    bool timerIsScanning = false;
    std::function<void()> goOnWithRun;
    std::function<void (Scanner&)> scanEnded;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Scanner)
};

} // namespace qarn
