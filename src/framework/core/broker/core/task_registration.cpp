// Task registration: ScheduleTask and the helpers it shares with the
// scheduler thread. A task due at once goes straight to the worker pool; a
// timed task is copied into the task table, and the timer is armed when the
// task is the earliest one or nothing is armed.
#include <stdint.h>

#include <exception>
#include <memory>
#include <utility>

#include "framework/core/broker/core/enumeration_frame.h"
#include "framework/core/broker/core/task_job.h"
#include "framework/core/broker/core/task_manager_imp.h"
#include "platform/mutex_lock.h"

namespace broker {

int64_t TaskManagerImp::CurrentFileTime() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) |
                                now.dwLowDateTime);
}

int64_t TaskManagerImp::AbsoluteDueTime(int64_t delay) {
    const int64_t current = CurrentFileTime();
    // The magnitude, also of the most negative delay.
    const uint64_t magnitude =
        delay < 0 ? 0u - static_cast<uint64_t>(delay) : static_cast<uint64_t>(delay);
    if (current < 0 || magnitude > static_cast<uint64_t>(INT64_MAX - current)) return INT64_MAX;
    return current + static_cast<int64_t>(magnitude);
}

void TaskManagerImp::ArmTimer(SchedulerState& state, int64_t dueTime) {
    LARGE_INTEGER due;
    due.QuadPart = dueTime;
    // Without a scheduler thread there is no timer; the call is refused then.
    SetWaitableTimer(state.waitHandles[1], &due, 0, nullptr, nullptr, FALSE);
}

void TaskManagerImp::StoreTimedTask(const KIVO_Task& task, uintptr_t runArgument) {
    const int64_t due = task.dueTime;
    // The entry is built before the lock; a node that cannot be stored is
    // freed after it.
    TaskTable::OwnedNode node = TaskTable::NewNode(scheduler_->nodes, task, runArgument);
    platform::MutexLock lock(scheduler_->taskLock);
    tasks_.Insert(node);
    // A pending run-now wake-up re-arms the timer itself once it has run.
    if (!runNowPending_ && (nextDueTime_ == 0 || due < nextDueTime_)) {
        nextDueTime_ = due;
        ArmTimer(*scheduler_, due);
    }
}

void TaskManagerImp::ScheduleTask(KIVO_Task* task, uintptr_t runArgument) {
    if (task == nullptr) return;

    if (task->dueTime != 0) {
        // A delay becomes the absolute time it ends at, in the caller's record too.
        if (task->dueTime < 0) task->dueTime = AbsoluteDueTime(task->dueTime);
        // From inside an enumeration callback on this thread: stored once
        // the enumeration has let go of the task lock.
        if (EnumerationFrame* frame = EnumerationFrame::Of(scheduler_.get())) {
            frame->timed.emplace_back(*task, runArgument);
            return;
        }
        StoreTimedTask(*task, runArgument);
        return;
    }

    // Due at once: no lock of the core, straight to the pool.
    if (!task->HasAttachedMessage()) {
        scheduler_->Post(MakeTaskJob(this, *task, runArgument));
        return;
    }
    // The run releases the attached message, so the job gets a share of its
    // own and the caller keeps its reference. The copy's handle is emptied
    // before the share is taken into it.
    KIVO_Task own(*task);
    own.attachedHandle() = KIVO_DataHandle{};
    KIVO_Msg_ShareDataHandle(task->attachedHandle(), &own.attachedHandle());
    pool::job_type job;
    try {
        job = MakeTaskJob(this, own, runArgument);
    } catch (...) {
        // No job took the share: release it here.
        KIVO_Msg_DestroyDataHandle(&own.attachedHandle());
        throw;
    }
    // The job owns the share from here on: its run releases it, and so does
    // its last copy if it is dropped unrun, also when it is not queued at all.
    SetOwnsAttachedMessage(job, true);
    scheduler_->Post(std::move(job));
}

}  // namespace broker
