// TaskManagerImp: the broker core, the one object that holds all of the
// module's run-time state. TaskManager (interface 41) creates exactly one,
// forwards every command to one of its operations and destroys it.
//
// Owns: the subscription registry, the task table with the run-now set and
// the next due time, the scheduler thread with its stop event and waitable
// timer, and the worker pool.
//
// Threads: the host's calling threads (every operation), the scheduler thread
// (SchedulerThreadProc), the pool's workers (RunTask) and the asynchronous
// delivery threads. Construction and destruction run on one thread, with no
// other operation in progress.
//
// Locks: registryLock guards the registry; taskLock guards the task table,
// the run-now state, nextDueTime and every arming of the timer. No operation
// holds both. taskLock is taken before the pool's own monitor (the scheduler
// thread posts jobs while it holds taskLock). No lock is held while a
// subscriber or any other code outside the module is called, except the
// enumeration callback, which runs under taskLock in shared mode. Neither
// lock is recursive.
#ifndef BROKER_CORE_TASK_MANAGER_IMP_H_
#define BROKER_CORE_TASK_MANAGER_IMP_H_

#include <stdint.h>

#include <boost/thread/shared_mutex.hpp>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "broker/records.h"
#include "broker/task_callback.h"
#include "framework/core/broker/pool/pool.h"
#include "platform/platform.h"

namespace broker {

// One subscriber of one command ID under one order key.
struct SubscriberEntry {
    uint32_t moduleId;
    uint32_t interfaceId;
    uint32_t refCount;
};

// A command ID's subscribers by order key, ascending: the calling order.
using SubscriberList = std::map<uint32_t, SubscriberEntry>;
// Command ID -> its subscribers.
using Registry = std::map<uint32_t, SubscriberList>;
// (module ID, interface ID) of a subscribing interface.
using InterfacePair = std::pair<uint32_t, uint32_t>;

class TaskManagerImp {
public:
    // Builds the pool, the stop event, the timer and the scheduler thread.
    // Throws when any of them cannot be had; nothing is left behind then.
    TaskManagerImp();
    virtual ~TaskManagerImp();

    TaskManagerImp(const TaskManagerImp&) = delete;
    TaskManagerImp& operator=(const TaskManagerImp&) = delete;

    // Subscription registry.
    void Subscribe(uint32_t commandId, uint32_t order, const InterfacePair* pair);
    void Unsubscribe(uint32_t commandId, uint32_t order, const InterfacePair* pair);
    void CopySubscribers(uint32_t commandId, SubscriberList& out);

    // Command delivery. `reply` is the caller's 72-byte reply area, or null.
    void DeliverCommand(const KIVO_CommandRecord* record, void* reply);
    // One run of a task, on a worker: the task job's own copy of the record.
    void RunTask(KIVO_Task& task, uintptr_t runArgument);

    // Task scheduling.
    void ScheduleTask(KIVO_Task* task, uintptr_t runArgument);
    void RunTasksNow(const std::set<uint32_t>& ids);
    void EnumerateTasks(KIVO_TaskCallback callback, uintptr_t context);
    static unsigned SchedulerThreadProc(void* core);

private:
    Registry registry;               // guarded by registryLock
    boost::shared_mutex registryLock;

    std::vector<KIVO_TaskEntry> tasks;  // guarded by taskLock
    // {stop event, timer}: waited on together, the stop event at index 0.
    // Written only by construction and destruction; the timer is armed
    // under taskLock.
    HANDLE waitHandles[2] = {nullptr, nullptr};
    HANDLE schedulerThread = nullptr;  // written only by construction and destruction
    int64_t nextDueTime = 0;           // guarded by taskLock
    // Written only by construction and destruction; schedule() takes the
    // pool's own monitor.
    std::unique_ptr<pool::pool_handle> pool;
    boost::shared_mutex taskLock;
    std::set<uint32_t> runNow;  // guarded by taskLock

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
    // yet. guarded by taskLock
    bool runNowPending = false;

    // One wake-up of the scheduler thread: takes taskLock exclusively, posts
    // the due entries in table order and re-arms the timer. A job that cannot
    // be built or posted ends the posting; that entry and the later ones stay
    // in the table, a pending run-now request stays pending, and the timer is
    // re-armed kTaskJobRetryDelay ahead so they are tried again.
    void ScanTasks();
    // Arms the timer, one-shot, to the absolute file time `dueTime` (0: at
    // once). The caller holds taskLock exclusively.
    void ArmTimer(int64_t dueTime);
    // The current system time plus the magnitude of `delay` (a negative due
    // time), as an absolute file time; saturates instead of overflowing.
    static int64_t AbsoluteDueTime(int64_t delay);
};

// How far ahead the scheduler thread retries a scan whose posting failed,
// in 100-ns units (100 ms).
constexpr int64_t kTaskJobRetryDelay = 100 * 10000;

}  // namespace broker

#endif  // BROKER_CORE_TASK_MANAGER_IMP_H_
