#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include "ProgramVersion.h"

namespace qarn
{

/** Wrapdesk's application object. At start-up it decides which role this
    process plays: the scanner worker, when the command line comes from the
    scanner coordinator, or else the manager, which opens the main window or
    carries out one command word of an installer and quits.

    Created by the framework's application start; owns the main window.
*/
class VEXOMasterWrapperApplication   : public juce::JUCEApplication
{
public:
    VEXOMasterWrapperApplication();
    ~VEXOMasterWrapperApplication() override;

    const juce::String getApplicationName() override        { return applicationName; }
    const juce::String getApplicationVersion() override     { return applicationVersion; }
    bool moreThanOneInstanceAllowed() override              { return true; }

    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String&) override {}
    void systemRequestedQuit() override;

    static constexpr const char* applicationName = "Pontivex";
    static constexpr const char* applicationVersion = qarn::ProgramVersion::text;

    //==============================================================================
    /** The manager's main window. Its constructor also carries out the command
        words "/install", "/update" and "/uninstall"; in those runs, and for any
        other word that starts with "/", the window is never shown. A window
        that is shown starts the first scan, when no plug-in list was saved,
        from the message loop after its constructor.

        Owned by the application.
    */
    class MainWindow   : public juce::DocumentWindow
    {
    public:
        MainWindow (const juce::String& name, const juce::String& toDo);
        ~MainWindow() override;

        void closeButtonPressed() override;

        /** The folder of installed bridge bundles, lent to the content. */
        juce::File bridgeBundleFolder;

    private:
        void showUnknownParametersAlert (const juce::String& name, const juce::String& toDo);

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    std::unique_ptr<MainWindow> mainWindow;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VEXOMasterWrapperApplication)
};

} // namespace qarn
