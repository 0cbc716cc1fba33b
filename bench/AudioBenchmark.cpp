// AudioBenchmark: the cost of the audio path through Hostling, side by side in
// one run, for stereo blocks of 64, 256 and 1024 samples:
//   (a) the plug-in processed in this process, through JUCE's own hosting;
//   (b) the round trip through Hostling's audio pipes with the client library;
//   (c) the bare exchange of the same bytes between two processes over a
//       FIFO pair, in the same order of writes and reads (the frame's floor),
//       with plain blocking calls, and (c') with JUCE's NamedPipe on both sides;
//   (d) the round trip through Hostling's shared audio region with the client
//       library (with --realtime, Hostling's audio thread at real-time
//       priority when granted);
//   (e) a bare futex ping-pong between two processes over shared memory,
//       copying the block in and out on both sides (the region's floor).
// Then 32 connections in series at 64 samples, over each transport (the sum
// of their per-block medians against a block's duration at 48 kHz), the time
// from starting Hostling to the reply of "SendPluginName", and Hostling's
// resident memory with 1 and with 16 connections (over the shared region, or
// with --pipes over the pipes).
//
//   AudioBenchmark [--quick] [--blocks N] [--plugin <path>] [--hostling <path>]
//                  [--launch-with "<command and arguments>"] [--pipes] [--realtime]

#include "AudioBenchmarkFifoFloor.h"
#include "AudioBenchmarkFutexFloor.h"
#include "AudioStreamClient.h"
#include "ControlConnection.h"
#include "ProtocolCatalogue.h"
#include "HostlingLauncher.h"
#include "TransportClock.h"
#include <juce_audio_processors/juce_audio_processors.h>
#include <chrono>
#include <iostream>

#ifdef QARN_TEST_PLUGIN_DIR
 #include "TestPluginPaths.h"
#endif

namespace qarn
{

namespace
{
    using Clock = std::chrono::steady_clock;

    // Microseconds on the steady clock since start, kept as a double so fractions of a microsecond
    // stay in the medians; each timed path calls it right after the call it times returns.
    double microsecondsSince (Clock::time_point start)
    {
        return std::chrono::duration<double, std::micro> (Clock::now() - start).count();
    }

    void say (const juce::String& text)    { std::cout << text << std::endl; }

    // Two decimals below 10 us and one above, so 3.456 is printed as 3.46 and 123.45 as 123.5,
    // keeping small floors readable without widening large figures.
    juce::String us (double value)          { return juce::String (value, value < 10.0 ? 2 : 1); }

    // Every path moves stereo blocks; the in-process buffer may be wider for a plug-in with more
    // channels, but only these two are filled.
    constexpr int numChans = 2;
    // The rate every plug-in is prepared at and the main table's transport clock runs at; the
    // scale test instead sets its blocks against 48 kHz.
    constexpr double sampleRate = 44100.0;
    // The first size is also the one at which the shared session's real-time state is read for the
    // closing note.
    const int blockSizes[] = { 64, 256, 1024 };

    struct Settings
    {
        // Timed blocks per row; the scale test plays a quarter of this, at least 100.
        int numBlocks = 20000;
        // Blocks played untimed before each row, so the first calls' costs stay out of the medians
        // and percentiles.
        int warmUpBlocks = 500;
        // How many times measureStart starts a Hostling and times it.
        int startRepeats = 7;
        // Parse rejects the arguments when this is still empty after the default and --plugin.
        juce::String plugin;
        // Replaced by --hostling, resolved against the working directory, so a relative path
        // works.
        juce::File hostling = HostlingLauncher::programBesideExecutable();
        // Split from --launch-with on spaces, with double quotes keeping a quoted part as one
        // word, and handed to every HostlingLauncher::start.
        juce::StringArray launchWith;
        // Read only by measureMemory, to load Hostling over the pipes instead of the shared
        // region.
        bool pipes = false;
        // Only a request: whether Hostling's audio thread got real-time priority is read back from
        // the shared session and printed.
        bool realtime = false;
    };

