/*
 * Starts Audacity under a private HOME with a freshly written configuration and drives it through
 * its two named scripting pipes. A scan start only waits until the plug-in registry lists every
 * wanted file as valid, then ends the process. enableOnly rewrites that registry so later starts
 * see only the chosen VST plug-ins. start launches again, waits for both FIFOs and a visible main
 * window, then checks that a first command is answered. command, findEffectCommand and render
 * exchange text over the pipes, and stop closes them and ends the child.
 */
#include "AudacityWorkstation.h"

#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qarn::test
{

namespace
{
    // Fixed install paths; whatIsMissing checks each of them before any test starts Audacity.
    const juce::File audacityProgram ("/usr/bin/audacity");
    const juce::File scriptModule ("/usr/lib/audacity/modules/mod-script-pipe.so");
    const juce::File xdotool ("/usr/bin/xdotool");

    // 90 s bounds both the wait for startup and each command's answer; pollIntervalMs paces every
    // waiting loop in this file.
    constexpr int answerTimeoutMs = 90000;
    constexpr int pollIntervalMs = 100;

    // The name carries the numeric user id, so "to" with uid 1000 gives
    // /tmp/audacity_script_pipe.to.1000; the same function names the files that are removed,
    // waited for and opened.
    juce::File pipeFile (const char* direction)
    {
        return juce::File ("/tmp/audacity_script_pipe." + juce::String (direction) + "." + juce::String ((int) getuid()));
    }

    /** Removes a pipe left by an earlier start: Audacity makes its pipes anew,
        and an end opened on an old one would never be answered. Only this
        user's FIFOs are removed. */
    void removeOldPipe (const juce::File& file)
    {
        struct stat info {};

        // lstat rather than stat, so a symbolic link at this path is never followed and is left
        // where it is.
        if (lstat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISFIFO (info.st_mode) && info.st_uid == getuid())
            unlink (file.getFullPathName().toRawUTF8());
    }

    bool isFifo (const juce::File& file)
    {
        struct stat info {};
        // Checks the path itself, not a link target; start polls this until Audacity has made both
        // ends.
        return lstat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISFIFO (info.st_mode);
    }

    bool hasVisibleAudacityWindow()
    {
        juce::ChildProcess search;

        // xdotool prints one window id per line for each visible window titled exactly "Audacity"
        // and nothing otherwise, so any output means found; if xdotool cannot be started the
        // answer is no window.
        if (! search.start (juce::StringArray { xdotool.getFullPathName(), "search", "--onlyvisible", "--name", "^Audacity$" }))
            return false;

        const auto found = search.readAllProcessOutput();
        return found.trim().isNotEmpty();
    }

    juce::String quoted (const juce::String& path)
    {
        // Quotes keep a space inside a path part of the Filename argument of a scripting command.
        return "\"" + path + "\"";
    }

    /** One [section] of a registry file with its lines. */
    struct Section
    {
        // The bracketed header line as read; empty for the leading section that holds lines before
        // the first header.
        juce::String header;
        juce::StringArray lines;

        // Matches the key followed by "=", so "Path" never matches a "PathX=" line; the first
        // match wins and a missing key gives an empty string, which callers compare against "1" or
        // a family name.
        juce::String value (const juce::String& key) const
        {
            for (auto& line : lines)
                if (line.startsWith (key + "="))
                    return line.fromFirstOccurrenceOf ("=", false, false);

            return {};
        }

        // Rewrites every line with this key in place; a key the section lacks is never added.
        void set (const juce::String& key, const juce::String& newValue)
        {
            for (auto& line : lines)
                if (line.startsWith (key + "="))
                    line = key + "=" + newValue;
        }

        /** The plug-in file of an effect entry ("Path=<file>;<index>"). */
        juce::String pluginFile() const
        {
            // Cuts at the last ";", so "Path=/x/a.so;0" gives "/x/a.so"; a value without ";" comes
            // back whole.
            return value ("Path").upToLastOccurrenceOf (";", false, false);
        }
    };

    // Keeps sections in file order so a rewrite preserves it; element 0 always exists for lines
    // before the first header. Empty lines are dropped, so a rewritten file loses only its blank
    // lines. A missing file yields just the empty first section.
    juce::Array<Section> readSections (const juce::File& file)
    {
        juce::Array<Section> sections;
        sections.add ({});

        for (auto& line : juce::StringArray::fromLines (file.loadFileAsString()))
        {
            if (line.startsWithChar ('['))
                sections.add ({ line, {} });
            else if (line.isNotEmpty())
                sections.getReference (sections.size() - 1).lines.add (line);
        }

        return sections;
    }
}

// Only stores the folders; nothing runs until scan or start.
AudacityWorkstation::AudacityWorkstation (const juce::File& homeToUse, const juce::StringArray& folders)
    : home (homeToUse), vstFolders (folders)
{
}

AudacityWorkstation::~AudacityWorkstation()
{
    // Closes the pipes and ends a running Audacity when the object goes away.
    stop();
}

// Checks in a fixed order and reports only the first problem found; an empty string means all four
// needs are met.
juce::String AudacityWorkstation::whatIsMissing()
{
    if (! audacityProgram.existsAsFile())
        return "Audacity is not installed (Debian's audacity, see scripts/setup.sh)";

    if (! scriptModule.existsAsFile())
        return "Audacity's scripting module is missing (" + scriptModule.getFullPathName() + ")";

    if (! xdotool.existsAsFile())
        return "xdotool is not installed (see scripts/setup.sh)";

    // A display is needed because start waits for a visible window found through xdotool.
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
        return "no X display (run the tests under xvfb-run)";

    return {};
}

juce::File AudacityWorkstation::configurationFolder() const
{
    // Kept under the private HOME that launch passes to the child, so the user's own Audacity
    // settings are never read or changed.
    return home.getChildFile (".config/audacity");
}

juce::File AudacityWorkstation::registryFile() const
{
    return configurationFolder().getChildFile ("pluginregistry.cfg");
}

void AudacityWorkstation::writeConfiguration()
{
    // A new temporary folder for every start: a project left in an earlier
    // one would open the recovery dialog.
    const auto temporary = home.getChildFile ("audacity-temp-" + juce::String (++startCount));
    temporary.createDirectory();
    configurationFolder().createDirectory();

    // The module file's modification time, written under ModuleDateTime next to the flag that
    // enables the module.
    const auto moduleDate = scriptModule.getLastModificationTime().formatted ("%Y-%m-%dT%H:%M:%S");

    // The whole file is replaced on each start, so nothing from an earlier start's configuration
    // survives; BufferSize comes from blockSize.
    configurationFolder().getChildFile ("audacity.cfg").replaceWithText (
        "[Directories]\n"
        "TempDir=" + temporary.getFullPathName() + "\n"
        "[Module]\n"
        "mod-script-pipe=1\n"
        "[ModulePath]\n"
        "mod-script-pipe=" + scriptModule.getFullPathName() + "\n"
        "[ModuleDateTime]\n"
        "mod-script-pipe=" + moduleDate + "\n"
        "[GUI]\n"
        "ShowSplashScreen=0\n"
        "[VST]\n"
        "BufferSize=" + juce::String (blockSize) + "\n"
        "UseLatency=1\n"
        "[FileFormats]\n"
        "ExportFormat_SF1=65542\n"
        "[FileFormats/ExportFormat_SF1_Type]\n"
        "WAV_10000=6\n"
        "[Quality]\n"
        "DitherAlgorithm=0\n"
        "HQDitherAlgorithm=0\n", false, false, "\n");
}

// Shared by scan and start: ends any earlier instance, writes the configuration (which advances
// startCount), clears stale pipes, then runs Audacity through env so HOME and VST_PATH are set
// only for the child. Its output goes to audacity-<n>.txt, with n matching this start's temporary
// folder.
bool AudacityWorkstation::launch (juce::String& problem)
{
    stop();
    writeConfiguration();
    // Old pipes must be gone before the launch so that the FIFO checks in start only succeed on
    // pipes this start made.
    removeOldPipe (pipeFile ("to"));
    removeOldPipe (pipeFile ("from"));

    audacity = std::make_unique<ChildProgram>();

    // The folders are joined with ":", e.g. {"/a", "/b"} gives VST_PATH=/a:/b.
    if (! audacity->start ({ "/usr/bin/env", "HOME=" + home.getFullPathName(),
                             "VST_PATH=" + vstFolders.joinIntoString (":"),
                             audacityProgram.getFullPathName() },
                           home.getChildFile ("audacity-" + juce::String (startCount) + ".txt")))
    {
        problem = "Audacity did not start";
        return false;
    }

    return true;
}

bool AudacityWorkstation::scan (const juce::StringArray& pluginFiles, int timeoutMs, juce::String& problem)
{
    if (! launch (problem))
        return false;

    // The deadline uses the caller's timeoutMs, not answerTimeoutMs.
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    // Shrinks as files appear and the loop ends when it is empty; an empty pluginFiles list
    // returns true right after the launch and stop.
    juce::StringArray missing (pluginFiles);

    while (! missing.isEmpty())
    {
        // Checked before the deadline so that a crash is reported as a crash, not as a time-out.
        if (! audacity->isRunning())
        {
            problem = "Audacity ended while scanning";
            return false;
        }

        if (juce::Time::getMillisecondCounter() > deadline)
        {
            problem = "Audacity did not register " + missing.joinIntoString (", ");
            stop();
            return false;
        }

        juce::Thread::sleep (pollIntervalMs);

        // The whole registry is read again each round; a file not yet written simply yields no
        // matching sections and is tried again 100 ms later.
        for (auto& section : readSections (registryFile()))
        {
            if (missing.contains (section.pluginFile()))
            {
                // Any Valid value but "1", a missing key included, ends the scan as a failure.
                if (section.value ("Valid") != "1")
                {
                    problem = "Audacity registered " + section.pluginFile() + " as not valid";
                    stop();
                    return false;
                }

                // Removal is by exact path; later sections for the same file no longer match and
                // are not checked.
                missing.removeString (section.pluginFile());
            }
        }
    }

    // Audacity writes its registry once the scan is done; the start is ended
    // as soon as every plug-in is in it, before any project is made.
    stop();
    return true;
}

bool AudacityWorkstation::enableOnly (const juce::StringArray& pluginFiles, juce::String& problem)
{
    // Works on the registry file directly; nothing here talks to a running Audacity.
    auto sections = readSections (registryFile());
    juce::StringArray found, text;

    for (auto& section : sections)
    {
        const auto family = section.value ("EffectFamily");

        // Only these three families are touched; every other entry, built-in effects among them,
        // keeps its Enabled line as it was.
        if (family == "VST" || family == "LADSPA" || family == "LV2")
        {
            // LADSPA and LV2 entries are always disabled, even when their file is in the list.
            const bool wanted = family == "VST" && pluginFiles.contains (section.pluginFile());
            // Affects only sections that already have an Enabled line, since set never adds one.
            section.set ("Enabled", wanted ? "1" : "0");

            if (wanted)
                found.add (section.pluginFile());
        }

        // The leading section has no header, so only its lines are written back.
        if (section.header.isNotEmpty())
            text.add (section.header);

        text.addArray (section.lines);
    }

    // Checked before anything is written, so a file missing from the registry leaves the registry
    // file unchanged.
    for (auto& file : pluginFiles)
    {
        if (! found.contains (file))
        {
            problem = file + " is not in Audacity's plug-in registry";
            return false;
        }
    }

    // Lines joined with "\n" plus a final newline; false when the file cannot be written.
    return registryFile().replaceWithText (text.joinIntoString ("\n") + "\n", false, false, "\n");
}

juce::String AudacityWorkstation::registeredName (const juce::File& pluginFile) const
{
    // The first VST section whose path equals this file's full path gives the name; none gives an
    // empty string.
    for (auto& section : readSections (registryFile()))
        if (section.value ("EffectFamily") == "VST" && section.pluginFile() == pluginFile.getFullPathName())
            return section.value ("Name");

    return {};
}

bool AudacityWorkstation::start (juce::String& problem)
{
    if (! launch (problem))
        return false;

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) answerTimeoutMs;

    // Audacity makes its pipes before it reads them: it answers once its
    // main window is up.
    while (! (isFifo (pipeFile ("to")) && isFifo (pipeFile ("from")) && hasVisibleAudacityWindow()))
    {
        if (! audacity->isRunning() || juce::Time::getMillisecondCounter() > deadline)
        {
            // The message tells which of the two conditions ended the wait.
            problem = audacity->isRunning() ? "Audacity's main window and scripting pipe did not appear"
                                            : "Audacity ended while starting";
            stop();
            return false;
        }

        juce::Thread::sleep (pollIntervalMs);
    }

    // Both ends are opened for reading and writing, which never waits for
    // the other side; Audacity's replies are read with a time-out.
    pipeTo = open (pipeFile ("to").getFullPathName().toRawUTF8(), O_RDWR | O_CLOEXEC);
    pipeFrom = open (pipeFile ("from").getFullPathName().toRawUTF8(), O_RDWR | O_CLOEXEC | O_NONBLOCK);

    juce::String reply;

    // GetInfo serves as the first round trip; if either open failed it is skipped and reply stays
    // empty.
    if (pipeTo < 0 || pipeFrom < 0 || ! command ("GetInfo: Type=Tracks", answerTimeoutMs, reply))
    {
        problem = "Audacity did not answer on its scripting pipe: " + reply;
        stop();
        return false;
    }

    return true;
}

