/*
 * Tests the bridging model on its own, with a fresh HOME, the real bridge bundles and two known
 * plug-ins. Each test drives the model through bridging, bridging again, unbridging and
 * uninstalling, then checks the copies on disk, the bridged rows and the saved settings. Two
 * listeners record what the model says: one notes change broadcasts, the other records each report
 * as one comparable string. Checks call listenersTold, which delivers pending messages before it
 * reads and clears the flag.
 */
#include <gtest/gtest.h>

#include "BridgedCopyNames.h"
#include "BridgingFixture.h"
#include "Folders.h"
#include "WrapdeskModel.h"

using namespace qarn;
using namespace qarn::test;
using juce::File;

namespace
{
    /** Notes that the model said it changed. */
    struct ChangeNote   : juce::ChangeListener
    {
        // Only set here; listenersTold reads the flag and clears it.
        void changeListenerCallback (juce::ChangeBroadcaster*) override    { told = true; }
        bool told = false;
    };

    /** Notes what the model reported, as "title: text [button]", and the end of an uninstall. */
    struct ReportNote   : WrapdeskModel::Listener
    {
        void modelReported (const WrapdeskModel::Report& report) override
        {
            // A report with no button text ends in "[]", so the expected strings in the tests
            // match each report whole.
            reports.add ((report.kind == WrapdeskModel::Report::Kind::warning ? "warning " : "information ")
                           + report.title + ": " + report.text + " [" + report.buttonText + "]");
        }

        void uninstallEnded() override      { reports.add ("uninstall ended"); }

        juce::StringArray reports;
    };

    /** The model alone, with no window and no table: a fresh HOME, the
        installed bridge bundles, alerts recorded (there should be none), two
        known plug-ins. */
    struct ModelWithoutWindow : ::testing::Test
    {
        TemporaryHome home;
        InstalledBridgeBundles bundles;
        // The model should open no alert box, and TearDown checks that this recorder stayed empty.
        RecordingLookAndFeel lookAndFeel { false };
        const File bridgeBundleFolder = qarn::Folders::bridgeBundleFolder();
        // rowOf finds these plug-ins by name alone, so the two names must differ.
        const juce::PluginDescription echo = makePlugin ("Echo"), organ = makePlugin ("Organ", "AudioUnit", true);
        std::unique_ptr<WrapdeskModel> model;
        ChangeNote note;
        ReportNote reports;

        void SetUp() override
        {
            // Stops the test before any model is made if the model's bundle folder is not where
            // the real bundles were installed.
            ASSERT_EQ (bridgeBundleFolder, bundles.getFolder());
            startModel();
            model->getKnownList().addType (echo);
            model->getKnownList().addType (organ);
            // Handles the known list's queued change messages now, before the test starts.
            model->getKnownList().dispatchPendingMessages();
        }

        void TearDown() override
        {
            // A test may already have reset the model, as the uninstall test does.
            if (model != nullptr)
                model->removeChangeListener (&note);

            // The model opens no box of its own, and leaves the message loop running.
            EXPECT_TRUE (lookAndFeel.alerts.isEmpty());
            // The model must not ask the application to quit.
            EXPECT_FALSE (juce::MessageManager::getInstance()->hasStopMessageBeenSent());
        }

        void startModel()
        {
            if (model != nullptr)
                model->removeChangeListener (&note);

            // The old model is destroyed before the new one is built, so the new one reads what
            // the old one left in the settings.
            model.reset();
            model = std::make_unique<WrapdeskModel> (bridgeBundleFolder, &reports);
            model->addChangeListener (&note);
        }

        /** Whether the model told its listeners of a change since the last call. */
        bool listenersTold()
        {
            model->dispatchPendingMessages();
            // The flag is returned and cleared at once, so each check sees only the changes since
            // the previous check.
            return std::exchange (note.told, false);
        }

        int rowOf (const juce::PluginDescription& plugin)
        {
            auto types = model->getKnownList().getTypes();

            for (int i = 0; i < types.size(); ++i)
                if (types.getReference (i).name == plugin.name)
                    return i;

            // -1 means no known plug-in has that name.
            return -1;
        }

        static File copyOf (const juce::PluginDescription& plugin)     { return BridgedCopyNames (plugin).bridgedCopy; }

        /** The bridged list as the settings file holds it now. */
        juce::StringArray savedBridgedNames()
        {
            // Delivers the bridged list's pending messages first, so that anything they start,
            // such as writing the settings, happens before the file is read.
            model->getBridgedList().dispatchPendingMessages();
            juce::PropertiesFile settings (qarn::Folders::settingsFile(), WrapdeskModel::createStorageOptions());
            juce::KnownPluginList saved;

            if (auto xml = settings.getXmlValue (WrapdeskModel::bridgedPluginListKey))
                saved.recreateFromXml (*xml);

            juce::StringArray names;

            for (auto& d : saved.getTypes())
                names.add (d.name);

            // Sorting makes the comparison ignore the order in which the entries were saved.
            names.sort (false);
            return names;
        }
    };
}

