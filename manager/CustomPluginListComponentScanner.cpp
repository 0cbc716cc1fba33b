/*
 * Runs the scan of one plug-in format, from choosing folders to merging the results. The
 * constructor either opens the folder chooser or, when the format has no default folders, calls
 * startScan at once. The chooser's callbacks check the chosen folders and may ask about one folder
 * through warnAboutStupidPath before they call startScan. startScan builds the directory scanner
 * over the private scanList, then either starts pool jobs that call doNextScan or leaves that to
 * the timer. The timer tracks progress and cancellation and calls finishedScan, which merges
 * scanList into the known list, continues the run through goOnWithRun and calls scanEnded last;
 * finished and pluginBeingScanned are shared between the scan threads and the message thread.
 */
#include "CustomPluginListComponentScanner.h"
#include "ScannerMasterProcess.h"
#include "ScannerWorkerLaunch.h"
#include "WrapdeskModel.h"

namespace qarn
{

/** Runs the scan of one format on a pool thread, file after file, until the
    files are done or the pool asks it to stop. Owned by the Scanner's pool. */
class CustomPluginListComponent::Scanner::ScanJob   : public juce::ThreadPoolJob
{
public:
    explicit ScanJob (Scanner& scannerToRun)
        : ThreadPoolJob ("pluginscan"), scanner (scannerToRun) {}

    // Loops until doNextScan reports that no files are left, or until the pool asks the job to
    // exit, as removeAllJobs does on cancel or teardown. Either way the job reports itself
    // finished, so the pool never runs it again.
    JobStatus runJob() override
    {
        while (scanner.doNextScan() && ! shouldExit())
        {}

        return jobHasFinished;
    }

private:
    Scanner& scanner;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ScanJob)
};

//==============================================================================
static juce::String withFormatName (const juce::String& text, const juce::AudioPluginFormat& format)
{
    // Every "<FORMAT>" in the text becomes the format's name, so one text serves each format.
    return text.replace ("<FORMAT>", format.getName());
}

CustomPluginListComponent::Scanner::Scanner (WrapdeskModel& modelToScanFor,
                                             juce::AudioPluginFormat& format,
                                             juce::PropertiesFile* properties,
                                             bool allowAsyncInstantiation, int threads,
                                             std::function<void()> goOn,
                                             std::function<void (Scanner&)> ended)
    : model (modelToScanFor),
      formatToScan (format),
      propertiesToUse (properties),
      pathChooserWindow (withFormatName ("Select folders to scan for <FORMAT> plug-ins ...", format),
                         {}, juce::MessageBoxIconType::NoIcon),
      progressWindow (withFormatName ("Scanning for <FORMAT> plug-ins ...", format),
                      withFormatName ("Searching for all possible <FORMAT> plug-in files ...", format),
                      juce::MessageBoxIconType::NoIcon),
      numThreads (threads),
      allowAsync (allowAsyncInstantiation),
      goOnWithRun (std::move (goOn)),
      scanEnded (std::move (ended))
{
    juce::FileSearchPath path (formatToScan.getDefaultLocationsToSearch());

    // A format with no default folders gets no chooser; its scan starts at once over an empty
    // path.
    if (path.getNumPaths() == 0)
    {
        startScan();
        return;
    }

    // The saved path, keyed by the prefix plus the format name, takes the place of the defaults;
    // the defaults' string is used only when nothing has been saved.
    if (propertiesToUse != nullptr)
        path = juce::FileSearchPath (propertiesToUse->getValue (lastScanPathKeyPrefix + formatToScan.getName(),
                                                                path.toString()));

    pathList.setSize (500, 300);
    pathList.setPath (path);

    pathChooserWindow.addCustomComponent (&pathList);
    // The button ids become the callback's result: 1 for Scan or Return, 0 for Cancel or Escape.
    pathChooserWindow.addButton ("Scan", 1, juce::KeyPress (juce::KeyPress::returnKey));
    pathChooserWindow.addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));

    // The callbacks name the chooser window: if this scanner has gone by the
    // time they run, the window has gone with it and they do nothing.
    pathChooserWindow.enterModalState (true, juce::ModalCallbackFunction::forComponent (startScanCallback,
                                                                                         &pathChooserWindow, this),
                                       false);
}

