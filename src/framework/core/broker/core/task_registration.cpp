// Task registration: TaskManagerImp::ScheduleTask.
#if __has_include("framework/core/broker/pool/pool.h")
#include "framework/core/broker/core/task_manager_imp.h"

namespace broker {

void TaskManagerImp::ScheduleTask(KIVO_Task*, uintptr_t) {}

}  // namespace broker
#endif
