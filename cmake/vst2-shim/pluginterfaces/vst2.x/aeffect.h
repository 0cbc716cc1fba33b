// VST2 interface for JUCE's VST hosting and plug-in client, mapped onto the
// free FST headers. These are restated here with the layout and values
// that plug-ins and JUCE use:
// - FST declares VstSpeakerArrangement with an open-ended speaker array,
//   while JUCE sizes and fills the structure as eight embedded speaker
//   records;
// - FST leaves the pin property flags at 0, so a host could not tell a
//   stereo pin from a mono one and split every bus into mono buses;
// - FST's VstPinProperties ends with the short label, while plug-ins fill the
//   whole 128-byte record (JUCE's wrapper writes a ninth byte into the eight
//   of the short label, others clear the record): a host holding FST's
//   shorter record on its stack would have it overrun;
// - FST gives the host requests "I/O changed" and "update display" made-up
//   numbers, while plug-ins and workstations send and expect 13 and 42: a
//   host built on FST alone would never hear a plug-in announce its latency,
//   and a plug-in built on it would announce with a number no workstation
//   knows.
// The names are redirected while FST is read and then declared again.
#pragma once

#define VstSpeakerArrangement QarnFstOpenSpeakerArrangement
#define VstPinProperties      QarnFstShortPinProperties
#define kVstPinIsActive       QarnFstUnknownPinIsActive
#define kVstPinUseSpeaker     QarnFstUnknownPinUseSpeaker
#define kVstPinIsStereo       QarnFstUnknownPinIsStereo
#define audioMasterIOChanged     QarnFstUnknownIOChanged
#define audioMasterUpdateDisplay QarnFstUnknownUpdateDisplay
#include <pluginterfaces/fst/aeffect.h>
#undef VstSpeakerArrangement
#undef VstPinProperties
#undef kVstPinIsActive
#undef kVstPinUseSpeaker
#undef kVstPinIsStereo
#undef audioMasterIOChanged
#undef audioMasterUpdateDisplay

constexpr t_fstHostOpcode audioMasterIOChanged     = (t_fstHostOpcode) 13;
constexpr t_fstHostOpcode audioMasterUpdateDisplay = (t_fstHostOpcode) 42;

struct VstSpeakerArrangement
{
    int type;
    int numChannels;
    VstSpeakerProperties speakers[8];
};

struct VstPinProperties
{
    char label[64];
    int flags;
    int arrangementType;
    char shortLabel[8];
    char future[48];
};

static_assert (sizeof (VstPinProperties) == 128, "the pin properties record plug-ins fill");

enum QarnVstPinPropertiesFlags
{
    kVstPinIsActive   = 1 << 0,
    kVstPinIsStereo   = 1 << 1,
    kVstPinUseSpeaker = 1 << 2
};