CustomPluginListComponent::Scanner::~Scanner()
{
    // The timer is stopped first, so no tick can reach the directory scanner or the pool while
    // they are torn down.
    stopTimer();

    if (pool != nullptr)
    {
        // Tells each job to exit, then waits up to finalWaitMs, a minute, for the jobs to return
        // from their current file.
        pool->removeAllJobs (true, finalWaitMs);
        pool.reset();
    }

    // The directory scanner reports the end of the scan to scanList, so it goes first.
    directoryScanner.reset();
}

//==============================================================================
static bool isFileSystemRoot (const juce::File& folder)
{
    juce::Array<juce::File> roots;
    juce::File::findFileSystemRoots (roots);
    return roots.contains (folder);
}

static bool isOrHolds (const juce::File& folder, const juce::File& protectedFolder)
{
    // Walks up from protectedFolder to a root, so the result is true when folder is
    // protectedFolder or any of its ancestors. For example, with a home folder of /home/u, the
    // folder /home matches but /home/u/plugins does not.
    for (auto f = protectedFolder;; f = f.getParentDirectory())
    {
        if (f.getFullPathName().equalsIgnoreCase (folder.getFullPathName()))
            return true;

        // Stops at a root, or where a folder is its own parent, so the loop always ends.
        if (f.isRoot() || f.getParentDirectory() == f)
            return false;
    }
}

bool CustomPluginListComponent::Scanner::shouldNotBeScanned (const juce::File& folder)
{
    if (isFileSystemRoot (folder))
        return true;

    for (auto location : { juce::File::globalApplicationsDirectory,
                           juce::File::userHomeDirectory,
                           juce::File::userDocumentsDirectory,
                           juce::File::userDesktopDirectory,
                           juce::File::tempDirectory,
                           juce::File::userMusicDirectory,
                           juce::File::userMoviesDirectory,
                           juce::File::userPicturesDirectory })
        if (isOrHolds (folder, juce::File::getSpecialLocation (location)))
            return true;

    return false;
}

void CustomPluginListComponent::Scanner::startScanCallback (int result, juce::AlertWindow* chooser, Scanner* scanner)
{
    // A null pointer here means the chooser, and with it its scanner, went away before the
    // callback ran.
    if (chooser == nullptr || scanner == nullptr)
        return;

    // 0 is Cancel or Escape; finishedScan without a directory scanner only goes on with the run.
    if (result == 0)
    {
        scanner->finishedScan();
        return;
    }

    auto path = scanner->pathList.getPath();
    juce::Component::SafePointer<juce::AlertWindow> chooserStillThere (chooser);

    for (int i = 0; i < path.getNumPaths(); ++i)
    {
        auto folder = path[i];

        // A root is warned about before its existence is checked.
        if (isFileSystemRoot (folder))
        {
            scanner->warnAboutStupidPath (folder);
            return;
        }

        // A missing folder is reported and passed over, but it stays in the path the scan
        // receives.
        if (folder.getFullPathName().isEmpty() || ! folder.isDirectory())
        {
            juce::AlertWindow::showMessageBox (juce::MessageBoxIconType::WarningIcon, "Missing Folder",
                                               "Folder " + folder.getFullPathName()
                                                 + " does not exist or is not a directory!",
                                               "Okay");

            // The box ran a modal loop of its own, in which this scan may have been deleted.
            if (chooserStillThere == nullptr)
                return;

            continue;
        }

        // Only the first such folder is asked about: a "Scan" answer starts the scan without
        // checking the folders after it.
        if (shouldNotBeScanned (folder))
        {
            scanner->warnAboutStupidPath (folder);
            return;
        }
    }

    // Reached only when no folder needed a warning.
    scanner->startScan();
}

void CustomPluginListComponent::Scanner::warnAboutStupidPath (const juce::File& folder)
{
    juce::AlertWindow::showOkCancelBox (juce::MessageBoxIconType::WarningIcon, "Plug-in Scanning",
                                        juce::String ("If you choose to scan folders that contain non-plug-in files, "
                                                      "then scanning may take a long time, and can cause crashes when "
                                                      "attempting to load unsuitable files.")
                                          + "\r\n"
                                          + juce::String ("Are you sure you want to scan the folder \"XYZ\"?")
                                              .replace ("XYZ", folder.getFullPathName()),
                                        "Scan", {}, nullptr,
                                        juce::ModalCallbackFunction::forComponent (warnAboutStupidPathsCallback,
                                                                                   &pathChooserWindow, this));
}

