#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** Deletes hosted plug-in instances that Hostling lets go.

    The framework's VST3 host keeps one run loop object for every VST3
    plug-in's file descriptors, and deletes it with the last VST3 instance.
    One turn of the message loop polls all registered descriptors and then
    calls, one after the other, copies of the callbacks of all that are ready.
    When a callback earlier in the turn deletes the last VST3 instance (a peer's
    "deleteEditor" and its disconnection handled together, while the plug-in's
    own descriptors were ready), the run loop's callbacks later in the same
    turn call into the deleted run loop.

    So a VST3 instance is deleted from a callback of its own on a later turn of
    the message loop than the one that let it go; its editors are deleted first,
    on the earlier turn, and with them the plug-in's use of the run loop ends.
    Other instances are deleted at once.
*/
namespace qarn::PluginDisposal
{
    /** Deletes the instance now, or for a VST3 instance on a later turn of
        the message loop. Call on the message thread, after its editors and
        everything else that calls it have gone. */
    void deleteLater (std::unique_ptr<juce::AudioPluginInstance> instance);

    /** Deletes every instance still waiting. For the end of the program,
        when the message loop has stopped. */
    void deleteAllNow();

    /** Lets go of an instance that an audio thread which could not be stopped
        may still be running: it is never deleted. Nor may its plug-in file be
        unloaded while that thread may return into it, and the framework
        unloads VST3 files when it shuts down: see mustEndWithoutUnloading(). */
    void abandon (std::unique_ptr<juce::AudioPluginInstance> instance);

    /** True once an instance has been abandoned: the program must then end
        without the framework's shutdown, which would unload plug-in files
        under the threads still running in them. */
    bool mustEndWithoutUnloading();
}
