// TaskManagerImp: the broker core, the one object that holds all of the
// module's run-time state; TaskManager (interface 41) owns exactly one.
//
// Where its operations live:
//   task_manager_imp.cpp   construction, destruction, the registry operations,
//                          SchedulerState's own operations (Post)
//   command_delivery.cpp   DeliverCommand, RunTask
//   task_registration.cpp  ScheduleTask, StoreTimedTask, ArmTimer, due times
//   scheduler_thread.cpp   SchedulerThreadProc, ScanTasks, RunTasksNow,
//                          EnumerateTasks, ApplyDeferred
//
// Threads: the host's calling threads (every operation), the scheduler thread,
// the pool's workers (RunTask) and the delivery threads. Construction and
// destruction run on one thread, with no other operation in progress.
//
// Locks, in order: taskLock, then poolLock, then the pool's monitor; the
// registry's own lock is innermost. No lock is recursive, and none is held
// while code outside the module runs (the enumeration callback sees copies
// taken under taskLock, shared, and runs with it released). docs/design.md
// gives the reasoning.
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
#include "platform/mutex.h"
#include "platform/platform.h"
#include "platform/thread_annotations.h"

namespace broker {

// (module ID, interface ID) of a subscribing interface.
using InterfacePair = std::pair<uint32_t, uint32_t>;

class TaskManagerImp;
class DeliveryTracker;
class EnumerationFrame;

// Bound of each of destruction's waits (scheduler thread, running jobs).
constexpr uint32_t kShutdownWaitMs = 60000;
// How far ahead a scan whose posting failed is retried (100-ns units).
constexpr int64_t kTaskJobRetryDelay = 100 * 10000;

// The state the scheduler thread uses, shared by the core and the thread so
// that it outlives the core when the thread outlasts the destructor's wait.
// The thread reaches it only through this block, never through the core.
struct SchedulerState {
    explicit SchedulerState(TaskManagerImp* owner);
    ~SchedulerState();  // frees the entries, closes the handles still open
    SchedulerState(const SchedulerState&) = delete;
    SchedulerState& operator=(const SchedulerState&) = delete;

    // Queue on the pool; false, nothing queued, once the pool is gone. Take
    // poolLock, then the pool's monitor; taskLock may be held.
    bool Post(const pool::job_type& job) EXCLUDES(poolLock);
    bool Post(pool::job_type&& job) EXCLUDES(poolLock);
    bool PostAll(pool::job_type* jobs, size_t n) EXCLUDES(poolLock);

    TaskManagerImp* const owner;  // the jobs' owner value; never dereferenced here

    TaskTable tasks GUARDED_BY(taskLock);
    // The store of the table's nodes, fixed for the table's life; it locks
    // itself (its lock innermost, taken alone or under taskLock), so that
    // entries are built and let go without taskLock.
    TaskNodeStore* const nodes;
    std::vector<TaskTable::Node*> batch;  // scheduler thread only
    std::vector<pool::job_type> jobs;     // scheduler thread only
    // {stop event, timer}; set while the thread does not run.
    HANDLE waitHandles[2] = {nullptr, nullptr};
    int64_t nextDueTime GUARDED_BY(taskLock) = 0;
    std::unique_ptr<pool::pool_handle> pool GUARDED_BY(poolLock);
    platform::BasicMutex<boost::shared_mutex> taskLock ACQUIRED_BEFORE(poolLock);
    std::set<uint32_t> runNow GUARDED_BY(taskLock);
    bool runNowPending GUARDED_BY(taskLock) = false;
    platform::BasicMutex<boost::mutex> poolLock;
    // Atomic, no lock: set once by a failing constructor.
    std::atomic<bool> disposeWithoutRunning{false};
};

class TaskManagerImp {
  public:
    // Throws, leaving nothing behind, when the pool, an event, a timer or the
    // scheduler thread cannot be had.
    explicit TaskManagerImp(uint32_t shutdownWaitMs = kShutdownWaitMs);
    // Waits at most 2 x shutdownWaitMs, never for the thread it runs on.
    virtual ~TaskManagerImp();

    TaskManagerImp(const TaskManagerImp&) = delete;
    TaskManagerImp& operator=(const TaskManagerImp&) = delete;

    void Subscribe(uint32_t commandId, uint32_t order, const InterfacePair* pair);
    void Unsubscribe(uint32_t commandId, uint32_t order, const InterfacePair* pair);
    void CopySubscribers(uint32_t commandId, SubscriberList& out);
    size_t CommandIdCount();

    // `reply`: the caller's 72-byte reply area, or null.
    void DeliverCommand(const KIVO_CommandRecord* record, void* reply);
    void RunTask(KIVO_Task& task, uintptr_t runArgument);

    // An enumeration callback may call these on its thread. A registration or
    // a run-now request made there is deferred until the outermost enumeration
    // returns; a nested enumeration lists the table without it.
    void ScheduleTask(KIVO_Task* task, uintptr_t runArgument);
    void RunTasksNow(const std::set<uint32_t>& ids);
    void EnumerateTasks(KIVO_TaskCallback callback, uintptr_t context);
    // Argument: the SchedulerState block (null for none).
    static unsigned SchedulerThreadProc(void* state);

  private:
    static void ScanTasks(SchedulerState& state) EXCLUDES(state.taskLock);
    static int64_t RetryTime(int64_t now, int64_t earliest);
    void StoreTimedTask(const KIVO_Task& task, uintptr_t runArgument)
        EXCLUDES(scheduler_->taskLock);
    void ApplyDeferred(EnumerationFrame& frame) EXCLUDES(scheduler_->taskLock);
    static void ArmTimer(SchedulerState& state, int64_t dueTime) REQUIRES(state.taskLock);
    static int64_t AbsoluteDueTime(int64_t delay);
    static int64_t CurrentFileTime();
    static unsigned SchedulerThreadStart(void* reference);
    void DisposeOnFailedConstruction();

    SubscriptionRegistry registry_;  // locks itself

    // Set by construction, reset by destruction. The references name objects
    // inside it, with the guards given there.
    std::shared_ptr<SchedulerState> scheduler_;
    TaskTable& tasks_ GUARDED_BY(scheduler_->taskLock);
    HANDLE (&waitHandles_)[2];
    HANDLE schedulerThread_ = nullptr;  // construction and destruction only
    int64_t& nextDueTime_ GUARDED_BY(scheduler_->taskLock);
    // Posts go through scheduler_->Post.
    std::unique_ptr<pool::pool_handle>& pool_ GUARDED_BY(scheduler_->poolLock);
    std::set<uint32_t>& runNow_ GUARDED_BY(scheduler_->taskLock);
    bool& runNowPending_ GUARDED_BY(scheduler_->taskLock);

    std::shared_ptr<DeliveryTracker> deliveries_;  // locks itself
    const uint32_t shutdownWaitMs_;
};

}  // namespace broker

#endif  // BROKER_CORE_TASK_MANAGER_IMP_H_
