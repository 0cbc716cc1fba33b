/*
 * Runs a real program in a forked child and tracks it by process id. isRunning reaps the child
 * with a non-blocking waitpid and records its exit status once; waitForExit, kill and terminate
 * all build on it, and the destructor kills whatever still runs.
 */
#include "ChildProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qarn::test
{

ChildProgram::~ChildProgram()
{
    kill();
}

bool ChildProgram::start (const juce::StringArray& commandLine, const juce::File& outputFile)
{
    if (commandLine.isEmpty())
        return false;

    // The strings must outlive argv, whose pointers refer into their buffers, and both are built
    // before fork.
    std::vector<std::string> args;
    for (auto& a : commandLine)
        args.push_back (a.toStdString());

    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    auto outputPath = outputFile == juce::File() ? std::string ("/dev/null")
                                                 : outputFile.getFullPathName().toStdString();

    pid = fork();

    if (pid < 0)
        return false;

    if (pid == 0)
    {
        // The child gets its own process group, so signals sent to the test's group do not reach
        // it.
        setpgid (0, 0);
        int out = open (outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int in = open ("/dev/null", O_RDONLY);

        if (out >= 0) { dup2 (out, 1); dup2 (out, 2); }
        if (in >= 0)  dup2 (in, 0);

        // execv does no PATH search, so the first argument must be a path; if it fails the child
        // exits with 127, which getExitStatus later reports.
        execv (argv[0], argv.data());
        _exit (127);
    }

    exited = false;
    return true;
}

bool ChildProgram::isRunning()
{
    if (pid <= 0 || exited)
        return false;

    int status = 0;
    auto result = waitpid (pid, &status, WNOHANG);

    if (result == pid)
    {
        exited = true;
        // A child ended by SIGKILL reports -9.
        exitStatus = WIFEXITED (status) ? WEXITSTATUS (status)
                                        : (WIFSIGNALED (status) ? -WTERMSIG (status) : 0);
        return false;
    }

    // waitpid returns -1 on error, which also reads as not running.
    return result == 0;
}

bool ChildProgram::waitForExit (int timeoutMs)
{
    auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (isRunning())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;

        juce::Thread::sleep (10);
    }

    return true;
}

void ChildProgram::sendSignal (int signal)
{
    if (pid > 0 && ! exited)
        ::kill (pid, signal);
}

void ChildProgram::kill()
{
    if (isRunning())
    {
        ::kill (pid, SIGKILL);
        waitForExit (5000);
    }
}

void ChildProgram::terminate (int graceMs)
{
    if (! isRunning())
        return;

    ::kill (pid, SIGTERM);

    if (! waitForExit (graceMs))
        kill();
}

} // namespace qarn::test
