// The scheduler thread, run-now requests and the enumeration of the task
// table. The thread sleeps on {stop event, timer}; each timer expiry is one
// scan of the table under the exclusive task lock (ScanTasks).
#include <stdint.h>

#include <algorithm>
#include <boost/thread/locks.hpp>
#include <exception>

#include "framework/core/broker/core/enumeration_frame.h"
#include "framework/core/broker/core/task_manager_imp.h"
#include "framework/core/broker/pool/task_job.h"

namespace broker {

namespace {

// Queues a job for `entry`; the job takes over the entry's attached message.
// False when nothing was queued: the job could not be built or posted for
// lack of memory, or the core's destruction has taken the pool away. The
// entry then stays in the table with its attached message.
bool PostEntry(SchedulerState& state, const KIVO_TaskEntry& entry) {
    try {
        // The job names the core as its owner; this thread never uses it.
        pool::job_type job = pool::MakeTaskJob(state.owner, entry.task, entry.runArgument);
        pool::SetOwnsAttachedMessage(job, true);
        bool queued = false;
        try {
            queued = state.Post(job);
        } catch (const std::exception&) {
        }
        if (!queued) pool::SetOwnsAttachedMessage(job, false);
        return queued;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

unsigned TaskManagerImp::SchedulerThreadProc(void* block) {
    // The block only: the core may be gone while this thread still runs.
    SchedulerState* state = static_cast<SchedulerState*>(block);
    if (state == nullptr) return 0;
    for (;;) {
        // The lowest signalled index is reported: a stop wins over an expiry.
        const DWORD woken = WaitForMultipleObjects(2, state->waitHandles, FALSE, INFINITE);
        if (woken != WAIT_OBJECT_0 + 1) return 0;  // the stop event, or a failed wait
        if (void (*hook)() = testing::schedulerWakeHook.load(std::memory_order_acquire)) hook();
        ScanTasks(*state);
        if (void (*hook)() = testing::schedulerScannedHook.load(std::memory_order_acquire)) hook();
    }
}

void TaskManagerImp::ScanTasks(SchedulerState& state) {
    boost::unique_lock<boost::shared_mutex> lock(state.taskLock);
    std::vector<KIVO_TaskEntry>& tasks = state.tasks;
    std::set<uint32_t>& runNow = state.runNow;
    int64_t& nextDueTime = state.nextDueTime;

    // Timed entries are due up to the time the timer was armed to, and never
    // past the present as the clock reads now (it may have been set back
    // since the timer fired). Entries due between nextDueTime and now are
    // left for the wake-up that re-arming to their (past) time causes at
    // once. A run-now wake-up (nextDueTime 0) runs timed entries only when
    // they are listed.
    const int64_t now = CurrentFileTime();
    const bool timed = nextDueTime != 0;
    const int64_t limit = std::min(nextDueTime, now);
    const bool runNowServed = state.runNowPending;

    int64_t minimum = 0;        // of every entry left in the table
    int64_t minimumNotDue = 0;  // of the entries this scan does not run
    bool postingFailed = false;
    size_t index = 0;
    while (index < tasks.size()) {
        const KIVO_TaskEntry& entry = tasks[index];
        const bool due = (timed && entry.task.dueTime <= limit) ||
                         (runNowServed && runNow.count(entry.task.commandId) != 0);
        if (due && !postingFailed) {
            postingFailed = !PostEntry(state, entry);
            if (!postingFailed) {
                // The later entries move down and keep their order.
                tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(index));
                continue;
            }
        }
        if (minimum == 0 || entry.task.dueTime < minimum) minimum = entry.task.dueTime;
        if (!due && (minimumNotDue == 0 || entry.task.dueTime < minimumNotDue)) {
            minimumNotDue = entry.task.dueTime;
        }
        ++index;
    }

    if (postingFailed) {
        // Try again after the retry delay, or earlier when an entry that was
        // not due yet falls due before that. A pending run-now request stays
        // pending, so its listed entries are tried again too (and timed
        // registrations leave this arming alone while it is pending).
        int64_t retry = now > INT64_MAX - kTaskJobRetryDelay ? INT64_MAX : now + kTaskJobRetryDelay;
        if (minimumNotDue != 0 && minimumNotDue < retry) retry = minimumNotDue;
        nextDueTime = retry;
        ArmTimer(state, nextDueTime);
        return;
    }

    nextDueTime = minimum;  // 0 exactly when the table is empty
    runNow.clear();
    state.runNowPending = false;
    if (minimum != 0) ArmTimer(state, minimum);
}

void TaskManagerImp::RunTasksNow(const std::set<uint32_t>& ids) {
    // The request is built in full before the lock, then its nodes are moved
    // into the run-now set, which cannot fail: a request is published whole
    // or not at all.
    std::set<uint32_t> request(ids);
    // From inside an enumeration callback on this thread: made once the
    // enumeration has let go of the task lock.
    if (EnumerationFrame* frame = EnumerationFrame::Of(scheduler.get())) {
        frame->runNow.merge(request);
        frame->runNowAsked = true;
        return;
    }
    boost::unique_lock<boost::shared_mutex> lock(taskLock);
    runNow.merge(request);
    runNowPending = true;
    nextDueTime = 0;
    ArmTimer(*scheduler, 0);  // long past: the timer is signalled at once
}

void TaskManagerImp::EnumerateTasks(KIVO_TaskCallback callback, uintptr_t context) {
    if (callback == nullptr) return;
    EnumerationFrame frame(scheduler.get());
    try {
        boost::shared_lock<boost::shared_mutex> lock(taskLock);
        for (KIVO_TaskEntry& entry : tasks) {
            if (callback(&entry, context) == 0) break;
        }
    } catch (...) {
        ApplyDeferred(frame);
        throw;
    }
    ApplyDeferred(frame);
}

void TaskManagerImp::ApplyDeferred(EnumerationFrame& frame) {
    if (!frame.Outermost()) return;  // the enclosing enumeration applies them
    frame.Leave();
    for (KIVO_TaskEntry& entry : frame.timed) {
        StoreTimedTask(entry.task, entry.runArgument);
        entry.task.attachedHandle() = KIVO_DataHandle{};  // the stored copy has it now
    }
    if (frame.runNowAsked) RunTasksNow(frame.runNow);
}

}  // namespace broker