void AudacityWorkstation::stop()
{
    // Descriptors are closed and marked -1, so stop can run any number of times, as it does from
    // launch, scan and the destructor.
    if (pipeTo >= 0)    close (pipeTo);
    if (pipeFrom >= 0)  close (pipeFrom);
    pipeTo = pipeFrom = -1;

    // Only a child still running is asked to end; the object is dropped either way.
    if (audacity != nullptr && audacity->isRunning())
        audacity->terminate (10000);

    audacity.reset();
}

bool AudacityWorkstation::command (const juce::String& text, int timeoutMs, juce::String& reply)
{
    // Cleared first so that a failure before any answer leaves reply empty.
    reply.clear();

    // Before start, or after stop, no command can be sent.
    if (pipeTo < 0 || pipeFrom < 0)
        return false;

    const auto line = text + "\n";

    // A short write counts as failure; nothing is retried.
    if (write (pipeTo, line.toRawUTF8(), line.getNumBytesAsUTF8()) != (ssize_t) line.getNumBytesAsUTF8())
        return false;

    // A reply ends with "BatchCommand finished: OK" (or "Failed!") and an empty line.
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    juce::MemoryOutputStream received;

    for (;;)
    {
        // Each round checks the deadline and the process, waits up to 100 ms for data, appends
        // what came and looks for the end of the reply in everything received so far.
        const auto now = juce::Time::getMillisecondCounter();

        if (now > deadline || ! audacity->isRunning())
        {
            reply = received.toString() + (now > deadline ? " (no complete answer in time)" : " (Audacity ended)");
            return false;
        }

        pollfd descriptor { pipeFrom, POLLIN, 0 };

        // The bounded poll makes the deadline and process checks run at least every 100 ms even
        // while Audacity is silent.
        if (poll (&descriptor, 1, pollIntervalMs) > 0)
        {
            char buffer[4096];
            const auto count = read (pipeFrom, buffer, sizeof (buffer));

            // A read of zero bytes or an error adds nothing; the next round simply tries again.
            if (count > 0)
                received.write (buffer, (size_t) count);
        }

        // All received bytes are decoded each round, so a marker split across two reads is still
        // found.
        reply = received.toString();
        const auto finished = reply.indexOf ("BatchCommand finished: ");

        // True only when the text from the first marker on starts with "OK", e.g. "...BatchCommand
        // finished: OK\n\n"; a "Failed!" ending returns false with the whole reply.
        if (finished >= 0 && reply.endsWith ("\n\n"))
            return reply.substring (finished).startsWith ("BatchCommand finished: OK");
    }
}

