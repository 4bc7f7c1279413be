// TaskManagerImp: the broker core, the one object that holds all of the
// module's run-time state. TaskManager (interface 41) creates exactly one,
// forwards every command to one of its operations and destroys it.
//
// Owns: the subscription registry, the task table with the run-now set and
// the next due time, the scheduler thread with its stop event and its
// waitable timer, the worker pool, and the delivery threads.
//
// Threads: the host's calling threads (every operation), the scheduler thread
// (SchedulerThreadProc), the pool's workers (RunTask) and the asynchronous
// delivery threads. Construction and destruction run on one thread, with no
// other operation in progress.
//
// Locks: the registry locks itself (its writeLock is innermost: nothing else
// is locked while it is held); taskLock guards the task table,
// the run-now state, nextDueTime and every arming of the timer; poolLock
// guards the pool pointer against its removal at destruction. Order:
// taskLock, then poolLock, then the pool's own monitor (no code takes them
// the other way round; the scheduler thread posts its jobs with taskLock
// released, between two short holds of it). No lock is held while a
// subscriber or any other code outside the module is called, except the enumeration
// callback, which runs under taskLock in shared mode; a timed registration or
// a run-now request that it makes on its thread is deferred until the
// enumeration has released the lock (EnumerationFrame). No lock is
// recursive.
//
// Lifetime of the scheduler's state: everything the scheduler thread touches
// (task table, run-now state, nextDueTime, taskLock, stop event, timer, pool
// pointer) lives in a SchedulerState block that the core and the scheduler
// thread share (std::shared_ptr); whichever lets go last frees it. The
// destructor waits a bounded time for the thread; if the thread is still
// running then, the core goes away and the block stays with the thread until
// it ends. See SchedulerState for the rules the thread follows.
#ifndef BROKER_CORE_TASK_MANAGER_IMP_H_
#define BROKER_CORE_TASK_MANAGER_IMP_H_

#include <stdint.h>

#include <atomic>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "broker/records.h"
#include "broker/task_callback.h"
#include "framework/core/broker/core/subscription_registry.h"
#include "framework/core/broker/core/task_table.h"
#include "framework/core/broker/pool/pool.h"
#include "platform/platform.h"

namespace broker {

// (module ID, interface ID) of a subscribing interface.
using InterfacePair = std::pair<uint32_t, uint32_t>;

class TaskManagerImp;
class DeliveryTracker;
class EnumerationFrame;

// How long destruction waits for the scheduler thread and for running jobs
// of the worker pool, each: 60 seconds. Running delivery threads get what is
// left of twice that.
constexpr uint32_t kShutdownWaitMs = 60000;

// SchedulerState: the block of state that the scheduler thread uses, shared
// by the broker core and the scheduler thread so that it outlives the core
// when the thread has not ended within the destructor's wait.
//
// Ownership: created by the core's constructor; the core holds one
// reference (TaskManagerImp::scheduler), the scheduler thread another from
// its creation to its end (held by the thread's start routine around
// SchedulerThreadProc). Whoever lets go last frees the block: it destroys
// the stored task entries (releasing their payload shares) and closes the
// stop event and the timer when they are still open. The pool is never
// freed by the block: the core's destructor takes it out (under poolLock)
// and shuts it down itself, so no job runs once the core is gone.
//
// Rules for the scheduler thread (SchedulerThreadProc and what it calls):
// - Its argument is this block (a SchedulerState*), not the core. It reaches
//   every piece of state through the block and never through the core: the
//   core may be freed while the thread still runs. Operations that the
//   thread runs belong here (as members of SchedulerState) or take the block
//   as a parameter, not `this` of TaskManagerImp.
// - `owner` is only the owner value of the task jobs it builds; the thread
//   never dereferences it.
// - Jobs are posted with Post, never through `pool` directly.
// The core's own operations (ScheduleTask, RunTasksNow, EnumerateTasks) use
// the same objects through the reference members of TaskManagerImp that
// carry the same names.
//
// Threads: see the guards below; `owner`, `waitHandles` and `pool` are
// written only by the core's construction and destruction (pool under
// poolLock), and the thread does not run while they are written, except
// `pool`, which is why it has poolLock.
struct SchedulerState {
    explicit SchedulerState(TaskManagerImp* owner);
    // Closes the stop event and the timer that are still open; frees the
    // task table and the run-now set.
    ~SchedulerState();
    SchedulerState(const SchedulerState&) = delete;
    SchedulerState& operator=(const SchedulerState&) = delete;

