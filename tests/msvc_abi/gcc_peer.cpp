// msvc_abi_gcc_peer.dll: the GCC side of the destructor slot tests, built by
// the win32 build's own compiler. It makes interface objects of its own for
// the MSVC-ABI host to destroy through slot 0, and destroys the host's
// MSVC-ABI objects through slot 0, checking that the call leaves the stack
// pointer where it was. Called on one thread.
#include <stdint.h>

#include <new>

#include "broker/common_plugin_interface.h"

namespace {

int g_destroyed = 0;
int g_freed = 0;

class GccObject : public ICommonPluginInterface {
  public:
    ~GccObject() override { ++g_destroyed; }
    static void operator delete(void* memory) {
        ++g_freed;
        ::operator delete(memory);
    }
    uint32_t PLUGIN_THISCALL GetModuleID() override { return 9; }
    uint32_t PLUGIN_THISCALL GetInterfaceID() override { return 91; }
    ModuleVersion* PLUGIN_THISCALL GetModuleVersion(ModuleVersion* out) override { return out; }
    uint32_t PLUGIN_THISCALL CallFunc(uint32_t command, void*, uintptr_t) override {
        return command + 1;
    }
};

}  // namespace

extern "C" {

__declspec(dllexport) ICommonPluginInterface* GccPeer_NewObject(void) {
    return new GccObject();
}

// An object built in the caller's memory, for a destruction with flags 0.
__declspec(dllexport) ICommonPluginInterface* GccPeer_NewObjectIn(void* memory, uint32_t size) {
    if (size < sizeof(GccObject)) return nullptr;
    return new (memory) GccObject();
}

__declspec(dllexport) int GccPeer_Destroyed(void) {
    return g_destroyed;
}

__declspec(dllexport) int GccPeer_Freed(void) {
    return g_freed;
}

// Slot 0 of a foreign object, called through the header's declaration;
// *balanced tells whether the stack pointer came back unchanged.
__declspec(dllexport) void* GccPeer_Destroy(ICommonPluginInterface* object, unsigned int flags,
                                            int* balanced) {
    uintptr_t before = 0;
    uintptr_t after = 0;
    asm volatile("movl %%esp, %0" : "=r"(before));
    void* result = object->DestroyInterface(flags);
    asm volatile("movl %%esp, %0" : "=r"(after));
    *balanced = before == after;
    return result;
}

// Slots 1 to 4 of a foreign object: 1 when each answers as `expected*` says.
__declspec(dllexport) int GccPeer_CallSlots(ICommonPluginInterface* object, uint32_t moduleId,
                                            uint32_t interfaceId, uint32_t command,
                                            uint32_t expectedResult) {
    ModuleVersion version = {0, 0, 0, 0};
    return object->GetModuleID() == moduleId && object->GetInterfaceID() == interfaceId &&
           object->GetModuleVersion(&version) == &version && version.major == 1 &&
           object->CallFunc(command, nullptr, 0) == expectedResult;
}

}  // extern "C"
