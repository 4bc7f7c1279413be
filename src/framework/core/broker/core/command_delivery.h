// Command delivery: FanOut calls every subscriber of a snapshot, in order-key
// order, through the core's way out to the host (HostPort), one call each,
// with no lock held and nothing allocated. A CallableCommandHandler carries
// one delivery of a command record (docs/design.md: delivery threads);
// PostDelivery queues one on the worker pool.
//
// Threads: FanOut runs on the caller's thread, a delivery thread or a worker;
// a handler belongs to one thread at a time.
#ifndef BROKER_CORE_COMMAND_DELIVERY_H_
#define BROKER_CORE_COMMAND_DELIVERY_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "broker/records.h"
#include "framework/core/broker/core/host_port.h"
#include "framework/core/broker/core/subscription_registry.h"

namespace broker {

namespace trace {
class SliceChain;
}  // namespace trace

class Scheduler;
class TaskManagerImp;

// Size of the reply area of a synchronous delivery.
constexpr size_t kReplyAreaSize = 72;

// Called once the last subscriber's call of a delivery has returned (at once
// when there is none), before the trace records that call; not called when a
// call throws.
struct CallsDone {
    void (*function)(void* context) = nullptr;  // null: nothing to call
    void* context = nullptr;
};

// Calls each entry of `subscribers` (null: none) once through `host`, in
// ascending order-key order, with `commandId`, `input` and `output`, then
// `done`. Results are not used. Each call is a slice "call" of the module's
// trace, in `calls` when given (a chain inside the caller's slice), else in
// a chain of its own.
void FanOut(const HostPort& host, const SubscriberSnapshot* subscribers, uint32_t commandId,
            void* input, void* output, trace::SliceChain* calls = nullptr,
            const CallsDone& done = CallsDone());

class CallableCommandHandler {
  public:
    // Copies the record's bytes and takes this delivery's share of its
    // message; the reply area starts zeroed. An asynchronous delivery's
    // trace arrow is `traceFlow` when one was begun for it already (a
    // dispatch that found no thread), else a new one.
    explicit CallableCommandHandler(const KIVO_CommandRecord& source, uint64_t traceFlow = 0);
    // No delivery yet: the storage that a delivery thread reuses through Load,
    // which does what the constructor above does (the snapshot is kept).
    CallableCommandHandler();
    void Load(const KIVO_CommandRecord& source, uint64_t traceFlow = 0);

    // Copies take no share; destroying one lets go of the snapshot only.
    CallableCommandHandler(const CallableCommandHandler&) = default;
    CallableCommandHandler& operator=(const CallableCommandHandler&) = default;
    ~CallableCommandHandler() = default;

    // The fan-out (record copy in, reply area out), then the share's release.
    void operator()();

    KIVO_CommandRecord record;
    uint8_t reply[kReplyAreaSize];
    std::shared_ptr<const SubscriberSnapshot> subscribers;
    // The way out that the fan-out takes; borrowed, set before the call.
    const HostPort* host = nullptr;
    // The trace's arrow from the dispatch to this delivery (0: none).
    uint64_t traceFlow = 0;
    // Told when the subscribers' calls are over (a delivery thread counts
    // itself on its way back to the queue from there); set before the call.
    CallsDone done;
};

// Queues `handler`'s delivery on `scheduler`'s pool as a job of `core`
// (compared only: a destruction of the core from inside the job does not
// wait for it); when that cannot be done, the delivery is dropped. Either
// way the share in `handler`'s record is taken care of.
void PostDelivery(Scheduler& scheduler, const TaskManagerImp* core,
                  std::unique_ptr<CallableCommandHandler>&& handler);

}  // namespace broker

#endif  // BROKER_CORE_COMMAND_DELIVERY_H_
