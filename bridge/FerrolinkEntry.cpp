// The entry point of the bridge plug-in: JUCE's VST2 wrapper, with its
// exported entry renamed so that the bridge's own entry comes first. A VST2
// host takes the unique ID from the effect record and the name and vendor
// from the dispatcher; JUCE fixes all three when the wrapper is compiled, but
// every bridged copy is the same binary with its own identity. So the bridge's
// entry lets JUCE make the effect, then writes the copy's ID into it and puts
// a dispatcher in front of JUCE's that answers the name, vendor and product
// requests from the copy's identity.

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
#include "FerrolinkProcessor.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new qarn::FerrolinkProcessor (JucePlugin_IsSynth != 0);
}

namespace
{
    // JUCE declares its dispatcher with its own 64-bit integer, which has the
    // size of the interface's but another type: it is called through a pointer
    // of its own type, and the bridge's dispatcher has the interface's type.
    using JuceDispatcher = pointer_sized_int (*) (Vst2::AEffect*, int32, int32, pointer_sized_int, void*, float);
    JuceDispatcher juceDispatcher = nullptr;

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

            default:
                break;
        }

        return juceDispatcher (effect, opcode, index, value, ptr, opt);
    }
}

JUCE_EXPORTED_FUNCTION Vst2::AEffect* VSTPluginMain (Vst2::audioMasterCallback audioMaster);
JUCE_EXPORTED_FUNCTION Vst2::AEffect* VSTPluginMain (Vst2::audioMasterCallback audioMaster)
{
    auto* effect = ferrolinkJuceVSTPluginMain (audioMaster);

    if (effect != nullptr)
    {
        effect->uniqueID = identityOfThisFile().vstUniqueId();

        if (effect->dispatcher != bridgeDispatcher)
        {
            juceDispatcher = (JuceDispatcher) effect->dispatcher;
            effect->dispatcher = bridgeDispatcher;
        }
    }

    return effect;
}

JUCE_EXPORTED_FUNCTION Vst2::AEffect* ferrolinkMain (Vst2::audioMasterCallback audioMaster) __asm__ ("main");
JUCE_EXPORTED_FUNCTION Vst2::AEffect* ferrolinkMain (Vst2::audioMasterCallback audioMaster)
{
    return VSTPluginMain (audioMaster);
}