    // The pipe transport, used by row (b), by measureStart's sessions and as HostlingSession's
    // default.
    const AudioStreamClient::Options pipeStream { AudioStreamClient::Transport::pipes, false, false };

    /** The shared region, with real-time scheduling of Hostling's audio
        thread only when asked for with --realtime: this benchmark's own
        thread is not a real-time one, and a real-time server woken by it is
        moved to the other processor rather than woken beside it. */
    AudioStreamClient::Options sharedStream (const Settings& settings)
    {
        // settings.realtime travels as the second field, so without --realtime the region is asked
        // for at normal priority.
        return { AudioStreamClient::Transport::sharedMemory, settings.realtime };
    }

    /** One connection to a Hostling with its plug-in created. */
    struct HostlingSession
    {
        // Each session owns its control connection and its audio stream, so several sessions can
        // share one Hostling as separate clients.
        explicit HostlingSession (AudioStreamClient::Options options = pipeStream) : audio (options) {}

        // Connects first, then asks for the plug-in; fails on no connection, on no reply or on a
        // reply marked creationFailed, and keeps the reply's index for prepare.
        bool open (HostlingLauncher& launcher, int port, const juce::String& plugin)
        {
            if (! launcher.connectWhenListening (connection, port))
                return false;

            auto reply = connection.sendPluginName (plugin, false);

            if (reply == nullptr || reply->getBoolAttribute (protocol::attribute::creationFailed))
                return false;

            // Hostling's number for this connection's plug-in; prepare hands it to the audio
            // stream so the blocks reach this plug-in.
            pluginIndex = reply->getIntAttribute (protocol::attribute::pluginIndex);
            return true;
        }

        /** The pipes stay open from one preparation to the next, as a bridge
            plug-in keeps them (AudioStreamClient does so); the shared region
            is made anew by each preparation. */
        bool prepare (int blockSize)
        {
            // True only when the stream's prepare returned a value; the value itself is not used
            // here.
            return audio.prepare (connection, pluginIndex, sampleRate, blockSize, numChans).has_value();
        }

        // Plays warmUpBlocks untimed then numBlocks timed through process; it stops at the first
        // unanswered block, so the returned times can hold fewer than numBlocks.
        RoundTripTimes stream (int blockSize, int numBlocks, int warmUpBlocks)
        {
            juce::AudioBuffer<float> input (numChans, blockSize), output (numChans, blockSize);
            // The same noise for the whole row: the input is filled once, outside the timed loop.
            fillWithNoise (input);
            juce::MidiBuffer midiIn, midiOut;
            // The clock starts anew for each row and moves on by one block after each call, so
            // each block carries a later position as a host's would.
            TransportClock clock (sampleRate, 120.0);
            RoundTripTimes times ((size_t) numBlocks);

            for (int block = 0; block < warmUpBlocks + numBlocks; ++block)
            {
                // Only the process call lies inside the timing; filling and the clock's advance
                // stay outside.
                const auto sent = Clock::now();
                const bool ok = audio.process (input, numChans, blockSize, clock.current(), midiIn, output, midiOut);
                const auto elapsed = microsecondsSince (sent);

                if (! ok)
                {
                    // Break rather than skip: after a missed reply the stream is not timed further
                    // in this row.
                    say ("  block " + juce::String (block) + " was not answered");
                    break;
                }

                // Warm-up blocks are played and checked for a reply but never added.
                if (block >= warmUpBlocks)
                    times.add (elapsed);

                clock.advance (blockSize);
            }

            return times;
        }

        // The audio stream is closed before the connection is told its plug-in is gone; callers
        // send lastPluginDeleted on one connection after all sessions are closed.
        void close()
        {
            audio.close();
            connection.pluginDeleted();
        }

        static void fillWithNoise (juce::AudioBuffer<float>& buffer)
        {
            // Fixed seed 1, so every buffer filled here gets the same sequence, and the in-process
            // and bridged rows process the same input.
            juce::Random random (1);

            for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                    buffer.setSample (channel, i, random.nextFloat() * 2.0f - 1.0f);
        }

        ControlConnection connection;
        AudioStreamClient audio;
        int pluginIndex = 0;
    };