void CustomPluginListComponent::Scanner::warnAboutStupidPathsCallback (int result, juce::AlertWindow* chooser,
                                                                       Scanner* scanner)
{
    if (chooser == nullptr || scanner == nullptr)
        return;

    // A nonzero result is the "Scan" button; any other answer ends this scan without a message.
    if (result != 0)
        scanner->startScan();
    else
        scanner->finishedScan();
}

//==============================================================================
void CustomPluginListComponent::Scanner::startScan()
{
    // The chooser is only hidden, because it lives as long as this scanner and the callbacks name
    // it.
    pathChooserWindow.setVisible (false);
    // Each scan starts from an empty list, so the found count covers only this scan.
    scanList.clear();

    if (model.isUsingCustomScanner())
    {
        // Said before the progress window opens, which must stay the front one
        // while the scan runs. The box runs a modal loop of its own, in which
        // this scan may have been deleted.
        juce::Component::SafePointer<juce::AlertWindow> stillThere (&progressWindow);
        ScannerWorkerLaunch::tellUserOnceIfNo32BitWorker();

        if (stillThere == nullptr)
            return;

        // The scan list owns the master process; coordinator keeps a plain pointer so that
        // stopWorkerAfterScanThread can tell a worker was used.
        auto masterProcess = std::make_unique<ScannerMasterProcess>();
        coordinator = masterProcess.get();
        scanList.setCustomScanner (std::move (masterProcess));
    }

    auto& knownList = model.getKnownList();

    // Copies the known list's blacklist, so this scan's list starts with those files blacklisted
    // too.
    for (auto& file : knownList.getBlacklistedFiles())
        scanList.addToBlacklist (file);

    // Searches the folders recursively and passes the dead man's pedal file, so a file that
    // crashed an earlier scan can be blacklisted.
    directoryScanner = std::make_unique<juce::PluginDirectoryScanner> (scanList, formatToScan, pathList.getPath(),
                                                                       true, model.getDeadMansPedalFile(), allowAsync);

    if (propertiesToUse != nullptr)
    {
        // The properties are written under their own lock and then saved.
        const juce::ScopedLock sl (propertiesToUse->getLock());
        propertiesToUse->setValue (lastScanPathKeyPrefix + formatToScan.getName(), pathList.getPath().toString());
        propertiesToUse->saveIfNeeded();
    }

    progressWindow.addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));
    progressWindow.addProgressBarComponent (progress);
    // The window has no callback: Cancel only ends its modal state, and timerCallback notices
    // that.
    progressWindow.enterModalState();

    // With zero threads there is no pool, and timerCallback scans one file per tick on the message
    // thread.
    if (numThreads > 0)
    {
        pool = std::make_unique<juce::ThreadPool> (numThreads);

        // One job per thread, all taking files from the same directory scanner; the pool deletes
        // each job when it finishes.
        for (int i = numThreads; --i >= 0;)
            pool->addJob (new ScanJob (*this), true);
    }

    startTimer (timerIntervalMs);
}

bool CustomPluginListComponent::Scanner::doNextScan()
{
    // Looks at the next file without taking it, so a marked file can be skipped instead of loaded.
    auto name = directoryScanner->getNextPluginFileThatWillBeScanned();
    bool filesRemain;

    // The bridge plug-in and every bridged copy carry this mark in their names;
    // they are never scanned.
    if (name.contains (bridgeNameMark))
    {
        filesRemain = directoryScanner->skipNextFile();
    }
    else
    {
        setPluginBeingScanned (name);
        juce::String scannedName;
        // true keeps a file already in scanList from being scanned again; the scanned name is not
        // used.
        filesRemain = directoryScanner->scanNextFile (true, scannedName);
    }

    if (filesRemain)
        return true;

    // Set by whichever thread reaches the end; the timer reads it.
    finished = true;
    return false;
}

