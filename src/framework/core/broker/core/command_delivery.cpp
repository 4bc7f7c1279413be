// Command delivery: DeliverCommand (synchronous on the caller's thread, or
// asynchronous on a delivery thread), RunTask (one run of a task on a
// worker), the fan-out that both use, and the delivery threads.
//
// Every delivery fans out over the subscriber snapshot that is current when
// it starts (SubscriptionRegistry::Pin); no lock is held while a subscriber
// runs, so subscribers may call back into the module, also from inside a
// synchronous delivery on the same thread.
//
// An asynchronous delivery never runs on the caller's thread, which may hold
// a lock of its own (an enumeration callback holds taskLock): when no
// delivery thread can be had, the delivery becomes a job of the worker pool;
// when that cannot be had either (the pool is gone at destruction, or no
// memory), the delivery is dropped and its message share released.
#include "framework/core/broker/core/command_delivery.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <memory>

#include "framework/core/broker/entry/module_state.h"
#include "framework/core/broker/entry/plugin_interface_class.h"

namespace broker {

namespace {

// Set by testing::FailNextDeliveryThreadStart; consumed by the next start.
std::atomic<bool> failNextDeliveryThreadStart{false};
// Delivery threads created and not joined (for tests).
std::atomic<size_t> unjoinedDeliveryThreads{0};

// The tracker whose delivery runs on this thread, null on every other
// thread: destruction, also one that a subscriber starts from inside a
// delivery, does not wait for the thread it runs on.
thread_local const DeliveryTracker* currentDeliveryThreadOf = nullptr;
// The core whose worker pool runs the job on this thread, null elsewhere.
thread_local const TaskManagerImp* currentWorkerJobOf = nullptr;

// Releases a message share when it goes out of scope, unless it has been
// emptied before (the library empties a handle that it destroys).
class ShareRelease {
  public:
    explicit ShareRelease(KIVO_DataHandle& handle) : handle(handle) {}
    ~ShareRelease() {
        if (handle.words[2] != 0) KIVO_Msg_DestroyDataHandle(&handle);
    }
    ShareRelease(const ShareRelease&) = delete;
    ShareRelease& operator=(const ShareRelease&) = delete;

  private:
    KIVO_DataHandle& handle;
};

// One asynchronous delivery queued on the worker pool because no delivery
// thread could be had. Shared by the copies of its job; the share of the
// message is released by the run, or by the last copy of a job that the
// pool drops unrun.
class PooledDelivery {
  public:
    PooledDelivery(std::unique_ptr<CallableCommandHandler>&& handler, const TaskManagerImp* core)
        : handler(std::move(handler)), core(core) {}
    ~PooledDelivery() {
        if (!ran) ShareRelease release(handler->record.dataHandle);
    }
    PooledDelivery(const PooledDelivery&) = delete;
    PooledDelivery& operator=(const PooledDelivery&) = delete;

    void Run() {
        WorkerJobScope onWorker(core);
        ran = true;  // the handler's call releases the share, also when it throws
        (*handler)();
    }