    //==============================================================================
    /** (a): the same plug-in loaded here through JUCE's VST or VST3 hosting. */
    class InProcessPlugin
    {
    public:
        // Tries the default formats in turn and stops at the first that finds any type in the
        // file; the instance is created at 512 samples, and process later prepares it for each
        // row's size.
        bool load (const juce::String& plugin)
        {
            formats.addDefaultFormats();
            juce::OwnedArray<juce::PluginDescription> types;

            for (auto* format : formats.getFormats())
                if (types.isEmpty())
                    format->findAllTypesForFile (types, plugin);

            if (types.isEmpty())
                return false;

            // A file listing several types is measured through its first one.
            description = *types[0];
            juce::String error;
            instance = formats.createPluginInstance (description, sampleRate, 512, error);
            return instance != nullptr;
        }

        RoundTripTimes process (int blockSize, int numBlocks, int warmUpBlocks)
        {
            // At least two channels, more when the plug-in's inputs or outputs need more, so
            // processBlock gets a buffer as wide as its buses.
            const auto channels = juce::jmax (numChans, instance->getTotalNumInputChannels(),
                                              instance->getTotalNumOutputChannels());
            instance->prepareToPlay (sampleRate, blockSize);

            juce::AudioBuffer<float> input (numChans, blockSize), buffer (channels, blockSize);
            HostlingSession::fillWithNoise (input);
            juce::MidiBuffer midi;
            RoundTripTimes times ((size_t) numBlocks);

            for (int block = 0; block < warmUpBlocks + numBlocks; ++block)
            {
                const auto started = Clock::now();

                // Clearing and copying happen inside the timed span, as the bridged rows include
                // moving their blocks; the extra channels stay silent.
                buffer.clear();

                for (int channel = 0; channel < numChans; ++channel)
                    buffer.copyFrom (channel, 0, input, channel, 0, blockSize);

                instance->processBlock (buffer, midi);
                // Events the plug-in left in the buffer are dropped so they are not fed back in
                // with the next block.
                midi.clear();

                if (block >= warmUpBlocks)
                    times.add (microsecondsSince (started));
            }

            // Released after each row, so the next block size begins with a fresh prepareToPlay.
            instance->releaseResources();
            return times;
        }

        juce::String describe() const   { return "\"" + description.name + "\" (" + description.pluginFormatName + ")"; }

    private:
        juce::AudioPluginFormatManager formats;
        juce::PluginDescription description;
        std::unique_ptr<juce::AudioPluginInstance> instance;
    };

    //==============================================================================
    struct Row
    {
        juce::String label;
        RoundTripTimes times;
    };

    // Columns: block size, label padded to 34, then median, 99th percentile and maximum in
    // microseconds.
    void printRow (int blockSize, const Row& row)
    {
        say (juce::String (blockSize).paddedLeft (' ', 6) + "  " + row.label.paddedRight (' ', 34)
               + us (row.times.median()).paddedLeft (' ', 10) + us (row.times.percentile (99.0)).paddedLeft (' ', 10)
               + us (row.times.maximum()).paddedLeft (' ', 10));
    }

    // Two decimals, or "-" when the denominator is not positive, so 30.0 over 24.0 prints 1.25 and
    // a zero floor prints a dash instead of a division.
    juce::String ratio (double numerator, double denominator)
    {
        return denominator > 0.0 ? juce::String (numerator / denominator, 2) : juce::String ("-");
    }

