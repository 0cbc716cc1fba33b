// The entry point of the bridge plug-in: JUCE's VST2 wrapper, with its
// exported entry renamed so that the bridge's own entry comes first. A VST2
// host takes the unique ID from the effect record and the name and vendor
// from the dispatcher; JUCE fixes all three when the wrapper is compiled, but
// every bridged copy is the same binary with its own identity. So the bridge's
// entry lets JUCE make the effect, then writes the copy's ID into it and puts
// a dispatcher in front of JUCE's that answers the name, vendor and product
// requests from the copy's identity.
//
// The same two places make the copy describe the plug-in it stands for rather
// than the bridge: its flags for a synth and for sound in stop, its version,
// category, tail, and its MIDI ports (none for a plug-in without MIDI, so that
// the workstation adds no MIDI channels). The host's callback goes through the
// bridge too: JUCE's request to take MIDI is held back for a plug-in without
// MIDI input, and JUCE's "I/O changed" and "update display" requests, which
// the interface header in use gives no numbers of their own, reach the
// workstation under the numbers it knows.

// juce_core comes first, as in the wrapper itself, so that the renaming
// below touches only the wrapper's own code and what it includes after it.
#include <juce_audio_plugin_client/utility/juce_IncludeSystemHeaders.h>
#include <juce_core/juce_core.h>

// The wrapper's plug-in message thread would open the X display the moment
// the workstation loads the plug-in (JUCE falls back to ":0.0" when DISPLAY is
// unset), so a headless render would hold a connection to whatever X server
// runs there and die with it. Inside the wrapper's own code the window system
// is reached through a stand-in: the message thread's early call does
// nothing, and the editor's request for the display opens it, so the display
// is opened only for an editor.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

namespace juce
{
    struct FerrolinkDisplayOnDemand
    {
        static FerrolinkDisplayOnDemand* getInstance()
        {
            static FerrolinkDisplayOnDemand standIn;
            return &standIn;
        }

        ::Display* getDisplay() const   { return XWindowSystem::getInstance()->getDisplay(); }
    };
}

#define XWindowSystem FerrolinkDisplayOnDemand
#define VSTPluginMain ferrolinkJuceVSTPluginMain
#define main_plugin ferrolinkJuceMainUnused
#define asm(label)
#include <juce_audio_plugin_client/juce_audio_plugin_client_VST2.cpp>
#undef asm
#undef main_plugin
#undef VSTPluginMain
#undef XWindowSystem

#include "BridgeIdentity.h"
#include "BridgeLog.h"
#include "FerrolinkProcessor.h"

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

namespace
{
    // The processor that the entry below is making, for the effect record
    // JUCE wraps around it (JUCE makes it on the calling thread).
    thread_local qarn::FerrolinkProcessor* processorBeingMade = nullptr;
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    processorBeingMade = new qarn::FerrolinkProcessor (JucePlugin_IsSynth != 0);
    return processorBeingMade;
}

namespace
{
    // JUCE declares its dispatcher with its own 64-bit integer, which has the
    // size of the interface's but another type: it is called through a pointer
    // of its own type, and the bridge's dispatcher has the interface's type.
    using JuceDispatcher = pointer_sized_int (*) (Vst2::AEffect*, int32, int32, pointer_sized_int, void*, float);
    JuceDispatcher juceDispatcher = nullptr;

    /** The numbers of requests that the interface header in use gives no
        number of its own; these are the ones workstations and plug-ins use. */
    enum WorkstationOpcodes
    {
        effectGetTailSize = 52,
        effectGetNumMidiInputChannels = 78,
        effectGetNumMidiOutputChannels = 79
    };

    const qarn::BridgeIdentity& identityOfThisFile()
    {
        static const auto identity = qarn::BridgeIdentity::forExecutable (qarn::BridgeIdentity::ownExecutable());
        return identity;
    }

    juce::String nameOfThisFile()
    {
        return identityOfThisFile().displayName (JucePlugin_Name);
    }

    pointer_sized_int copyText (const juce::String& text, void* destination)
    {
        if (destination == nullptr)
            return 0;

        text.copyToUTF8 ((char*) destination, 64);
        return 1;
    }

    /** A version text "a.b.c" as a VST2 version number (0x00aabbcc). */
    int versionNumberOf (const juce::String& text)
    {
        auto parts = juce::StringArray::fromTokens (text, ".", {});
        int number = 0;

        for (int i = 0; i < 3; ++i)
            number = (number << 8) | juce::jlimit (0, 255, parts[i].getIntValue());

        return number;
    }

    /** What one effect record tells the workstation about its plug-in. */
    struct CopyFacts
    {
        qarn::FerrolinkProcessor* processor = nullptr;
        qarn::FerrolinkProcessor::PluginFacts plugin;
        int vendorVersion = 0;
    };