juce::String AudacityWorkstation::findEffectCommand (const juce::String& name, juce::String& problem)
{
    juce::String reply;

    if (! command ("GetInfo: Type=Commands Format=JSON", answerTimeoutMs, reply))
    {
        problem = "Audacity did not list its commands: " + reply;
        return {};
    }

    // Entries read { "id":"Zamaximx2", "name":"ZaMaximX2", ... }.
    juce::StringArray ids;
    // The closing quote is part of the pattern, so a longer name that merely starts with this one
    // never matches.
    const auto nameField = "\"name\":\"" + name + "\"";

    // For each match the nearest "id":" before it is taken; skipping its 6 characters and reading
    // up to the next quote gives Zamaximx2 for the entry shown above.
    for (int at = reply.indexOf (nameField); at >= 0; at = reply.indexOf (at + 1, nameField))
    {
        const auto before = reply.substring (0, at);
        const auto idAt = before.lastIndexOf ("\"id\":\"");

        if (idAt >= 0)
            ids.addIfNotAlreadyThere (before.substring (idAt + 6).upToFirstOccurrenceOf ("\"", false, false));
    }

    // No match and several distinct ids both fail; an id found twice counts once because of
    // addIfNotAlreadyThere.
    if (ids.size() != 1)
    {
        problem = "Audacity lists " + juce::String (ids.size()) + " effects called " + name
                    + (ids.isEmpty() ? juce::String() : " (" + ids.joinIntoString (", ") + ")");
        return {};
    }

    return ids[0];
}

