// Command delivery: the fan-out of one command to a snapshot of subscribers,
// the handler that carries one delivery of a command record, and the count
// of delivery threads that the broker core waits for at destruction.
//
// FanOut calls every subscriber of a snapshot, in order-key order, through
// the host services table as it is at that moment (read afresh for each
// subscriber), one GetInterface / SendCommand / ReleaseInterface sequence
// each, with no lock held.
//
// CallableCommandHandler owns one delivery of a command record: a byte copy
// of the record whose data handle is this delivery's share of the message,
// the reply area that every subscriber writes through its output pointer,
// and the subscriber snapshot. Exactly one copy of a handler is called; that
// call releases the share. Copies take no share and destroying one releases
// none.
//
// DeliveryTracker counts the delivery threads that run, so that the broker
// core's destruction can wait for them, and keeps each started thread until
// it is joined. A thread that has finished is joined soon after by a reap
// job on the worker pool (or by the core's destruction), so that no finished
// thread keeps its stack. It is shared (std::shared_ptr) by the core and
// every delivery thread, so a thread that outlives the destruction's wait
// still finds it.
//
// Threads: FanOut and handlers run on the caller's thread (synchronous
// delivery), on a delivery thread (asynchronous) or on a worker (task runs);
// one handler copy belongs to one thread. DeliveryTracker may be used from
// any thread.
#ifndef BROKER_CORE_COMMAND_DELIVERY_H_
#define BROKER_CORE_COMMAND_DELIVERY_H_

#include <stdint.h>

#include <atomic>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "broker/records.h"
#include "framework/core/broker/core/task_manager_imp.h"

namespace broker {

// Size of the reply area of a synchronous delivery.
constexpr size_t kReplyAreaSize = 72;

// Calls each entry of `subscribers` once, in ascending order-key order, with
// `commandId`, `input` and `output`; entries are skipped while the module has
// no host services table. Results are not used.
void FanOut(const SubscriberList& subscribers, uint32_t commandId, void* input, void* output);

class CallableCommandHandler {
  public:
    // Copies the record's bytes and takes this delivery's share of its
    // message into the copy (also for an empty handle). The reply area starts
    // zeroed, the snapshot empty.
    explicit CallableCommandHandler(const KIVO_CommandRecord& source);

    // Byte copies of the record and the reply area, a copy of the snapshot;
    // no further share is taken. Destruction frees the snapshot only.
    CallableCommandHandler(const CallableCommandHandler&) = default;
    CallableCommandHandler& operator=(const CallableCommandHandler&) = default;
    ~CallableCommandHandler() = default;

    // The fan-out with the record's command ID, the record copy as input and
    // the reply area as output; then releases the share when the handle holds
    // a message (a second call finds it empty and releases nothing).
    void operator()();

    KIVO_CommandRecord record;
    uint8_t reply[kReplyAreaSize];
    SubscriberList subscribers;
};

class DeliveryTracker : public std::enable_shared_from_this<DeliveryTracker> {
  public:
    using Clock = std::chrono::steady_clock;
    // Queues a job on the core's worker pool; false when none was queued.
    using PostFunction = std::function<bool(const pool::job_type&)>;

    // `post` queues the reap jobs (may be empty: finished threads are then
    // joined by the next reap or at destruction only).
    explicit DeliveryTracker(PostFunction post = PostFunction());
    // Detaches the threads still kept (only a tracker that outlives its core
    // can have any).
    ~DeliveryTracker();
    DeliveryTracker(const DeliveryTracker&) = delete;
    DeliveryTracker& operator=(const DeliveryTracker&) = delete;

    // One more delivery thread is about to start; returns its ticket. Counts
    // it as the last thing it does, so that a throw leaves no count behind.
    uint64_t Enter();
    // Keeps the started thread of `ticket` until it has left and is joined.
    // Never throws: a thread that cannot be kept is detached instead.
    void Adopt(uint64_t ticket, boost::thread&& thread);
    // The delivery thread of `ticket` has finished with all module state but
    // this object (or its start failed and no thread was adopted). Asks for
    // a reap job that joins it. Never throws.
    void Leave(uint64_t ticket);
    // Joins every kept thread that has left (each join returns at once: its
    // work is over).
    void JoinFinished();
    // Waits until no delivery thread but the calling one runs, at most until
    // `deadline`. True when none runs.
    bool WaitUntilNone(Clock::time_point deadline);
    // Joins every kept thread that has left, so that none of them still runs
    // the module's code when this returns; a thread that still runs (the
    // calling one too) is detached and keeps this object alive through its
    // reference.
    void JoinOrDetachAll();

  private:
    // Takes the kept threads that have left out of `threads`. Caller holds lock.
    std::vector<boost::thread> TakeFinishedLocked();

    const PostFunction post;  // written only by construction
    std::mutex lock;
    std::condition_variable none;  // notified (under lock) when `running` drops
    uint32_t running = 0;          // guarded by lock
    uint64_t nextTicket = 1;       // guarded by lock
    // Started threads not yet joined, by ticket. guarded by lock
    std::map<uint64_t, boost::thread> threads;
    // Tickets whose thread has left and is still in `threads`. guarded by lock
    std::vector<uint64_t> finished;
};

// Marks the calling thread, for its lifetime, as running a job of `core`'s
// worker pool, so that the core's destruction started from inside that job
// does not wait for the job itself.
class WorkerJobScope {
  public:
    explicit WorkerJobScope(const TaskManagerImp* core);
    ~WorkerJobScope();
    WorkerJobScope(const WorkerJobScope&) = delete;
    WorkerJobScope& operator=(const WorkerJobScope&) = delete;

    // True on a thread that runs a job of `core`'s pool.
    static bool RunsFor(const TaskManagerImp* core);

  private:
    const TaskManagerImp* const previous;
};

namespace testing {
// Makes the next start of a delivery thread throw boost::thread_resource_error
// as if the system refused the thread. One-shot.
void FailNextDeliveryThreadStart();
// Delivery threads started and neither joined nor detached yet.
size_t UnjoinedDeliveryThreads();
// When set, called on the starting thread after a delivery thread has been
// created and before the tracker keeps it. Null outside tests.
extern std::atomic<void (*)()> deliveryThreadStartedHook;
}  // namespace testing

}  // namespace broker

#endif  // BROKER_CORE_COMMAND_DELIVERY_H_
