// Command delivery: the fan-out of one command to a snapshot of subscribers,
// the handler that carries one asynchronous delivery of a command record,
// and the delivery threads that run those handlers.
//
// FanOut calls every subscriber of a snapshot, in order-key order, through
// the host services table as it is at that moment (read afresh for each
// subscriber), one GetInterface / SendCommand / ReleaseInterface sequence
// each, with no lock held and nothing allocated.
//
// CallableCommandHandler owns one delivery of a command record: a byte copy
// of the record whose data handle is this delivery's share of the message,
// the reply area that every subscriber writes through its output pointer,
// and the shared subscriber snapshot. Exactly one copy of a handler is
// called; that call releases the share. Copies take no share and destroying
// one releases none.
//
// DeliveryTracker (the "tracker") runs asynchronous deliveries on threads
// of its own: a delivery takes an idle delivery thread, or starts a new one
// when none is idle, so it starts at once and nothing limits how many run at
// the same time. Each thread keeps the storage of one handler, so that a
// hand-over allocates nothing: the dispatching thread takes an idle thread
// off the idle stack, copies the record into that thread's handler and
// signals it through one atomic word. An idle thread sleeps on its own
// condition variable at once (it does not poll: an idle module costs no
// CPU), and the dispatcher wakes it only when the word says it sleeps, so a
// delivery that reaches a thread before it sleeps needs no system call on
// either side. A thread that has had
// no work for kDeliveryThreadIdleMs ends and is joined soon after by a reap
// job on the worker pool (or by the core's destruction), so an idle module
// keeps no finished thread. The tracker counts the deliveries that run, so
// that the broker core's destruction can wait for them. It is shared
// (std::shared_ptr) by the core and every delivery thread, so a thread that
// outlives that wait still finds it.
//
// Threads: FanOut runs on the caller's thread (synchronous delivery), on a
// delivery thread (asynchronous) or on a worker (task runs); one handler
// belongs to one thread at a time (a delivery thread's handler: to the
// dispatcher that took the thread until it signals, then to the thread).
// DeliveryTracker may be used from any thread.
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
// How long a delivery thread waits for another delivery before it ends.
constexpr uint32_t kDeliveryThreadIdleMs = 2000;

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
    // snapshot is left as it is. The previous delivery must have been called
    // (its share released).
    void Load(const KIVO_CommandRecord& source);

    // Byte copies of the record and the reply area, a further reference to
    // the snapshot; no further share is taken. Destruction lets go of the
    // snapshot only.
    CallableCommandHandler(const CallableCommandHandler&) = default;
    CallableCommandHandler& operator=(const CallableCommandHandler&) = default;
    ~CallableCommandHandler() = default;

    // The fan-out with the record's command ID, the record copy as input and
    // the reply area as output; then releases the share when the handle holds
    // a message (a second call finds it empty and releases nothing).
    void operator()();

    KIVO_CommandRecord record;
    uint8_t reply[kReplyAreaSize];
    std::shared_ptr<const SubscriberSnapshot> subscribers;
};

class DeliveryTracker : public std::enable_shared_from_this<DeliveryTracker> {
  public:
    using Clock = std::chrono::steady_clock;
    // Queues a job on the core's worker pool; false when none was queued.
    using PostFunction = std::function<bool(const pool::job_type&)>;

    // `post` queues the reap jobs (may be empty: ended threads are then
    // joined by the next reap or at destruction only).
    explicit DeliveryTracker(PostFunction post = PostFunction());
    // Detaches the threads still kept (only a tracker that outlives its core
    // can have any).
    ~DeliveryTracker();
    DeliveryTracker(const DeliveryTracker&) = delete;
    DeliveryTracker& operator=(const DeliveryTracker&) = delete;

    // Hands the delivery of `record` over `subscribers` to an idle delivery
    // thread, or to a new one, and returns true: the thread's handler has
    // taken the delivery's share of the message and the snapshot, and the
    // thread calls it. False, with nothing taken, when no thread can be had
    // or the tracker is stopping.
    bool Dispatch(const KIVO_CommandRecord& record,
                  std::shared_ptr<const SubscriberSnapshot>& subscribers);
    // Joins every thread that has ended (each join returns at once).
    void JoinFinished();
    // Waits until no delivery but the calling thread's runs, at most until
    // `deadline`. True when none runs.
    bool WaitUntilNone(Clock::time_point deadline);
    // Stops: idle threads end and are joined, with every thread that has
    // ended, so that none of them still runs the module's code when this
    // returns; a thread still in a delivery (the calling one too) is
    // detached and ends after it, keeping this object alive through its
    // reference. Later dispatches are refused.
    void JoinOrDetachAll();

  private:
    struct Worker;
    static void ThreadMain(const std::shared_ptr<DeliveryTracker>& tracker,
                           const std::shared_ptr<Worker>& worker);
    // Starts a thread for the delivery (Dispatch when no thread is idle).
    bool StartThread(const KIVO_CommandRecord& record,
                     std::shared_ptr<const SubscriberSnapshot>& subscribers);
    // Sets the worker's signal word to `signal` and wakes it if it sleeps.
    static void Signal(Worker& worker, uint32_t signal);
    // Waits for the worker's signal (a delivery or the stop), sleeping until
    // `deadline` (for ever when `timed` is false).
    // Returns the signal, or 0 when the deadline passed first.
    static uint32_t Await(Worker& worker, Clock::time_point deadline, bool timed);
    // Queues a reap job. Never throws.
    void RequestReap();

    // Pushes `worker` onto the idle stack (lock-free).
    void PushIdle(Worker* worker);
    // Pops the latest idle thread, null when none. Caller holds idleLock.
    Worker* PopIdleLocked();
    // Takes `worker` off the idle stack; false when it is not listed (taken
    // by a dispatch or by the stop, whose signal then comes). Caller holds
    // idleLock.
    bool RemoveIdleLocked(Worker* worker);

    const PostFunction post;  // written only by construction

    // Serialises the takers of idle threads (dispatches, the stop, a thread
    // whose idle time ran out); pushes need no lock. Taken before `lock`
    // when both are held, never while a Worker's sleepLock is held.
    std::mutex idleLock;
    // Threads waiting for work, the latest first (the one most likely still
    // polling), linked through Worker::idleNext. Pushed by the threads
    // themselves without a lock; popped and unlinked under idleLock only, so
    // that a popper never meets a node that left and came back meanwhile.
    std::atomic<Worker*> idleHead{nullptr};
    // Set once, under idleLock; read anywhere.
    std::atomic<bool> stopping{false};
    // Deliveries handed out and not done.
    std::atomic<uint32_t> running{0};
    // Threads in WaitUntilNone; when not 0, a drop of `running` notifies
    // `none` under `lock`.
    std::atomic<uint32_t> noneWaiters{0};

    std::mutex lock;
    std::condition_variable none;  // notified (under lock) when `running` drops
    uint64_t nextTicket = 1;       // guarded by lock
    // Started threads not yet joined or detached, by ticket. guarded by lock
    std::map<uint64_t, std::shared_ptr<Worker>> workers;
    // Tickets of threads that have ended and are still in `workers`; capacity
    // kept at least workers.size(), so that a push never allocates. guarded
    // by lock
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
// Delivery threads started and not joined yet (a detached one stays counted).
size_t UnjoinedDeliveryThreads();
// When set, called on the starting thread after a delivery thread has been
// created and before the tracker keeps it. Null outside tests.
extern std::atomic<void (*)()> deliveryThreadStartedHook;
}  // namespace testing

}  // namespace broker

#endif  // BROKER_CORE_COMMAND_DELIVERY_H_