    // One Hostling serves a pipe session and a shared session; for each block size both are
    // prepared, rows (a) to (e) are measured and printed, and the ratios are printed at the end;
    // false when Hostling, a session or a preparation fails.
    bool measureAudio (const Settings& settings)
    {
        InProcessPlugin inProcess;

        // A plug-in of another architecture (a 32-bit one for an i386 Hostling)
        // cannot run in this process: the in-process row is then left out.
        const bool inProcessLoaded = inProcess.load (settings.plugin);

        if (! inProcessLoaded)
            say ("(a) left out: " + settings.plugin + " cannot be loaded in this process");

        HostlingLauncher launcher;
        // Each launcher gets its own free port, so the runs that start another Hostling do not
        // collide with a previous one.
        const auto port = HostlingLauncher::findFreePort();
        HostlingSession session (pipeStream), sharedSession (sharedStream (settings));

        // Both sessions connect to the same Hostling, each creating its own plug-in instance, so
        // rows (b) and (d) run in one server process.
        if (! launcher.start (settings.hostling, port, settings.launchWith) || ! session.open (launcher, port, settings.plugin)
             || ! sharedSession.open (launcher, port, settings.plugin))
        {
            say ("cannot create " + settings.plugin + " through " + settings.hostling.getFullPathName());
            return false;
        }

        say ("Audio round trip: " + (inProcessLoaded ? inProcess.describe() : settings.plugin)
               + " through " + settings.hostling.getFullPathName()
               + (settings.launchWith.isEmpty() ? juce::String() : " (started with " + settings.launchWith.joinIntoString (" ") + ")") + ", " + juce::String (numChans) + " channels, "
               + juce::String (settings.numBlocks) + " timed blocks per row after "
               + juce::String (settings.warmUpBlocks) + " untimed");
        say ("");
        say ("  block  path                                  median us  99th us    max us");

        juce::StringArray ratios, sharedRatios;
        bool realtime = false;

        for (auto blockSize : blockSizes)
        {
            Row a { "(a) in-process", {} };

            if (inProcessLoaded)
                a.times = inProcess.process (blockSize, settings.numBlocks, settings.warmUpBlocks);

            // Prepared anew for each size; a shared session that ended up on another transport
            // fails the run, as row (d) would then not measure the region.
            if (! session.prepare (blockSize) || ! sharedSession.prepare (blockSize)
                 || sharedSession.audio.getTransport() != AudioStreamClient::Transport::sharedMemory)
            {
                say ("\"prepareToPlay\" failed for " + juce::String (blockSize) + " samples, or shared memory was refused");
                return false;
            }

            // Read once, at the first size, for the note printed after the table.
            if (blockSize == blockSizes[0])
                realtime = sharedSession.audio.isRealtime();

            Row b { "(b) Hostling pipes, client library", session.stream (blockSize, settings.numBlocks, settings.warmUpBlocks) };
            // The floors are measured afresh for every size with the same channels and block
            // counts as the Hostling rows, so each ratio compares like with like.
            Row c { "(c) bare FIFO pair, blocking calls",
                    AudioBenchmarkFifoFloor (AudioBenchmarkFifoFloor::Transport::blockingSyscalls)
                        .measure (numChans, blockSize, settings.numBlocks, settings.warmUpBlocks) };
            Row cJuce { "(c') bare FIFO pair, JUCE NamedPipe",
                        AudioBenchmarkFifoFloor (AudioBenchmarkFifoFloor::Transport::juceNamedPipe)
                            .measure (numChans, blockSize, settings.numBlocks, settings.warmUpBlocks) };

            Row d { "(d) Hostling shared memory, client", sharedSession.stream (blockSize, settings.numBlocks, settings.warmUpBlocks) };
            Row e { "(e) bare futex ping-pong, shm",
                    AudioBenchmarkFutexFloor::measure (numChans, blockSize, settings.numBlocks, settings.warmUpBlocks) };

            // Row (a) is measured before the Hostling rows but printed with them, only when the
            // plug-in loaded here.
            if (inProcessLoaded)
                printRow (blockSize, a);

            for (auto* row : { &b, &c, &cJuce, &d, &e })
                printRow (blockSize, *row);

            // b over c is Hostling's pipe path against the bare FIFO exchange, and b over a
            // against hosting here; e.g. 30 us against 24 us at the median prints 1.25, the
            // target's limit.
            ratios.add (juce::String (blockSize).paddedLeft (' ', 6)
                          + "  b/c median " + ratio (b.times.median(), c.times.median())
                          + ", 99th " + ratio (b.times.percentile (99.0), c.times.percentile (99.0))
                          + "   b/c' median " + ratio (b.times.median(), cJuce.times.median())
                          + ", 99th " + ratio (b.times.percentile (99.0), cJuce.times.percentile (99.0))
                          + (inProcessLoaded ? "   b/a median " + ratio (b.times.median(), a.times.median())
                                                 + ", 99th " + ratio (b.times.percentile (99.0), a.times.percentile (99.0))
                                             : juce::String()));
            // d over e is the region's client path against the bare futex exchange; d over b sets
            // the two Hostling transports side by side.
            sharedRatios.add (juce::String (blockSize).paddedLeft (' ', 6)
                                + "  d/e median " + ratio (d.times.median(), e.times.median())
                                + ", 99th " + ratio (d.times.percentile (99.0), e.times.percentile (99.0))
                                + "   d/b median " + ratio (d.times.median(), b.times.median())
                                + ", 99th " + ratio (d.times.percentile (99.0), b.times.percentile (99.0)));
        }

        say ("");
        // Three cases: granted, asked for but refused, or not asked for.
        say ("  (d): Hostling's audio thread " + juce::String (realtime ? "at real-time priority (SCHED_FIFO)"
                                                          : settings.realtime ? "at normal priority (real-time refused)"
                                                                              : "at normal priority (real-time not asked for)"));
        say ("  Ratios (target: b/c at most 1.25 at the median and 1.5 at the 99th percentile)");

        for (auto& line : ratios)
            say (line);

        say ("  Ratios (target: d/e at most 2 at the median and 3 at the 99th percentile)");

        for (auto& line : sharedRatios)
            say (line);

        // Both sessions close before lastPluginDeleted is sent on one connection; Hostling then
        // gets 10 s to exit before it is killed.
        session.close();
        sharedSession.close();
        session.connection.lastPluginDeleted();

        if (! launcher.waitForExit (10000))
            launcher.kill();

        return true;
    }

