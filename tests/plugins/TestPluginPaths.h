#pragma once

#include <juce_core/juce_core.h>

#ifndef QARN_TEST_PLUGIN_DIR
 #error "Link the CMake target qarn_test_plugins to find the test plug-ins"
#endif

namespace qarn::test
{

/** Where the build puts the project's own test plug-ins: each one as a VST3
    bundle "<name>.vst3" and as a VST2 shared object "<name>.so" in one folder.
    What each plug-in does is described in its processor's header.
*/
struct TestPluginPaths
{
    static constexpr const char* effectName      = "Qarn Test Effect";
    static constexpr const char* instrumentName  = "Qarn Test Instrument";
    static constexpr const char* crashOnLoadName = "Qarn Crash On Load";
    static constexpr const char* hangInProcessName = "Qarn Hang In Process";
    static constexpr const char* refuseLoadName  = "Qarn Refuse Load";
    static constexpr const char* slowEffectName  = "Qarn Slow Effect";
    static constexpr const char* slowLoadName    = "Qarn Slow Load";
    static constexpr const char* midiEchoName    = "Qarn Midi Echo";

    /** A VST2 plug-in only, made without the framework (tests/plugins/RawEffect.cpp). */
    static constexpr const char* rawEffectName   = "Qarn Raw Effect";

    static juce::File folder()                               { return juce::File (QARN_TEST_PLUGIN_DIR); }

    static juce::File vst3 (const juce::String& pluginName)  { return folder().getChildFile (pluginName + ".vst3"); }
    static juce::File vst2 (const juce::String& pluginName)  { return folder().getChildFile (pluginName + ".so"); }

    static juce::File effectVst3()          { return vst3 (effectName); }
    static juce::File effectVst2()          { return vst2 (effectName); }
    static juce::File instrumentVst3()      { return vst3 (instrumentName); }
    static juce::File instrumentVst2()      { return vst2 (instrumentName); }
    static juce::File crashOnLoadVst3()     { return vst3 (crashOnLoadName); }
    static juce::File crashOnLoadVst2()     { return vst2 (crashOnLoadName); }
    static juce::File hangInProcessVst3()   { return vst3 (hangInProcessName); }
    static juce::File hangInProcessVst2()   { return vst2 (hangInProcessName); }
    static juce::File refuseLoadVst3()      { return vst3 (refuseLoadName); }
    static juce::File refuseLoadVst2()      { return vst2 (refuseLoadName); }
    static juce::File rawEffectVst2()       { return vst2 (rawEffectName); }
};

} // namespace qarn::test