    std::mutex factsLock;
    std::map<Vst2::AEffect*, CopyFacts> factsOfEffects;
    std::map<Vst2::AEffect*, bool> runningEffects;     // switched on (effMainsChanged 1); under factsLock
    std::map<Vst2::AEffect*, float> effectRates;       // the last rate set (effSetSampleRate); under factsLock

    std::optional<CopyFacts> factsOf (Vst2::AEffect* effect)
    {
        const std::lock_guard<std::mutex> guard (factsLock);
        auto found = factsOfEffects.find (effect);

        if (found == factsOfEffects.end() || ! found->second.plugin.known)
            return std::nullopt;

        return found->second;
    }

    /** Makes the effect record describe the plug-in (JUCE filled it for the
        bridge) and remembers what the dispatcher answers for it. */
    void describePlugin (Vst2::AEffect& effect, qarn::FerrolinkProcessor& processor)
    {
        CopyFacts facts;
        facts.processor = &processor;
        facts.plugin = processor.getPluginFacts();

        if (facts.plugin.known)
        {
            const auto& plugin = facts.plugin;

            // The plug-in's own flags for being a synth and for sound in stop;
            // the copy keeps its editor (it shows the plug-in's, or why it
            // cannot), its single-precision processing and its state chunk.
            const int mirrored = Vst2::effFlagsIsSynth | Vst2::effFlagsNoSoundInStop;
            int pluginFlags = 0;

            if (plugin.isVst2)
                pluginFlags = plugin.vstFlags;
            else if (plugin.isInstrument)
                pluginFlags = Vst2::effFlagsIsSynth;
            else if (plugin.tailLengthSeconds <= 0.0)
                pluginFlags = Vst2::effFlagsNoSoundInStop;

            effect.flags = (effect.flags & ~(mirrored | Vst2::effFlagsCanDoubleReplacing)) | (pluginFlags & mirrored);

            const auto versionNumber = versionNumberOf (plugin.version);
            effect.version = plugin.isVst2 ? plugin.vstVersion : versionNumber;
            facts.vendorVersion = plugin.isVst2 ? plugin.vstVendorVersion : versionNumber;
        }

        const std::lock_guard<std::mutex> guard (factsLock);
        factsOfEffects[&effect] = facts;
    }

    bool isOneOf (const void* text, std::initializer_list<const char*> names)
    {
        if (text == nullptr)
            return false;

        for (auto* name : names)
            if (std::strcmp ((const char*) text, name) == 0)
                return true;

        return false;
    }

    /** The bridge's answer to a request about the plug-in, if it has one. */
    std::optional<Vst2::VstIntPtr> answerForPlugin (Vst2::AEffect* effect, int opcode, void* ptr)
    {
        switch (opcode)
        {
            case Vst2::effCanDo:
            case Vst2::effGetPlugCategory:
            case Vst2::effGetVendorVersion:
            case effectGetTailSize:
            case effectGetNumMidiInputChannels:
            case effectGetNumMidiOutputChannels:
                break;

            default:
                return std::nullopt;
        }

        const auto facts = factsOf (effect);

        if (! facts.has_value())
            return std::nullopt;

        const auto& plugin = facts->plugin;

        switch (opcode)
        {
            case Vst2::effCanDo:
                if (isOneOf (ptr, { "receiveVstEvents", "receiveVstMidiEvent", "receiveVstMidiEvents" }))
                    return plugin.acceptsMidi ? 1 : -1;

                if (isOneOf (ptr, { "sendVstEvents", "sendVstMidiEvent", "sendVstMidiEvents" }))
                    return plugin.producesMidi ? 1 : -1;

                return std::nullopt;

            case Vst2::effGetPlugCategory:
                if (plugin.isVst2)
                    return plugin.vstCategory;

                return plugin.isInstrument ? Vst2::kPlugCategSynth : Vst2::kPlugCategEffect;

            case Vst2::effGetVendorVersion:
                return facts->vendorVersion;

            case effectGetTailSize:
            {
                if (std::isinf (plugin.tailLengthSeconds))
                    return std::numeric_limits<juce::int32>::max();

                const auto sampleRate = facts->processor->getSampleRate() > 0 ? facts->processor->getSampleRate() : 44100.0;
                return (Vst2::VstIntPtr) std::llround (plugin.tailLengthSeconds * sampleRate);
            }

            case effectGetNumMidiInputChannels:     return plugin.acceptsMidi ? 16 : 0;
            case effectGetNumMidiOutputChannels:    return plugin.producesMidi ? 16 : 0;
            default:                                return std::nullopt;
        }
    }