    //==============================================================================
    /** 32 connections of one client process, each with its own plug-in, at
        64 samples, played in series as a chain of bridged plug-ins in one
        workstation callback would be: every block of every connection must
        be answered; the sum of their per-block medians is set against the
        duration of a block at 48 kHz. */
    void measureScale (const Settings& settings)
    {
        // 64 samples at 48 kHz last 1e6 * 64 / 48000 = 1333.3 us, the budget the summed medians
        // are set against.
        constexpr int numConnections = 32, blockSize = 64;
        const double blockMicroseconds = 1.0e6 * blockSize / 48000.0;
        // With the default 20000 blocks this is 5000; with --quick's 2000 it is 500, and the 100
        // floor matters only for --blocks below 400.
        const int numBlocks = juce::jmax (100, settings.numBlocks / 4);

        say ("");
        say ("Scale: " + juce::String (numConnections) + " connections in series, " + juce::String (blockSize)
               + " samples, " + juce::String (numBlocks) + " timed blocks each; a block lasts "
               + juce::String (blockMicroseconds, 1) + " us at 48 kHz");

        // Shared region first, then pipes, each over a Hostling of its own that is stopped before
        // the next starts.
        for (auto options : { sharedStream (settings), pipeStream })
        {
            const bool shared = options.transport == AudioStreamClient::Transport::sharedMemory;
            HostlingLauncher launcher;
            const auto port = HostlingLauncher::findFreePort();
            juce::OwnedArray<HostlingSession> sessions;

            if (! launcher.start (settings.hostling, port, settings.launchWith))
                return;

            bool ready = true;

            // Connections stop being added at the first that fails to open or prepare; ready then
            // stays false, the play loop is skipped and the failure is reported.
            for (int i = 0; i < numConnections && ready; ++i)
            {
                auto* session = sessions.add (new HostlingSession (options));
                ready = session->open (launcher, port, settings.plugin) && session->prepare (blockSize);
            }

            // One series per connection, so each connection's median is taken on its own before
            // they are summed.
            std::vector<RoundTripTimes> times ((size_t) numConnections, RoundTripTimes ((size_t) numBlocks));
            juce::AudioBuffer<float> input (numChans, blockSize), output (numChans, blockSize);
            HostlingSession::fillWithNoise (input);
            juce::MidiBuffer midiIn, midiOut;
            TransportClock clock (48000.0, 120.0);
            int unanswered = 0;

            // Each block goes through all 32 connections in turn before the clock moves on, so
            // they all see the same position, as one callback's chain would.
            for (int block = 0; ready && block < settings.warmUpBlocks + numBlocks; ++block)
            {
                for (int i = 0; i < numConnections; ++i)
                {
                    const auto sent = Clock::now();
                    const bool ok = sessions[i]->audio.process (input, numChans, blockSize, clock.current(), midiIn, output, midiOut);
                    const auto elapsed = microsecondsSince (sent);

                    // Unlike stream, an unanswered block does not stop the loop: it is counted and
                    // reported, and the next connection is still played.
                    if (! ok)
                        ++unanswered;
                    else if (block >= settings.warmUpBlocks)
                        times[(size_t) i].add (elapsed);
                }

                clock.advance (blockSize);
            }

            // E.g. 32 connections at a 20 us median each sum to 640 us, printed as 48.0% of the
            // 1333.3 us block.
            double medians = 0.0, percentiles = 0.0;

            for (auto& t : times)
            {
                medians += t.median();
                percentiles += t.percentile (99.0);
            }

            if (! ready)
                say ("  " + juce::String (shared ? "shared memory" : "pipes") + ": a connection could not be prepared");
            else
                say ("  " + juce::String (shared ? "(d) shared memory" : "(b) pipes        ")
                       + "  sum of medians " + us (medians).paddedLeft (' ', 8) + " us = "
                       + juce::String (100.0 * medians / blockMicroseconds, 1) + "% of the block"
                       + "   sum of 99th " + us (percentiles).paddedLeft (' ', 8) + " us"
                       + "   unanswered blocks: " + juce::String (unanswered));

            for (auto* session : sessions)
                session->close();

            // Only one connection sends lastPluginDeleted, after every session has closed, and
            // only when any session was added.
            if (! sessions.isEmpty())
                sessions.getLast()->connection.lastPluginDeleted();

            if (! launcher.waitForExit (10000))
                launcher.kill();
        }
    }

