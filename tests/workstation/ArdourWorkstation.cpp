#include "ArdourWorkstation.h"

#include <cstring>
#include "TestPluginPaths.h"
#include "TestSupport.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <signal.h>

#ifndef QARN_ARDOUR_SESSION_SCRIPT
 #error "QARN_ARDOUR_SESSION_SCRIPT names ardour-session.lua"
#endif

namespace qarn::test
{

namespace
{
    const juce::File luaSession ("/usr/bin/ardour7-lua");
    const juce::File vstScanner ("/usr/lib/ardour7/ardour-vst-scanner");
    const juce::File ardourLibraries ("/usr/lib/ardour7");

    // The preset ardour-session.lua exports with: Ardour's own 32-bit float
    // WAV format (no dither, no normalising), the file named by the export.
    constexpr const char* exportPresetId = "5b0e1f52-7d3c-4a51-9a8e-2f1c6c1d9a01";
    constexpr const char* floatWavFormatId = "20b4ab09-6452-4cb3-bd66-b921cdbd2942";

    // Ardour 7 writes every time in the session file as "a" + superclock ticks.
    constexpr juce::int64 superclockTicksPerSecond = 282240000;

    constexpr int exportAttempts = 4;

    // The control track's plug-in: the project's test effect run by Ardour
    // itself, parameter 0 its gain, so that its output is the region times
    // this gain (Ardour renders in 32-bit float, so to rounding).
    constexpr float controlGain = 0.5f;
    constexpr float controlTolerance = 1.0e-5f;

    juce::String superclock (juce::int64 samples, double rate)
    {
        return "a" + juce::String (samples * superclockTicksPerSecond / (juce::int64) rate);
    }

    juce::String exportPreset()
    {
        return juce::String ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")
             + "<ExportPreset id=\"" + exportPresetId + "\" name=\"QARN test float WAV\">\n"
             + "  <ExportFormat id=\"" + floatWavFormatId + "\"/>\n"
             + "  <ExportFilename>\n"
               "    <Folder relative=\"1\" path=\"export\"/>\n"
               "    <Field name=\"label\" enabled=\"0\"/>\n"
               "    <Field name=\"session\" enabled=\"0\"/>\n"
               "    <Field name=\"snapshot\" enabled=\"0\"/>\n"
               "    <Field name=\"timespan\" enabled=\"1\"/>\n"
               "    <Field name=\"revision\" enabled=\"0\"/>\n"
               "    <Field name=\"time\" enabled=\"0\" value=\"T_None\"/>\n"
               "    <Field name=\"date\" enabled=\"0\" value=\"D_None\"/>\n"
               "  </ExportFilename>\n"
               "</ExportPreset>\n";
    }

    // Attributes of a region as Ardour writes one after recording, with the
    // default fades off so that every sample of the file is heard unchanged.
    void setRegionAttributes (juce::XmlElement& region, const juce::String& name, int id, bool wholeFile,
                              const juce::String& length, int leftSource, int rightSource)
    {
        const std::initializer_list<std::pair<const char*, juce::String>> attributes {
            { "name", name }, { "muted", "0" }, { "opaque", "1" }, { "locked", "0" }, { "video-locked", "0" },
            { "automatic", wholeFile ? "1" : "0" }, { "whole-file", wholeFile ? "1" : "0" }, { "import", "0" },
            { "external", "0" }, { "sync-marked", "0" }, { "left-of-split", "0" }, { "right-of-split", "0" },
            { "hidden", "0" }, { "position-locked", "0" }, { "valid-transients", "0" }, { "start", "a0" },
            { "length", length + "@a0" }, { "sync-position", "a0" }, { "ancestral-start", "a0" },
            { "ancestral-length", "a0@a0" }, { "stretch", "1" }, { "shift", "1" }, { "layering-index", "0" },
            { "tags", "" }, { "contents", "0" }, { "envelope-active", "0" }, { "default-fade-in", "0" },
            { "default-fade-out", "0" }, { "fade-in-active", "0" }, { "fade-out-active", "0" },
            { "scale-amplitude", "1" }, { "id", juce::String (id) }, { "type", "audio" },
            { "first-edit", "nothing" }, { "source-0", juce::String (leftSource) },
            { "source-1", juce::String (rightSource) }, { "master-source-0", juce::String (leftSource) },
            { "master-source-1", juce::String (rightSource) }, { "channels", "2" } };

        for (const auto& [key, value] : attributes)
            region.setAttribute (key, value);
    }

