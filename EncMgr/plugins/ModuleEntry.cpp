// Module entry: records the manager's own module handle, from which plug-in
// discovery finds the "PlugIns" folder. Nothing else happens here; in
// particular detaching unloads no plug-in.
#include "EncMgr/plugins/PluginRegistry.h"

#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE hModule, DWORD dwReason, LPVOID) {
    if (dwReason == DLL_PROCESS_ATTACH) g_hThisModule = hModule;
    return TRUE;
}
#endif
