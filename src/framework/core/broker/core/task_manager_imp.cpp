// The broker core's construction and destruction, and the scheduler block's
// own operations (its teardown and the posting of jobs).
//
// Construction builds, in this order: the tables and locks, the worker pool,
// the scheduler thread (suspended), the stop event and the timer, and only
// then resumes the thread. Whatever cannot be had makes the constructor
// throw after it has disposed of everything built so far, the suspended
// thread included (it is resumed with disposeWithoutRunning set and ends
// without a scan).
//
// Destruction stops the scheduler thread, shuts the pool down, then waits for
// the delivery threads (the jobs that ran during the shutdown may have
// started some), and frees the tables. The scheduler wait and the pool's
// deadline are shutdownWaitMs each; the delivery wait has what is left of
// twice shutdownWaitMs, so that the whole destruction never waits longer. A
// scheduler thread that is still running then keeps its block, which it
// frees itself when it ends. Destruction that runs on one of the core's own
// delivery threads or workers does not wait for that thread.
#include "framework/core/broker/core/task_manager_imp.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <new>
#include <stdexcept>
#include <utility>

#include "framework/core/broker/core/delivery_tracker.h"
#include "framework/core/broker/core/test_hooks.h"
#include "framework/core/broker/core/worker_job_scope.h"
#include "framework/core/broker/pool/pool_core.h"
#include "platform/mutex_lock.h"
#include "platform/reader_lock.h"