bool AudacityWorkstation::render (const juce::String& effectCommand, const juce::File& input, const juce::File& output,
                                  juce::String& problem)
{
    // Deleted first, so the check at the end cannot pass on a file from an earlier run.
    output.deleteFile();
    output.getParentDirectory().createDirectory();

    // Steps run in order and stop at the first failure: empty the project, import, select
    // everything, apply the effect, export two channels. Each step gets the full 90 s.
    for (auto& step : { juce::String ("SelectAll:"),
                        juce::String ("RemoveTracks:"),
                        "Import2: Filename=" + quoted (input.getFullPathName()),
                        juce::String ("SelectAll:"),
                        effectCommand,
                        "Export2: Filename=" + quoted (output.getFullPathName()) + " NumChannels=2" })
    {
        juce::String reply;

        if (! command (step, answerTimeoutMs, reply))
        {
            problem = "\"" + step + "\" failed: " + reply;
            return false;
        }
    }

    // An answered Export2 is not taken as proof; the file must exist.
    if (! output.existsAsFile())
    {
        problem = "Audacity exported no " + output.getFullPathName();
        return false;
    }

    return true;
}

juce::AudioBuffer<float> AudacityWorkstation::readWav (const juce::File& file, double* sampleRate)
{
    juce::WavAudioFormat wav;
    // The reader owns the stream; an unreadable file gives an empty buffer and leaves *sampleRate
    // untouched.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));

    if (reader == nullptr)
        return {};

    juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
    // Reads all samples of all channels into a buffer of exactly that size.
    reader->read (&audio, 0, (int) reader->lengthInSamples, 0, true, true);

    if (sampleRate != nullptr)
        *sampleRate = reader->sampleRate;

    return audio;
}