    //==============================================================================
    void measureStart (const Settings& settings)
    {
        // Times are kept in milliseconds here, the microseconds divided by 1000.
        RoundTripTimes times;

        for (int run = 0; run < settings.startRepeats; ++run)
        {
            HostlingLauncher launcher;
            HostlingSession session;
            const auto port = HostlingLauncher::findFreePort();
            // Taken before the launcher starts, so the time covers starting the process,
            // connecting and creating the plug-in.
            const auto started = Clock::now();

            if (! launcher.start (settings.hostling, port, settings.launchWith) || ! session.open (launcher, port, settings.plugin))
            {
                say ("  start " + juce::String (run + 1) + " failed");
                // Failed starts are reported and left out, so the printed count of starts can be
                // below startRepeats.
                continue;
            }

            times.add (microsecondsSince (started) / 1000.0);
            session.close();
            session.connection.lastPluginDeleted();

            if (! launcher.waitForExit (10000))
                launcher.kill();
        }

        say ("");
        say ("Start of Hostling to the reply of \"SendPluginName\" (" + juce::String ((int) times.size())
               + " starts): median " + juce::String (times.median(), 1) + " ms, min "
               + juce::String (times.percentile (0.0), 1) + " ms, max " + juce::String (times.maximum(), 1) + " ms");
    }

