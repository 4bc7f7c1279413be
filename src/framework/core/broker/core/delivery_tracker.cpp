// The delivery threads of asynchronous deliveries (delivery_tracker.h).
//
// Each thread keeps the storage of one handler, so that a hand-over
// allocates nothing: the dispatching thread takes an idle thread off the
// idle stack, copies the record into that thread's handler and signals it
// through one atomic word. An idle thread sleeps on its own condition
// variable, and the dispatcher wakes it only when the word says it sleeps,
// so a delivery that reaches a thread before it sleeps needs no system call
// on either side. Before it sleeps, one idle thread at a time may watch the
// word for a few microseconds, as the tracker's SpinBudget allows: a stream
// of deliveries then goes from thread to thread without wake-ups, while
// sparse ones cost one lost watch per back-off and an idle module nothing. A
// thread that has had no work for
// kDeliveryThreadIdleMs ends and is joined soon after by a reap job on the
// worker pool (or by the core's destruction), so an idle module keeps no
// finished thread.
#include "framework/core/broker/core/delivery_tracker.h"

#include <atomic>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <memory>

#include "framework/core/broker/core/command_delivery.h"
#include "framework/core/broker/core/test_hooks.h"
#include "platform/mutex_lock.h"
#include "platform/unique_lock.h"

namespace broker {

namespace {

// Set by test_hooks::FailNextDeliveryThreadStart; consumed by the next start.
std::atomic<bool> failNextDeliveryThreadStart{false};
// Delivery threads created and not joined (for tests).
std::atomic<size_t> unjoinedDeliveryThreads{0};
// For tests: pushes onto an idle stack, and waits for the deliveries to end
// that had to sleep.
std::atomic<uint32_t> deliveryThreadsIdled{0};
std::atomic<uint32_t> blockedDeliveryWaits{0};
std::atomic<uint32_t> deliveryThreadRecordsFreed{0};

// How long a delivery thread waits for another delivery before it ends.
std::chrono::milliseconds DeliveryThreadIdleTime() {
    const uint32_t set = test_hooks::deliveryThreadIdleMsOverride.load(std::memory_order_relaxed);
    return std::chrono::milliseconds(set != 0 ? set : kDeliveryThreadIdleMs);
}

// The tracker whose delivery runs on this thread, null on every other
// thread: destruction, also one that a subscriber starts from inside a
// delivery, does not wait for the thread it runs on.
thread_local const DeliveryTracker* currentDeliveryThreadOf = nullptr;

}  // namespace

// One delivery thread. Owned by the tracker (until joined or detached), by
// the thread itself, and by whoever signals it for the length of the signal.
struct DeliveryTracker::Worker : std::enable_shared_from_this<DeliveryTracker::Worker> {
    // Values of `signal`.
    enum : uint32_t {
        kWaiting = 0,   // nothing yet; the thread is on its way to sleep
        kSleeping = 1,  // nothing yet; the thread sleeps on `wake`
        kHanded = 2,    // `handler` holds a delivery for the thread
        kStop = 3,      // the tracker stops; the thread ends
    };

    uint64_t ticket = 0;   // written before the thread starts
    boost::thread thread;  // guarded by the tracker's lock
    // The thread's delivery. Written only by the one dispatching thread that
    // took this worker (busy) before it signals kHanded, read only by the
    // worker after it has seen kHanded: the signal orders the two.
    CallableCommandHandler handler;
    // Set to kWaiting by the thread before it pushes itself onto the idle
    // stack; kHanded or kStop is set once per listing, by whoever took the
    // thread off the stack (a new thread: by its starter, once). kSleeping
    // and back only by the thread itself, under sleepLock.
    std::atomic<uint32_t> signal{kWaiting};
    platform::Mutex sleepLock;
    std::condition_variable wake;  // waited on with sleepLock
    // The next idle thread below this one; written by the thread before it
    // pushes itself, then only under the tracker's idleLock_.
    Worker* idleNext = nullptr;
    bool detached = false;  // guarded by the tracker's lock
    // From the moment a delivery is assigned to the thread (taken off the
    // idle stack under idleLock_, or started for it) until the thread is done
    // with it.
    std::atomic<bool> busy{false};