    /** The audio ports of a route's input or output, in order. */
    juce::Array<juce::XmlElement*> audioPorts (juce::XmlElement& routes, const juce::String& route, const juce::String& direction)
    {
        juce::Array<juce::XmlElement*> ports;

        for (auto* candidate : routes.getChildWithTagNameIterator ("Route"))
            if (candidate->getStringAttribute ("name") == route)
                for (auto* io : candidate->getChildWithTagNameIterator ("IO"))
                    if (io->getStringAttribute ("direction") == direction)
                        for (auto* port : io->getChildWithTagNameIterator ("Port"))
                            if (port->getStringAttribute ("type") == "audio")
                                ports.add (port);

        return ports;
    }

    void connectOnly (juce::XmlElement& port, const juce::String& other)
    {
        port.deleteAllChildElementsWithTagName ("Connection");
        port.createNewChildElement ("Connection")->setAttribute ("other", other);
    }

    /** Wires track n's two outputs to the master bus's inputs 2n and 2n + 1
        and nothing else, through no panner, as the session file records it. Ardour
        wires new tracks to the master's first two inputs itself, later, on a
        thread of its own, so the session as saved cannot be trusted for it. */
    bool wireTracksApart (juce::XmlElement& session, const juce::StringArray& tracks, juce::String& error)
    {
        auto* routes = session.getChildByName ("Routes");
        const auto masterInputs = routes != nullptr ? audioPorts (*routes, "Master", "Input") : juce::Array<juce::XmlElement*>();

        if (masterInputs.size() != 2 * tracks.size())
        {
            error = "the master bus has " + juce::String (masterInputs.size()) + " inputs for " + juce::String (tracks.size()) + " tracks";
            return false;
        }

        for (int n = 0; n < tracks.size(); ++n)
        {
            const auto outputs = audioPorts (*routes, tracks[n], "Output");

            if (outputs.size() != 2)
            {
                error = "the track " + tracks[n] + " has " + juce::String (outputs.size()) + " outputs";
                return false;
            }

            for (int c = 0; c < 2; ++c)
            {
                connectOnly (*outputs[c], masterInputs[2 * n + c]->getStringAttribute ("name"));
                connectOnly (*masterInputs[2 * n + c], outputs[c]->getStringAttribute ("name"));
            }
        }

        // No panner, on the tracks or the master bus: each channel goes to its
        // own output unchanged (Ardour gives these a panner that mixes them).
        for (auto* route : routes->getChildWithTagNameIterator ("Route"))
            if (route->getStringAttribute ("name") == "Master" || tracks.contains (route->getStringAttribute ("name")))
                for (auto* processor : route->getChildWithTagNameIterator ("Processor"))
                    if (processor->getStringAttribute ("type") == "main-outs")
                        if (auto* panner = processor->getChildByName ("PannerShell"))
                            panner->setAttribute ("bypassed", "1");

        return true;
    }