TEST_F (ModelWithoutWindow, BridgesUnbridgesAndBridgesAgainOnRealBundlesAndTellsItsListeners)
{
    ASSERT_TRUE (model->bridgePlugins ({ echo, organ }));

    EXPECT_TRUE (listenersTold());
    EXPECT_TRUE (copyOf (echo).isDirectory());
    EXPECT_TRUE (copyOf (organ).isDirectory());
    EXPECT_TRUE (model->isBridged (rowOf (echo)));
    EXPECT_TRUE (model->isBridged (rowOf (organ)));
    // The saved names are the bridged copies' names, each with the "(QARNBridge)" suffix.
    EXPECT_EQ (savedBridgedNames(), juce::StringArray ({ "Echo(QARNBridge)", "Organ(QARNBridge)" }));

    // Bridging again makes fresh copies: what was put into the old ones is gone.
    const auto stray = copyOf (echo).getChildFile ("stray.txt");
    ASSERT_TRUE (stray.replaceWithText ("left behind"));
    ASSERT_TRUE (model->rebridgeAllPlugins());

    EXPECT_TRUE (listenersTold());
    EXPECT_FALSE (stray.exists());
    EXPECT_TRUE (copyOf (echo).isDirectory());
    EXPECT_TRUE (model->isBridged (rowOf (echo)));
    EXPECT_TRUE (model->isBridged (rowOf (organ)));

    juce::SparseSet<int> rows;
    // The range from r to r + 1 is half-open, so it covers only Echo's row and Organ stays
    // bridged.
    rows.addRange ({ rowOf (echo), rowOf (echo) + 1 });
    model->unbridgeRows (rows);

    EXPECT_TRUE (listenersTold());
    EXPECT_FALSE (copyOf (echo).exists());
    EXPECT_FALSE (BridgedCopyNames (echo).informationFile.exists());
    EXPECT_FALSE (model->isBridged (rowOf (echo)));
    EXPECT_TRUE (copyOf (organ).isDirectory());
    EXPECT_EQ (savedBridgedNames(), juce::StringArray ({ "Organ(QARNBridge)" }));

    // A model made again reads the lists the first one saved.
    startModel();
    // Both known plug-ins come back from the settings the first model saved.
    EXPECT_EQ (model->getKnownList().getNumTypes(), 2);
    EXPECT_FALSE (model->isBridged (rowOf (echo)));
    EXPECT_TRUE (model->isBridged (rowOf (organ)));
}

TEST_F (ModelWithoutWindow, UninstallRemovesTheCopiesAndTheSettingsAndTellsItsListeners)
{
    ASSERT_TRUE (model->bridgePlugins ({ echo }));
    ASSERT_TRUE (listenersTold());
    model->saveListsNow();
    ASSERT_TRUE (qarn::Folders::settingsFile().existsAsFile());
    // Only the reports from the uninstall should remain to be compared.
    reports.reports.clear();

    model->uninstall (true);

    EXPECT_TRUE (listenersTold());
    EXPECT_EQ (reports.reports,
               juce::StringArray ({ "warning Success: Uninstall removed all unnecessary files from your disk. To finish: \n\n"
                                    "OSX: move Wrapdesk.app to the trash to finish uninstalling.\n"
                                    "Win: run uninstaller.exe from the installation directory. []",
                                    "uninstall ended" }));
    EXPECT_EQ (model->getBridgedList().getNumTypes(), 0);
    // After the uninstall the model keeps no settings object.
    EXPECT_EQ (model->getSettings(), nullptr);
    EXPECT_FALSE (copyOf (echo).exists());
    EXPECT_FALSE (qarn::Folders::settingsFile().exists());
    EXPECT_FALSE (qarn::Folders::informationFolder().exists());

    // The model's end does not write a new settings file.
    model->removeChangeListener (&note);
    // The listener is removed first, so destroying the model does not call into the note.
    model.reset();
    EXPECT_FALSE (qarn::Folders::settingsFile().exists());
}

TEST_F (ModelWithoutWindow, ReportsFailuresAndOutcomesToItsListenersAsTheyHappen)
{
    ASSERT_TRUE (model->bridgePlugins ({ echo, organ }));

    // The instrument's bundle is gone: bridging again mends the effect and names the instrument.
    ASSERT_TRUE (bundles.getFolder().getChildFile ("FerrolinkInstrument.component").deleteRecursively());
    // The call returns false because one plug-in failed. The reports run in order: the success
    // report from the first bridging (the list was not cleared), the failure to copy the missing
    // bundle, the count of plug-ins bridged again, and the list of plug-ins that failed.
    EXPECT_FALSE (model->rebridgeAllPlugins());

    EXPECT_EQ (reports.reports,
               juce::StringArray ({ "information Success: You've bridged 2 plugins []",
                                    "warning Wrapping failed: Couldn't copy bridge plugin.\nEither FerrolinkInstrument is "
                                    "missing or you need to run this program with admin rights...\n\nNo such file or directory [Okay]",
                                    "information Success: You've bridged 1 plugins []",
                                    "warning Wrapping failed: These plugins could not be bridged again:\n\nOrgan []" }));
    EXPECT_TRUE (model->isBridged (rowOf (echo)));
    // After it fails, Organ is no longer bridged, while Echo was bridged again.
    EXPECT_FALSE (model->isBridged (rowOf (organ)));
}
