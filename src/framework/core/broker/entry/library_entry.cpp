// The library's entry routine: when the library is loaded it turns off the
// per-thread attach and detach notifications, which the module does not use,
// and does nothing else. Runs once, on the loading thread, before any export.
#include <dlfcn.h>

#include "platform/platform.h"

namespace broker {
namespace {

__attribute__((constructor)) void OnLibraryLoad() {
    // The module handle is the library's load address.
    Dl_info info = {};
    HMODULE self = nullptr;
    if (dladdr(reinterpret_cast<void*>(&OnLibraryLoad), &info) != 0) self = info.dli_fbase;
    DisableThreadLibraryCalls(self);
}

}  // namespace
}  // namespace broker