    juce::XmlElement* childOrNew (juce::XmlElement& parent, const juce::String& tag)
    {
        if (auto* child = parent.getChildByName (tag))
            return child;

        return parent.createNewChildElement (tag);
    }
}

//==============================================================================
int ArdourWorkstation::sessionTimeoutMs()
{
    const auto seconds = juce::SystemStats::getEnvironmentVariable ("QARN_ARDOUR_TIMEOUT_SECONDS", {}).getIntValue();
    return seconds > 0 ? seconds * 1000 : 120000;
}

//==============================================================================
ArdourWorkstation::ArdourWorkstation (const juce::File& folderToUse, const juce::StringArray& vstFoldersToSearch)
    : folder (folderToUse)
{
    folder.createDirectory();

    // Words such as "MALLOC_CHECK_=3" that a long run gives every Ardour process.
    extraEnvironment = juce::StringArray::fromTokens (juce::SystemStats::getEnvironmentVariable ("QARN_ARDOUR_ENVIRONMENT", {}),
                                                      " ", "");

    // Ardour also finds the control track's plug-in.
    auto vstFolders = vstFoldersToSearch;
    vstFolders.addIfNotAlreadyThere (TestPluginPaths::folder().getFullPathName());

    const std::initializer_list<std::pair<const char*, juce::String>> variables {
        { "XDG_CONFIG_HOME", folder.getChildFile ("config").getFullPathName() },
        { "XDG_CACHE_HOME",  folder.getChildFile ("cache").getFullPathName() },
        { "XDG_DATA_HOME",   folder.getChildFile ("data").getFullPathName() },
        { "LXVST_PATH",      vstFolders.joinIntoString (":") } };

    for (const auto& [name, value] : variables)
    {
        const auto* previous = getenv (name);
        variableNames.add (name);
        hadValue.add (previous != nullptr);
        previousValues.add (previous != nullptr ? juce::String (previous) : juce::String());
        setenv (name, value.toRawUTF8(), 1);
    }

    const auto presets = folder.getChildFile ("config/ardour7/export");
    presets.createDirectory();
    presets.getChildFile ("qarn-test-float-wav.preset").replaceWithText (exportPreset());
}

ArdourWorkstation::~ArdourWorkstation()
{
    for (int i = 0; i < variableNames.size(); ++i)
    {
        if (hadValue[i])
            setenv (variableNames[i].toRawUTF8(), previousValues[i].toRawUTF8(), 1);
        else
            unsetenv (variableNames[i].toRawUTF8());
    }
}

juce::String ArdourWorkstation::whatIsMissing()
{
   #if defined (__has_feature)
    #if __has_feature (address_sanitizer)
     #define QARN_TESTS_BUILT_WITH_ADDRESS_SANITIZER 1
    #endif
   #endif
   #if defined (__SANITIZE_ADDRESS__) || defined (QARN_TESTS_BUILT_WITH_ADDRESS_SANITIZER)
    // Plug-ins built with the address sanitizer need its run-time library in
    // the process that loads them, and Debian's Ardour is built without it.
    // The bridge plug-in's code runs sanitized in the bridge tests' own host.
    return "Ardour is not built with the address sanitizer and cannot load the plug-ins of this build";
   #endif

    juce::StringArray missing;

    for (const auto& file : { luaSession, vstScanner })
        if (! file.existsAsFile())
            missing.add (file.getFullPathName());

    if (missing.isEmpty())
        return {};

    return "Ardour 7 is not installed (missing " + missing.joinIntoString (", ")
           + "); scripts/setup.sh installs Debian's package ardour";
}

//==============================================================================
juce::File ArdourWorkstation::cacheFileFor (const juce::File& pluginFile) const
{
    // Ardour names the cache after a digest of the path; the file itself
    // records the path, which is enough to find it.
    for (const auto& entry : juce::RangedDirectoryIterator (folder.getChildFile ("cache/ardour7/vst"), false, "*.v2i"))
        if (auto xml = juce::parseXML (entry.getFile()))
            if (xml->getStringAttribute ("binary") == pluginFile.getFullPathName())
                return entry.getFile();

    return {};
}

juce::Array<ArdourWorkstation::ScannedPlugin> ArdourWorkstation::scan (const juce::File& pluginFile, juce::String& log)
{
    // Ardour uses a cache only when it is newer than the plug-in by at least
    // a whole second (its times are whole seconds): a plug-in written this
    // very second is scanned once the clock has moved on (a file dated in
    // the future is not waited for; Ardour will ignore its cache).
    const auto pluginSecond = pluginFile.getLastModificationTime().toMilliseconds() / 1000;
    const auto giveUp = juce::Time::getMillisecondCounter() + 3000;

    while (juce::Time::getCurrentTime().toMilliseconds() / 1000 <= pluginSecond
           && juce::Time::getMillisecondCounter() < giveUp)
        juce::Thread::sleep (20);

    const auto output = folder.getChildFile ("scan-" + juce::String (++runCount) + ".txt");
    ChildProgram scanner;

    if (! scanner.start ({ "/usr/bin/env", "LD_LIBRARY_PATH=" + ardourLibraries.getFullPathName(),
                           vstScanner.getFullPathName(), "-f", pluginFile.getFullPathName() }, output))
    {
        log = "the scanner could not be started";
        return {};
    }

    if (! scanner.waitForExit (60000))
    {
        ::kill (-scanner.getPid(), SIGKILL);
        scanner.kill();
        log = "the scanner did not finish within a minute";
        return {};
    }

    log = output.loadFileAsString();

    // The scanner exits with 0 whatever happened: what it found is in its cache.
    return cached (pluginFile);
}

juce::Array<ArdourWorkstation::ScannedPlugin> ArdourWorkstation::cached (const juce::File& pluginFile) const
{
    juce::Array<ScannedPlugin> plugins;

    if (auto xml = juce::parseXML (cacheFileFor (pluginFile)))
    {
        for (auto* info : xml->getChildWithTagNameIterator ("VST2Info"))
        {
            ScannedPlugin plugin;
            plugin.name = info->getStringAttribute ("name");
            plugin.creator = info->getStringAttribute ("creator");
            plugin.category = info->getStringAttribute ("category");
            plugin.uniqueId = info->getStringAttribute ("id").getLargeIntValue();
            plugin.numInputs = info->getIntAttribute ("n_inputs");
            plugin.numOutputs = info->getIntAttribute ("n_outputs");
            plugin.isInstrument = info->getBoolAttribute ("is_instrument");
            plugins.add (plugin);
        }
    }

    return plugins;
}

//==============================================================================
double ArdourWorkstation::Run::parameter (int plugin, int index, const juce::String& track) const
{
    const auto prefix = "parameter " + track + " " + juce::String (plugin) + " " + juce::String (index) + " ";

    for (const auto& line : results)
        if (line.startsWith (prefix))
            return line.fromFirstOccurrenceOf (prefix, false, false).getDoubleValue();

    return -1.0;
}

juce::String ArdourWorkstation::Run::pluginLine (int plugin, const juce::String& track) const
{
    const auto prefix = "plugin " + track + " " + juce::String (plugin) + " ";

    for (const auto& line : results)
        if (line.startsWith (prefix))
            return line.fromFirstOccurrenceOf (prefix, false, false);

    return {};
}

juce::File ArdourWorkstation::sessionFolder (const juce::String& name) const
{
    return folder.getChildFile ("sessions").getChildFile (name);
}

juce::File ArdourWorkstation::scriptFolder() const
{
    const auto scripts = folder.getChildFile ("config/ardour7/scripts");
    scripts.createDirectory();
    return scripts;
}

ArdourWorkstation::Run ArdourWorkstation::runScript (const juce::File& script, const juce::StringArray& arguments, int timeoutMs)
{
    return runLua (script, arguments, timeoutMs, {});
}

ArdourWorkstation::Run ArdourWorkstation::runSession (const juce::StringArray& arguments, int timeoutMs,
                                                      const WhileRunning& whileRunning)
{
    return runLua (juce::File (QARN_ARDOUR_SESSION_SCRIPT), arguments, timeoutMs, whileRunning);
}

ArdourWorkstation::Run ArdourWorkstation::runLua (const juce::File& script, const juce::StringArray& arguments,
                                                  int timeoutMs, const WhileRunning& whileRunning)
{
    const auto output = folder.getChildFile ("ardour-" + juce::String (++runCount) + ".txt");
    // Ardour runs without a test run's MALLOC_PERTURB_: its own heap faults
    // (see the control track) are not this project's to find.
    juce::StringArray commandLine { "/usr/bin/env", "-u", "MALLOC_PERTURB_" };
    commandLine.addArray (extraEnvironment);
    commandLine.addArray ({ luaSession.getFullPathName(), script.getFullPathName() });
    commandLine.addArray (arguments);

    Run run;
    ChildProgram ardour;
    const auto started = juce::Time::getMillisecondCounterHiRes();

    if (! ardour.start (commandLine, output))
        return run;

    if (whileRunning)
        whileRunning (ardour, output);

    const auto waitMs = timeoutMs - (int) (juce::Time::getMillisecondCounterHiRes() - started);
    run.finished = ardour.waitForExit (std::max (0, waitMs));
    run.seconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;

    if (! run.finished)
    {
        // Where every thread waits, before the process goes.
        const auto stacks = folder.getChildFile ("ardour-" + juce::String (runCount) + "-stacks.txt");
        ChildProgram gdb;

        if (juce::File ("/usr/bin/gdb").existsAsFile()
             && gdb.start ({ "/usr/bin/gdb", "-p", juce::String (ardour.getPid()), "-batch", "-nx",
                             "-ex", "thread apply all bt" }, stacks))
        {
            if (! gdb.waitForExit (60000))
                gdb.kill();

            run.hangEvidence = stacks.loadFileAsString();
        }

        // Whatever the session started (a bridge's Hostling, say) goes with it.
        ::kill (-ardour.getPid(), SIGKILL);
        ardour.kill();
    }

    run.exitStatus = ardour.getExitStatus();
    run.output = output.loadFileAsString();

    for (const auto& line : juce::StringArray::fromLines (run.output))
        if (line.startsWith ("harness: "))
            run.results.add (line.substring (9));

    return run;
}

juce::StringArray ArdourWorkstation::settingArguments (const std::map<int, float>& parameters)
{
    juce::StringArray arguments;

    for (const auto& [index, value] : parameters)
        arguments.add (juce::String (index) + "=" + juce::String (value, 6));

    return arguments;
}

juce::String ArdourWorkstation::prepareControl()
{
    // The control track's plug-in is named by its VST ID: a bridged copy of
    // the same plug-in carries its name too, and Ardour would take whichever
    // of the two it finds first by name.
    const auto control = TestPluginPaths::effectVst2();
    auto listed = cached (control);
    juce::String log;

    if (listed.size() != 1)
        listed = scan (control, log);

    if (listed.size() != 1)
        return "Ardour's scanner did not list the control track's plug-in " + control.getFullPathName() + ": " + log;

    controlPluginId = juce::String (listed.getFirst().uniqueId);
    return {};
}

ArdourWorkstation::Run ArdourWorkstation::createSession (const juce::String& name, const std::vector<Track>& tracks)
{
    const auto session = sessionFolder (name);
    session.getParentDirectory().createDirectory();
    session.deleteRecursively();

    if (const auto problem = prepareControl(); problem.isNotEmpty())
    {
        Run failed;
        failed.output = problem;
        return failed;
    }

    auto all = tracks;
    all.push_back ({ controlTrackName, controlPluginId, { { 0, controlGain } } });

    juce::StringArray arguments { "create", session.getFullPathName(), name };
    juce::StringArray names;
    sessionHoldsCopy[name] = false;

    for (const auto& track : all)
    {
        sessionHoldsCopy[name] = sessionHoldsCopy[name] || track.isBridgedCopy;
        arguments.addArray ({ "track", track.name, track.plugin });
        arguments.addArray (settingArguments (track.parameters));
        names.add (track.name);
    }


    sessionTracks[name] = names;
    return runSession (arguments, sessionTimeoutMs());
}

ArdourWorkstation::Run ArdourWorkstation::createSession (const juce::String& name, const juce::String& pluginName,
                                                         const std::map<int, float>& parameters)
{
    return createSession (name, std::vector<Track> { { "Tone", pluginName, parameters } });
}

bool ArdourWorkstation::addRegion (const juce::String& name, const juce::AudioBuffer<float>& audio, juce::String& error)
{
    const auto session = sessionFolder (name);
    const auto sessionFile = session.getChildFile (name + ".ardour");
    auto xml = juce::parseXML (sessionFile);

    if (xml == nullptr || ! xml->hasTagName ("Session"))
    {
        error = "cannot read " + sessionFile.getFullPathName();
        return false;
    }

    if (audio.getNumChannels() != 2)
    {
        error = "the region needs stereo audio";
        return false;
    }

    // One mono file per channel, as Ardour records them.
    const auto audioFiles = session.getChildFile ("interchange").getChildFile (name).getChildFile ("audiofiles");
    const juce::StringArray fileNames { "tone%L.wav", "tone%R.wav" };

    for (int channel = 0; channel < 2; ++channel)
    {
        juce::AudioBuffer<float> mono (1, audio.getNumSamples());
        mono.copyFrom (0, 0, audio, channel, 0, audio.getNumSamples());

        if (! writeWav (audioFiles.getChildFile (fileNames[channel]), mono, sampleRate))
        {
            error = "cannot write " + fileNames[channel];
            return false;
        }
    }

    // Ardour names each track's playlist after the track.
    const auto tracks = sessionTracks[name];
    auto* playlists = xml->getChildByName ("Playlists");
    juce::Array<juce::XmlElement*> trackPlaylists;

    for (const auto& track : tracks)
    {
        juce::XmlElement* playlist = nullptr;

        if (playlists != nullptr)
            for (auto* candidate : playlists->getChildWithTagNameIterator ("Playlist"))
                if (candidate->getStringAttribute ("name") == track)
                    playlist = candidate;

        if (playlist == nullptr)
        {
            error = "the session has no playlist for the track " + track;
            return false;
        }

        trackPlaylists.add (playlist);
    }

    // New objects take ids from the session's counter, which moves past them.
    const auto firstId = xml->getIntAttribute ("id-counter");
    const auto rangeId = firstId + 3 + trackPlaylists.size();
    xml->setAttribute ("id-counter", rangeId + 1);
    const int leftSource = firstId, rightSource = firstId + 1;
    const auto length = superclock (audio.getNumSamples(), sampleRate);

    auto* sources = childOrNew (*xml, "Sources");

    for (int channel = 0; channel < 2; ++channel)
    {
        auto* source = sources->createNewChildElement ("Source");
        source->setAttribute ("name", fileNames[channel]);
        source->setAttribute ("type", "audio");
        source->setAttribute ("flags", "");
        source->setAttribute ("id", channel == 0 ? leftSource : rightSource);
        source->setAttribute ("natural-position", "a0");
        source->setAttribute ("channel", "0");
        source->setAttribute ("origin", "");
        source->setAttribute ("gain", "1");
    }

    setRegionAttributes (*childOrNew (*xml, "Regions")->createNewChildElement ("Region"),
                         "tone", firstId + 2, true, length, leftSource, rightSource);
    for (int i = 0; i < trackPlaylists.size(); ++i)
        setRegionAttributes (*trackPlaylists[i]->createNewChildElement ("Region"),
                             "tone." + juce::String (i + 1), firstId + 3 + i, false, length, leftSource, rightSource);

    if (! wireTracksApart (*xml, tracks, error))
        return false;

    auto* range = childOrNew (*xml, "Locations")->createNewChildElement ("Location");
    range->setAttribute ("id", rangeId);
    range->setAttribute ("name", "session");
    range->setAttribute ("start", "a0");
    range->setAttribute ("end", length);
    range->setAttribute ("flags", "IsSessionRange");
    range->setAttribute ("locked", "0");
    range->setAttribute ("timestamp", "0");
    range->setAttribute ("cue", "0");

    juce::XmlElement::TextFormat format;
    format.lineWrapLength = std::numeric_limits<int>::max();

    if (! xml->writeTo (sessionFile, format))
    {
        error = "cannot write " + sessionFile.getFullPathName();
        return false;
    }

    // The backup Ardour keeps beside the file would be the session without the region.
    session.getChildFile (name + ".ardour.bak").deleteFile();
    sessionRegions[name] = audio;
    return true;
}

juce::String ArdourWorkstation::savedPluginState (const juce::String& name) const
{
    const auto xml = juce::parseXML (sessionFolder (name).getChildFile (name + ".ardour"));

    if (xml == nullptr)
        return {};

    for (auto* routes : xml->getChildWithTagNameIterator ("Routes"))
        for (auto* route : routes->getChildWithTagNameIterator ("Route"))
            if (route->getStringAttribute ("name") == "Tone")
                for (auto* processor : route->getChildWithTagNameIterator ("Processor"))
                    if (auto* plugin = processor->getChildByName ("lxvst"))
                        if (auto* chunk = plugin->getChildByName ("chunk"))
                        {
                            juce::MemoryOutputStream bytes;

                            if (! juce::Base64::convertFromBase64 (bytes, chunk->getAllSubText().trim()))
                                return {};

                            // Text from the first "<" to the first zero byte (the
                            // binary envelope's length field and end are not text).
                            const auto* data = static_cast<const char*> (bytes.getData());
                            const auto* end = data + bytes.getDataSize();
                            const auto* start = std::find (data, end, '<');
                            return juce::String::fromUTF8 (start, (int) (std::find (start, end, '\0') - start));
                        }

    return {};
}

juce::AudioBuffer<float> ArdourWorkstation::Export::track (const juce::String& name) const
{
    const auto index = trackNames.indexOf (name);

    if (index < 0 || audio.getNumChannels() < 2 * (index + 1))
        return {};

    juce::AudioBuffer<float> channels (2, audio.getNumSamples());

    for (int channel = 0; channel < 2; ++channel)
        channels.copyFrom (channel, 0, audio, 2 * index + channel, 0, audio.getNumSamples());

    return channels;
}

ArdourWorkstation::Attempt ArdourWorkstation::exportOnce (const juce::String& name, const juce::File& wavFile,
                                                          const std::vector<Setting>& settingsToSave,
                                                          const WhileRunning& whileRunning)
{
    juce::StringArray arguments { "open", sessionFolder (name).getFullPathName(), name,
                                  "export", wavFile.getParentDirectory().getFullPathName(),
                                  wavFile.getFileNameWithoutExtension() };

    for (const auto& setting : settingsToSave)
        arguments.addArray ({ "set", setting.track, juce::String (setting.index) + "=" + juce::String (setting.value, 6) });

    if (! settingsToSave.empty())
        arguments.add ("save");

    wavFile.getParentDirectory().createDirectory();
    wavFile.deleteFile();

    Attempt attempt;
    auto& result = attempt.result;
    result.trackNames = sessionTracks[name];
    result.run = runSession (arguments, sessionTimeoutMs(), whileRunning);
    const auto& run = result.run;

    const auto ending = run.finished ? "Ardour ended with status " + juce::String (run.exitStatus)
                                     : "Ardour hung (stopped after " + juce::String (sessionTimeoutMs() / 1000) + " s)";

    // Complete: as long and as wide as the session (the writer fills in the
    // file's length when it closes the file, at the end of the export; Ardour
    // now and then crashes after that, before it reports the export done).
    const auto& region = sessionRegions[name];
    result.audio = readWav (wavFile);
    const bool complete = region.getNumSamples() > 0
                          && result.audio.getNumChannels() == 2 * result.trackNames.size()
                          && result.audio.getNumSamples() == region.getNumSamples();

    if (! complete)
    {
        const auto written = wavFile.existsAsFile()
                               ? "a file of " + juce::String (result.audio.getNumChannels()) + " channels and "
                                   + juce::String (result.audio.getNumSamples()) + " samples"
                               : juce::String ("no file");
        result.fault = ending + " before the export was complete (" + written + "; it printed: "
                       + run.results.joinIntoString (" | ") + ")";

        // A crash or hang in a session without a bridged copy, a crash that
        // left the control track as incomplete as the rest (Ardour 7.3 crashes
        // now and then before or during a headless export, with its own
        // plug-ins only as well), or a hang with no thread in a bridged copy's
        // code, is Ardour's own; a hang inside a copy is not shown to be, and
        // is never tried again. A copy that crashed Ardour every time would
        // still fail once the tries run out.
        const auto stacks = run.hangEvidence;
        const bool stacksRead = stacks.contains ("Thread 1");
        const bool inCopy = stacks.contains ("QARNBridge") || stacks.contains ("Ferrolink");

        if (! sessionHoldsCopy[name])
            attempt.ardourAtFault = result.fault + "; the session holds no bridged copy";
        else if (run.finished && run.exitStatus != 0)
            attempt.ardourAtFault = result.fault + "; Ardour ended before the control track was complete too";
        else if (! run.finished && stacksRead && ! inCopy)
            attempt.ardourAtFault = result.fault + "; no thread was in a bridged copy's code";
        else if (! run.finished)
            result.fault += stacksRead ? "; a thread was in a bridged copy's code:\n" + stacks
                                       : "; its threads' stacks could not be read";

        return attempt;
    }

    auto expectedControl = region;
    expectedControl.applyGain (controlGain);
    const auto controlError = largestDifference (result.track (controlTrackName), expectedControl);

    if (! (controlError < controlTolerance))
    {
        const auto control = result.track (controlTrackName);
        const bool silent = control.getMagnitude (0, control.getNumSamples()) < 1.0e-4f;
        int firstWrong = 0;

        while (firstWrong < control.getNumSamples()
               && std::abs (control.getSample (0, firstWrong) - expectedControl.getSample (0, firstWrong)) < controlTolerance
               && std::abs (control.getSample (1, firstWrong) - expectedControl.getSample (1, firstWrong)) < controlTolerance)
            ++firstWrong;

        juce::StringArray peaks;

        for (int channel = 0; channel < result.audio.getNumChannels(); ++channel)
            peaks.add (juce::String (result.audio.getMagnitude (channel, 0, result.audio.getNumSamples()), 4));

        const auto what = juce::String ("the control track, rendered by Ardour itself, is ")
                          + (silent ? "silent" : "wrong from sample " + juce::String (firstWrong) + " (off by up to "
                                                   + juce::String (controlError) + ")")
                          + " (the export's channel peaks: " + peaks.joinIntoString (" ") + ")";

        // Silence all through is Ardour's own known fault. A control that is
        // there but wrong may have been disturbed by what else the session
        // holds (a plug-in that changes its latency mid-export moves every
        // track), so it is not shown to be Ardour's.
        if (silent)
            attempt.ardourAtFault = what;

        result.fault = what;
        return attempt;
    }

    // Ardour reads each plug-in's latency after its blocks and works out its
    // compensation later, on a thread of its own, and drops a new reading
    // while it is still connecting the session or already at work on an
    // earlier one. An export that began with a track compensated for another
    // latency than its plug-in had reported shows Ardour's own fault, not how
    // the plug-in sounds; a plug-in that had not reported its latency yet is
    // judged by its render.
    for (const auto& line : run.results)
    {
        if (! line.startsWith ("latency before "))
            continue;

        const auto words = juce::StringArray::fromTokens (line, " ", {});
        const auto reported = words[2].fromFirstOccurrenceOf ("reported=", false, false).getIntValue();
        const auto compensated = words[3].fromFirstOccurrenceOf ("route=", false, false).getIntValue();
        const auto track = line.fromFirstOccurrenceOf (words[3] + " ", false, false);

        if (reported >= 0 && compensated != reported)
        {
            result.fault = "Ardour began the export with track " + track + " compensated for " + juce::String (compensated)
                           + " samples while its plug-in had reported " + juce::String (reported);
            attempt.ardourAtFault = result.fault;
            return attempt;
        }
    }

    if (! settingsToSave.empty() && ! run.results.contains ("saved"))
    {
        result.fault = ending + " after the export, before the session was saved: " + run.results.joinIntoString (" | ");

        if (! sessionHoldsCopy[name])
            attempt.ardourAtFault = result.fault + "; the session holds no bridged copy";
        else if (run.finished && run.exitStatus != 0)
            attempt.ardourAtFault = result.fault + "; Ardour ended before its save, the control track's export complete and right";

        return attempt;
    }

    if (! run.succeeded())
    {
        // The export is complete and the control track right: what went wrong
        // happened while Ardour closed, after the work was done.
        result.closingFault = ending + (run.results.contains ("exported") ? " while closing" : " as the export ended")
                              + ", after a complete export with the control track right";

        if (! run.finished)
            result.closingFault += juce::String (run.hangEvidence.contains ("QARNBridge") || run.hangEvidence.contains ("Ferrolink")
                                                   ? " (a thread was in a bridged copy's code)"
                                                   : " (no thread was in a bridged copy's code)");

        const auto lines = juce::StringArray::fromLines (run.output);

        for (const auto& line : lines)
            if (line.containsIgnoreCase ("corrupt") || line.containsIgnoreCase ("double free")
                 || line.containsIgnoreCase ("free()") || line.containsIgnoreCase ("malloc"))
                result.closingFault += ": " + line.trim();

        std::cout << "ardour: session \"" << name << "\": " << result.closingFault << std::endl;
    }

    return attempt;
}

ArdourWorkstation::Export ArdourWorkstation::openAndExport (const juce::String& name, const juce::File& wavFile,
                                                            const std::vector<Setting>& settingsToSave,
                                                            const WhileRunning& whileRunning)
{
    juce::StringArray retries;

    for (int tryNumber = 1;; ++tryNumber)
    {
        auto attempt = exportOnce (name, wavFile, settingsToSave, whileRunning);

        if (attempt.ardourAtFault.isEmpty() || tryNumber == exportAttempts)
        {
            attempt.result.retries = retries;
            return attempt.result;
        }

        retries.add (attempt.ardourAtFault);
        std::cout << "ardour: retry: export of session \"" << name << "\", try " << tryNumber << " of "
                  << exportAttempts << ": " << attempt.ardourAtFault << std::endl;
    }
}

//==============================================================================
namespace
{
    /** The samples of a 32-bit float WAV file whose writer ended before it
        wrote the data's length into the header (Ardour that crashed while
        finishing an export): everything after the data chunk's header, in
        whole frames. Empty for any other file. */
    juce::AudioBuffer<float> readUnfinishedFloatWav (const juce::File& file, double* rate)
    {
        juce::MemoryBlock bytes;

        if (! file.loadFileAsData (bytes) || bytes.getSize() < 44 || bytes.getSize() > ((size_t) 1 << 31)
             || std::memcmp (bytes.getData(), "RIFF", 4) != 0 || std::memcmp (bytes.begin() + 8, "WAVE", 4) != 0)
            return {};

        const auto* data = static_cast<const juce::uint8*> (bytes.getData());
        int channels = 0, bits = 0;
        double sampleRate = 0;
        size_t position = 12;

        while (position + 8 <= bytes.getSize())
        {
            const auto size = (size_t) juce::ByteOrder::littleEndianInt (data + position + 4);

            if (std::memcmp (data + position, "fmt ", 4) == 0 && position + 24 <= bytes.getSize())
            {
                const auto format = juce::ByteOrder::littleEndianShort (data + position + 8);
                channels = juce::ByteOrder::littleEndianShort (data + position + 10);
                sampleRate = (double) juce::ByteOrder::littleEndianInt (data + position + 12);
                bits = juce::ByteOrder::littleEndianShort (data + position + 22);

                if (format != 3 && format != 0xfffe)
                    return {};
            }
            else if (std::memcmp (data + position, "data", 4) == 0)
            {
                if (channels <= 0 || bits != 32 || (size != 0 && size != 0xffffffff))
                    return {};

                const auto frames = (int) ((bytes.getSize() - position - 8) / (4 * (size_t) channels));
                juce::AudioBuffer<float> audio (channels, frames);
                const auto* samples = data + position + 8;

                for (int i = 0; i < frames; ++i)
                    for (int channel = 0; channel < channels; ++channel)
                    {
                        const auto word = juce::ByteOrder::littleEndianInt (samples + 4 * ((size_t) i * (size_t) channels + (size_t) channel));
                        float value;
                        std::memcpy (&value, &word, sizeof (value));
                        audio.setSample (channel, i, value);
                    }

                if (rate != nullptr)
                    *rate = sampleRate;

                return audio;
            }

            position += 8 + size + (size & 1);
        }

        return {};
    }
}

juce::AudioBuffer<float> ArdourWorkstation::readWav (const juce::File& file, double* rate)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));

    if (reader != nullptr && reader->lengthInSamples == 0)
        if (auto unfinished = readUnfinishedFloatWav (file, rate); unfinished.getNumSamples() > 0)
            return unfinished;

    if (reader == nullptr || reader->lengthInSamples > 10 * 60 * 192000)
        return {};

    juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);

    if (rate != nullptr)
        *rate = reader->sampleRate;

    return audio;
}

bool ArdourWorkstation::writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate)
{
    file.getParentDirectory().createDirectory();
    file.deleteFile();

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::OutputStream> stream (file.createOutputStream().release());

    if (stream == nullptr)
        return false;

    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, (unsigned int) audio.getNumChannels(),
                                                                          32, {}, 0));
    if (writer == nullptr)
        return false;

    stream.release();
    return writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

//==============================================================================
juce::AudioBuffer<float> makeStereoTone (double rate, double seconds)
{
    juce::AudioBuffer<float> tone (2, (int) (rate * seconds));

    for (int i = 0; i < tone.getNumSamples(); ++i)
    {
        const auto time = (double) i / rate;
        tone.setSample (0, i, (float) (0.5 * std::sin (juce::MathConstants<double>::twoPi * 440.0 * time)));
        tone.setSample (1, i, (float) (0.25 * std::sin (juce::MathConstants<double>::twoPi * 660.0 * time)));
    }

    return tone;
}

} // namespace qarn::test
