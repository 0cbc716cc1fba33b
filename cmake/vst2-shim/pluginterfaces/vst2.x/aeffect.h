// VST2 interface for JUCE's VST hosting and plug-in client, mapped onto the
// free FST headers. FST declares VstSpeakerArrangement with an open-ended
// speaker array, while JUCE sizes and fills the structure as eight embedded
// speaker records; the name is redirected while FST is read and the structure
// is restated with the layout that JUCE expects.
#pragma once

#define VstSpeakerArrangement QarnFstOpenSpeakerArrangement
#include <pluginterfaces/fst/aeffect.h>
#undef VstSpeakerArrangement

struct VstSpeakerArrangement
{
    int type;
    int numChannels;
    VstSpeakerProperties speakers[8];
};
