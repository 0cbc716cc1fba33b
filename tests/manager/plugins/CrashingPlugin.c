/* A VST plug-in that crashes while it is being loaded. */
#include <signal.h>

__attribute__ ((visibility ("default"))) void* VSTPluginMain (void* hostCallback)
{
    (void) hostCallback;
    raise (SIGSEGV);
    return 0;
}
