// What msvc_module.dll (the MSVC-ABI subscriber module) and msvc_host.exe
// share: the module's identity, the command IDs it subscribes to, and the
// record of what its interface received, which the host reads through the
// module's extra export MsvcModule_State.
//
// The module owns the state; it lives from the module's Initialize to its
// Uninitialize. Counters and thread IDs are written by whichever thread the
// broker calls the module on and read by the host after the matching event.
#ifndef MSVC_ABI_MSVC_MODULE_STATE_H_
#define MSVC_ABI_MSVC_MODULE_STATE_H_

#include <stdint.h>

namespace msvc_abi {

constexpr uint32_t kModuleId = 7;
constexpr uint32_t kInterfaceId = 71;
// The host's own subscriber object.
constexpr uint32_t kHostModuleId = 8;
constexpr uint32_t kHostInterfaceId = 81;

// Commands the module subscribes to in its PostInitialize.
constexpr uint32_t kSyncCommand = 5001;      // writes "msvc" into the reply area
constexpr uint32_t kAsyncCommand = 5002;     // calls the broker back, then signals
constexpr uint32_t kTaskCommand = 5003;      // counts into the run argument, then signals
constexpr uint32_t kCallbackCommand = 5004;  // the host's object; the module sends it
// Commands that end their call by a C++ exception (raised through SEH).
constexpr uint32_t kThrowingSyncCommand = 5011;
constexpr uint32_t kThrowingTaskCommand = 5013;

struct ModuleState {
    volatile long syncCalls;
    volatile long asyncCalls;
    volatile long taskCalls;
    volatile long throwingCalls;
    volatile long destroyedObjects;  // interface objects of the module destroyed
    volatile long freedObjects;      // and freed
    uint32_t asyncThread;            // the thread the last asynchronous delivery came on
    uint32_t taskThread;             // the thread the last task run came on
    uint32_t callbackResult;         // what the broker answered the module's own call
    void* asyncDone;                 // events (HANDLE), set after each call of their kind
    void* taskDone;
};

typedef ModuleState* (*MsvcModule_State_Fn)(void);
// A new interface object of the module, for the slot tests (freed by slot 0).
typedef void* (*MsvcModule_NewObject_Fn)(void);

}  // namespace msvc_abi

#endif  // MSVC_ABI_MSVC_MODULE_STATE_H_
