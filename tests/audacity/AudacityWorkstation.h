#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include "ChildProgram.h"
#include "RenderComparison.h"

namespace qarn::test
{

/** Debian's Audacity 3.2 as a test workstation: started on the test's X
    display with its configuration, temporary folder and plug-in registry in a
    HOME of its own, and driven through its scripting pipe (mod-script-pipe).

    Audacity scans new VST2 plug-ins (from VST_PATH) in a child process that
    takes the scripting pipe's names, so a first start only scans and later
    starts are driven. Before each driven start its configuration is written
    fresh (the module enabled together with the module file's date, which
    Audacity checks; a new temporary folder and no project to recover, which
    would open a dialog; WAV export as 32-bit float) and its plug-in registry
    is edited so that only the chosen VST2 plug-ins are enabled: Debian's
    zam-plugins exist as LADSPA and LV2 plug-ins under the same names, and a
    bridged copy is listed under its plug-in's name.
*/
class AudacityWorkstation
{
public:
    AudacityWorkstation (const juce::File& home, const juce::StringArray& vstFolders);
    ~AudacityWorkstation();

    /** Why Audacity cannot run here (empty when it can). */
    static juce::String whatIsMissing();

    /** One start that scans: waits until Audacity has registered every one of
        `pluginFiles`, then ends it. False, with the reason, when one is
        missing from the registry or registered as not valid. */
    bool scan (const juce::StringArray& pluginFiles, int timeoutMs, juce::String& problem);

    /** Enables the VST2 plug-ins registered from these files and disables
        every other VST2, LADSPA and LV2 plug-in (built-in effects stay). */
    bool enableOnly (const juce::StringArray& pluginFiles, juce::String& problem);

    /** The name Audacity registered the VST2 plug-in of this file under. */
    juce::String registeredName (const juce::File& pluginFile) const;

    /** Starts Audacity and waits until it answers on the scripting pipe. */
    bool start (juce::String& problem);
    void stop();

    /** Sends one scripting command; true when Audacity answered that it
        finished it well. `reply` is everything it answered. */
    bool command (const juce::String& text, int timeoutMs, juce::String& reply);

    /** The scripting command name of the effect Audacity lists under `name`,
        empty when it lists none (or several). */
    juce::String findEffectCommand (const juce::String& name, juce::String& problem);

    /** Imports `input` into an empty project, applies `effectCommand` (with
        its parameters) to all of it and exports the result to `output`. */
    bool render (const juce::String& effectCommand, const juce::File& input, const juce::File& output,
                 juce::String& problem);

    static juce::AudioBuffer<float> readWav (const juce::File& file, double* sampleRate = nullptr);
    static bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate);

    /** A stereo signal of 1.5 s whose level rises above full scale, so that
        a limiter has work to do, with a different tone on each side. */
    static juce::AudioBuffer<float> makeRisingSignal (double sampleRate);

    /** Where two renderings first differ by more than `tolerance`, for the messages. */
    static juce::String describeDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b,
                                            float tolerance);

    static constexpr int blockSize = 512;   // written as [VST] BufferSize; Audacity 3.2 renders in blocks of 8192 all the same

private:
    void writeConfiguration();
    juce::File configurationFolder() const;
    juce::File registryFile() const;
    bool launch (juce::String& problem);

    juce::File home;
    juce::StringArray vstFolders;
    std::unique_ptr<ChildProgram> audacity;
    int pipeTo = -1, pipeFrom = -1;
    int startCount = 0;
};

} // namespace qarn::test
