// A small program that writes to the diagnostic log the way Hostling and
// Wrapdesk do, so that tests see a fresh process's first messages.
//
//   LogProbe hostling|wrapdesk message <text>   one message
//   LogProbe hostling|wrapdesk race             two threads log their first message at once
//   LogProbe hostling|wrapdesk crash [replaced] logs one message, then crashes with Hostling's
//                                               crash handler (after replacing the log file with
//                                               a copy of itself, as a trimming instance does)

#include "DiagnosticLog.h"
#include <atomic>
#include <csignal>
#include <thread>
#include <unistd.h>

static qarn::LogIdentity chosenIdentity;

const qarn::LogIdentity& qarn::getProgramLogIdentity()
{
    return chosenIdentity;
}

int main (int argc, char** argv)
{
    if (argc < 3)
        return 2;

    chosenIdentity = juce::String (argv[1]) == "wrapdesk" ? qarn::LogIdentity::wrapdesk()
                                                          : qarn::LogIdentity::hostling();
    juce::String mode (argv[2]);

    if (mode == "message")
    {
        writeToLogFile (argc > 3 ? juce::String::fromUTF8 (argv[3]) : juce::String());
        return 0;
    }

    if (mode == "race")
    {
        std::atomic<int> ready { 0 };

        auto logger = [&ready] (const char* text)
        {
            ++ready;
            while (ready.load() < 2) {}
            writeToLogFile (text);
        };

        std::thread a (logger, "first thread says hello"), b (logger, "second thread says hello");
        a.join();
        b.join();
        return 0;
    }

    if (mode == "crash")
    {
        qarn::CrashLog::prepare();
        juce::SystemStats::setApplicationCrashHandler ([] (void*)
        {
            qarn::CrashLog::writeEntry();
            ::kill (::getpid(), SIGKILL);
        });

        writeToLogFile ("about to crash");

        if (argc > 3 && juce::String (argv[3]) == "replaced")
        {
            auto log = qarn::getProgramLogIdentity().logFile;
            auto copy = log.getSiblingFile ("copy.txt");

            if (! log.copyFileTo (copy) || ! copy.moveFileTo (log))
                return 3;
        }

        ::raise (SIGSEGV);
        return 4;
    }

    return 2;
}