namespace broker {

namespace {

constexpr uint32_t kWorkerCount = 10;
constexpr DWORD kResumeFailed = static_cast<DWORD>(-1);

void CloseAndClear(HANDLE& handle) {
    if (handle != nullptr) {
        CloseHandle(handle);
        handle = nullptr;
    }
}

// Shuts the pool down: queued jobs are dropped, running ones get until
// `deadline` (the pool's own deadline, from now, when that is earlier).
// Called from inside one of the pool's jobs (`onWorker`), the shutdown would
// wait for that very job: the queued jobs are dropped and the other running
// jobs waited for here, since they may still use the core, and the rest
// (ending and joining the workers, this one once its job has returned) runs
// on a thread of its own.
void RetirePool(std::unique_ptr<pool::pool_handle> retiring, bool onWorker,
                std::chrono::steady_clock::time_point deadline) {
    if (!retiring) return;
    if (!onWorker) {
        retiring.reset();
        return;
    }
    pool::pool_core& core = *retiring->core();
    core.drop_queued_jobs();
    while (core.running_job_count() > 1 && std::chrono::steady_clock::now() < deadline) {
        Sleep(1);
    }
    pool::pool_handle* handle = retiring.release();
    try {
        boost::thread([handle] { delete handle; }).detach();
    } catch (...) {
        delete handle;  // here then, waiting for this job up to the pool's deadline
    }
}

}  // namespace

SchedulerState::SchedulerState(TaskManagerImp* owner) : owner(owner), nodes(tasks.Store()) {}

SchedulerState::~SchedulerState() {
    // Still open only when the scheduler thread outlived the core's wait and
    // is the last to let go of the block.
    for (HANDLE& handle : waitHandles) CloseAndClear(handle);
    // A stored task is dropped without a run. Its attached message came to
    // the module with the registration and no run will release it now.
    tasks.ForEach([](KIVO_TaskEntry& entry) {
        if (entry.task.HasAttachedMessage())
            KIVO_Msg_DestroyDataHandle(&entry.task.attachedHandle());
        return true;
    });
}

// A job that is not queued stays the caller's: it destroys it, which
// releases the job's payload share and not its attached message, as for a job
// that the pool's shutdown drops. Pool errors leave as exceptions.
bool SchedulerState::Post(const pool::job_type& job) {
    platform::MutexLock hold(poolLock);
    if (!pool) return false;
    pool->schedule(job);
    return true;
}

bool SchedulerState::Post(pool::job_type&& job) {
    platform::MutexLock hold(poolLock);
    if (!pool) return false;
    // The queue takes the job over only once it has room for it.
    pool->schedule(std::move(job));
    return true;
}

// One lock of the pool's monitor for the whole batch; on std::bad_alloc
// nothing is queued and `jobs` are as they were.
bool SchedulerState::PostAll(pool::job_type* jobs, size_t n) {
    platform::MutexLock hold(poolLock);
    if (!pool) return false;
    pool->schedule_all(jobs, n);
    return true;
}

TaskManagerImp::TaskManagerImp(HostPort& host, uint32_t shutdownWaitMs)
    : host_(host),
      scheduler_(std::make_shared<SchedulerState>(this)),
      tasks_(scheduler_->tasks),
      waitHandles_(scheduler_->waitHandles),
      nextDueTime_(scheduler_->nextDueTime),
      pool_(scheduler_->pool),
      runNow_(scheduler_->runNow),
      runNowPending_(scheduler_->runNowPending),
      deliveries_(std::make_shared<DeliveryTracker>(
          host,
          [weak = std::weak_ptr<SchedulerState>(scheduler_)](const pool::job_type& job) {
              const std::shared_ptr<SchedulerState> state = weak.lock();
              return state != nullptr && state->Post(job);
          })),
      shutdownWaitMs_(shutdownWaitMs) {
    try {
        // The pool comes from an allocation that yields null instead of
        // throwing; its own construction may still throw.
        {
            pool::pool_handle* created = new (std::nothrow)
                pool::pool_handle(kWorkerCount, boost::posix_time::milliseconds(shutdownWaitMs));
            platform::MutexLock hold(scheduler_->poolLock);
            pool_.reset(created);
        }
        if (!pool_) throw std::runtime_error("broker core: no memory for the worker pool");

        // The thread owns a reference to the block from its creation on; the
        // start routine takes it over.
        std::shared_ptr<SchedulerState>* reference =
            new std::shared_ptr<SchedulerState>(scheduler_);
        const uintptr_t thread = _beginthreadex(nullptr, 0, &TaskManagerImp::SchedulerThreadStart,
                                                reference, CREATE_SUSPENDED, nullptr);
        if (thread == 0) {
            delete reference;
            throw std::runtime_error("broker core: the scheduler thread cannot be created");
        }
        schedulerThread_ = reinterpret_cast<HANDLE>(thread);

        waitHandles_[0] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        waitHandles_[1] = CreateWaitableTimerW(nullptr, FALSE, nullptr);
        if (waitHandles_[0] == nullptr || waitHandles_[1] == nullptr) {
            throw std::runtime_error("broker core: the stop event or the timer cannot be created");
        }

        if (ResumeThread(schedulerThread_) == kResumeFailed) {
            throw std::runtime_error("broker core: the scheduler thread cannot be resumed");
        }
    } catch (...) {
        DisposeOnFailedConstruction();
        throw;
    }
}

// Disposes of what a failing constructor has built so far.
void TaskManagerImp::DisposeOnFailedConstruction() {
    if (schedulerThread_ != nullptr) {
        // The thread has not run yet: let it start and end at once.
        scheduler_->disposeWithoutRunning.store(true, std::memory_order_release);
        if (ResumeThread(schedulerThread_) != kResumeFailed) {
            // It only drops its reference and returns.
            WaitForSingleObject(schedulerThread_, INFINITE);
        }
        CloseAndClear(schedulerThread_);
    }
    for (HANDLE& handle : waitHandles_) CloseAndClear(handle);
    std::unique_ptr<pool::pool_handle> retiring;
    {
        platform::MutexLock hold(scheduler_->poolLock);
        retiring = std::move(pool_);
    }
    retiring.reset();  // no job was posted: the workers are idle
    // The members (the block, the tracker, the tables) go with the failed
    // construction.
}

// `reference` is a heap-held std::shared_ptr<SchedulerState> that the thread
// owns from its creation. Returns without a scan when disposeWithoutRunning
// is set; otherwise runs SchedulerThreadProc with the block, then lets go.
unsigned TaskManagerImp::SchedulerThreadStart(void* reference) {
    std::shared_ptr<SchedulerState> state;
    {
        std::unique_ptr<std::shared_ptr<SchedulerState>> held(
            static_cast<std::shared_ptr<SchedulerState>*>(reference));
        if (held) state = std::move(*held);
    }
    if (!state || state->disposeWithoutRunning.load(std::memory_order_acquire)) return 0;
    unsigned code = 0;
    try {
        code = SchedulerThreadProc(state.get());
    } catch (...) {
        // Nothing may leave a thread's start routine; the thread ends and
        // timed tasks stay in the table, as after a failed wait.
        code = 0;
    }
    // `state` goes here: the block is freed when the core has gone first.
    return code;
}

TaskManagerImp::~TaskManagerImp() {
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    const std::chrono::steady_clock::time_point deadline =
        start + 2 * std::chrono::milliseconds(shutdownWaitMs_);
    test_hooks::DestructionWaits* const probe = test_hooks::destructionWaitsProbe.load();
    if (probe != nullptr) {
        probe->start = start;
        probe->deadline = deadline;
    }

    // The scheduler thread first, so that no task falls due once the host
    // has asked to stop. A thread that has not ended within the wait keeps
    // the block (and with it the stop event and the timer) alive until it
    // ends; only its handle is closed here.
    bool schedulerEnded = true;
    if (waitHandles_[0] != nullptr) {
        SetEvent(waitHandles_[0]);
        if (schedulerThread_ != nullptr) {
            if (probe != nullptr) probe->schedulerWaitMs = shutdownWaitMs_;
            schedulerEnded =
                WaitForSingleObject(schedulerThread_, shutdownWaitMs_) == WAIT_OBJECT_0;
            CloseAndClear(schedulerThread_);
        }
    }

    // The pool: taken out under poolLock, so that a late post finds it gone
    // instead of half destroyed, then shut down (queued jobs are dropped,
    // running ones get up to shutdownWaitMs).
    std::unique_ptr<pool::pool_handle> retiring;
    {
        platform::MutexLock hold(scheduler_->poolLock);
        retiring = std::move(pool_);
    }
    const std::chrono::steady_clock::time_point poolDeadline = std::min(
        deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(shutdownWaitMs_));
    if (probe != nullptr) {
        probe->schedulerEnded = schedulerEnded;
        probe->poolDeadline = poolDeadline;
    }
    RetirePool(std::move(retiring), WorkerJobScope::RunsFor(this), poolDeadline);

    // Delivery threads last: until they have ended, their subscribers may
    // still call back into the core (subscribe, deliver, schedule); a task
    // registered now is dropped with the table. The threads that have
    // finished are joined, so none of them is still on its way out of the
    // module's code when the module may be unloaded.
    if (probe != nullptr) probe->deliveryDeadline = deadline;
    const bool deliveriesEnded = deliveries_->WaitUntilNone(deadline);
    if (probe != nullptr) {
        probe->deliveriesEnded = deliveriesEnded;
        probe->deliveryWaitReturned = std::chrono::steady_clock::now();
    }
    deliveries_->JoinOrDetachAll();

    // The stop event and the timers, under taskLock: a registration arms the
    // timers under it.
    if (schedulerEnded) {
        platform::MutexLock lock(scheduler_->taskLock);
        for (HANDLE& handle : waitHandles_) CloseAndClear(handle);
    }

    // The tables: the task entries still stored are dropped without a run
    // (their payload shares are released) when this is the last reference.
    scheduler_.reset();
    // The registry and its lock go with the members.
}

// The subscription registry's operations, as interface 41 calls them.

void TaskManagerImp::Subscribe(uint32_t commandId, uint32_t order, const InterfacePair* pair) {
    if (pair == nullptr) return;
    registry_.Subscribe(commandId, order, pair->first, pair->second);
}

void TaskManagerImp::Unsubscribe(uint32_t commandId, uint32_t order, const InterfacePair* pair) {
    if (pair == nullptr) return;
    registry_.Unsubscribe(commandId, order, pair->first, pair->second);
}

void TaskManagerImp::CopySubscribers(uint32_t commandId, SubscriberList& out) {
    registry_.CopyTo(commandId, out);
}

size_t TaskManagerImp::CommandIdCount() {
    return registry_.CommandIdCount();
}

}  // namespace broker