    void measureMemory (const Settings& settings)
    {
        HostlingLauncher launcher;
        const auto port = HostlingLauncher::findFreePort();

        if (! launcher.start (settings.hostling, port, settings.launchWith))
            return;

        juce::OwnedArray<HostlingSession> sessions;
        juce::String report;

        // Connections are added one at a time to a single Hostling; its memory is read after the
        // first and after the sixteenth.
        for (int count = 1; count <= 16; ++count)
        {
            auto* session = sessions.add (new HostlingSession (settings.pipes ? pipeStream : sharedStream (settings)));

            if (! session->open (launcher, port, settings.plugin) || ! session->prepare (256))
            {
                say ("connection " + juce::String (count) + " failed");
                break;
            }

            // 200 blocks are played on each new connection before any reading, so the figures
            // include buffers touched by processing, not only by preparation.
            session->stream (256, 200, 0);

            if (count == 1 || count == 16)
            {
                // A short pause before reading VmRSS from Hostling's pid.
                juce::Thread::sleep (100);
                report << (report.isEmpty() ? "" : ", ") << juce::String (count) << " connection"
                       << (count == 1 ? "" : "s") << " " << juce::String (HostlingLauncher::residentKilobytes (launcher.getPid()))
                       << " kB";
            }
        }

        say ("Hostling's resident memory (VmRSS, each connection with its plug-in prepared and 200 blocks played over "
               + juce::String (settings.pipes ? "the pipes" : "shared memory") + "): " + report);

        for (auto* session : sessions)
            session->close();

        sessions.getLast()->connection.lastPluginDeleted();

        if (! launcher.waitForExit (10000))
            launcher.kill();
    }

    // Empty on any unknown word, on an option whose value is missing or invalid, or when no
    // plug-in is known; main then prints the usage and returns 1.
    std::optional<Settings> parse (const juce::StringArray& arguments)
    {
        Settings settings;

       #ifdef QARN_TEST_PLUGIN_DIR
        settings.plugin = test::TestPluginPaths::effectVst3().getFullPathName();
       #endif

        for (int i = 0; i < arguments.size(); ++i)
        {
            const auto& argument = arguments[i];
            // Read for every argument but checked only by options that take a value; past the end
            // juce::StringArray gives an empty string, so a trailing option without a value fails
            // its check and falls to the rejecting branch.
            const auto value = arguments[i + 1];

            // --quick sets all three counts together, so a --blocks after it overrides numBlocks
            // while one before it is overridden.
            if (argument == "--quick")
            {
                settings.numBlocks = 2000;
                settings.warmUpBlocks = 200;
                settings.startRepeats = 3;
            }
            else if (argument == "--blocks" && value.getIntValue() > 0)
                settings.numBlocks = arguments[++i].getIntValue();
            else if (argument == "--plugin" && value.isNotEmpty())
                settings.plugin = arguments[++i];
            else if (argument == "--hostling" && value.isNotEmpty())
                settings.hostling = juce::File::getCurrentWorkingDirectory().getChildFile (arguments[++i]);
            else if (argument == "--pipes")
                settings.pipes = true;
            else if (argument == "--realtime")
                settings.realtime = true;
            else if (argument == "--launch-with" && value.isNotEmpty())
                settings.launchWith = juce::StringArray::fromTokens (arguments[++i], " ", "\"");
            else
                return std::nullopt;
        }

        // Without QARN_TEST_PLUGIN_DIR there is no default, and --plugin is required.
        if (settings.plugin.isEmpty())
            return std::nullopt;

        return settings;
    }
}

} // namespace qarn

// Arguments are parsed before JUCE is initialised, so a usage error returns 1 without starting it;
// a failed audio measurement returns 2.
int main (int argc, char** argv)
{
    juce::StringArray arguments;

    // Read as UTF-8 so paths with non-ASCII characters reach the options unchanged.
    for (int i = 1; i < argc; ++i)
        arguments.add (juce::CharPointer_UTF8 (argv[i]));

    auto settings = qarn::parse (arguments);

    if (! settings)
    {
        std::cerr << "Usage: AudioBenchmark [--quick] [--blocks N] [--plugin <path>] [--hostling <path>]\n"
                     "                      [--launch-with \"<command and arguments>\"] [--pipes] [--realtime]\n";
        return 1;
    }

    // The in-process plug-in is created and run on this thread, the message thread.
    juce::ScopedJuceInitialiser_GUI juce;

    // The later measurements run only after the audio table succeeds; they report their own
    // failures and leave the exit status at 0.
    if (! qarn::measureAudio (*settings))
        return 2;

    qarn::measureScale (*settings);
    qarn::measureStart (*settings);
    qarn::measureMemory (*settings);
    return 0;
}
