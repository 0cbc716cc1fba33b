// "Qarn Refuse Load", VST3 form: a plug-in factory that lists one audio effect
// and declines every request to create it, so a host finds the plug-in but
// gets no instance.
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <cstring>

namespace
{
using namespace Steinberg;

// A VST3 factory that reports one audio-effect class but hands out no object for any creation
// request; one static instance serves every caller.
class RefusingFactory final  : public IPluginFactory
{
public:
    tresult PLUGIN_API queryInterface (const TUID iid, void** object) override
    {
        // Only the base and factory interfaces are answered; any other query gets a null pointer
        // and kNoInterface.
        if (FUnknownPrivate::iidEqual (iid, FUnknown_iid) || FUnknownPrivate::iidEqual (iid, IPluginFactory_iid))
        {
            *object = this;
            return kResultOk;
        }

        *object = nullptr;
        return kNoInterface;
    }

    // Reference counts are not tracked, because the factory is a static object that is never
    // deleted.
    uint32 PLUGIN_API addRef() override     { return 1; }
    uint32 PLUGIN_API release() override    { return 1; }

    tresult PLUGIN_API getFactoryInfo (PFactoryInfo* info) override
    {
        if (info == nullptr)
            return kInvalidArgument;

        *info = PFactoryInfo ("QARN", "", "", PFactoryInfo::kUnicode);
        return kResultOk;
    }

    int32 PLUGIN_API countClasses() override    { return 1; }

    tresult PLUGIN_API getClassInfo (int32 index, PClassInfo* info) override
    {
        // Index 0 is the only class, matching countClasses returning 1; any other index or a null
        // info is rejected.
        if (index != 0 || info == nullptr)
            return kInvalidArgument;

        *info = PClassInfo (classId, PClassInfo::kManyInstances, kVstAudioEffectClass, "Qarn Refuse Load");
        return kResultOk;
    }

    tresult PLUGIN_API createInstance (FIDString, FIDString, void** object) override
    {
        if (object != nullptr)
            *object = nullptr;

        // The out pointer was nulled first, so a caller that reads it after this kResultFalse
        // finds no object.
        return kResultFalse;
    }

private:
    // Sixteen characters fill the sixteen-byte TUID exactly.
    static constexpr TUID classId = { 'Q', 'a', 'r', 'n', 'R', 'e', 'f', 'u', 's', 'e', 'L', 'o', 'a', 'd', '0', '1' };
};

RefusingFactory factory;
}

// Entry and exit do nothing and report success, so the module loads and its class can be listed.
extern "C" __attribute__ ((visibility ("default"))) bool ModuleEntry (void*)   { return true; }
extern "C" __attribute__ ((visibility ("default"))) bool ModuleExit()          { return true; }

extern "C" __attribute__ ((visibility ("default"))) IPluginFactory* PLUGIN_API GetPluginFactory()
{
    // Every call returns the same static factory object.
    return &factory;
}