    // Queues a copy of `job` on the worker pool and returns true; returns
    // false with nothing queued once the core's destruction has taken the
    // pool away. The caller destroys its job either way (a dropped job
    // releases its payload share and not its attached message, as a job that
    // the pool's shutdown drops). Takes poolLock, then the pool's monitor;
    // may be called with taskLock held. Pool errors leave as exceptions.
    bool Post(const pool::job_type& job);
    // The same without a copy: `job` is moved into the queue when it is
    // queued, and left as it was when it is not.
    bool Post(pool::job_type&& job);
    // Moves the first `n` of `jobs` into the pool's queue, in order, in one
    // go, and returns true; false with nothing queued (and `jobs` unchanged)
    // once the core's destruction has taken the pool away. Pool errors
    // (std::bad_alloc: nothing queued) leave as exceptions. Takes poolLock,
    // then the pool's monitor.
    bool PostAll(pool::job_type* jobs, size_t n);

    // The core whose operations the task jobs call; see the rules above.
    TaskManagerImp* const owner;

    TaskTable tasks;  // guarded by taskLock
    // The entries one scan takes out; used only by the scheduler thread, in
    // ScanTasks (kept between scans for its capacity).
    std::vector<TaskTable::Node*> batch;
    // The jobs of one scan's batch before they are queued; used only by the
    // scheduler thread, in ScanTasks.
    std::vector<pool::job_type> jobs;
    // {stop event, timer}: waited on together, the stop event at index 0,
    // so that a stop wins over an expiry. Written only by the core's
    // construction and destruction, and by the block's destructor; the
    // timer is armed under taskLock.
    HANDLE waitHandles[2] = {nullptr, nullptr};
    int64_t nextDueTime = 0;  // guarded by taskLock
    // The worker pool; guarded by poolLock (read by Post, taken out by the
    // core's destructor). schedule() takes the pool's own monitor.
    std::unique_ptr<pool::pool_handle> pool;
    boost::shared_mutex taskLock;
    std::set<uint32_t> runNow;  // guarded by taskLock
    // A run-now request (also one with an empty set) that no scan has served
    // yet. guarded by taskLock
    bool runNowPending = false;
    boost::mutex poolLock;
    // Set by a constructor that fails after it has created the (suspended)
    // scheduler thread, before it resumes the thread: the start routine then
    // returns at once without calling SchedulerThreadProc. Written before the
    // resume, read once by the thread.
    std::atomic<bool> disposeWithoutRunning{false};
};

class TaskManagerImp {
  public:
    // Builds the pool, the stop event, the timer and the scheduler thread.
    // Throws (std::runtime_error, std::bad_alloc or a lock error) when any of
    // them cannot be had; nothing is left behind then. `shutdownWaitMs`
    // bounds each of the destructor's waits (tests shorten it).
    explicit TaskManagerImp(uint32_t shutdownWaitMs = kShutdownWaitMs);
    // Stops the scheduler thread, shuts the pool down, waits for running
    // delivery threads and frees the tables: at most 2 x shutdownWaitMs in
    // all, and never for the thread it runs on.
    virtual ~TaskManagerImp();

    TaskManagerImp(const TaskManagerImp&) = delete;
    TaskManagerImp& operator=(const TaskManagerImp&) = delete;

    // Subscription registry.
    void Subscribe(uint32_t commandId, uint32_t order, const InterfacePair* pair);
    void Unsubscribe(uint32_t commandId, uint32_t order, const InterfacePair* pair);
    void CopySubscribers(uint32_t commandId, SubscriberList& out);
    // How many command IDs the registry holds a list for (for tests).
    size_t CommandIdCount();

    // Command delivery. `reply` is the caller's 72-byte reply area, or null.
    void DeliverCommand(const KIVO_CommandRecord* record, void* reply);
    // One run of a task, on a worker: the task job's own copy of the record.
    void RunTask(KIVO_Task& task, uintptr_t runArgument);

    // Task scheduling.
    void ScheduleTask(KIVO_Task* task, uintptr_t runArgument);
    void RunTasksNow(const std::set<uint32_t>& ids);
    void EnumerateTasks(KIVO_TaskCallback callback, uintptr_t context);
    // The scheduler thread's procedure. Its argument is the SchedulerState
    // block (see the rules there), null for none; exit code 0.
    static unsigned SchedulerThreadProc(void* state);

  private:
    SubscriptionRegistry registry;  // locks itself; see subscription_registry.h

    // The scheduler's block, shared with the scheduler thread. Set by
    // construction, reset by destruction, read-only in between.
    std::shared_ptr<SchedulerState> scheduler;
    // The members from `tasks` to `runNowPending` (but `schedulerThread`)
    // name the objects inside `scheduler`, with the guards given there. Only
    // the core's own operations use them; the scheduler thread goes through
    // the block.
    TaskTable& tasks;
    HANDLE (&waitHandles)[2];
    HANDLE schedulerThread = nullptr;  // written only by construction and destruction
    int64_t& nextDueTime;
    // Post through scheduler->Post; read directly only by construction and
    // destruction.
    std::unique_ptr<pool::pool_handle>& pool;
    boost::shared_mutex& taskLock;
    std::set<uint32_t>& runNow;

