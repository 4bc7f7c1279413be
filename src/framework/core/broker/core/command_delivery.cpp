// Command delivery: DeliverCommand (synchronous on the caller's thread, or
// asynchronous on a delivery thread), RunTask (one run of a task on a
// worker), and the fan-out that both use.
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
#include "framework/core/broker/core/command_delivery.h"

#include <string.h>

#include <memory>

#include "framework/core/broker/core/delivery_tracker.h"
#include "framework/core/broker/core/task_manager_imp.h"
#include "framework/core/broker/core/worker_job_scope.h"

namespace broker {

namespace {

// Releases a message share when it goes out of scope, unless it has been
// emptied before (the library empties a handle that it destroys).
class ShareRelease {
  public:
    explicit ShareRelease(KIVO_DataHandle& handle) : handle_(handle) {}
    ~ShareRelease() {
        if (handle_.words[2] != 0) KIVO_Msg_DestroyDataHandle(&handle_);
    }
    ShareRelease(const ShareRelease&) = delete;
    ShareRelease& operator=(const ShareRelease&) = delete;

  private:
    KIVO_DataHandle& handle_;
};

// One asynchronous delivery queued on the worker pool because no delivery
// thread could be had. Shared by the copies of its job; the share of the
// message is released by the run, or by the last copy of a job that the
// pool drops unrun.
class PooledDelivery {
  public:
    PooledDelivery(std::unique_ptr<CallableCommandHandler>&& handler, const TaskManagerImp* core)
        : handler_(std::move(handler)), core_(core) {}
    ~PooledDelivery() {
        if (!ran_) ShareRelease release(handler_->record.dataHandle);
    }
    PooledDelivery(const PooledDelivery&) = delete;
    PooledDelivery& operator=(const PooledDelivery&) = delete;

    void Run() {
        WorkerJobScope onWorker(core_);
        ran_ = true;  // the handler's call releases the share, also when it throws
        (*handler_)();
    }

  private:
    std::unique_ptr<CallableCommandHandler> handler_;
    const TaskManagerImp* const core_;  // compared only, never dereferenced
    bool ran_ = false;  // written by the one worker that runs the job, before the copies go
};

// Queues `handler`'s delivery on the pool; when that cannot be done, the
// delivery is dropped. Either way the share in `handler`'s record is taken
// care of.
void PostDelivery(SchedulerState& scheduler, const TaskManagerImp* core,
                  std::unique_ptr<CallableCommandHandler>&& handler) {
    std::shared_ptr<PooledDelivery> delivery;
    try {
        delivery = std::make_shared<PooledDelivery>(std::move(handler), core);
    } catch (...) {
        if (handler) ShareRelease release(handler->record.dataHandle);
        return;
    }
    // From here on `delivery` owns the share: a job that is not queued
    // releases it with `delivery`.
    try {
        scheduler.Post([delivery] { delivery->Run(); });
    } catch (...) {
    }
}

}  // namespace

void FanOut(HostPort& host, const SubscriberSnapshot* subscribers, uint32_t commandId, void* input,
            void* output) {
    if (subscribers == nullptr) return;
    for (const SnapshotEntry& item : *subscribers) {
        host.Send(item.entry.moduleId, item.entry.interfaceId, commandId, input, output);
    }
}

CallableCommandHandler::CallableCommandHandler(const KIVO_CommandRecord& source) {
    Load(source);
}

CallableCommandHandler::CallableCommandHandler() {
    memset(&record, 0, sizeof(record));
    memset(reply, 0, sizeof(reply));
}

void CallableCommandHandler::Load(const KIVO_CommandRecord& source) {
    memcpy(&record, &source, sizeof(record));
    record.dataHandle = KIVO_DataHandle{};
    KIVO_Msg_ShareDataHandle(source.dataHandle, &record.dataHandle);
    // Nobody has written the reply yet: the caller never receives stale bytes.
    memset(reply, 0, sizeof(reply));
}

void CallableCommandHandler::operator()() {
    ShareRelease release(record.dataHandle);
    if (host != nullptr) FanOut(*host, subscribers.get(), record.commandId, &record, reply);
}

void TaskManagerImp::DeliverCommand(const KIVO_CommandRecord* record, void* reply) {
    if (record == nullptr) return;

    if (record->deliveryMode == 1) {
        CallableCommandHandler handler(*record);
        {
            const SubscriptionRegistry::Pin pin(registry_);
            ShareRelease release(handler.record.dataHandle);
            FanOut(host_, pin.Find(handler.record.commandId), handler.record.commandId,
                   &handler.record, handler.reply);
        }
        if (reply != nullptr) memcpy(reply, handler.reply, sizeof(handler.reply));
        return;
    }

    // Asynchronous: the one copy of the record goes to a delivery thread,
    // else to a job of the worker pool, else nowhere. The reply area is not
    // written.
    std::shared_ptr<const SubscriberSnapshot> subscribers;
    {
        const SubscriptionRegistry::Pin pin(registry_);
        subscribers = pin.Share(record->commandId);
    }
    if (deliveries_->Dispatch(*record, subscribers)) return;
    std::unique_ptr<CallableCommandHandler> job(new CallableCommandHandler(*record));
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

}  // namespace broker
