/* A VST plug-in that never returns from being loaded. */
#include <unistd.h>

__attribute__ ((visibility ("default"))) void* VSTPluginMain (void* hostCallback)
{
    (void) hostCallback;

    for (;;)
        pause();

    return 0;
}