  private:
    std::unique_ptr<CallableCommandHandler> handler;
    const TaskManagerImp* const core;  // compared only, never dereferenced
    bool ran = false;  // written by the one worker that runs the job, before the copies go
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

// One delivery thread. Owned by the tracker (until joined or detached) and
// by the thread itself.
struct DeliveryTracker::Worker {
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
    std::mutex sleepLock;
    std::condition_variable wake;  // waited on with sleepLock
    // The next idle thread below this one; written by the thread before it
    // pushes itself, then only under the tracker's idleLock.
    Worker* idleNext = nullptr;
    bool detached = false;  // guarded by the tracker's lock
    // From the moment a delivery is assigned to the thread (taken off the
    // idle stack under idleLock, or started for it) until the thread is done
    // with it.
    std::atomic<bool> busy{false};
};

void FanOut(const SubscriberSnapshot* subscribers, uint32_t commandId, void* input, void* output) {
    if (subscribers == nullptr) return;
    for (const SnapshotEntry& item : *subscribers) {
        HostServicesTable* table = CurrentHostTable();
        if (table == nullptr) continue;
        PluginInterfaceClass target(table, item.entry.moduleId, item.entry.interfaceId);
        target.Send(commandId, input, output);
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
    FanOut(subscribers.get(), record.commandId, &record, reply);
}

DeliveryTracker::DeliveryTracker(PostFunction post) : post(std::move(post)) {}

DeliveryTracker::~DeliveryTracker() {
    for (auto& kept : workers) {
        if (kept.second->thread.joinable()) kept.second->thread.detach();
    }
}

void DeliveryTracker::PushIdle(Worker* worker) {
    Worker* head = idleHead.load(std::memory_order_relaxed);
    do {
        worker->idleNext = head;
    } while (!idleHead.compare_exchange_weak(head, worker, std::memory_order_seq_cst,
                                             std::memory_order_relaxed));
}

DeliveryTracker::Worker* DeliveryTracker::PopIdleLocked() {
    Worker* head = idleHead.load(std::memory_order_acquire);
    // Only pushes can move the head meanwhile; `head` stays listed and its
    // link unchanged, since taking it needs idleLock.
    while (head != nullptr &&
           !idleHead.compare_exchange_weak(head, head->idleNext, std::memory_order_seq_cst,
                                           std::memory_order_acquire)) {
    }
    return head;
}

bool DeliveryTracker::RemoveIdleLocked(Worker* worker) {
    for (;;) {
        Worker* head = idleHead.load(std::memory_order_acquire);
        if (head == worker) {
            if (idleHead.compare_exchange_strong(head, worker->idleNext, std::memory_order_seq_cst,
                                                 std::memory_order_acquire)) {
                return true;
            }
            continue;  // pushed over meanwhile: it is further down now
        }
        // Below the head, links change only under idleLock.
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
    {
        std::lock_guard<std::mutex> hold(idleLock);
        if (stopping.load(std::memory_order_relaxed)) return false;
        worker = PopIdleLocked();
        if (worker != nullptr) {
            worker->busy.store(true, std::memory_order_seq_cst);
            running.fetch_add(1, std::memory_order_seq_cst);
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
    } catch (...) {
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        // The stop iterates `workers` under this lock after it has set the
        // flag: either it sees this thread, or this sees the flag.
        if (stopping.load(std::memory_order_seq_cst)) return false;
        try {
            ticket = nextTicket++;
            worker->ticket = ticket;
            finished.reserve(workers.size() + 1);
            workers.emplace(ticket, worker);
        } catch (...) {
            return false;
        }
        worker->busy.store(true, std::memory_order_seq_cst);
        running.fetch_add(1, std::memory_order_seq_cst);
    }

    boost::thread thread;
    try {
        if (failNextDeliveryThreadStart.exchange(false, std::memory_order_acq_rel)) {
            throw boost::thread_resource_error();
        }
        thread = boost::thread(&DeliveryTracker::ThreadMain, shared_from_this(), worker);
    } catch (...) {
        // No thread (thread_resource_error or bad_alloc): nothing was taken.
        std::lock_guard<std::mutex> hold(lock);
        workers.erase(ticket);
        running.fetch_sub(1, std::memory_order_seq_cst);
        none.notify_all();
        return false;
    }
    unjoinedDeliveryThreads.fetch_add(1, std::memory_order_relaxed);
    if (void (*hook)() = testing::deliveryThreadStartedHook.load()) hook();
    {
        std::lock_guard<std::mutex> hold(lock);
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
        // Under sleepLock: the thread is either not yet waiting (it rechecks
        // the word under the lock) or waiting, never in between.
        std::lock_guard<std::mutex> hold(worker.sleepLock);
        worker.wake.notify_one();
    }
}

uint32_t DeliveryTracker::Await(Worker& worker, Clock::time_point deadline, bool timed) {
    uint32_t signal = worker.signal.load(std::memory_order_acquire);
    if (signal >= Worker::kHanded) return signal;
    std::unique_lock<std::mutex> hold(worker.sleepLock);
    signal = Worker::kWaiting;
    if (!worker.signal.compare_exchange_strong(signal, Worker::kSleeping,
                                               std::memory_order_acq_rel)) {
        return signal;  // set meanwhile
    }
    const auto set = [&worker] {
        return worker.signal.load(std::memory_order_acquire) >= Worker::kHanded;
    };
    if (timed) {
        worker.wake.wait_until(hold, deadline, set);
    } else {
        worker.wake.wait(hold, set);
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
        self.running.fetch_sub(1, std::memory_order_seq_cst);
        if (self.noneWaiters.load(std::memory_order_seq_cst) != 0) {
            std::lock_guard<std::mutex> hold(self.lock);
            self.none.notify_all();
        }
        if (self.stopping.load(std::memory_order_seq_cst)) break;

        me.signal.store(Worker::kWaiting, std::memory_order_relaxed);
        self.PushIdle(&me);
        signal = 0;
        if (self.stopping.load(std::memory_order_seq_cst)) {
            // The stop may have drained the stack before this push: whoever
            // takes the thread off it signals it.
            std::lock_guard<std::mutex> hold(self.idleLock);
            if (self.RemoveIdleLocked(&me)) break;
        } else {
            signal =
                Await(me, Clock::now() + std::chrono::milliseconds(kDeliveryThreadIdleMs), true);
            if (signal == 0) {
                std::lock_guard<std::mutex> hold(self.idleLock);
                if (self.RemoveIdleLocked(&me)) break;
            }
        }
        // Taken off the stack by a dispatch (its delivery comes, also when
        // the tracker stops meanwhile) or by the stop.
        if (signal == 0) signal = Await(me, Clock::time_point(), false);
    }
    bool reap = false;
    {
        std::lock_guard<std::mutex> hold(self.lock);
        if (!me.detached) {
            self.finished.push_back(me.ticket);  // capacity reserved: no allocation
            reap = !self.stopping.load(std::memory_order_relaxed);
        }
    }
    // A Signal that is still inside its wake-up has left it after this.
    { std::lock_guard<std::mutex> quiet(me.sleepLock); }
    if (reap) self.RequestReap();
}

void DeliveryTracker::RequestReap() {
    if (!post) return;
    try {
        // The job holds a weak reference; one that cannot be queued leaves
        // the thread to the next reap or to destruction.
        std::weak_ptr<DeliveryTracker> self = weak_from_this();
        post([self] {
            if (std::shared_ptr<DeliveryTracker> tracker = self.lock()) tracker->JoinFinished();
        });
    } catch (...) {
    }
}

void DeliveryTracker::JoinFinished() {
    std::vector<std::shared_ptr<Worker>> done;
    {
        std::lock_guard<std::mutex> hold(lock);
        try {
            done.reserve(finished.size());
        } catch (...) {
            return;  // joined by a later reap
        }
        for (uint64_t ticket : finished) {
            auto found = workers.find(ticket);
            if (found == workers.end()) continue;
            done.push_back(std::move(found->second));
            workers.erase(found);
        }
        finished.clear();
    }
    for (const std::shared_ptr<Worker>& worker : done) {
        worker->thread.join();
        unjoinedDeliveryThreads.fetch_sub(1, std::memory_order_relaxed);
    }
}

void DeliveryTracker::JoinOrDetachAll() {
    {
        std::lock_guard<std::mutex> hold(idleLock);
        stopping.store(true, std::memory_order_seq_cst);
        // Idle threads end; a thread that a dispatch has taken has its
        // delivery to run first.
        Worker* waiting = idleHead.exchange(nullptr, std::memory_order_seq_cst);
        while (waiting != nullptr) {
            Worker* next = waiting->idleNext;
            Signal(*waiting, Worker::kStop);
            waiting = next;
        }
    }
    std::vector<std::shared_ptr<Worker>> toJoin;
    {
        std::lock_guard<std::mutex> hold(lock);
        try {
            toJoin.reserve(workers.size());
        } catch (...) {
            // No room: every thread is detached below.
        }
        // A thread in a delivery is detached and ends after it; every other
        // thread is idle (it ends now) or has ended, and is joined.
        for (auto& kept : workers) {
            Worker& worker = *kept.second;
            if (!worker.busy.load(std::memory_order_seq_cst) && toJoin.size() < toJoin.capacity()) {
                toJoin.push_back(kept.second);
            } else {
                worker.detached = true;
                if (worker.thread.joinable()) worker.thread.detach();
            }
        }
        workers.clear();
        finished.clear();
    }
    for (const std::shared_ptr<Worker>& worker : toJoin) {
        worker->thread.join();
        unjoinedDeliveryThreads.fetch_sub(1, std::memory_order_relaxed);
    }
}

bool DeliveryTracker::WaitUntilNone(Clock::time_point deadline) {
    const uint32_t self = currentDeliveryThreadOf == this ? 1 : 0;
    noneWaiters.fetch_add(1, std::memory_order_seq_cst);
    bool allDone = false;
    {
        std::unique_lock<std::mutex> hold(lock);
        allDone = none.wait_until(hold, deadline, [this, self] {
            return running.load(std::memory_order_seq_cst) <= self;
        });
    }
    noneWaiters.fetch_sub(1, std::memory_order_seq_cst);
    return allDone;
}

WorkerJobScope::WorkerJobScope(const TaskManagerImp* core) : previous(currentWorkerJobOf) {
    currentWorkerJobOf = core;
}

WorkerJobScope::~WorkerJobScope() {
    currentWorkerJobOf = previous;
}

bool WorkerJobScope::RunsFor(const TaskManagerImp* core) {
    return core != nullptr && currentWorkerJobOf == core;
}

void TaskManagerImp::DeliverCommand(const KIVO_CommandRecord* record, void* reply) {
    if (record == nullptr) return;

    if (record->deliveryMode == 1) {
        CallableCommandHandler handler(*record);
        {
            const SubscriptionRegistry::Pin pin(registry);
            ShareRelease release(handler.record.dataHandle);
            FanOut(pin.Find(handler.record.commandId), handler.record.commandId, &handler.record,
                   handler.reply);
        }
        if (reply != nullptr) memcpy(reply, handler.reply, sizeof(handler.reply));
        return;
    }

    // Asynchronous: the one copy of the record goes to a delivery thread,
    // else to a job of the worker pool, else nowhere. The reply area is not
    // written.
    std::shared_ptr<const SubscriberSnapshot> subscribers;
    {
        const SubscriptionRegistry::Pin pin(registry);
        subscribers = pin.Share(record->commandId);
    }
    if (deliveries->Dispatch(*record, subscribers)) return;
    std::unique_ptr<CallableCommandHandler> job(new CallableCommandHandler(*record));
    job->subscribers = std::move(subscribers);
    PostDelivery(*scheduler, this, std::move(job));
}

void TaskManagerImp::RunTask(KIVO_Task& task, uintptr_t runArgument) {
    WorkerJobScope onWorker(this);
    // The attached message is released once the run is over, also when the
    // run ends by an exception.
    ShareRelease release(task.attachedHandle());
    const SubscriptionRegistry::Pin pin(registry);
    FanOut(pin.Find(task.commandId), task.commandId, &task, reinterpret_cast<void*>(runArgument));
}

namespace testing {

void FailNextDeliveryThreadStart() {
    failNextDeliveryThreadStart.store(true, std::memory_order_release);
}

size_t UnjoinedDeliveryThreads() {
    return unjoinedDeliveryThreads.load(std::memory_order_relaxed);
}

std::atomic<void (*)()> deliveryThreadStartedHook{nullptr};

}  // namespace testing

}  // namespace broker
