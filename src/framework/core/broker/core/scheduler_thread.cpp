// The scheduler thread, run-now requests and the enumeration of the task
// table. The thread sleeps on {stop event, timer}; each timer expiry is one
// scan (ScanTasks): the due entries are taken out of the indexed table under
// the exclusive task lock, posted without it, and let go under it again.
#include <stdint.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "framework/core/broker/core/enumeration_frame.h"
#include "framework/core/broker/core/task_manager_imp.h"
#include "framework/core/broker/core/test_hooks.h"
#include "framework/core/broker/pool/task_job.h"
#include "platform/foreign_call.h"
#include "platform/mutex_lock.h"
#include "platform/reader_lock.h"

namespace broker {

namespace {

// How many jobs of a wake-up are queued together after the first.
constexpr size_t kPostChunk = 64;

// Builds the jobs of `batch` (each runs its node's entry) and queues them on
// the pool in order, the first
// one alone as soon as it is built (a worker may be waiting for it) and the
// others in chunks of kPostChunk, each in one go; each job takes over its
// entry's attached message. Returns how many were queued: the first job
// that cannot be built, or a chunk that cannot be posted (no memory for the
// queue, or the core's destruction has taken the pool away), ends the
// posting. The entries whose jobs were not queued stay in the table with
// their attached messages. `jobs` is scratch space, left empty.
size_t PostBatch(SchedulerState& state, const std::vector<TaskTable::Node*>& batch,
                 std::vector<pool::job_type>& jobs) {
    size_t posted = 0;
    size_t chunk = 1;
    while (posted < batch.size()) {
        const size_t end = std::min(batch.size(), posted + chunk);
        chunk = kPostChunk;
        bool complete = true;
        try {
            jobs.reserve(end - posted);
            for (size_t i = posted; i < end; ++i) {
                // The job names the core as its owner; this thread never uses
                // it. It runs the node's own entry.
                jobs.push_back(pool::MakeTaskJob(state.owner, state.nodes, batch[i]));
                pool::SetOwnsAttachedMessage(jobs.back(), true);
            }
        } catch (const std::exception&) {
            complete = false;  // those built so far are posted
        }
        bool queued = false;
        try {
            queued = state.PostAll(jobs.data(), jobs.size());
        } catch (const std::exception&) {
        }
        if (queued) {
            posted += jobs.size();
        } else {
            // Still here, unmoved; their nodes, with the attached messages,
            // stay the table's alone.
            for (pool::job_type& job : jobs) {
                pool::SetOwnsAttachedMessage(job, false);
                pool::Disown(job);
            }
            complete = false;
        }
        jobs.clear();
        if (!complete) break;
    }
    return posted;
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
        if (void (*hook)() = test_hooks::schedulerWakeHook.load(std::memory_order_acquire)) hook();
        ScanTasks(*state);
        if (void (*hook)() = test_hooks::schedulerScannedHook.load(std::memory_order_acquire))
            hook();
    }
}

void TaskManagerImp::ScanTasks(SchedulerState& state) {
    TaskTable& tasks = state.tasks;
    std::vector<TaskTable::Node*>& batch = state.batch;
    batch.clear();
    std::set<uint32_t> served;  // the run-now IDs this scan serves
    bool runNowServed = false;
    int64_t now = 0;

    // First hold of the lock: take the due entries out of the indexes (they
    // keep their place in registration order, hidden from enumeration) and
    // re-arm for the rest.
    {
        platform::MutexLock lock(state.taskLock);
        // Timed entries are due up to the time the timer was armed to, and
        // never past the present as the clock reads now (it may have been
        // set back since the timer fired). Entries due between nextDueTime
        // and now are left for the wake-up that re-arming to their (past)
        // time causes at once. A run-now wake-up (nextDueTime 0) runs timed
        // entries only when they are listed.
        now = CurrentFileTime();
        const bool timed = state.nextDueTime != 0;
        const int64_t limit = std::min(state.nextDueTime, now);
        runNowServed = state.runNowPending;
        try {
            tasks.TakeDue(timed, limit, runNowServed ? &state.runNow : nullptr, batch);
        } catch (const std::exception&) {
            // No memory for the batch: nothing was taken. A pending run-now
            // request stays pending; try again after the retry delay.
            state.nextDueTime = RetryTime(now, 0);
            ArmTimer(state, state.nextDueTime);
            return;
        }
        served.swap(state.runNow);
        state.runNowPending = false;
        state.nextDueTime = tasks.EarliestDueTime();  // 0 when nothing is left
        if (state.nextDueTime != 0) ArmTimer(state, state.nextDueTime);
    }
    if (batch.empty()) return;

    // Posting needs no lock of the table: the batch is out of its indexes.
    // The first job that cannot be built or posted ends the posting.
    const size_t posted = PostBatch(state, batch, state.jobs);

    // Second hold: the posted entries leave the table; the others go back
    // into it, in their places, and are tried again.
    {
        platform::MutexLock lock(state.taskLock);
        for (size_t i = 0; i < posted; ++i) tasks.Detach(batch[i]);
        if (posted < batch.size()) {
            // The entries that were not in the batch may bring the retry
            // forward; the restored ones are due already.
            const int64_t others = tasks.EarliestDueTime();
            for (size_t i = posted; i < batch.size(); ++i) tasks.Restore(batch[i]);
            // A request made since the first hold has armed the timer to fire
            // at once, and its wake-up re-arms for the rest.
            const bool requestedSince = state.runNowPending;
            // A served run-now request becomes pending again, so that its
            // listed entries are tried again too.
            if (runNowServed) {
                state.runNow.merge(served);
                state.runNowPending = true;
            }
            if (!requestedSince) {
                state.nextDueTime = RetryTime(now, others);
                ArmTimer(state, state.nextDueTime);
            }
        }
    }
    // The table's side lets go of the posted nodes; each is freed (its
    // payload share released) by whichever of the table and its job lets go
    // last. The jobs own the attached messages now.
    for (size_t i = 0; i < posted; ++i) state.nodes->LetGo(batch[i]);
    batch.clear();
}

int64_t TaskManagerImp::RetryTime(int64_t now, int64_t earliest) {
    const int64_t retry =
        now > INT64_MAX - kTaskJobRetryDelay ? INT64_MAX : now + kTaskJobRetryDelay;
    return earliest != 0 && earliest < retry ? earliest : retry;
}

void TaskManagerImp::RunTasksNow(const std::set<uint32_t>& ids) {
    // The request is built in full before the lock, then its nodes are moved
    // into the run-now set, which cannot fail: a request is published whole
    // or not at all.
    std::set<uint32_t> request(ids);
    // From inside an enumeration callback on this thread: made once the
    // enumeration has let go of the task lock.
    if (EnumerationFrame* frame = EnumerationFrame::Of(scheduler_.get())) {
        frame->runNow.merge(request);
        frame->runNowAsked = true;
        return;
    }
    platform::MutexLock lock(scheduler_->taskLock);
    runNow_.merge(request);
    runNowPending_ = true;
    nextDueTime_ = 0;
    ArmTimer(*scheduler_, 0);  // long past: the timer is signalled at once
}

void TaskManagerImp::EnumerateTasks(KIVO_TaskCallback callback, uintptr_t context) {
    if (callback == nullptr) return;
    EnumerationFrame frame(scheduler_.get());
    try {
        // The callback sees copies, taken under the shared lock and shown
        // with it released: a callback that enumerates again, or waits for a
        // thread that needs the lock, cannot meet a writer queued behind its
        // own hold (the lock lets no new reader pass a waiting writer).
        std::vector<KIVO_TaskEntry> listed;
        {
            platform::ReaderLock lock(scheduler_->taskLock);
            listed.reserve(tasks_.Size());
            tasks_.ForEach([&listed](KIVO_TaskEntry& entry) {
                listed.push_back(entry);
                return true;
            });
        }
        for (KIVO_TaskEntry& entry : listed) {
            KIVO_TaskEntry* const item = &entry;
            if (platform::ForeignCall::Run([=] { return callback(item, context); }) == 0) break;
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
