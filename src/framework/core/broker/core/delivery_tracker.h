// DeliveryTracker (the "tracker") runs asynchronous deliveries on threads of
// its own. Every delivery has a thread that is in no other delivery's call
// by the time it starts, so it starts at once and nothing limits how many
// run at the same time: a delivery is queued when a thread is already on its
// way to the queue (woken for it, or back from a delivery whose calls have
// returned), else it wakes an idle delivery thread, else it starts a new
// one. A thread takes what is queued before it goes idle, and one that
// takes a delivery with more queued behind it wakes the idle threads those
// need, off the dispatching thread. Idle threads end after
// kDeliveryThreadIdleMs and are joined by a reap job on the worker pool
// (delivery_tracker.cpp tells how).
//
// Ownership: shared (std::shared_ptr) by the broker core and every delivery
// thread, so a thread that outlives the core's bounded wait still finds it;
// it owns its threads until it joins or detaches them, and the queue's
// nodes.
//
// Threads: any thread may call it. Locks: idleLock_, then lock_; never either
// while a Worker's sleepLock is held. Nothing is called out of the module
// under them.
#ifndef BROKER_CORE_DELIVERY_TRACKER_H_
#define BROKER_CORE_DELIVERY_TRACKER_H_

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "broker/records.h"
#include "framework/core/broker/core/host_port.h"
#include "framework/core/broker/core/spin_budget.h"
#include "framework/core/broker/core/subscription_registry.h"
#include "framework/core/broker/pool/pool.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace broker {

// How long a delivery thread waits for another delivery before it ends.
constexpr uint32_t kDeliveryThreadIdleMs = 2000;

class DeliveryTracker : public std::enable_shared_from_this<DeliveryTracker> {
  public:
    using Clock = std::chrono::steady_clock;
    // Queues a job on the core's worker pool; false when none was queued.
    using PostFunction = std::function<bool(const pool::job_type&)>;

    // The threads' deliveries go out through `host` (borrowed; it outlives
    // the tracker's threads). `post` queues the reap jobs (may be empty:
    // ended threads are then joined by the next reap or at destruction only).
    explicit DeliveryTracker(const HostPort& host, PostFunction post = PostFunction());
    // Detaches the threads still kept (only a tracker that outlives its core
    // can have any) and frees the spare nodes (by then every node is one).
    ~DeliveryTracker();
    DeliveryTracker(const DeliveryTracker&) = delete;
    DeliveryTracker& operator=(const DeliveryTracker&) = delete;

    // Hands the delivery of `record` over `subscribers` to a delivery thread
    // (one on its way to the queue, an idle one, or a new one) and returns
    // true: the delivery has taken its share of the message and the
    // snapshot, and a thread calls it. False, with nothing taken, when no
    // thread can be had or the tracker is stopping; `traceFlow` (if given)
    // is then the trace arrow begun for the delivery, 0 when none was, for
    // whoever delivers it instead.
    bool Dispatch(const KIVO_CommandRecord& record,
                  std::shared_ptr<const SubscriberSnapshot>& subscribers,
                  uint64_t* traceFlow = nullptr) BROKER_EXCLUDES(idleLock_, lock_);
    // Joins every thread that has ended (each join returns at once).
    void JoinFinished() BROKER_EXCLUDES(lock_);
    // Waits until no delivery but the calling thread's runs, at most until
    // `deadline`. True when none runs.
    bool WaitUntilNone(Clock::time_point deadline) BROKER_EXCLUDES(lock_);
    // Stops: idle threads end and are joined, with every thread that has
    // ended, so that none of them still runs the module's code when this
    // returns; a thread still in a delivery (the calling one too) is
    // detached and ends after it, keeping this object alive through its
    // reference. Later dispatches are refused.
    void JoinOrDetachAll() BROKER_EXCLUDES(idleLock_, lock_);

  private:
    struct Worker;
    struct Handoff;
    // What a delivery thread's CallsReturned needs; on the thread's stack.
    struct Returning {
        DeliveryTracker* tracker;
        Worker* worker;
    };
    static void ThreadMain(const std::shared_ptr<DeliveryTracker>& tracker,
                           const std::shared_ptr<Worker>& worker);
    // Starts a thread for the delivery in `node` (Dispatch when no thread is
    // idle); false, the node untouched, when no thread can be had.
    bool StartThread(Handoff* node) BROKER_EXCLUDES(lock_);
    // Sets the worker's signal word to `signal` and wakes it if it sleeps.
    // The caller keeps `worker` alive until this returns: its thread may end
    // as soon as it has seen the signal.
    static void Signal(Worker& worker, uint32_t signal);
    // Signals kHanded to each worker of a chain linked through idleNext
    // (taken off the idle stack by the caller, so still held by its thread).
    static void WakeChain(Worker* chain);
    // Waits for the worker's signal (a delivery or the stop), sleeping until
    // `deadline` (for ever when `timed` is false). With `spin`, first
    // watches the signal for up to SpinBudget::kSpinNs when the budget
    // allows it.
    // Returns the signal, or 0 when the deadline passed first.
    static uint32_t Await(Worker& worker, Clock::time_point deadline, bool timed,
                          SpinBudget* spin = nullptr);
    // Queues a reap job. Never throws.
    void RequestReap();
    // The `done` of a delivery thread's handler (`context` its ThreadMain's
    // Returning): the calls are over, so the thread counts itself on its way
    // back to the queue until it looks at it.
    static void CallsReturned(void* context);
    // The threads on their way to the queue: taken off the idle stack, or
    // back from a delivery's calls.
    size_t OnTheirWayLocked() const BROKER_REQUIRES(idleLock_) {
        return onTheirWay_ + returning_.load(std::memory_order_seq_cst);
    }

