// Command delivery: the fan-out that every delivery and task run uses
// (TaskManagerImp::DeliverCommand, synchronous on the caller's thread or
// asynchronous on a delivery thread, and TaskManagerImp::RunTask, one run of
// a task on a worker), the handler that carries one delivery, and the
// posting of an asynchronous delivery to the worker pool when no delivery
// thread can be had: when that cannot be done either (the pool is gone at
// destruction, or no memory), the delivery is dropped and its message share
// released.
#include "framework/core/broker/core/command_delivery.h"

#include <string.h>

#include <memory>

#include "framework/core/broker/core/scheduler.h"
#include "framework/core/broker/core/share_release.h"
#include "framework/core/broker/core/worker_job_scope.h"
#include "framework/core/broker/trace/slice_chain.h"
#include "framework/core/broker/trace/trace_span.h"

namespace broker {

namespace {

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

}  // namespace

void PostDelivery(Scheduler& scheduler, const TaskManagerImp* core,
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

void FanOut(const HostPort& host, const SubscriberSnapshot* subscribers, uint32_t commandId,
            void* input, void* output, trace::SliceChain* chain, const CallsDone& done) {
    if (subscribers == nullptr || subscribers->empty()) {
        if (done.function != nullptr) done.function(done.context);
        return;
    }
    const SnapshotEntry* const last = &subscribers->back();
    // One slice per call, each ending where the next begins; a call that
    // throws still has its slice.
    trace::SliceChain own(chain == nullptr ? "call" : nullptr);
    trace::SliceChain& calls = chain != nullptr ? *chain : own;
    calls.Start();
    for (const SnapshotEntry& item : *subscribers) {
        calls.Begin(trace::Ids{item.entry.moduleId, item.entry.interfaceId, commandId});
        host.Send(item.entry.moduleId, item.entry.interfaceId, commandId, input, output);
        calls.End();
        // Before the slices of the calls are recorded.
        if (&item == last && done.function != nullptr) done.function(done.context);
    }
}

CallableCommandHandler::CallableCommandHandler(const KIVO_CommandRecord& source,
                                               uint64_t traceFlow) {
    Load(source, traceFlow);
}

CallableCommandHandler::CallableCommandHandler() {
    memset(&record, 0, sizeof(record));
    memset(reply, 0, sizeof(reply));
}

void CallableCommandHandler::Load(const KIVO_CommandRecord& source, uint64_t flow) {
    memcpy(&record, &source, sizeof(record));
    record.dataHandle = KIVO_DataHandle{};
    KIVO_Msg_ShareDataHandle(source.dataHandle, &record.dataHandle);
    // An asynchronous one starts its arrow in the dispatch's slice, once.
    traceFlow = source.deliveryMode == 1 ? 0 : flow != 0 ? flow : trace::FlowFrom("delivery");
    // Nobody has written the reply yet: the caller never receives stale bytes.
    memset(reply, 0, sizeof(reply));
}

void CallableCommandHandler::operator()() {
    trace::Span delivery("delivery", trace::CommandIds(record.commandId));
    delivery.Flow(trace::EventKind::FlowEnd, "delivery", traceFlow);
    delivery.SetText(record.text, sizeof(record.text));
    ShareRelease release(record.dataHandle);
    if (host != nullptr) {
        FanOut(*host, subscribers.get(), record.commandId, &record, reply, nullptr, done);
    } else if (done.function != nullptr) {
        done.function(done.context);
    }
}

}  // namespace broker
