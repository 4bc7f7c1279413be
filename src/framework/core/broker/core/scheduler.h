// Scheduler: the broker core's timed tasks and the thread that runs them
// when they fall due. It holds the task table, the worker pool that runs the
// jobs of due tasks (and every other job of the core), the stop event and
// the timer, and the scheduler thread's procedure: each timer expiry is one
// scan, which takes the due entries out of the table, posts their jobs and
// re-arms the timer for the rest. Registrations of timed tasks, run-now
// requests and enumerations of the table come through it as well.
//
// Ownership: TaskManagerImp owns the scheduler through a shared pointer; the
// scheduler thread holds a second one from its creation, so that the block
// outlives the core when the thread outlasts the core's wait for it. The
// thread reaches the scheduler only, never the core; the jobs name the
// core's task runner, borrowed.
//
// Threads: the host's calling threads (registration, run-now, enumeration,
// posting), the scheduler thread (ThreadProc, the scans), the pool's workers
// and delivery threads (posting). The core's construction and destruction
// run the lifecycle steps (CreatePool ... CloseWaitHandles) on one thread.
//
// Locks, in order: taskLock_ (shared for enumeration, exclusive otherwise),
// then poolLock_, then the pool's monitor; the node store's lock innermost.
// None is held while code outside the module runs, the enumeration
// callback included (it is shown entries listed under taskLock_, shared,
// whose nodes the enumeration holds in the store).
#ifndef BROKER_CORE_SCHEDULER_H_
#define BROKER_CORE_SCHEDULER_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <memory>
#include <set>
#include <vector>

#include "broker/records.h"
#include "broker/task_callback.h"
#include "framework/core/broker/core/task_runner.h"
#include "framework/core/broker/core/task_table.h"
#include "framework/core/broker/pool/pool.h"
#include "platform/mutex.h"
#include "platform/platform.h"
#include "platform/thread_annotations.h"

namespace broker {

class EnumerationFrame;

// How far ahead a scan whose posting failed is retried (100-ns units).
constexpr int64_t kTaskJobRetryDelay = 100 * 10000;

class Scheduler {
  public:
    // The jobs of due tasks run on `runner` (borrowed; it outlives the pool).
    explicit Scheduler(TaskRunner* runner);
    ~Scheduler();  // frees the entries, closes the handles still open
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The lifecycle steps of the owning core, in the order construction
    // takes them. CreatePool: false when there is no memory for the pool
    // (its own construction may throw).
    bool CreatePool(uint32_t workers, uint32_t shutdownWaitMs) BROKER_EXCLUDES(poolLock_);
    // The scheduler thread, suspended, holding its own reference to `self`;
    // null when it cannot be created.
    static HANDLE CreateSuspendedThread(const std::shared_ptr<Scheduler>& self);
    // The stop event and the timer; false when either cannot be had.
    bool CreateWaitHandles();
    // For a thread that must end without a scan when it is resumed.
    void DisposeWithoutRunning();
    // Signals the stop event; false when there is none.
    bool SignalStop();
    // The pool, taken out under poolLock_: a late post finds it gone instead
    // of half destroyed.
    std::unique_ptr<pool::pool_handle> TakePool() BROKER_EXCLUDES(poolLock_);
    // Closes the stop event and the timer, under taskLock_ (a registration
    // arms the timer under it).
    void CloseWaitHandles() BROKER_EXCLUDES(taskLock_);

    // Queue on the pool; false, nothing queued, once the pool is gone. Take
    // poolLock_, then the pool's monitor; taskLock_ may be held.
    bool Post(const pool::job_type& job) BROKER_EXCLUDES(poolLock_);
    bool Post(pool::job_type&& job) BROKER_EXCLUDES(poolLock_);
    bool PostAll(pool::job_type* jobs, size_t n) BROKER_EXCLUDES(poolLock_);

    // Copies a timed task into the table and arms the timer when it is the
    // earliest one or nothing is armed. Throws std::bad_alloc with nothing
    // stored.
    void StoreTimedTask(const KIVO_Task& task, uintptr_t runArgument) BROKER_EXCLUDES(taskLock_);
    // Not BROKER_EXCLUDES(taskLock_): an enumeration callback may call these on
    // its thread with taskLock_ held shared. A run-now request is deferred
    // until the enumeration lets it go; a nested enumeration shares it.
    void RunTasksNow(const std::set<uint32_t>& ids);
    void EnumerateTasks(KIVO_TaskCallback callback, uintptr_t context);

    // The absolute time (100-ns units of the system clock) at which a delay
    // of `delay` (negative) ends; INT64_MAX when it lies beyond.
    static int64_t AbsoluteDueTime(int64_t delay);
    // The thread's loop over {stop event, timer}. Argument: the scheduler
    // (null for none).
    static unsigned ThreadProc(void* scheduler);

  private:
    static unsigned ThreadStart(void* reference);
    void ScanTasks() BROKER_EXCLUDES(taskLock_);
    size_t PostBatch();
    static int64_t RetryTime(int64_t now, int64_t earliest);
    void ArmTimer(int64_t dueTime) BROKER_REQUIRES(taskLock_);
    static int64_t CurrentFileTime();
    void ApplyDeferred(EnumerationFrame& frame) BROKER_EXCLUDES(taskLock_);
    // Why the thread woke, for the trace: what armed the timer last.
    const char* WakeReason() BROKER_EXCLUDES(taskLock_);

    TaskRunner* const runner_;  // the jobs' runner; never dereferenced here

    TaskTable tasks_ BROKER_GUARDED_BY(taskLock_);
    // The store of the table's nodes, fixed for the table's life; it locks
    // itself (its lock innermost, taken alone or under taskLock_), so that
    // entries are built and let go without taskLock_.
    TaskNodeStore* const nodes_;
    std::vector<TaskTable::Node*> batch_;  // scheduler thread only
    std::vector<pool::job_type> jobs_;     // scheduler thread only
    // {stop event, timer}; written by the lifecycle steps while the thread
    // does not run, read by the thread.
    HANDLE waitHandles_[2] = {nullptr, nullptr};
    int64_t nextDueTime_ BROKER_GUARDED_BY(taskLock_) = 0;
    std::unique_ptr<pool::pool_handle> pool_ BROKER_GUARDED_BY(poolLock_);
    platform::BasicMutex<boost::shared_mutex> taskLock_ BROKER_ACQUIRED_BEFORE(poolLock_);
    std::set<uint32_t> runNow_ BROKER_GUARDED_BY(taskLock_);
    bool runNowPending_ BROKER_GUARDED_BY(taskLock_) = false;
    // A scan re-armed the timer to a time already past: the next wake-up is
    // that re-arming's (the trace's reason for it).
    bool rearmedPast_ BROKER_GUARDED_BY(taskLock_) = false;
    platform::BasicMutex<boost::mutex> poolLock_;
    // Atomic, no lock: set once by a failing construction of the core.
    std::atomic<bool> disposeWithoutRunning_{false};
};

}  // namespace broker

#endif  // BROKER_CORE_SCHEDULER_H_
