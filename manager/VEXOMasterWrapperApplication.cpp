#include "VEXOMasterWrapperApplication.h"
#include "DiagnosticLog.h"
#include "Folders.h"
#include "MainContentComponent.h"
#include "ScannerMasterProcess.h"
#include "ScannerSlaveProcess.h"
#include "WrapdeskCommandLine.h"

namespace qarn
{

VEXOMasterWrapperApplication::VEXOMasterWrapperApplication()
{
    writeToLogFile ("starting up...");

    // The framework's handler ends the process with SIGKILL on SIGFPE, SIGILL,
    // SIGSEGV, SIGBUS, SIGABRT and SIGSYS; nothing more is done here, so a
    // plug-in that crashes the scanner worker ends it at once.
    juce::SystemStats::setApplicationCrashHandler ([] (void*) {});
}

VEXOMasterWrapperApplication::~VEXOMasterWrapperApplication()
{
    mainWindow.reset();
}

void VEXOMasterWrapperApplication::initialise (const juce::String& commandLine)
{
    writeToLogFile ("initialise with command line " + commandLine);
    writeToLogFile ("in invokeChildProcess");

    auto* worker = new ScannerSlaveProcess();
    writeToLogFile ("ScannerSlaveProcess created");

    if (worker->initialiseFromCommandLine (commandLine, ScannerMasterProcess::commandLineUniqueID, 0))
    {
        writeToLogFile ("in slave mode");
        writeToLogFile ("invoke child process");
        return;
    }

    writeToLogFile ("in main mode");
    delete worker;

    // The command line for scripts runs without the window and quits with
    // its exit code.
    const auto arguments = getCommandLineParameterArray();

    if (WrapdeskCommandLine::isCommandLine (arguments))
    {
        setApplicationReturnValue (WrapdeskCommandLine::run (arguments));
        quit();
        return;
    }

    writeToLogFile ("trying to create main window...");
    mainWindow = std::make_unique<MainWindow> (getApplicationName(), commandLine);
    writeToLogFile ("...finished!");
}

void VEXOMasterWrapperApplication::shutdown()
{
    mainWindow.reset();
}

void VEXOMasterWrapperApplication::systemRequestedQuit()
{
    quit();
}

//==============================================================================
VEXOMasterWrapperApplication::MainWindow::MainWindow (const juce::String& name, const juce::String& toDo)
    : DocumentWindow (name, juce::Colours::lightgrey, DocumentWindow::allButtons, true)
{
    bridgeBundleFolder = qarn::Folders::bridgeBundleFolder();
    setUsingNativeTitleBar (true);

    writeToLogFile ("creating main window with toDo: " + toDo);

    auto content = std::make_unique<MainContentComponent> (bridgeBundleFolder);
    writeToLogFile ("mainContentComponent created");

    setName (name + " - " + applicationVersion);
    centreWithSize (getWidth(), getHeight());

    if (toDo.startsWith ("/install"))
    {
        quit();
    }
    else if (toDo.startsWith ("/update"))
    {
        content->getModel().rebridgeAllPlugins();
        quit();
    }
    else if (toDo.startsWith ("/uninstall"))
    {
        content->getModel().uninstall (false);
    }
    else if (toDo.startsWith ("/"))
    {
        showUnknownParametersAlert (name, toDo);
        quit();
    }
    else
    {
        auto* shownContent = content.release();
        setContentOwned (shownContent, true);
        centreWithSize (800, 600);
        setVisible (true);

        // The first scan's windows open over the main window once it is on
        // the screen, so the scan starts from the message loop.
        juce::MessageManager::callAsync ([safeContent = SafePointer<MainContentComponent> (shownContent)]
        {
            if (safeContent != nullptr)
                safeContent->startFirstScanIfDue();
        });
    }
}

VEXOMasterWrapperApplication::MainWindow::~MainWindow() = default;

void VEXOMasterWrapperApplication::MainWindow::closeButtonPressed()
{
    if (auto* application = juce::JUCEApplicationBase::getInstance())
        application->systemRequestedQuit();
}

void VEXOMasterWrapperApplication::MainWindow::showUnknownParametersAlert (const juce::String& name,
                                                                          const juce::String& toDo)
{
    // Made by the look-and-feel, like every other alert box of the program;
    // with one button, "OK" returns 0.
    std::unique_ptr<juce::AlertWindow> alert (juce::LookAndFeel::getDefaultLookAndFeel()
                                                  .createAlertWindow (name, "Unknown command line parameters! (" + toDo + ")",
                                                                      "OK", {}, {},
                                                                      juce::MessageBoxIconType::WarningIcon,
                                                                      1, nullptr));
    alert->runModalLoop();
}

} // namespace qarn
