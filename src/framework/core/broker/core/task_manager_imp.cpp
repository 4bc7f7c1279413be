// The broker core: construction and destruction, the registry operations,
// command delivery, task runs and task registration.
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
//
// Every delivery fans out over the subscriber snapshot that is current when
// it starts (SubscriptionRegistry::Pin); no lock is held while a subscriber
// runs, so subscribers may call back into the module, also from inside a
// synchronous delivery on the same thread.
//
// An asynchronous delivery never runs on the caller's thread, which may hold
// a lock of its own (an enumeration callback holds taskLock): when no
// delivery thread can be had (DeliveryTracker), the delivery becomes a job of
// the worker pool; when that cannot be had either (the pool is gone at
// destruction, or no memory), the delivery is dropped and its message share
// released.
//
// A task due at once goes straight to the worker pool; a timed task is
// copied into the scheduler's table, which arms the timer when the task is
// the earliest one or nothing is armed.
#include "framework/core/broker/core/task_manager_imp.h"

#include <string.h>

#include <boost/thread/thread.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "framework/core/broker/core/command_delivery.h"
#include "framework/core/broker/core/delivery_tracker.h"
#include "framework/core/broker/core/enumeration_frame.h"
#include "framework/core/broker/core/share_release.h"
#include "framework/core/broker/core/task_job.h"
#include "framework/core/broker/core/test_hooks.h"
#include "framework/core/broker/core/worker_job_scope.h"
#include "framework/core/broker/pool/pool_core.h"
#include "framework/core/broker/trace/slice_chain.h"
#include "framework/core/broker/trace/trace_phases.h"
#include "framework/core/broker/trace/trace_span.h"

