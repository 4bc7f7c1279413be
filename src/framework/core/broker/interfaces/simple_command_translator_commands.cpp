// SimpleCommandTranslator::CallFunc: the legacy command translator. The three
// legacy schedule commands become a task registration (CMD_SCHEDULE_TASK,
// due at once); every other command ID is delivered to its subscribers
// (CMD_DELIVER_COMMAND) with the caller's payload and reply area.
#include <string.h>

#include "broker/ids.h"
#include "broker/records.h"
#include "framework/core/broker/interfaces/simple_command_translator.h"
#include "framework/core/broker/interfaces/task_manager.h"

namespace broker {

namespace {

// The most text characters a legacy record hands to its task.
constexpr size_t kLegacyTextLimit = 36;

bool IsLegacySchedule(uint32_t command) {
    return command == CMD_LEGACY_SCHEDULE_1 || command == CMD_LEGACY_SCHEDULE_2 ||
           command == CMD_LEGACY_SCHEDULE_3;
}

// Registers the task that a legacy schedule record describes. The task runs
// at once (dueTime 0) and its runs get no output pointer.
void ScheduleLegacyRecord(TaskManager* manager, const KIVO_CommandRecord& record) {
    // Value-initialised: every field zero, the payload a new empty message.
    KIVO_Task task;
    memcpy(task.body, record.body, sizeof(task.body));
    task.commandId = record.commandId;
    // Stops at the first NUL; text[36] is never written and stays 0.
    for (size_t i = 0; i < kLegacyTextLimit && record.text[i] != '\0'; ++i) {
        task.text[i] = record.text[i];
    }
    task.modeWord = static_cast<uint16_t>(record.deliveryMode & 0xFFFFu);
    // The task carries a share of the legacy record's message in place of
    // the empty one that value-initialisation made. A record whose handle
    // names no message (empty or stale) leaves the task its empty message.
    KIVO_DataHandle shared = {};
    if (KIVO_Msg_ShareDataHandle(record.dataHandle, &shared) == KIVO_MSG_OK) {
        KIVO_Msg_DestroyDataHandle(&task.payload.handle);
        task.payload.handle = shared;
    }

    manager->CallFunc(CMD_SCHEDULE_TASK, &task, 0);
    // The task's destruction releases this call's share; the registered
    // task holds shares of its own.
}

}  // namespace

uint32_t SimpleCommandTranslator::CallFunc(uint32_t command, void* payload, uintptr_t extra) {
    if (taskManager_ == nullptr) return RC_SUCCESS;
    if (IsLegacySchedule(command)) {
        if (payload != nullptr) {
            ScheduleLegacyRecord(taskManager_, *static_cast<const KIVO_CommandRecord*>(payload));
        }
        return RC_SUCCESS;
    }
    // The record names its own command ID; the one that came in is not passed on.
    taskManager_->CallFunc(CMD_DELIVER_COMMAND, payload, extra);
    return RC_SUCCESS;
}

}  // namespace broker