    // Pushes `worker` onto the idle stack.
    void PushIdleLocked(Worker* worker) BROKER_REQUIRES(idleLock_);
    // Pops the latest idle thread, null when none.
    Worker* PopIdleLocked() BROKER_REQUIRES(idleLock_);
    // Takes `worker` off the idle stack; false when it is not listed (taken
    // by a dispatch, a taker or the stop, whose signal then comes).
    bool RemoveIdleLocked(Worker* worker) BROKER_REQUIRES(idleLock_);
    // Takes the oldest queued delivery (null when none) for a thread that is
    // in no call; when more stay queued than threads are on their way to
    // the queue, takes as many idle threads as they need off the stack and
    // returns them in `wake` (linked through idleNext) for the caller to
    // signal once it has let go of idleLock_.
    Handoff* TakeLocked(Worker*& wake) BROKER_REQUIRES(idleLock_);
    // A node for a delivery: a spare one, or a new one; null when none can
    // be had.
    Handoff* SpareNode() BROKER_EXCLUDES(idleLock_);
    // Keeps `node` (its delivery done or refused) for a later delivery.
    void RecycleLocked(Handoff* node) BROKER_REQUIRES(idleLock_);

    const HostPort& host_;     // borrowed, see the constructor
    const PostFunction post_;  // written only by construction
    // Whether a thread that has become idle watches for the next delivery
    // before it sleeps; atomics of its own, shared by every thread.
    SpinBudget spin_{SpinBudget::SystemCores()};

    // Guards the hand-off: the idle stack, the queue of deliveries, the count
    // of threads on their way to the queue and the spare nodes. Taken before
    // `lock_` when both are held, never while a Worker's sleepLock is held;
    // held for a few pointer moves at a time.
    platform::Mutex idleLock_ BROKER_ACQUIRED_BEFORE(lock_);
    // Threads waiting for work, the latest first (the one most likely still
    // awake, its cache the warmest), linked through Worker::idleNext.
    Worker* idleHead_ BROKER_GUARDED_BY(idleLock_) = nullptr;
    size_t idleCount_ BROKER_GUARDED_BY(idleLock_) = 0;
    // Deliveries handed over and not yet taken by a thread, oldest first.
    Handoff* queueHead_ BROKER_GUARDED_BY(idleLock_) = nullptr;
    Handoff* queueTail_ BROKER_GUARDED_BY(idleLock_) = nullptr;
    size_t queued_ BROKER_GUARDED_BY(idleLock_) = 0;
    // Threads taken off the idle stack to look at the queue that have not
    // looked yet. Between two holders of idleLock_: queued_ is at most
    // OnTheirWayLocked() + idleCount_, and not 0 only while
    // OnTheirWayLocked() is not 0, so that every queued delivery has a
    // thread that is in no call.
    size_t onTheirWay_ BROKER_GUARDED_BY(idleLock_) = 0;
    // Threads whose delivery's calls have returned that have not looked at
    // the queue yet. Raised by the thread itself without the lock (it then
    // looks at the queue, under idleLock_, for certain), lowered under
    // idleLock_; read under it. No lock: a raise seen late only costs a
    // wake-up that was not needed.
    std::atomic<size_t> returning_{0};
    // Nodes whose delivery is done, linked through Handoff::next; every node
    // is here, in the queue or in a thread's hands.
    Handoff* spare_ BROKER_GUARDED_BY(idleLock_) = nullptr;
    // Set once, under idleLock_; read anywhere.
    std::atomic<bool> stopping_{false};
    // Deliveries handed out and not done.
    std::atomic<uint32_t> running_{0};
    // Threads in WaitUntilNone; when not 0, a drop of `running_` notifies
    // `none_` under `lock_`.
    std::atomic<uint32_t> noneWaiters_{0};

    platform::Mutex lock_;
    std::condition_variable none_;  // notified (under lock_) when `running_` drops
    uint64_t nextTicket_ BROKER_GUARDED_BY(lock_) = 1;
    // Started threads not yet joined or detached, by ticket.
    std::map<uint64_t, std::shared_ptr<Worker>> workers_ BROKER_GUARDED_BY(lock_);
    // Tickets of threads that have ended and are still in `workers_`; capacity
    // kept at least workers_.size(), so that a push never allocates.
    std::vector<uint64_t> finished_ BROKER_GUARDED_BY(lock_);
};

}  // namespace broker

#endif  // BROKER_CORE_DELIVERY_TRACKER_H_
