// msvc_module.dll: a subscriber module built for the MSVC ABI (clang's MSVC
// mode, no C runtime). It keeps the host services table it is given, and in
// PostInitialize subscribes its own interface (module 7, interface 71)
// through the broker's interface 41, as a module of the framework does; it
// unsubscribes in PreUninitialize. It has the ten exports of a module, and
// two of the test's own. Its CallFunc answers the deliveries and
// task runs of the commands in msvc_module_state.h, and two of them end by
// a C++ exception, as a faulty foreign subscriber's would.
//
// Threads: CallFunc runs on whichever thread the broker calls it on; the
// lifecycle exports on the host's thread.
#include "broker/common_plugin_interface.h"
#include "broker/data_handle_wrapper.h"
#include "broker/host_services.h"
#include "broker/ids.h"
#include "broker/plugin_exports.h"
#include "broker/records.h"
#include "msvc_module_state.h"
#include "msvc_runtime.h"

namespace msvc_abi {
namespace {

HostServicesTable* g_table = nullptr;
ModuleState* g_state = nullptr;
ICommonPluginInterface* g_interface = nullptr;

uint32_t CallBroker(uint32_t command, void* input, void* output) {
    const uint32_t handle = g_table->GetInterface(g_table, 4, 41);
    uint32_t result = 0;
    if (handle != 0) result = g_table->SendCommand(g_table, handle, command, input, output);
    g_table->ReleaseInterface(g_table, handle);
    return result;
}

void Subscription(uint32_t command) {
    KIVO_DataHandleWrapper message(0u);
    KIVO_Msg_PutUInt32(message.handle, TAG_ORDER, 10);
    KIVO_Msg_PutUInt32(message.handle, TAG_MODULE_ID, kModuleId);
    KIVO_Msg_PutUInt32(message.handle, TAG_INTERFACE_ID, kInterfaceId);
    const uint32_t commands[] = {kSyncCommand, kAsyncCommand, kTaskCommand, kThrowingSyncCommand,
                                 kThrowingTaskCommand};
    for (uint32_t id : commands) KIVO_Msg_PutUInt32(message.handle, TAG_ID_LIST, id);
    CallBroker(command, &message, nullptr);
}

class ModuleInterface : public ICommonPluginInterface {
  public:
    ~ModuleInterface() override { AtomicAdd(&g_state->destroyedObjects, 1); }
    static void operator delete(void* memory) {
        AtomicAdd(&g_state->freedObjects, 1);
        ::operator delete(memory);
    }

    uint32_t GetModuleID() override { return kModuleId; }
    uint32_t GetInterfaceID() override { return kInterfaceId; }
    ModuleVersion* GetModuleVersion(ModuleVersion* out) override {
        if (out != nullptr) {
            out->major = 1;
            out->minor = 2;
            out->build = 3;
            out->revision = 4;
        }
        return out;
    }

    uint32_t CallFunc(uint32_t command, void*, uintptr_t extra) override {
        switch (command) {
            case kSyncCommand:
                // The reply area: the first four bytes are the module's.
                if (extra != 0) memcpy(reinterpret_cast<void*>(extra), "msvc", 4);
                AtomicAdd(&g_state->syncCalls, 1);
                return 0x7001;
            case kAsyncCommand: {
                g_state->asyncThread = GetCurrentThreadId();
                // A call into the broker from the broker's own delivery thread.
                KIVO_CommandRecord* record = new KIVO_CommandRecord();
                record->commandId = kCallbackCommand;
                record->deliveryMode = 1;
                g_state->callbackResult = CallBroker(CMD_DELIVER_COMMAND, record, nullptr);
                delete record;
                AtomicAdd(&g_state->asyncCalls, 1);
                Event* done = static_cast<Event*>(g_state->asyncDone);
                done->Set();
                return 0x7002;
            }
            case kTaskCommand:
                g_state->taskThread = GetCurrentThreadId();
                if (extra != 0) AtomicAdd(reinterpret_cast<volatile long*>(extra), 1);
                AtomicAdd(&g_state->taskCalls, 1);
                static_cast<Event*>(g_state->taskDone)->Set();
                return 0x7003;
            case kThrowingSyncCommand:
            case kThrowingTaskCommand:
                AtomicAdd(&g_state->throwingCalls, 1);
                if (command == kThrowingTaskCommand) static_cast<Event*>(g_state->taskDone)->Set();
                ThrowForeign(command);
                return 0;
            default:
                return 0;
        }
    }
};

}  // namespace
}  // namespace msvc_abi

using namespace msvc_abi;

extern "C" {

uint32_t Plugin_Interface_Initialize(HostServicesTable* table) {
    g_table = table;
    if (g_state == nullptr) {
        g_state = new ModuleState();
        memset(g_state, 0, sizeof(*g_state));
        g_state->asyncDone = new Event();
        g_state->taskDone = new Event();
        g_interface = new ModuleInterface();
    }
    return RC_SUCCESS;
}

uint32_t Plugin_Interface_PostInitialize(void) {
    Subscription(CMD_SUBSCRIBE);
    return RC_SUCCESS;
}

uint32_t Plugin_Interface_PreUninitialize(void) {
    Subscription(CMD_UNSUBSCRIBE);
    return RC_SUCCESS;
}

uint32_t Plugin_Interface_Uninitialize(void) {
    if (g_state != nullptr) {
        g_interface->DestroyInterface(1);
        delete static_cast<Event*>(g_state->asyncDone);
        delete static_cast<Event*>(g_state->taskDone);
        delete g_state;
        g_state = nullptr;
        g_interface = nullptr;
    }
    g_table = nullptr;
    return RC_SUCCESS;
}

ICommonPluginInterface* Plugin_Interface_QueryInterface(uint32_t interface_id) {
    return interface_id == kInterfaceId ? g_interface : nullptr;
}

uint32_t Plugin_Interface_GetModuleID(void) {
    return kModuleId;
}

// The rest of the ten, so that any host of the framework (broker-host too)
// takes the module.
uint32_t Plugin_Interface_OnNotify(uint32_t, void*, KIVO_DataHandleWrapper*) {
    return RC_UNKNOWN_NOTIFICATION;
}

void Plugin_Interface_Release(ICommonPluginInterface*) {}

ModuleVersion* Plugin_Interface_GetModuleVersion(ModuleVersion* out) {
    if (out != nullptr) {
        out->major = 1;
        out->minor = 2;
        out->build = 3;
        out->revision = 4;
    }
    return out;
}

uint32_t Plugin_Interface_CallFunc(ICommonPluginInterface* target, uint32_t command, void* payload,
                                   uintptr_t extra) {
    if (target == nullptr) return RC_NULL_INTERFACE;
    return target->CallFunc(command, payload, extra);
}

ModuleState* MsvcModule_State(void) {
    return g_state;
}

void* MsvcModule_NewObject(void) {
    return static_cast<ICommonPluginInterface*>(new ModuleInterface());
}

}  // extern "C"
