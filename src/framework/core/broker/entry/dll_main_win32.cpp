// The library's entry routine on Windows: at process attach it turns off the
// per-thread attach and detach notifications, which the module does not use,
// and does nothing else; it reports success for every reason. Runs on the
// loader's thread, under the loader lock, before any export.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) ::DisableThreadLibraryCalls(instance);
    return TRUE;
}