void CustomPluginListComponent::Scanner::timerCallback()
{
    // A tick that arrives while the timer's own scan of a file is still running does nothing.
    if (timerIsScanning)
        return;

    // The progress bar reads this value.
    progress = directoryScanner->getProgress();

    if (pool == nullptr)
    {
        const juce::ScopedValueSetter<bool> scanning (timerIsScanning, true);

        // Restarting the timer makes the next tick come a full interval after this file is done.
        if (doNextScan())
            startTimer (timerIntervalMs);
    }

    // The progress window stops being modal when Cancel or Escape is pressed; the jobs then get
    // cancelGraceMs to stop, and the scan ends with what it has found so far.
    if (! progressWindow.isCurrentlyModal())
    {
        if (pool != nullptr)
            pool->removeAllJobs (true, cancelGraceMs);

        finished = true;
    }
    else if (! finished)
    {
        // While the scan runs, the message shows the file last handed to the scanner, and the
        // timer waits for the next tick.
        progressWindow.setMessage ("Testing" + juce::String (":\n\n") + getPluginBeingScanned());
        return;
    }

    finishedScan();
}

void CustomPluginListComponent::Scanner::finishedScan()
{
    stopTimer();

    // Only startScan sets directoryScanner, so a null one means the scan never started.
    if (directoryScanner != nullptr)
    {
        auto& knownList = model.getKnownList();
        auto found = scanList.getTypes();
        juce::String message;

        if (found.isEmpty())
        {
            message = "No suitable plug-ins found in the selected folders";
        }
        else
        {
            int numNew = 0;

            // Counts the descriptions that the known list's addType reports as added. For example,
            // 3 of them with 40 types afterwards gives "3 new plug-ins found of 40 plug-ins.".
            for (auto& description : found)
                if (knownList.addType (description))
                    ++numNew;

            message = juce::String (numNew) + " new plug-ins found of "
                        + juce::String (knownList.getNumTypes()) + " plug-ins.";

            // This scan's blacklisted files are merged only in this branch, that is, when at least
            // one type was found.
            for (auto& file : scanList.getBlacklistedFiles())
                knownList.addToBlacklist (file);
        }

        // The run goes on only once the box is closed; the lambda holds its own copy of
        // goOnWithRun, so it does not need this scanner to still exist.
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::InfoIcon,
                                                withFormatName ("Scan complete of <FORMAT> plug-ins", formatToScan),
                                                message, "Okay", nullptr,
                                                juce::ModalCallbackFunction::create ([goOn = goOnWithRun] (int) { goOn(); }));
    }
    else
    {
        // The folder choice was cancelled, or a warned-about folder declined:
        // the run goes on with the next format, without a message.
        juce::MessageManager::callAsync (goOnWithRun);
    }

    // Runs before scanEnded, while this scanner still exists.
    stopWorkerAfterScanThread();

    // The last thing done: this scanner may be deleted in it.
    auto ended = scanEnded;
    // Called through the local copy, because deleting this scanner inside the call destroys the
    // scanEnded member.
    ended (*this);
}

void CustomPluginListComponent::Scanner::stopWorkerAfterScanThread()
{
    // There is nothing to stop when the manager loaded the files itself.
    if (coordinator == nullptr)
        return;

    // A scan thread told to stop may still be waiting for the worker's answer
    // about its current file; the worker's coordinator goes only once that
    // thread has left it (at most the coordinator's answer time-out).
    if (pool != nullptr)
        pool->removeAllJobs (true, finalWaitMs);

    // Clearing the custom scanner deletes the master process that the list owns.
    coordinator = nullptr;
    scanList.setCustomScanner (nullptr);
}

void CustomPluginListComponent::Scanner::setPluginBeingScanned (const juce::String& name)
{
    // Scan threads write this value and the timer reads it, so both sides take this lock.
    const juce::ScopedLock sl (pluginBeingScannedLock);
    pluginBeingScanned = name;
}

juce::String CustomPluginListComponent::Scanner::getPluginBeingScanned() const
{
    const juce::ScopedLock sl (pluginBeingScannedLock);
    return pluginBeingScanned;
}

} // namespace qarn
