// TaskManagerImp: the broker core, the one object that holds all of the
// module's run-time state; TaskManager (interface 41) owns exactly one.
//
// What it holds: the subscription registry, the scheduler (the task table,
// the worker pool, the scheduler thread's block, see scheduler.h), the
// scheduler thread's handle and the delivery threads (DeliveryTracker). Every
// subscriber call leaves through the host port handed in at construction.
// All of its operations are defined in task_manager_imp.cpp.
//
// Threads: the host's calling threads (every operation), the scheduler thread
// (through the scheduler only), the pool's workers (RunTask) and the delivery
// threads. Construction and destruction run on one thread, with no other
// operation in progress.
//
// Locks, in order: the scheduler's taskLock, then its poolLock, then the
// pool's monitor; the registry's own lock is innermost. No lock is recursive,
// and none is held while code outside the module runs (the enumeration
// callback sees copies taken under taskLock, shared, and runs with it
// released). docs/design.md gives the reasoning.
#ifndef BROKER_CORE_TASK_MANAGER_IMP_H_
#define BROKER_CORE_TASK_MANAGER_IMP_H_

#include <stdint.h>

#include <memory>
#include <set>
#include <utility>

#include "broker/records.h"
#include "broker/task_callback.h"
#include "framework/core/broker/core/host_port.h"
#include "framework/core/broker/core/scheduler.h"
#include "framework/core/broker/core/subscription_registry.h"
#include "framework/core/broker/core/task_runner.h"
#include "platform/platform.h"

namespace broker {

// (module ID, interface ID) of a subscribing interface.
using InterfacePair = std::pair<uint32_t, uint32_t>;

class DeliveryTracker;

// Bound of each of destruction's waits (scheduler thread, running jobs).
constexpr uint32_t kShutdownWaitMs = 60000;

class TaskManagerImp : public TaskRunner {
  public:
    // Every subscriber call goes out through `host` (borrowed; it outlives
    // the core and its threads). Throws, leaving nothing behind, when the
    // pool, an event, a timer or the scheduler thread cannot be had.
    explicit TaskManagerImp(const HostPort& host, uint32_t shutdownWaitMs = kShutdownWaitMs);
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
    void RunTask(KIVO_Task& task, uintptr_t runArgument) override;

    // An enumeration callback may call these on its thread. A registration or
    // a run-now request made there is deferred until the outermost enumeration
    // returns; a nested enumeration lists the table without it.
    void ScheduleTask(KIVO_Task* task, uintptr_t runArgument);
    void RunTasksNow(const std::set<uint32_t>& ids);
    void EnumerateTasks(KIVO_TaskCallback callback, uintptr_t context);

  private:
    void DisposeOnFailedConstruction();

    const HostPort& host_;           // borrowed, see the constructor
    SubscriptionRegistry registry_;  // locks itself

    // Set by construction, reset by destruction; locks itself. Shared with
    // the scheduler thread, which may outlive the core (see scheduler.h).
    std::shared_ptr<Scheduler> scheduler_;
    HANDLE schedulerThread_ = nullptr;  // construction and destruction only

    std::shared_ptr<DeliveryTracker> deliveries_;  // locks itself
    const uint32_t shutdownWaitMs_;
};

}  // namespace broker

#endif  // BROKER_CORE_TASK_MANAGER_IMP_H_