    Vst2::VstIntPtr bridgeDispatcher (Vst2::AEffect* effect, int opcode, int index,
                                      Vst2::VstIntPtr value, void* ptr, float opt)
    {
        switch (opcode)
        {
            case Vst2::effGetEffectName:
            case Vst2::effGetProductString:
                return copyText (nameOfThisFile(), ptr);

            case Vst2::effGetVendorString:
                return copyText (identityOfThisFile().displayMaker(), ptr);

            case Vst2::effClose:
            {
                const std::lock_guard<std::mutex> guard (factsLock);
                factsOfEffects.erase (effect);
                runningEffects.erase (effect);
                effectRates.erase (effect);
                break;
            }

            case Vst2::effMainsChanged:
            {
                const std::lock_guard<std::mutex> guard (factsLock);

                if (value != 0)
                    runningEffects[effect] = true;
                else
                    runningEffects.erase (effect);

                break;
            }

            case Vst2::effSetSampleRate:
            {
                // A plug-in follows a new sample rate at once, even while it
                // is switched on (some workstations set the rate after
                // switching it on). The framework takes the rate only when
                // it is switched on, so a copy that runs is switched off and
                // on again around it, and prepares its plug-in at that rate.
                // The same rate set again changes nothing and costs no prepare.
                bool restart = false;

                {
                    const std::lock_guard<std::mutex> guard (factsLock);
                    const auto known = effectRates.find (effect);
                    const bool sameRate = known != effectRates.end() && known->second == opt;
                    restart = runningEffects.count (effect) != 0 && ! sameRate;
                    effectRates[effect] = opt;
                }

                if (restart)
                {
                    juceDispatcher (effect, Vst2::effMainsChanged, 0, 0, nullptr, 0.0f);
                    const auto result = juceDispatcher (effect, opcode, index, value, ptr, opt);
                    juceDispatcher (effect, Vst2::effMainsChanged, 0, 1, nullptr, 0.0f);
                    return result;
                }

                break;
            }

            default:
                if (auto answer = answerForPlugin (effect, opcode, ptr))
                    return *answer;

                break;
        }

        return juceDispatcher (effect, opcode, index, value, ptr, opt);
    }

    /** The workstation's callback, which JUCE calls through the bridge. */
    std::atomic<Vst2::audioMasterCallback> workstationCallback { nullptr };

    Vst2::VstIntPtr bridgeHostCallback (Vst2::AEffect* effect, int32 opcode, int32 index,
                                        Vst2::VstIntPtr value, void* ptr, float opt)
    {
        auto* callback = workstationCallback.load();

        if (callback == nullptr)
            return 0;

        if (opcode == Vst2::audioMasterIOChanged)
        {
            // JUCE's wrapper tells of every latency change; the workstation
            // hears only the ones the plug-in itself would have told of.
            if (auto facts = factsOf (effect); facts.has_value() && facts->processor != nullptr
                                                && ! facts->processor->takeLatencyAnnouncement())
            {
                qarn::BridgeLog::write ("latency of " + juce::String (effect->initialDelay)
                                          + " samples not announced to the workstation (the plug-in did not announce it)");
                return 0;
            }
        }
        else if (opcode == Vst2::audioMasterWantMidi)
            if (auto facts = factsOf (effect); facts.has_value() && ! facts->plugin.acceptsMidi)
                return 0;

        return callback (effect, opcode, index, value, ptr, opt);
    }
}

JUCE_EXPORTED_FUNCTION Vst2::AEffect* VSTPluginMain (Vst2::audioMasterCallback audioMaster);
JUCE_EXPORTED_FUNCTION Vst2::AEffect* VSTPluginMain (Vst2::audioMasterCallback audioMaster)
{
    if (audioMaster == nullptr)
        return nullptr;

    workstationCallback = audioMaster;
    processorBeingMade = nullptr;
    auto* effect = ferrolinkJuceVSTPluginMain ((Vst2::audioMasterCallback) bridgeHostCallback);

    if (effect != nullptr)
    {
        effect->uniqueID = identityOfThisFile().vstUniqueId();

        if (effect->dispatcher != bridgeDispatcher)
        {
            juceDispatcher = (JuceDispatcher) effect->dispatcher;
            effect->dispatcher = bridgeDispatcher;
        }

        if (processorBeingMade != nullptr)
        {
            describePlugin (*effect, *processorBeingMade);
            processorBeingMade->setEffectDelayWord (reinterpret_cast<int*> (&effect->initialDelay));
        }
    }

    processorBeingMade = nullptr;
    return effect;
}

JUCE_EXPORTED_FUNCTION Vst2::AEffect* ferrolinkMain (Vst2::audioMasterCallback audioMaster) __asm__ ("main");
JUCE_EXPORTED_FUNCTION Vst2::AEffect* ferrolinkMain (Vst2::audioMasterCallback audioMaster)
{
    return VSTPluginMain (audioMaster);
}
