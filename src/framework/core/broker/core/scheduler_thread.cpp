// The scheduler thread, immediate runs and enumeration of the task table.
#if __has_include("framework/core/broker/pool/pool.h")
#include "framework/core/broker/core/task_manager_imp.h"

namespace broker {

unsigned TaskManagerImp::SchedulerThreadProc(void*) {
    return 0;
}

void TaskManagerImp::RunTasksNow(const std::set<uint32_t>&) {}

void TaskManagerImp::EnumerateTasks(KIVO_TaskCallback, uintptr_t) {}

}  // namespace broker
#endif
