#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_extra/juce_gui_extra.h>

namespace qarn::test
{

/** The tests' own workstation: one program-wide HOME (the bridge plug-ins
    read it when they load), JUCE's message thread, bridging by Wrapdesk's
    rules and a VST2 host for the bridged copies.
*/
struct BridgeTestHost
{
    /** A bridged copy made from the built bridge bundles with Wrapdesk's name
        and Info.plist rules and information file; returns the copy's
        executable (the .so a workstation loads). */
    static juce::File bridge (const juce::PluginDescription& plugin);

    /** The description of a plug-in file that this process can load (64-bit). */
    static juce::PluginDescription describe (const juce::File& pluginFile, const juce::String& formatName = "VST");

    /** Loads a bridge executable as a VST2 plug-in. */
    static std::unique_ptr<juce::AudioPluginInstance> load (const juce::File& executable,
                                                            juce::PluginDescription* description = nullptr);

    /** Runs the message thread until the condition holds (false after a generous while). */
    static bool runUntil (const std::function<bool()>& condition, int timeoutMs = 30000);

    /** The Hostling processes that this process started and that still run. */
    static juce::Array<int> runningHostlings();

    /** This process's record of its Hostling for an architecture ("x86_64",
        "i386"): process ID, port and number of instances; zeros when none. */
    struct Record { int processId = 0, port = 0, count = 0; };
    static Record readRecord (const juce::String& architecture);
    static juce::File recordFile (const juce::String& architecture);

    /** What the instances of this process know of one Hostling (its shared
        health record): 0 serving, 1 stopped, 2 gone; the exchanges that
        waited as long as their bound allowed; the blocks passed over in
        silence without a wait. Zeros when there is no record. */
    struct Health { juce::uint32 state = 0, fullWaits = 0, silentBlocks = 0; };
    static Health readHealth (int hostlingProcessId);

    /** Whether /proc shows the process stopped by a signal. */
    static bool isStopped (int processId);

    static juce::File bridgeLog();
    static juce::File templateExecutable (bool instrument);
};

/** Sets and reads a parameter's value (normalised). */
juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance&, const juce::String& name);

} // namespace qarn::test
