// The delivery threads of asynchronous deliveries (delivery_tracker.h).
//
// The hand-off. A delivery is copied (its record, its share of the message
// and the subscribers' snapshot) into a node of the tracker's, kept for
// reuse, so that a hand-over allocates nothing once the tracker has as many
// nodes as it ever had deliveries in hand at once. Under idleLock_, held for
// a few pointer moves, the dispatching thread then
// - queues the node when a thread taken off the idle stack has not yet
//   looked at the queue, or a thread whose delivery's calls have all
//   returned has not yet looked at it (either is "on its way"), and the idle
//   threads left cover what is queued: no signal, no system call;
// - else takes an idle thread off the stack, counts it on its way, queues
//   the node and signals the thread through its one atomic word, which
//   wakes it only when the word says it sleeps;
// - else starts a new thread, whose first delivery is that node.
// A thread that is in no call takes the oldest queued delivery under the
// same lock; when more stay queued than threads are on their way, it takes
// as many idle threads as they need off the stack and signals them itself
// before its call. So every queued delivery has a thread that is in no
// other delivery's call (a delivery never waits for another to end); a
// thread is woken only for a delivery that no thread on its way will take,
// never a second one while a wake-up is on its way for it, and not more of
// them at once than the idle threads; most wake-ups are issued off the
// dispatching thread; and a thread goes idle only when the queue is empty.
// A thread counts itself on its way back as soon as its last subscriber's
// call returns, before the module's own work after it (the trace's slices,
// the share's release, the count of deliveries): a dispatch that follows a
// delivery closely is queued for that thread instead of waking a sleeping
// one while the thread that would have watched for it comes back.
//
// An idle thread sleeps on its own condition variable. Before it sleeps, one
// idle thread at a time may watch its word for a few microseconds, as the
// tracker's SpinBudget allows: a stream of deliveries then goes from thread
// to thread without wake-ups, while sparse ones cost one lost watch per
// back-off and an idle module nothing. A thread that has had no work for
// kDeliveryThreadIdleMs ends (unless the queue needs it) and is joined soon
// after by a reap job on the worker pool (or by the core's destruction), so
// an idle module keeps no finished thread.
#include "framework/core/broker/core/delivery_tracker.h"

#include <atomic>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <memory>

#include "framework/core/broker/core/command_delivery.h"
#include "framework/core/broker/core/share_release.h"
#include "framework/core/broker/core/test_hooks.h"
#include "framework/core/broker/trace/trace.h"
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
        kHanded = 2,    // a new thread: `first` holds its delivery; an idle
                        // one: taken off the stack to look at the queue
        kStop = 3,      // the tracker stops; the thread ends
    };

    uint64_t ticket = 0;   // written before the thread starts
    boost::thread thread;  // guarded by the tracker's lock
    // A new thread's first delivery. Written by its starter before it
    // signals kHanded, read by the thread after it has seen kHanded: the
    // signal orders the two.
    Handoff* first = nullptr;
    // Set to kWaiting by the thread before it pushes itself onto the idle
    // stack; kHanded or kStop is set once per listing, by whoever took the
    // thread off the stack (a new thread: by its starter, once). kSleeping
    // and back only by the thread itself, under sleepLock.
    std::atomic<uint32_t> signal{kWaiting};
    platform::Mutex sleepLock;
    std::condition_variable wake;  // waited on with sleepLock
    // The next idle thread below this one, or the next of a chain of threads
    // taken off the stack to be signalled; written under the tracker's
    // idleLock_ (a chain's links are read, before each signal, by the thread
    // that took them).
    Worker* idleNext = nullptr;
    // Taken off the idle stack to look at the queue, and counted in the
    // tracker's onTheirWay_ until it has looked; under idleLock_.
    bool onItsWay = false;
    // Back from its delivery's calls, and counted in the tracker's
    // returning_ until it has looked at the queue. Set by the thread itself
    // without idleLock_, cleared under it; read by the stop under it.
    std::atomic<bool> returning{false};
    bool detached = false;  // guarded by the tracker's lock
    // From the moment a delivery is assigned to the thread (started for it,
    // or taken off the queue) until the thread is done with it. Set under
    // idleLock_ except by a start.
    std::atomic<bool> busy{false};

    ~Worker() { deliveryThreadRecordsFreed.fetch_add(1, std::memory_order_relaxed); }
};

