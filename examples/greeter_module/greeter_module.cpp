// The greeter: a small subscriber module beside the broker, as a module
// author writes one. It has the ten exports; it reaches the broker only
// through the host services table that its Initialize receives
// (GetInterface(4, 41), SendCommand, ReleaseInterface), never by linking it.
//
// In PostInitialize it subscribes its interface (500, 1) to "greet" (7000)
// and "follow-up" (7001). A "greet" delivery gets a reply in the caller's
// reply area ("hello, <text>") and schedules a "follow-up" task 20 ms later,
// whose run it checks. PreUninitialize unsubscribes again.
//
// Threads: the lifecycle exports run one at a time on the host's thread. The
// interface's CallFunc runs on whatever thread the broker delivers on (the
// host's for a synchronous delivery, a delivery thread or a worker of the
// broker's otherwise), several at once; it touches only atomics and its
// arguments.
//
// Built as a shared library (libgreeter_module.so); examples/greeter.json
// plays it beside the broker in broker-host.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "broker/common_plugin_interface.h"
#include "broker/data_handle_wrapper.h"
#include "broker/host_services.h"
#include "broker/ids.h"
#include "broker/plugin_exports.h"
#include "broker/records.h"

namespace {

constexpr uint32_t kGreeterModuleId = 500;
constexpr uint32_t kGreeterInterfaceId = 1;
constexpr uint32_t kGreet = 7000;
constexpr uint32_t kFollowUp = 7001;
constexpr uint32_t kOrder = 20;  // our place among the subscribers of a command

// Set by Initialize, cleared by Uninitialize; read by CallFunc on the
// broker's threads, which run only in between.
std::atomic<HostServicesTable*> g_table{nullptr};

// One command to the broker's interface 41: GetInterface, at most one
// SendCommand, then ReleaseInterface (for handle 0 as well).
uint32_t CallBroker(uint32_t command, void* input, void* output) {
    HostServicesTable* table = g_table.load();
    if (table == nullptr) return RC_CALL_FAILED;
    const uint32_t handle =
        table->GetInterface(table, broker::kModuleId, broker::kTaskManagerInterfaceId);
    uint32_t result = RC_CALL_FAILED;
    if (handle != 0) result = table->SendCommand(table, handle, command, input, output);
    table->ReleaseInterface(table, handle);
    return result;
}

// CMD_SUBSCRIBE or CMD_UNSUBSCRIBE of our interface for both command IDs.
uint32_t Subscription(uint32_t command) {
    KIVO_DataHandleWrapper message(0u);  // our share, released at the end of the scope
    KIVO_Msg_PutUInt32(message.handle, TAG_ORDER, kOrder);
    KIVO_Msg_PutUInt32(message.handle, TAG_MODULE_ID, kGreeterModuleId);
    KIVO_Msg_PutUInt32(message.handle, TAG_INTERFACE_ID, kGreeterInterfaceId);
    KIVO_Msg_PutUInt32(message.handle, TAG_ID_LIST, kGreet);
    KIVO_Msg_PutUInt32(message.handle, TAG_ID_LIST, kFollowUp);
    return CallBroker(command, &message, nullptr);
}

// A task 20 ms from now; the broker keeps a copy of the record.
void ScheduleFollowUp() {
    KIVO_Task task;
    task.commandId = kFollowUp;
    snprintf(task.text, sizeof(task.text), "follow-up");
    task.dueTime = -20 * 10000;  // 100-ns units; negative: from now
    CallBroker(CMD_SCHEDULE_TASK, &task, nullptr);
}

class GreeterInterface : public ICommonPluginInterface {
  public:
    uint32_t GetModuleID() override { return kGreeterModuleId; }
    uint32_t GetInterfaceID() override { return kGreeterInterfaceId; }
    ModuleVersion* GetModuleVersion(ModuleVersion* out) override;
    uint32_t CallFunc(uint32_t command, void* payload, uintptr_t extra) override;
};

// Lives as long as the library: QueryInterface hands out its address.
GreeterInterface g_interface;
// Initialize called and Uninitialize not since. Written by the lifecycle
// exports, read by QueryInterface on any thread.
std::atomic<bool> g_running{false};

ModuleVersion* FillVersion(ModuleVersion* out) {
    if (out != nullptr) *out = ModuleVersion{1, 0, 0, 0};
    return out;
}

ModuleVersion* GreeterInterface::GetModuleVersion(ModuleVersion* out) {
    return FillVersion(out);
}

// The broker calls this for every delivery and task run of a command we
// subscribed to. `payload` is the broker's copy of the record, valid for
// this call only; `extra` is the reply area of a synchronous delivery (72
// bytes, or 0) or the run argument of a task.
uint32_t GreeterInterface::CallFunc(uint32_t command, void* payload, uintptr_t extra) {
    if (payload == nullptr) return RC_CALL_FAILED;
    if (command == kGreet) {
        const KIVO_CommandRecord* record = static_cast<const KIVO_CommandRecord*>(payload);
        char* reply = reinterpret_cast<char*>(extra);
        if (reply != nullptr) {
            snprintf(reply, 72, "hello, %.*s", static_cast<int>(sizeof(record->text)),
                     record->text);
        }
        ScheduleFollowUp();
        return RC_SUCCESS;
    }
    // A run of the follow-up task: the job's copy of the task record.
    const KIVO_Task* task = static_cast<const KIVO_Task*>(payload);
    return command == kFollowUp && strcmp(task->text, "follow-up") == 0 ? RC_SUCCESS
                                                                        : RC_CALL_FAILED;
}

}  // namespace

extern "C" {

PLUGIN_EXPORT uint32_t Plugin_Interface_Initialize(HostServicesTable* table) {
    if (table == nullptr) return RC_INITIALIZE_FAILED;
    g_table.store(table);
    g_running = true;
    return RC_SUCCESS;
}

// Every module is initialised by now, the broker too: subscribe.
PLUGIN_EXPORT uint32_t Plugin_Interface_PostInitialize(void) {
    return Subscription(CMD_SUBSCRIBE);
}

PLUGIN_EXPORT uint32_t Plugin_Interface_PreUninitialize(void) {
    return Subscription(CMD_UNSUBSCRIBE);
}

PLUGIN_EXPORT uint32_t Plugin_Interface_Uninitialize(void) {
    g_running = false;
    g_table.store(nullptr);
    return RC_SUCCESS;
}

PLUGIN_EXPORT uint32_t Plugin_Interface_OnNotify(uint32_t, void*, KIVO_DataHandleWrapper*) {
    return RC_UNKNOWN_NOTIFICATION;
}

PLUGIN_EXPORT ICommonPluginInterface* Plugin_Interface_QueryInterface(uint32_t interface_id) {
    return g_running && interface_id == kGreeterInterfaceId ? &g_interface : nullptr;
}

// The interface is ours and outlives every caller: nothing to release.
PLUGIN_EXPORT void Plugin_Interface_Release(ICommonPluginInterface*) {}

PLUGIN_EXPORT uint32_t Plugin_Interface_GetModuleID(void) {
    return kGreeterModuleId;
}

PLUGIN_EXPORT ModuleVersion* Plugin_Interface_GetModuleVersion(ModuleVersion* out) {
    return FillVersion(out);
}

PLUGIN_EXPORT uint32_t Plugin_Interface_CallFunc(ICommonPluginInterface* target, uint32_t command,
                                                 void* payload, uintptr_t extra) {
    if (target == nullptr) return RC_NULL_INTERFACE;
    return target->CallFunc(command, payload, extra);
}

}  // extern "C"