bool AudacityWorkstation::writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate)
{
    // JUCE's output stream appends to an existing file, so any old one is removed first.
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (file.createOutputStream().release(), sampleRate,
                                                                          (unsigned int) audio.getNumChannels(), 32, {}, 0));
    return writer != nullptr && writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

//==============================================================================
juce::AudioBuffer<float> AudacityWorkstation::makeRisingSignal (double sampleRate)
{
    // 1.5 s of samples, e.g. 44100 Hz gives 66150.
    const int length = (int) (sampleRate * 1.5);
    juce::AudioBuffer<float> signal (2, length);

    for (int i = 0; i < length; ++i)
    {
        const auto t = (double) i / sampleRate;
        // Rises linearly from 0 towards 1.6, so the left 440 Hz tone passes full scale after 1/1.6
        // of the length (about 0.94 s), and the right 660 Hz tone at 0.8 of the level passes it
        // after 1.25/1.6 (about 1.17 s).
        const auto level = 1.6 * (double) i / (double) length;
        signal.setSample (0, i, (float) (level * std::sin (juce::MathConstants<double>::twoPi * 440.0 * t)));
        signal.setSample (1, i, (float) (0.8 * level * std::sin (juce::MathConstants<double>::twoPi * 660.0 * t)));
    }

    return signal;
}

juce::String AudacityWorkstation::describeDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b,
                                                      float tolerance)
{
    // A shape mismatch is reported before anything else, e.g. "2 x 66150 samples against 2 x
    // 66000".
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return juce::String (a.getNumChannels()) + " x " + juce::String (a.getNumSamples()) + " samples against "
                 + juce::String (b.getNumChannels()) + " x " + juce::String (b.getNumSamples());

    // Only a is checked for silence: its peak over every channel below 1e-6 makes a sample
    // comparison meaningless.
    if (a.getMagnitude (0, a.getNumSamples()) < 1.0e-6f)
        return "the bridged rendering is silent";

    // Sample by sample, then channel, so the first difference reported is the earliest in time;
    // the message also carries largestDifference over the whole buffers.
    for (int i = 0; i < a.getNumSamples(); ++i)
        for (int c = 0; c < a.getNumChannels(); ++c)
            if (std::abs (a.getSample (c, i) - b.getSample (c, i)) > tolerance)
                return "largest difference " + juce::String (largestDifference (a, b)) + ", first at sample "
                         + juce::String (i) + " of channel " + juce::String (c) + ": " + juce::String (a.getSample (c, i), 7)
                         + " against " + juce::String (b.getSample (c, i), 7);

    return "no difference";
}

} // namespace qarn::test
