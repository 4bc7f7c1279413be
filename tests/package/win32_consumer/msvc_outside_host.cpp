// An outside host of the platform's own ABI, built by the zip test with
// clang-cl and lld-link against the unpacked Windows zip alone (its headers
// and kivo_msg.lib), with the freestanding runtime of tests/msvc_abi in place
// of a C runtime. It loads the zip's broker.dll (BROKER_DLL) and the MSVC-ABI
// subscriber module built the same way (msvc_module.dll, beside this
// program), hands both one host services table, delivers one synchronous
// command to the module's subscriber, shuts both down and checks that no
// handle is held and no message is alive.
//
// Threads: everything runs on the main thread; the host services may be
// called from the broker's threads, so their counter is atomic.
#include "broker/common_plugin_interface.h"
#include "broker/host_services.h"
#include "broker/ids.h"
#include "broker/plugin_exports.h"
#include "broker/records.h"
#include "msvc_module_state.h"
#include "msvc_runtime.h"

// Of kivo_msg/kivo_msg_inspect.h, whose C++ part needs a standard library.
extern "C" uint32_t KIVO_MsgInspect_LiveMessages(void);

using namespace msvc_abi;

namespace {

// Handle 1: the broker's interface 41; handle 2: the module's subscriber.
ICommonPluginInterface* g_targets[2] = {nullptr, nullptr};
volatile long g_openHandles = 0;

uint32_t HostGetInterface(HostServicesTable*, uint32_t moduleId, uint32_t interfaceId) {
    uint32_t handle = 0;
    if (moduleId == 4 && interfaceId == 41) handle = 1;
    if (moduleId == kModuleId && interfaceId == kInterfaceId) handle = 2;
    if (handle == 0 || g_targets[handle - 1] == nullptr) return 0;
    AtomicAdd(&g_openHandles, 1);
    return handle;
}

uint32_t HostReleaseInterface(HostServicesTable*, uint32_t handle) {
    if (handle != 0) AtomicAdd(&g_openHandles, -1);
    return 0;
}

uint32_t HostSendCommand(HostServicesTable*, uint32_t handle, uint32_t command, void* input,
                         void* output) {
    if (handle == 0 || handle > 2) return 0;
    return g_targets[handle - 1]->CallFunc(command, input, reinterpret_cast<uintptr_t>(output));
}

HostServicesTable g_table = {HostGetInterface, HostReleaseInterface, HostSendCommand};

template <typename Fn>
bool Resolve(HANDLE library, const char* name, Fn* out) {
    *out = reinterpret_cast<Fn>(GetProcAddress(library, name));
    return *out != nullptr;
}

struct Lifecycle {
    Plugin_Interface_Initialize_Fn initialize = nullptr;
    Plugin_Interface_Lifecycle_Fn post = nullptr;
    Plugin_Interface_Lifecycle_Fn pre = nullptr;
    Plugin_Interface_Lifecycle_Fn uninitialize = nullptr;
    Plugin_Interface_QueryInterface_Fn query = nullptr;
};

bool ResolveLifecycle(HANDLE library, Lifecycle* out) {
    bool ok = Resolve(library, "Plugin_Interface_Initialize", &out->initialize);
    ok &= Resolve(library, "Plugin_Interface_PostInitialize", &out->post);
    ok &= Resolve(library, "Plugin_Interface_PreUninitialize", &out->pre);
    ok &= Resolve(library, "Plugin_Interface_Uninitialize", &out->uninitialize);
    ok &= Resolve(library, "Plugin_Interface_QueryInterface", &out->query);
    return ok;
}

int Run() {
    HANDLE brokerDll = LoadLibraryA(BROKER_DLL);
    if (!Check(brokerDll != nullptr, "the zip's broker.dll loads")) return 1;
    HANDLE moduleDll = LoadLibraryA("msvc_module.dll");
    if (!Check(moduleDll != nullptr, "msvc_module.dll loads")) return 1;
    Lifecycle broker, module;
    Plugin_Interface_CallFunc_Fn callFunc = nullptr;
    MsvcModule_State_Fn moduleState = nullptr;
    bool resolved = ResolveLifecycle(brokerDll, &broker) && ResolveLifecycle(moduleDll, &module);
    resolved &= Resolve(brokerDll, "Plugin_Interface_CallFunc", &callFunc);
    resolved &= Resolve(moduleDll, "MsvcModule_State", &moduleState);
    if (!Check(resolved, "the exports resolve")) return 1;

    Check(broker.initialize(&g_table) == RC_SUCCESS, "the broker's Initialize");
    Check(module.initialize(&g_table) == RC_SUCCESS, "the module's Initialize");
    g_targets[0] = broker.query(41);
    g_targets[1] = module.query(kInterfaceId);
    if (!Check(g_targets[0] != nullptr && g_targets[1] != nullptr, "interfaces 41 and 71")) {
        return 1;
    }
    Check(broker.post() == RC_SUCCESS, "the broker's PostInitialize");
    Check(module.post() == RC_SUCCESS, "the module's PostInitialize subscribes it");

    KIVO_CommandRecord* record = new KIVO_CommandRecord();
    memset(record, 0, sizeof(*record));
    record->commandId = kSyncCommand;
    record->deliveryMode = 1;
    char reply[72];
    memset(reply, 0, sizeof(reply));
    Check(callFunc(g_targets[0], CMD_DELIVER_COMMAND, record, reinterpret_cast<uintptr_t>(reply)) ==
              RC_SUCCESS,
          "a synchronous delivery to the module's subscriber");
    delete record;
    Check(AtomicLoad(&moduleState()->syncCalls) == 1, "the module's subscriber ran once");
    Check(reply[0] == 'm' && reply[1] == 's' && reply[2] == 'v' && reply[3] == 'c',
          "the subscriber wrote the reply area");

    Check(module.pre() == RC_SUCCESS, "the module's PreUninitialize unsubscribes it");
    Check(broker.pre() == RC_SUCCESS, "the broker's PreUninitialize");
    Check(module.uninitialize() == RC_SUCCESS, "the module's Uninitialize");
    Check(broker.uninitialize() == RC_SUCCESS, "the broker's Uninitialize");
    g_targets[0] = g_targets[1] = nullptr;
    Check(FreeLibrary(moduleDll) != 0 && FreeLibrary(brokerDll) != 0, "both DLLs unload");
    Check(AtomicLoad(&g_openHandles) == 0, "no handle held");
    Check(KIVO_MsgInspect_LiveMessages() == 0, "no message alive (kivo_msg.lib)");
    return 0;
}

}  // namespace

extern "C" int __cdecl HostMain(void) {
    Run();
    Print(ChecksFailed() == 0 ? "msvc outside host: ok\n" : "msvc outside host: FAILED\n");
    ExitProcess(ChecksFailed() == 0 ? 0 : 1);
}
