// "Qarn Raw Effect": a VST2 plug-in written against the bare interface, with
// no framework, for what a framework-made plug-in cannot show: flags, a
// category and versions of its own, and behaviours that real plug-ins have.
//
//   Audio:     stereo in and out, delayed by 64 samples. No MIDI, no editor.
//   Flags:     can replace, keeps its state as a chunk (0x30); category
//              mastering; effect version 7, vendor version 0x020304; a tail
//              of 2205 samples.
//   Latency:   0 when it is created and whenever it is switched on, and its
//              real 64 samples after its first processing call, written into
//              its effect record without telling the host (as plug-ins with
//              a look-ahead do).
//   Burst:     parameter 6 ("Burst") set to 0.5 or more makes its next
//              processing call move parameters 0 to 5 ("Step 1" ...) by
//              itself, one after the other, each inside a gesture: begin k,
//              value (k + 1) / 10, end k. The burst fires once per rise of
//              "Burst". (It is not the first parameter, which JUCE's hosting
//              moves back and forth when it prepares a plug-in.)
//   State:     the seven parameter values; making it takes one second. Every
//              block processed meanwhile has 0.25 added to its first sample on
//              the first channel, so that a test can see blocks processed
//              while the state was being made.
#include <pluginterfaces/vst2.x/aeffect.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace
{
    constexpr int numParameters = 7;
    constexpr int burstIndex = 6;
    constexpr int lookaheadSamples = 64;
    constexpr int tailSamples = 2205;
    constexpr int getTailSizeOpcode = 52;   // the interface header in use has no number for it

    struct RawEffect
    {
        AEffect effect {};
        audioMasterCallback host = nullptr;
        std::array<std::atomic<float>, numParameters> values {};
        std::atomic<bool> burstArmed { false }, makingState { false };
        bool firstBlockDone = false;
        std::array<std::array<float, lookaheadSamples>, 2> delayLine {};
        int delayPosition = 0;
        std::array<float, numParameters> chunk {};
    };

    RawEffect& of (AEffect* effect)    { return *static_cast<RawEffect*> (effect->object); }

    void copyText (void* destination, const char* text, size_t size)
    {
        if (destination != nullptr)
        {
            std::strncpy (static_cast<char*> (destination), text, size - 1);
            static_cast<char*> (destination)[size - 1] = 0;
        }
    }

    void setParameter (AEffect* effect, int index, float value)
    {
        if (index < 0 || index >= numParameters)
            return;

        auto& self = of (effect);

        if (index == burstIndex && value >= 0.5f && self.values[burstIndex].load() < 0.5f)
            self.burstArmed = true;

        self.values[(size_t) index] = value;
    }

    float getParameter (AEffect* effect, int index)
    {
        return index >= 0 && index < numParameters ? of (effect).values[(size_t) index].load() : 0.0f;
    }

    void processReplacing (AEffect* effect, float** inputs, float** outputs, int numSamples)
    {
        auto& self = of (effect);

        for (int i = 0; i < numSamples; ++i)
        {
            for (size_t channel = 0; channel < 2; ++channel)
            {
                auto& slot = self.delayLine[channel][(size_t) self.delayPosition];
                const auto in = inputs[channel][i];
                outputs[channel][i] = slot;
                slot = in;
            }

            self.delayPosition = (self.delayPosition + 1) % lookaheadSamples;
        }

        if (self.makingState.load() && numSamples > 0)
            outputs[0][0] += 0.25f;

        if (self.burstArmed.exchange (false) && self.host != nullptr)
        {
            for (int k = 0; k < burstIndex; ++k)
            {
                const auto value = (float) (k + 1) / 10.0f;
                self.values[(size_t) k] = value;
                self.host (effect, audioMasterBeginEdit, k, 0, nullptr, 0.0f);
                self.host (effect, audioMasterAutomate, k, 0, nullptr, value);
                self.host (effect, audioMasterEndEdit, k, 0, nullptr, 0.0f);
            }
        }

        if (! self.firstBlockDone)
        {
            self.firstBlockDone = true;
            __atomic_store_n (&effect->initialDelay, lookaheadSamples, __ATOMIC_RELAXED);
        }
    }

    VstIntPtr dispatcher (AEffect* effect, int opcode, int index, VstIntPtr value, void* ptr, float)
    {
        auto& self = of (effect);

        switch (opcode)
        {
            case effClose:
                delete &self;
                return 0;

            case effMainsChanged:
                if (value != 0)
                {
                    self.firstBlockDone = false;
                    __atomic_store_n (&effect->initialDelay, 0, __ATOMIC_RELAXED);
                    self.delayLine = {};
                }
                return 0;

            case effGetParamName:
            {
                static const char* const names[] = { "Step 1", "Step 2", "Step 3", "Step 4", "Step 5", "Step 6", "Burst" };
                copyText (ptr, index >= 0 && index < numParameters ? names[index] : "", 8);
                return 0;
            }

            case effGetParamDisplay:
            {
                char text[16];
                std::snprintf (text, sizeof (text), "%.2f", (double) getParameter (effect, index));
                copyText (ptr, text, 8);
                return 0;
            }

            case effGetParamLabel:      copyText (ptr, "", 8); return 0;
            case effGetProgramName:     copyText (ptr, "Default", 24); return 0;
            case effCanBeAutomated:     return 1;
            case effGetEffectName:      copyText (ptr, "Qarn Raw Effect", 64); return 1;
            case effGetProductString:   copyText (ptr, "Qarn Raw Effect", 64); return 1;
            case effGetVendorString:    copyText (ptr, "QARN", 64); return 1;
            case effGetVendorVersion:   return 0x020304;
            case effGetVstVersion:      return 2400;
            case effGetPlugCategory:    return kPlugCategMastering;
            case getTailSizeOpcode:     return tailSamples;

            case effCanDo:
                return -1;

            case effGetChunk:
            {
                self.makingState = true;
                std::this_thread::sleep_for (std::chrono::seconds (1));

                for (size_t i = 0; i < numParameters; ++i)
                    self.chunk[i] = self.values[i].load();

                self.makingState = false;
                *static_cast<void**> (ptr) = self.chunk.data();
                return (VstIntPtr) sizeof (self.chunk);
            }

            case effSetChunk:
                if (ptr != nullptr && value == (VstIntPtr) sizeof (self.chunk))
                {
                    std::memcpy (self.chunk.data(), ptr, sizeof (self.chunk));

                    for (size_t i = 0; i < numParameters; ++i)
                        self.values[i] = self.chunk[i];
                }
                return 0;

            default:
                return 0;
        }
    }
}

extern "C" __attribute__ ((visibility ("default"))) AEffect* VSTPluginMain (audioMasterCallback host)
{
    auto* self = new RawEffect();
    self->host = host;

    auto& effect = self->effect;
    effect.magic = 0x56737450;
    effect.dispatcher = dispatcher;
    effect.setParameter = setParameter;
    effect.getParameter = getParameter;
    effect.processReplacing = processReplacing;
    effect.numPrograms = 1;
    effect.numParams = numParameters;
    effect.numInputs = 2;
    effect.numOutputs = 2;
    effect.flags = effFlagsCanReplacing | effFlagsProgramChunks;
    effect.initialDelay = 0;
    effect.object = self;
    effect.uniqueID = ('Q' << 24) | ('t' << 16) | ('r' << 8) | 'w';
    effect.version = 7;
    return &effect;
}
