// TaskManager::CallFunc: the command decoder of interface 41. It accepts the
// command IDs 34097 to 34104, turns message payloads into plain values and
// hands each command to one operation of the broker core. Record payloads
// and callbacks pass through untouched. Every command answers RC_SUCCESS;
// nothing that an operation meets, an exception included, reaches the
// caller.
//
// Threads: runs on the caller's thread, several callers at once. It takes no
// lock itself; the local wrapper and set belong to one call.
#include <stdint.h>

#include <set>

#include "broker/data_handle_wrapper.h"
#include "broker/ids.h"
#include "broker/records.h"
#include "broker/task_callback.h"
#include "framework/core/broker/core/task_manager_imp.h"
#include "framework/core/broker/interfaces/task_manager.h"

namespace broker {

namespace {

// Order key of a subscription message without TAG_ORDER.
constexpr uint32_t kDefaultOrder = 9999;

// The first value under `tag`, or `fallback` when there is none.
uint32_t ReadFirst(const KIVO_DataHandleWrapper& message, uint32_t tag, uint32_t fallback) {
    uint32_t value = fallback;
    KIVO_Msg_GetUInt32At(message.handle, tag, 0, &value);
    return value;
}

// The command ID at `index` of TAG_ID_LIST; 0 when it cannot be read.
uint32_t ReadListedId(const KIVO_DataHandleWrapper& message, uint32_t index) {
    uint32_t id = 0;
    KIVO_Msg_GetUInt32At(message.handle, TAG_ID_LIST, index, &id);
    return id;
}

// 34097 to 34100: Subscribe or Unsubscribe once for every listed command ID,
// with the message's order key and interface.
void DecodeSubscription(TaskManagerImp& core, bool subscribe, const void* payload) {
    if (payload == nullptr) return;
    const KIVO_DataHandleWrapper message(static_cast<const KIVO_DataHandleWrapper*>(payload));
    const uint32_t order = ReadFirst(message, TAG_ORDER, kDefaultOrder);
    // A message that names no module or interface reads 0 for it.
    const InterfacePair pair(ReadFirst(message, TAG_MODULE_ID, 0),
                             ReadFirst(message, TAG_INTERFACE_ID, 0));
    const uint32_t count = message.GetIdListSize();
    for (uint32_t index = 0; index < count; ++index) {
        const uint32_t commandId = ReadListedId(message, index);
        if (subscribe) {
            core.Subscribe(commandId, order, &pair);
        } else {
            core.Unsubscribe(commandId, order, &pair);
        }
    }
}

// 34103: every listed command ID once, in an ordered set; an empty or missing
// list still asks for a wake-up.
void DecodeRunNow(TaskManagerImp& core, const void* payload) {
    if (payload == nullptr) return;
    const KIVO_DataHandleWrapper message(static_cast<const KIVO_DataHandleWrapper*>(payload));
    std::set<uint32_t> ids;
    const uint32_t count = message.GetIdListSize();
    for (uint32_t index = 0; index < count; ++index) ids.insert(ReadListedId(message, index));
    core.RunTasksNow(ids);
}

void Dispatch(TaskManagerImp& core, uint32_t command, void* payload, uintptr_t extra) {
    switch (command) {
        case CMD_SUBSCRIBE:
        case CMD_SUBSCRIBE_2:
            DecodeSubscription(core, true, payload);
            break;
        case CMD_UNSUBSCRIBE:
        case CMD_UNSUBSCRIBE_2:
            DecodeSubscription(core, false, payload);
            break;
        case CMD_DELIVER_COMMAND:
            // A null record is the operation's to ignore.
            core.DeliverCommand(static_cast<const KIVO_CommandRecord*>(payload),
                                reinterpret_cast<void*>(extra));
            break;
        case CMD_SCHEDULE_TASK:
            if (payload != nullptr) core.ScheduleTask(static_cast<KIVO_Task*>(payload), extra);
            break;
        case CMD_RUN_TASKS_NOW:
            DecodeRunNow(core, payload);
            break;
        case CMD_ENUMERATE_TASKS:
            if (payload != nullptr) {
                core.EnumerateTasks(reinterpret_cast<KIVO_TaskCallback>(payload), extra);
            }
            break;
        default:
            break;
    }
}

}  // namespace

uint32_t TaskManager::CallFunc(uint32_t command, void* payload, uintptr_t extra) {
    if (command - CMD_SUBSCRIBE > CMD_ENUMERATE_TASKS - CMD_SUBSCRIBE) return RC_SUCCESS;
    if (imp_ == nullptr) return RC_SUCCESS;
    try {
        Dispatch(*imp_, command, payload, extra);
    } catch (...) {
        // Failures inside the module are not reported to the caller.
    }
    return RC_SUCCESS;
}

}  // namespace broker
