/*
 * Finds a plug-in's executable, runs `file` on it and searches the captured report for a 64-bit
 * Intel marker; the scanner worker calls the three in that order for each request.
 */
#include "PluginArchitectureTest.h"

namespace qarn
{

juce::File PluginArchitectureTest::findBinary (const juce::String& pluginPath)
{
    if (! juce::File::isAbsolutePath (pluginPath))
        return {};

    juce::File plugin (pluginPath);

    if (! plugin.isDirectory())
        return plugin;

    // The first file the iterator yields is returned at once, in whatever order the directory
    // lists them; a folder lacking Contents/MacOS, or with no file in it, falls through to an
    // empty File.
    for (const auto& entry : juce::RangedDirectoryIterator (plugin.getChildFile ("Contents").getChildFile ("MacOS"),
                                                            false, "*", juce::File::findFiles))
        return entry.getFile();

    return {};
}

bool PluginArchitectureTest::describeBinary (const juce::File& binary, juce::String& output)
{
    juce::StringArray arguments { "file", "--", binary.getFullPathName() };

    juce::ChildProcess process;

    if (! process.start (arguments, juce::ChildProcess::wantStdOut))
        return false;

    juce::MemoryOutputStream text;
    char buffer[128];

    while (text.getDataSize() < (size_t) maxOutputBytes)
    {
        auto numRead = process.readProcessOutput (buffer, (int) sizeof (buffer) - 1);

        if (numRead <= 0)
            break;

        text.write (buffer, (size_t) numRead);
    }

    // Reading can stop at the cap while `file` is still writing, so the process is killed rather
    // than left running.
    if (process.isRunning())
        process.kill();

    output = text.toString();
    return true;
}

bool PluginArchitectureTest::reportsX86_64 (const juce::String& fileOutput)
{
    return fileOutput.contains ("x86_64") || fileOutput.contains ("x86-64");
}

} // namespace qarn