    // --- Task scheduling (task_registration.cpp, scheduler_thread.cpp) ---
    //
    // nextDueTime is the absolute time to which the timer was last armed for
    // stored tasks, 0 when no timed wake-up is armed. A run-now request is
    // kept apart from it: while runNowPending is set the timer is armed to
    // fire at once, and a timed registration appends its entry without
    // touching the timer (re-arming would cancel that wake-up); the scan that
    // serves the request re-arms to the earliest stored due time. A scan runs
    // the entries due by min(nextDueTime, now) and, while a request is
    // pending, the entries whose command ID is in runNow; no entry runs
    // before its due time unless a request lists its command ID.

    // A run-now request (also one with an empty set) that no scan has served
    // yet. guarded by taskLock (inside `scheduler`)
    bool& runNowPending;

    // One wake-up of the scheduler thread, on its block only: takes the due
    // entries out of the table under taskLock (exclusive) and re-arms the
    // timer, then posts them in registration order without the lock, then
    // takes the lock once more to let the posted ones go. A job that cannot
    // be built or posted ends the posting; that entry and the later ones go
    // back into the table in their places, a served run-now request becomes
    // pending again, and the timer is re-armed (RetryTime) so they are tried
    // again.
    static void ScanTasks(SchedulerState& state);
    // When a failed posting is tried again: kTaskJobRetryDelay after `now`,
    // or at `earliest` (the earliest due time of the entries that were not
    // due, 0 for none) when that comes sooner.
    static int64_t RetryTime(int64_t now, int64_t earliest);
    // Appends a timed task (its due time already absolute) under taskLock and
    // arms the timer when it is the earliest.
    void StoreTimedTask(const KIVO_Task& task, uintptr_t runArgument);
    // Stores the registrations and makes the run-now request that callbacks
    // of the outermost enumeration `frame` asked for; nothing for an inner
    // one. Called without taskLock.
    void ApplyDeferred(EnumerationFrame& frame);
    // Arms the block's timer, one-shot, to the absolute file time `dueTime`
    // (0: at once). The caller holds taskLock exclusively.
    static void ArmTimer(SchedulerState& state, int64_t dueTime);
    // The current system time plus the magnitude of `delay` (a negative due
    // time), as an absolute file time; saturates instead of overflowing.
    static int64_t AbsoluteDueTime(int64_t delay);
    // The current system time as a file time.
    static int64_t CurrentFileTime();

    // --- Lifecycle and delivery (task_manager_imp.cpp, command_delivery.cpp) ---

    // The scheduler thread's start routine: `reference` is a heap-held
    // std::shared_ptr<SchedulerState> that the thread owns from its creation.
    // Returns without a scan when disposeWithoutRunning is set; otherwise
    // runs SchedulerThreadProc with the block, then lets go of it.
    static unsigned SchedulerThreadStart(void* reference);
    // Disposes of what a failing constructor has built so far.
    void DisposeOnFailedConstruction();

    // The asynchronous delivery threads, with the count of deliveries that
    // still run, so that destruction can wait for them. Shared with every
    // delivery thread, so that a thread that outlives the wait still finds
    // it. Set by construction, read-only after (it locks itself).
    std::shared_ptr<DeliveryTracker> deliveries;
    // Bound of each wait of the destructor; written only by construction.
    const uint32_t shutdownWaitMs;
};

// How far ahead the scheduler thread retries a scan whose posting failed,
// in 100-ns units (100 ms).
constexpr int64_t kTaskJobRetryDelay = 100 * 10000;

namespace testing {
// Test seam: when set, the scheduler thread calls it after each timer
// wake-up and before the scan takes taskLock, so that a test can hold a
// wake-up between the two. Null outside tests.
inline std::atomic<void (*)()> schedulerWakeHook{nullptr};
// Test seam: when set, the scheduler thread calls it after each scan, with
// taskLock released and before it waits again. Null outside tests.
inline std::atomic<void (*)()> schedulerScannedHook{nullptr};

// What a destruction gave each of its waits, as it gave them: the bound of
// the wait for the scheduler thread, the deadline of the pool's shutdown and
// of the wait for delivery threads, and which waits ended by their bound.
struct DestructionWaits {
    std::chrono::steady_clock::time_point start;     // taken as the destruction began
    std::chrono::steady_clock::time_point deadline;  // shared by every wait
    uint32_t schedulerWaitMs = 0;
    bool schedulerEnded = false;  // the scheduler thread ended within its wait
    std::chrono::steady_clock::time_point poolDeadline;
    std::chrono::steady_clock::time_point deliveryDeadline;
    bool deliveriesEnded = false;  // no delivery ran any more within its wait
};
// Test seam: when set, a destruction fills it in. Null outside tests.
inline std::atomic<DestructionWaits*> destructionWaitsProbe{nullptr};
}  // namespace testing

}  // namespace broker

#endif  // BROKER_CORE_TASK_MANAGER_IMP_H_
