// Command delivery: the fan-out of one command to a snapshot of subscribers,
// and CallableCommandHandler, which carries one delivery of a command record.
//
// FanOut calls every subscriber of a snapshot, in order-key order, through
// the host services table as it is at that moment (read afresh for each
// subscriber), one GetInterface / SendCommand / ReleaseInterface sequence
// each, with no lock held and nothing allocated.
//
// A handler owns a byte copy of the record whose data handle is this
// delivery's share of the message, the reply area that every subscriber
// writes, and the shared subscriber snapshot. Exactly one copy of a handler
// is called; that call releases the share.
//
// Threads: FanOut runs on the caller's thread (synchronous delivery), on a
// delivery thread (asynchronous) or on a worker (task runs). A handler
// belongs to one thread at a time.
#ifndef BROKER_CORE_COMMAND_DELIVERY_H_
#define BROKER_CORE_COMMAND_DELIVERY_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "broker/records.h"
#include "framework/core/broker/core/subscription_registry.h"

namespace broker {

// Size of the reply area of a synchronous delivery.
constexpr size_t kReplyAreaSize = 72;

// Calls each entry of `subscribers` (null: none) once, in ascending
// order-key order, with `commandId`, `input` and `output`; entries are
// skipped while the module has no host services table. Results are not used.
void FanOut(const SubscriberSnapshot* subscribers, uint32_t commandId, void* input, void* output);

class CallableCommandHandler {
  public:
    // Copies the record's bytes and takes this delivery's share of its
    // message into the copy (also for an empty handle). The reply area starts
    // zeroed, the snapshot empty.
    explicit CallableCommandHandler(const KIVO_CommandRecord& source);
    // A handler that carries no delivery yet (an empty data handle), as the
    // storage that a delivery thread reuses; Load gives it one.
    CallableCommandHandler();

    // Takes over the delivery of `source` as the constructor above does; the
    // snapshot is left as it is. The previous delivery must have been called.
    void Load(const KIVO_CommandRecord& source);

    // Copies take no share; destroying one lets go of the snapshot only.
    CallableCommandHandler(const CallableCommandHandler&) = default;
    CallableCommandHandler& operator=(const CallableCommandHandler&) = default;
    ~CallableCommandHandler() = default;

    // The fan-out with the record's command ID, the record copy as input and
    // the reply area as output; then releases the share (a second call finds
    // the handle empty and releases nothing).
    void operator()();

    KIVO_CommandRecord record;
    uint8_t reply[kReplyAreaSize];
    std::shared_ptr<const SubscriberSnapshot> subscribers;
};

}  // namespace broker

#endif  // BROKER_CORE_COMMAND_DELIVERY_H_