// One queued delivery; a node of the tracker's, reused.
struct DeliveryTracker::Handoff {
    CallableCommandHandler handler;
    Handoff* next = nullptr;  // in the queue or among the spares, under idleLock_
};

DeliveryTracker::DeliveryTracker(const HostPort& host, PostFunction post)
    : host_(host), post_(std::move(post)) {}

DeliveryTracker::~DeliveryTracker() {
    for (auto& kept : workers_) {
        if (kept.second->thread.joinable()) kept.second->thread.detach();
    }
    // No thread is left to hold a node: each holds this object.
    platform::MutexLock hold(idleLock_);
    while (Handoff* node = spare_) {
        spare_ = node->next;
        delete node;
    }
}

void DeliveryTracker::PushIdleLocked(Worker* worker) {
    worker->idleNext = idleHead_;
    idleHead_ = worker;
    ++idleCount_;
}

DeliveryTracker::Worker* DeliveryTracker::PopIdleLocked() {
    Worker* head = idleHead_;
    if (head != nullptr) {
        idleHead_ = head->idleNext;
        --idleCount_;
    }
    return head;
}

bool DeliveryTracker::RemoveIdleLocked(Worker* worker) {
    for (Worker** at = &idleHead_; *at != nullptr; at = &(*at)->idleNext) {
        if (*at == worker) {
            *at = worker->idleNext;
            --idleCount_;
            return true;
        }
    }
    return false;
}

DeliveryTracker::Handoff* DeliveryTracker::TakeLocked(Worker*& wake) {
    wake = nullptr;
    Handoff* node = queueHead_;
    if (node == nullptr) return nullptr;
    queueHead_ = node->next;
    if (queueHead_ == nullptr) queueTail_ = nullptr;
    node->next = nullptr;
    --queued_;
    // Each delivery left needs a thread in no call: those on their way, then
    // idle ones (there are enough, see onTheirWay_).
    while (queued_ > OnTheirWayLocked()) {
        Worker* idle = PopIdleLocked();
        if (idle == nullptr) break;
        idle->onItsWay = true;
        ++onTheirWay_;
        idle->idleNext = wake;
        wake = idle;
    }
    return node;
}

DeliveryTracker::Handoff* DeliveryTracker::SpareNode() {
    {
        platform::MutexLock hold(idleLock_);
        if (Handoff* node = spare_) {
            spare_ = node->next;
            node->next = nullptr;
            return node;
        }
    }
    try {
        Handoff* node = new Handoff;
        node->handler.host = &host_;
        return node;
    } catch (...) {
        return nullptr;
    }
}

void DeliveryTracker::RecycleLocked(Handoff* node) {
    node->next = spare_;
    spare_ = node;
}

void DeliveryTracker::WakeChain(Worker* chain) {
    while (chain != nullptr) {
        Worker* next = chain->idleNext;  // read before the thread may move on
        // Off the stack and not yet signalled, so its thread still holds it.
        const std::shared_ptr<Worker> held = chain->shared_from_this();
        Signal(*held, Worker::kHanded);
        chain = next;
    }
}

bool DeliveryTracker::Dispatch(const KIVO_CommandRecord& record,
                               std::shared_ptr<const SubscriberSnapshot>& subscribers,
                               uint64_t* traceFlow) {
    if (stopping_.load(std::memory_order_relaxed)) return false;
    Handoff* node = SpareNode();
    if (node == nullptr) return false;
    node->handler.Load(record);
    node->handler.subscribers = std::move(subscribers);
    // Keeps a thread taken off the stack until its signal is done: once it
    // has seen kHanded it may run deliveries, idle out, end and be reaped
    // while this thread is still inside Signal.
    std::shared_ptr<Worker> held;
    Worker* taken = nullptr;
    bool queued = false;
    {
        platform::MutexLock hold(idleLock_);
        if (!stopping_.load(std::memory_order_relaxed)) {
            size_t onTheirWay = OnTheirWayLocked();
            if (onTheirWay == 0) {
                if (Worker* idle = PopIdleLocked()) {
                    // Listed, so its thread still holds it: no allocation, no throw.
                    held = idle->shared_from_this();
                    taken = idle;
                    idle->onItsWay = true;
                    ++onTheirWay_;
                    ++onTheirWay;
                }
            }
            if (onTheirWay != 0 && queued_ < onTheirWay + idleCount_) {
                if (queueTail_ != nullptr) {
                    queueTail_->next = node;
                } else {
                    queueHead_ = node;
                }
                queueTail_ = node;
                ++queued_;
                running_.fetch_add(1, std::memory_order_seq_cst);
                queued = true;
            }
        }
    }
    if (queued) {
        if (taken != nullptr) {
            if (void (*hook)() = test_hooks::deliveryDispatchTookIdleHook.load()) hook();
            Signal(*taken, Worker::kHanded);
        }
        return true;
    }
    if (!stopping_.load(std::memory_order_relaxed) && StartThread(node)) return true;
    // No thread to take it: the node gives its share, the snapshot and its
    // arrow back.
    subscribers = std::move(node->handler.subscribers);
    if (traceFlow != nullptr) *traceFlow = node->handler.traceFlow;
    { ShareRelease release(node->handler.record.dataHandle); }
    platform::MutexLock hold(idleLock_);
    RecycleLocked(node);
    return false;
}