    ~Worker() { deliveryThreadRecordsFreed.fetch_add(1, std::memory_order_relaxed); }
};

DeliveryTracker::DeliveryTracker(const HostPort& host, PostFunction post)
    : host_(host), post_(std::move(post)) {}

DeliveryTracker::~DeliveryTracker() {
    for (auto& kept : workers_) {
        if (kept.second->thread.joinable()) kept.second->thread.detach();
    }
}

void DeliveryTracker::PushIdle(Worker* worker) {
    Worker* head = idleHead_.load(std::memory_order_relaxed);
    do {
        worker->idleNext = head;
    } while (!idleHead_.compare_exchange_weak(head, worker, std::memory_order_seq_cst,
                                              std::memory_order_relaxed));
}

DeliveryTracker::Worker* DeliveryTracker::PopIdleLocked() {
    Worker* head = idleHead_.load(std::memory_order_acquire);
    // Only pushes can move the head meanwhile; `head` stays listed and its
    // link unchanged, since taking it needs idleLock_.
    while (head != nullptr &&
           !idleHead_.compare_exchange_weak(head, head->idleNext, std::memory_order_seq_cst,
                                            std::memory_order_acquire)) {
    }
    return head;
}

bool DeliveryTracker::RemoveIdleLocked(Worker* worker) {
    for (;;) {
        Worker* head = idleHead_.load(std::memory_order_acquire);
        if (head == worker) {
            if (idleHead_.compare_exchange_strong(head, worker->idleNext, std::memory_order_seq_cst,
                                                  std::memory_order_acquire)) {
                return true;
            }
            continue;  // pushed over meanwhile: it is further down now
        }
        // Below the head, links change only under idleLock_.
        for (Worker* at = head; at != nullptr; at = at->idleNext) {
            if (at->idleNext == worker) {
                at->idleNext = worker->idleNext;
                return true;
            }
        }
        return false;
    }
}

bool DeliveryTracker::Dispatch(const KIVO_CommandRecord& record,
                               std::shared_ptr<const SubscriberSnapshot>& subscribers) {
    Worker* worker = nullptr;
    // Keeps the worker until its signal is done: once the thread has seen
    // kHanded it may run the delivery, idle out, end and be reaped while
    // this thread is still inside Signal.
    std::shared_ptr<Worker> held;
    {
        platform::MutexLock hold(idleLock_);
        if (stopping_.load(std::memory_order_relaxed)) return false;
        worker = PopIdleLocked();
        if (worker != nullptr) {
            // Listed, so its thread still holds it: no allocation, no throw.
            held = worker->shared_from_this();
            worker->busy.store(true, std::memory_order_seq_cst);
            running_.fetch_add(1, std::memory_order_seq_cst);
        }
    }
    if (worker == nullptr) return StartThread(record, subscribers);
    // The thread is ours until it sees kHanded: it neither ends nor reads
    // its handler meanwhile.
    worker->handler.Load(record);
    worker->handler.subscribers = std::move(subscribers);
    Signal(*worker, Worker::kHanded);
    return true;
}

bool DeliveryTracker::StartThread(const KIVO_CommandRecord& record,
                                  std::shared_ptr<const SubscriberSnapshot>& subscribers) {
    // A new thread. Nothing is counted before every allocation is done.
    std::shared_ptr<Worker> worker;
    uint64_t ticket = 0;
    try {
        worker = std::make_shared<Worker>();
        worker->handler.host = &host_;
    } catch (...) {
        return false;
    }
    {
        platform::MutexLock hold(lock_);
        // The stop iterates `workers_` under this lock after it has set the
        // flag: either it sees this thread, or this sees the flag.
        if (stopping_.load(std::memory_order_seq_cst)) return false;
        try {
            ticket = nextTicket_++;
            worker->ticket = ticket;
            finished_.reserve(workers_.size() + 1);
            workers_.emplace(ticket, worker);
        } catch (...) {
            return false;
        }
        worker->busy.store(true, std::memory_order_seq_cst);
        running_.fetch_add(1, std::memory_order_seq_cst);
    }

    boost::thread thread;
    try {
        if (failNextDeliveryThreadStart.exchange(false, std::memory_order_acq_rel)) {
            throw boost::thread_resource_error();
        }
        thread = boost::thread(&DeliveryTracker::ThreadMain, shared_from_this(), worker);
    } catch (...) {
        // No thread (thread_resource_error or bad_alloc): nothing was taken.
        platform::MutexLock hold(lock_);
        workers_.erase(ticket);
        running_.fetch_sub(1, std::memory_order_seq_cst);
        none_.notify_all();
        return false;
    }
    unjoinedDeliveryThreads.fetch_add(1, std::memory_order_relaxed);
    if (void (*hook)() = test_hooks::deliveryThreadStartedHook.load()) hook();
    {
        platform::MutexLock hold(lock_);
        worker->thread = std::move(thread);
        // Stopped meanwhile with this thread in its delivery: it ends after it.
        if (worker->detached) worker->thread.detach();
    }
    // The thread starts its work only once it sees this signal, so it is kept
    // (or detached) by then, and its end always finds it.
    worker->handler.Load(record);
    worker->handler.subscribers = std::move(subscribers);
    Signal(*worker, Worker::kHanded);
    return true;
}

void DeliveryTracker::Signal(Worker& worker, uint32_t signal) {
    if (worker.signal.exchange(signal, std::memory_order_acq_rel) == Worker::kSleeping) {
        if (void (*hook)() = test_hooks::deliverySignalHook.load()) hook();
        // Under sleepLock: the thread is either not yet waiting (it rechecks
        // the word under the lock) or waiting, never in between.
        platform::MutexLock hold(worker.sleepLock);
        worker.wake.notify_one();
    }
}

namespace {

int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

uint32_t DeliveryTracker::Await(Worker& worker, Clock::time_point deadline, bool timed,
                                SpinBudget* spin) {
    uint32_t signal = worker.signal.load(std::memory_order_acquire);
    if (signal >= Worker::kHanded) return signal;
    // A delivery that comes while this thread watches is handed over without
    // a wake-up: the dispatcher sees kWaiting and notifies nobody.
    int64_t now = 0;
    if (spin != nullptr && spin->TryBegin(now = SteadyNs())) {
        const int64_t until = now + SpinBudget::kSpinNs;
        for (uint32_t round = 1;; ++round) {
            signal = worker.signal.load(std::memory_order_acquire);
            if (signal >= Worker::kHanded) {
                spin->End(true, 0);
                return signal;
            }
#if defined(__i386__) || defined(__x86_64__)
            __builtin_ia32_pause();
#endif
            if (round % 64 == 0 && (now = SteadyNs()) >= until) break;
        }
        spin->End(false, now);
    }
    platform::UniqueLock hold(worker.sleepLock);
    signal = Worker::kWaiting;
    if (!worker.signal.compare_exchange_strong(signal, Worker::kSleeping,
                                               std::memory_order_acq_rel)) {
        return signal;  // set meanwhile
    }
    const auto set = [&worker] {
        return worker.signal.load(std::memory_order_acquire) >= Worker::kHanded;
    };
    if (timed) {
        worker.wake.wait_until(hold.native(), deadline, set);
    } else {
        worker.wake.wait(hold.native(), set);
    }
    // Back to kWaiting unless a signal came; the exchange tells which.
    signal = Worker::kSleeping;
    if (worker.signal.compare_exchange_strong(signal, Worker::kWaiting,
                                              std::memory_order_acq_rel)) {
        return 0;
    }
    return signal;
}

void DeliveryTracker::ThreadMain(const std::shared_ptr<DeliveryTracker>& trackerRef,
                                 const std::shared_ptr<Worker>& workerRef) {
    // Own references: the thread's arguments live as long as the thread.
    const std::shared_ptr<DeliveryTracker> tracker = trackerRef;
    const std::shared_ptr<Worker> worker = workerRef;
    DeliveryTracker& self = *tracker;
    Worker& me = *worker;
    // The first delivery comes once the tracker keeps the thread; a thread
    // that has a delivery is never stopped before it.
    uint32_t signal = Await(me, Clock::time_point(), false);
    while (signal == Worker::kHanded) {
        currentDeliveryThreadOf = &self;
        try {
            me.handler();
        } catch (...) {
            // Nothing may leave a thread; the handler has released its share.
        }
        me.handler.subscribers.reset();
        currentDeliveryThreadOf = nullptr;

        me.busy.store(false, std::memory_order_seq_cst);
        self.running_.fetch_sub(1, std::memory_order_seq_cst);
        if (self.noneWaiters_.load(std::memory_order_seq_cst) != 0) {
            platform::MutexLock hold(self.lock_);
            self.none_.notify_all();
        }
        if (self.stopping_.load(std::memory_order_seq_cst)) break;
        if (void (*hook)() = test_hooks::deliveryThreadIdlingHook.load()) hook();

        me.signal.store(Worker::kWaiting, std::memory_order_relaxed);
        self.PushIdle(&me);
        deliveryThreadsIdled.fetch_add(1, std::memory_order_relaxed);
        signal = 0;
        const bool stopping = self.stopping_.load(std::memory_order_seq_cst);
        if (void (*hook)(bool) = test_hooks::deliveryThreadIdledHook.load()) hook(stopping);
        if (stopping) {
            // The stop may have drained the stack before this push: whoever
            // takes the thread off it signals it.
            platform::MutexLock hold(self.idleLock_);
            if (self.RemoveIdleLocked(&me)) break;
        } else {
            signal = Await(me, Clock::now() + DeliveryThreadIdleTime(), true, &self.spin_);
            if (signal == 0) {
                if (void (*hook)() = test_hooks::deliveryThreadTimedOutHook.load()) hook();
                platform::MutexLock hold(self.idleLock_);
                if (self.RemoveIdleLocked(&me)) break;
            }
        }
        // Taken off the stack by a dispatch (its delivery comes, also when
        // the tracker stops meanwhile) or by the stop.
        if (signal == 0) signal = Await(me, Clock::time_point(), false);
    }
    bool reap = false;
    {
        platform::MutexLock hold(self.lock_);
        if (!me.detached) {
            self.finished_.push_back(me.ticket);  // capacity reserved: no allocation
            reap = !self.stopping_.load(std::memory_order_relaxed);
        }
    }
    // A Signal that is still inside its wake-up has left it after this.
    { platform::MutexLock quiet(me.sleepLock); }
    if (reap) self.RequestReap();
}

void DeliveryTracker::RequestReap() {
    if (!post_) return;
    try {
        // The job holds a weak reference; one that cannot be queued leaves
        // the thread to the next reap or to destruction.
        std::weak_ptr<DeliveryTracker> self = weak_from_this();
        post_([self] {
            if (std::shared_ptr<DeliveryTracker> tracker = self.lock()) tracker->JoinFinished();
        });
    } catch (...) {
    }
}

void DeliveryTracker::JoinFinished() {
    std::vector<std::shared_ptr<Worker>> done;
    {
        platform::MutexLock hold(lock_);
        try {
            done.reserve(finished_.size());
        } catch (...) {
            return;  // joined by a later reap
        }
        for (uint64_t ticket : finished_) {
            auto found = workers_.find(ticket);
            if (found == workers_.end()) continue;
            done.push_back(std::move(found->second));
            workers_.erase(found);
        }
        finished_.clear();
    }
    for (const std::shared_ptr<Worker>& worker : done) {
        worker->thread.join();
        unjoinedDeliveryThreads.fetch_sub(1, std::memory_order_relaxed);
    }
}

void DeliveryTracker::JoinOrDetachAll() {
    {
        platform::MutexLock hold(idleLock_);
        stopping_.store(true, std::memory_order_seq_cst);
        // Idle threads end; a thread that a dispatch has taken has its
        // delivery to run first.
        Worker* waiting = idleHead_.exchange(nullptr, std::memory_order_seq_cst);
        if (void (*hook)() = test_hooks::stopDrainedHook.load()) hook();
        while (waiting != nullptr) {
            Worker* next = waiting->idleNext;
            // Kept through the signal, as a dispatch keeps its worker.
            const std::shared_ptr<Worker> held = waiting->shared_from_this();
            Signal(*held, Worker::kStop);
            waiting = next;
        }
    }
    std::vector<std::shared_ptr<Worker>> toJoin;
    {
        platform::MutexLock hold(lock_);
        try {
            toJoin.reserve(workers_.size());
        } catch (...) {
            // No room: every thread is detached below.
        }
        // A thread in a delivery is detached and ends after it; every other
        // thread is idle (it ends now) or has ended, and is joined.
        for (auto& kept : workers_) {
            Worker& worker = *kept.second;
            if (!worker.busy.load(std::memory_order_seq_cst) && toJoin.size() < toJoin.capacity()) {
                toJoin.push_back(kept.second);
            } else {
                worker.detached = true;
                if (worker.thread.joinable()) worker.thread.detach();
            }
        }
        workers_.clear();
        finished_.clear();
    }
    for (const std::shared_ptr<Worker>& worker : toJoin) {
        worker->thread.join();
        unjoinedDeliveryThreads.fetch_sub(1, std::memory_order_relaxed);
    }
}

bool DeliveryTracker::WaitUntilNone(Clock::time_point deadline) {
    const uint32_t self = currentDeliveryThreadOf == this ? 1 : 0;
    noneWaiters_.fetch_add(1, std::memory_order_seq_cst);
    bool allDone = false;
    {
        platform::UniqueLock hold(lock_);
        allDone = none_.wait_until(hold.native(), deadline, [this, self] {
            if (running_.load(std::memory_order_seq_cst) <= self) return true;
            blockedDeliveryWaits.fetch_add(1, std::memory_order_relaxed);
            if (void (*hook)() = test_hooks::deliveryWaitBlockedHook.load()) hook();
            return false;
        });
    }
    noneWaiters_.fetch_sub(1, std::memory_order_seq_cst);
    return allDone;
}

namespace test_hooks {

void FailNextDeliveryThreadStart() {
    failNextDeliveryThreadStart.store(true, std::memory_order_release);
}

size_t UnjoinedDeliveryThreads() {
    return unjoinedDeliveryThreads.load(std::memory_order_relaxed);
}

std::atomic<void (*)()> deliveryThreadStartedHook{nullptr};
std::atomic<uint32_t> deliveryThreadIdleMsOverride{0};
std::atomic<void (*)()> deliveryThreadTimedOutHook{nullptr};
std::atomic<void (*)()> deliverySignalHook{nullptr};
std::atomic<void (*)()> deliveryThreadIdlingHook{nullptr};
std::atomic<void (*)(bool)> deliveryThreadIdledHook{nullptr};
std::atomic<void (*)()> stopDrainedHook{nullptr};
std::atomic<void (*)()> deliveryWaitBlockedHook{nullptr};

uint32_t DeliveryThreadsIdled() {
    return deliveryThreadsIdled.load(std::memory_order_relaxed);
}

uint32_t BlockedDeliveryWaits() {
    return blockedDeliveryWaits.load(std::memory_order_relaxed);
}

uint32_t DeliveryThreadRecordsFreed() {
    return deliveryThreadRecordsFreed.load(std::memory_order_relaxed);
}

}  // namespace test_hooks

}  // namespace broker