namespace broker {

namespace {

constexpr uint32_t kWorkerCount = 10;
constexpr DWORD kResumeFailed = static_cast<DWORD>(-1);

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

TaskManagerImp::TaskManagerImp(const HostPort& host, uint32_t shutdownWaitMs)
    : host_(host),
      scheduler_(std::make_shared<Scheduler>(this)),
      deliveries_(std::make_shared<DeliveryTracker>(
          host,
          [weak = std::weak_ptr<Scheduler>(scheduler_)](const pool::job_type& job) {
              const std::shared_ptr<Scheduler> state = weak.lock();
              return state != nullptr && state->Post(job);
          })),
      shutdownWaitMs_(shutdownWaitMs) {
    try {
        if (!scheduler_->CreatePool(kWorkerCount, shutdownWaitMs)) {
            throw std::runtime_error("broker core: no memory for the worker pool");
        }

        schedulerThread_ = Scheduler::CreateSuspendedThread(scheduler_);
        if (schedulerThread_ == nullptr) {
            throw std::runtime_error("broker core: the scheduler thread cannot be created");
        }

        if (!scheduler_->CreateWaitHandles()) {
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
        scheduler_->DisposeWithoutRunning();
        if (ResumeThread(schedulerThread_) != kResumeFailed) {
            // It only drops its reference and returns.
            WaitForSingleObject(schedulerThread_, INFINITE);
        }
        CloseHandle(schedulerThread_);
        schedulerThread_ = nullptr;
    }
    scheduler_->CloseWaitHandles();
    std::unique_ptr<pool::pool_handle> retiring = scheduler_->TakePool();
    retiring.reset();  // no job was posted: the workers are idle
    // The members (the block, the tracker, the tables) go with the failed
    // construction.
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
    trace::TracePhases teardown;
    teardown.Begin("teardown: scheduler thread", shutdownWaitMs_);
    bool schedulerEnded = true;
    if (scheduler_->SignalStop()) {
        if (schedulerThread_ != nullptr) {
            if (probe != nullptr) probe->schedulerWaitMs = shutdownWaitMs_;
            schedulerEnded =
                WaitForSingleObject(schedulerThread_, shutdownWaitMs_) == WAIT_OBJECT_0;
            CloseHandle(schedulerThread_);
            schedulerThread_ = nullptr;
        }
    }

    // The pool: taken out under poolLock, so that a late post finds it gone
    // instead of half destroyed, then shut down (queued jobs are dropped,
    // running ones get up to shutdownWaitMs).
    teardown.Begin("teardown: worker pool", shutdownWaitMs_);
    std::unique_ptr<pool::pool_handle> retiring = scheduler_->TakePool();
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
    teardown.Begin("teardown: delivery threads");
    if (probe != nullptr) probe->deliveryDeadline = deadline;
    const bool deliveriesEnded = deliveries_->WaitUntilNone(deadline);
    if (probe != nullptr) {
        probe->deliveriesEnded = deliveriesEnded;
        probe->deliveryWaitReturned = std::chrono::steady_clock::now();
    }
    deliveries_->JoinOrDetachAll();

    // The stop event and the timers, under taskLock: a registration arms the
    // timers under it.
    if (schedulerEnded) scheduler_->CloseWaitHandles();

    // The tables: the task entries still stored are dropped without a run
    // (their payload shares are released) when this is the last reference.
    teardown.Begin("teardown: tables");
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

void TaskManagerImp::DeliverCommand(const KIVO_CommandRecord* record, void* reply) {
    if (record == nullptr) return;

    if (record->deliveryMode == 1) {
        // The delivery's slice, holding a slice per subscriber call.
        trace::SliceChain calls("call", "deliver sync", trace::CommandIds(record->commandId),
                                record->text, sizeof(record->text));
        CallableCommandHandler handler(*record);
        {
            const SubscriptionRegistry::Pin pin(registry_);
            ShareRelease release(handler.record.dataHandle);
            FanOut(host_, pin.Find(handler.record.commandId), handler.record.commandId,
                   &handler.record, handler.reply, &calls);
        }
        if (reply != nullptr) memcpy(reply, handler.reply, sizeof(handler.reply));
        return;
    }

    // Asynchronous: the one copy of the record goes to a delivery thread,
    // else to a job of the worker pool, else nowhere. The reply area is not
    // written.
    trace::Span dispatch("deliver async", trace::CommandIds(record->commandId));
    dispatch.SetText(record->text, sizeof(record->text));
    std::shared_ptr<const SubscriberSnapshot> subscribers;
    {
        const SubscriptionRegistry::Pin pin(registry_);
        subscribers = pin.Share(record->commandId);
    }
    uint64_t traceFlow = 0;
    if (deliveries_->Dispatch(*record, subscribers, &traceFlow)) return;
    std::unique_ptr<CallableCommandHandler> job(new CallableCommandHandler(*record, traceFlow));
    job->subscribers = std::move(subscribers);
    job->host = &host_;
    PostDelivery(*scheduler_, this, std::move(job));
}

void TaskManagerImp::RunTask(KIVO_Task& task, uintptr_t runArgument) {
    WorkerJobScope onWorker(this);
    // The attached message is released once the run is over, also when the
    // run ends by an exception.
    ShareRelease release(task.attachedHandle());
    const SubscriptionRegistry::Pin pin(registry_);
    FanOut(host_, pin.Find(task.commandId), task.commandId, &task,
           reinterpret_cast<void*>(runArgument));
}

void TaskManagerImp::ScheduleTask(KIVO_Task* task, uintptr_t runArgument) {
    if (task == nullptr) return;
    trace::Span registration("schedule task", trace::CommandIds(task->commandId));
    registration.SetText(task->text, sizeof(task->text));

    if (task->dueTime != 0) {
        // A delay becomes the absolute time it ends at, in the caller's record too.
        if (task->dueTime < 0) task->dueTime = Scheduler::AbsoluteDueTime(task->dueTime);
        if (registration.active())  // from now, in ms of 100-ns units
            registration.SetValue(trace::ValueKind::DueInMs,
                                  (task->dueTime - Scheduler::AbsoluteDueTime(0)) / 10000);
        // From inside an enumeration callback on this thread: stored once
        // the enumeration has let go of the task lock.
        if (EnumerationFrame* frame = EnumerationFrame::Of(scheduler_.get())) {
            frame->timed.emplace_back(*task, runArgument);
            return;
        }
        scheduler_->StoreTimedTask(*task, runArgument);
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

void TaskManagerImp::RunTasksNow(const std::set<uint32_t>& ids) {
    scheduler_->RunTasksNow(ids);
}

void TaskManagerImp::EnumerateTasks(KIVO_TaskCallback callback, uintptr_t context) {
    scheduler_->EnumerateTasks(callback, context);
}

}  // namespace broker