bool DeliveryTracker::StartThread(Handoff* node) {
    // A new thread. Nothing is counted before every allocation is done.
    std::shared_ptr<Worker> worker;
    uint64_t ticket = 0;
    try {
        worker = std::make_shared<Worker>();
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
    worker->first = node;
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
    trace::ThreadStarted(trace::ThreadRole::Delivery);
    // The first delivery comes with the signal, once the tracker keeps the
    // thread; a thread that has a delivery is never stopped before it.
    uint32_t signal = Await(me, Clock::time_point(), false);
    Handoff* node = signal == Worker::kHanded ? me.first : nullptr;  // where `delivery` is
    CallableCommandHandler* delivery = node != nullptr ? &node->handler : nullptr;
    Returning returning{&self, &me};
    while (signal == Worker::kHanded) {
        if (delivery != nullptr) {
            delivery->done = CallsDone{&DeliveryTracker::CallsReturned, &returning};
            currentDeliveryThreadOf = &self;
            try {
                (*delivery)();
            } catch (...) {
                // Nothing may leave a thread; the handler has released its share.
            }
            delivery->subscribers.reset();
            currentDeliveryThreadOf = nullptr;

            me.busy.store(false, std::memory_order_seq_cst);
            self.running_.fetch_sub(1, std::memory_order_seq_cst);
            if (self.noneWaiters_.load(std::memory_order_seq_cst) != 0) {
                platform::MutexLock hold(self.lock_);
                self.none_.notify_all();
            }
            if (!self.stopping_.load(std::memory_order_seq_cst)) {
                if (void (*hook)() = test_hooks::deliveryThreadIdlingHook.load()) hook();
            }
        }
        // The queue: its next delivery, else the idle stack, else (the
        // tracker stops) the end.
        Worker* wake = nullptr;
        bool end = false;
        {
            platform::MutexLock hold(self.idleLock_);
            if (node != nullptr) self.RecycleLocked(node);
            node = nullptr;
            // On its way: taken off the idle stack, or back from its calls.
            const bool takenOff = me.onItsWay;
            const bool returned = me.returning.load(std::memory_order_relaxed);
            if (takenOff) {
                me.onItsWay = false;
                --self.onTheirWay_;
            }
            if (returned) {
                me.returning.store(false, std::memory_order_relaxed);
                self.returning_.fetch_sub(1, std::memory_order_relaxed);
            }
            const bool counted = takenOff || returned;
            // Once the tracker stops, only threads counted on their way take
            // from the queue (the stop has counted as many as it holds,
            // beside those back from their calls, and detached them all), so
            // that a thread which the stop joins runs no delivery after it.
            const bool stopping = self.stopping_.load(std::memory_order_relaxed);
            if (counted || !stopping) node = self.TakeLocked(wake);
            if (node != nullptr) {
                me.busy.store(true, std::memory_order_seq_cst);
            } else if (stopping) {
                end = true;
            } else {
                me.signal.store(Worker::kWaiting, std::memory_order_relaxed);
                self.PushIdleLocked(&me);
            }
        }
        WakeChain(wake);
        if (node != nullptr) {
            delivery = &node->handler;
            continue;
        }
        delivery = nullptr;
        if (!end) deliveryThreadsIdled.fetch_add(1, std::memory_order_relaxed);
        if (void (*hook)(bool) = test_hooks::deliveryThreadIdledHook.load()) hook(end);
        if (end) break;
        signal = Await(me, Clock::now() + DeliveryThreadIdleTime(), true, &self.spin_);
        if (signal == 0) {
            if (void (*hook)() = test_hooks::deliveryThreadTimedOutHook.load()) hook();
            platform::MutexLock hold(self.idleLock_);
            if (self.RemoveIdleLocked(&me)) {
                // Ends unless the queue needs it: more queued than the
                // threads on their way and the idle ones left can take.
                if (self.queued_ <= self.OnTheirWayLocked() + self.idleCount_) break;
                me.onItsWay = true;
                ++self.onTheirWay_;
                signal = Worker::kHanded;
            }
        }
        // Taken off the stack by a dispatch or a thread for the queue (also
        // when the tracker stops meanwhile), or by the stop.
        if (signal == 0) signal = Await(me, Clock::time_point(), false);
        if (signal == Worker::kHanded) {
            if (void (*hook)() = test_hooks::deliveryThreadTakenHook.load()) hook();
        }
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
    trace::ThreadEnded(trace::ThreadRole::Delivery);
    if (reap) self.RequestReap();
}

void DeliveryTracker::CallsReturned(void* context) {
    const Returning& returning = *static_cast<const Returning*>(context);
    // Both before the thread's `busy` falls (a sequentially consistent
    // store): the stop, which reads `busy` and then the flag under
    // idleLock_, sees the thread busy or counted. A dispatch that misses the
    // count wakes another thread, as it would have before it; a stop that
    // misses it keeps one idle thread more for the queue.
    returning.worker->returning.store(true, std::memory_order_relaxed);
    returning.tracker->returning_.fetch_add(1, std::memory_order_relaxed);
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
    std::vector<std::shared_ptr<Worker>> toJoin;
    Worker* forQueue = nullptr;  // idle threads the queue still needs
    Worker* toStop = nullptr;    // the other idle threads
    {
        platform::MutexLock hold(idleLock_);
        stopping_.store(true, std::memory_order_seq_cst);
        // Idle threads end, but for as many as the queue needs: a delivery
        // handed over before the stop still runs.
        while (Worker* idle = PopIdleLocked()) {
            if (queued_ > OnTheirWayLocked()) {
                idle->onItsWay = true;
                ++onTheirWay_;
                idle->idleNext = forQueue;
                forQueue = idle;
            } else {
                idle->idleNext = toStop;
                toStop = idle;
            }
        }
        // Decided under idleLock_, so that no thread takes a delivery after:
        // a thread in a delivery, or on its way to a queue that is not empty,
        // is detached and ends after it; every other thread is idle (it ends
        // now), has ended or ends without taking any, and is joined.
        platform::MutexLock holdWorkers(lock_);
        try {
            toJoin.reserve(workers_.size());
        } catch (...) {
            // No room: every thread is detached below.
        }
        for (auto& kept : workers_) {
            Worker& worker = *kept.second;
            // `busy` first: a thread whose delivery is over has counted itself
            // back from its calls (CallsReturned) before `busy` fell.
            const bool busy = worker.busy.load(std::memory_order_seq_cst);
            const bool onItsWay =
                worker.onItsWay || worker.returning.load(std::memory_order_seq_cst);
            const bool mayDeliver = busy || (onItsWay && queued_ != 0);
            if (!mayDeliver && toJoin.size() < toJoin.capacity()) {
                toJoin.push_back(kept.second);
            } else {
                worker.detached = true;
                if (worker.thread.joinable()) worker.thread.detach();
            }
        }
        workers_.clear();
        finished_.clear();
    }
    if (void (*hook)() = test_hooks::stopDrainedHook.load()) hook();
    WakeChain(forQueue);
    while (toStop != nullptr) {
        Worker* next = toStop->idleNext;
        // Kept through the signal, as a dispatch keeps its worker.
        const std::shared_ptr<Worker> held = toStop->shared_from_this();
        Signal(*held, Worker::kStop);
        toStop = next;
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
std::atomic<void (*)()> deliveryThreadTakenHook{nullptr};
std::atomic<void (*)()> deliveryDispatchTookIdleHook{nullptr};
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
