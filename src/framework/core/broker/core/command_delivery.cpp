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
    uint64_t ticket = 0;    // written before the thread starts
    boost::thread thread;   // guarded by the tracker's lock
    // Notified (under the tracker's lock) when `job` or `adopted` is set, or
    // when the tracker stops.
    std::condition_variable wake;
    std::unique_ptr<CallableCommandHandler> job;  // the next delivery; guarded by the lock
    // Set once the tracker keeps the thread: only then does the thread start
    // its work, so that its end always finds it kept. guarded by the lock
    bool adopted = false;
    bool detached = false;  // guarded by the lock
    // From the hand-over of a delivery until the thread is done with it.
    // guarded by the lock
    bool busy = false;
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

bool DeliveryTracker::Dispatch(std::unique_ptr<CallableCommandHandler>& job) {
    std::unique_lock<std::mutex> hold(lock);
    if (stopping) return false;
    if (!idle.empty()) {
        Worker* worker = idle.back();
        idle.pop_back();
        worker->job = std::move(job);
        worker->busy = true;
        ++running;
        worker->wake.notify_one();
        return true;
    }

    // A new thread. Nothing is counted before every allocation is done.
    std::shared_ptr<Worker> worker;
    uint64_t ticket = 0;
    try {
        worker = std::make_shared<Worker>();
        ticket = nextTicket++;
        worker->ticket = ticket;
        idle.reserve(workers.size() + 1);
        finished.reserve(workers.size() + 1);
        workers.emplace(ticket, worker);
    } catch (...) {
        return false;
    }
    worker->job = std::move(job);
    worker->busy = true;
    ++running;
    hold.unlock();

    try {
        if (failNextDeliveryThreadStart.exchange(false, std::memory_order_acq_rel)) {
            throw boost::thread_resource_error();
        }
        boost::thread thread(&DeliveryTracker::ThreadMain, shared_from_this(), worker);
        unjoinedDeliveryThreads.fetch_add(1, std::memory_order_relaxed);
        if (void (*hook)() = testing::deliveryThreadStartedHook.load()) hook();
        hold.lock();
        worker->thread = std::move(thread);
        // Stopped meanwhile with this thread in its delivery: it ends after it.
        if (worker->detached) worker->thread.detach();
        worker->adopted = true;
        worker->wake.notify_one();
        return true;
    } catch (...) {
        // No thread (thread_resource_error or bad_alloc): the job goes back
        // to the caller, uncalled.
        if (!hold.owns_lock()) hold.lock();
        job = std::move(worker->job);
        workers.erase(ticket);
        --running;
        none.notify_all();
        return false;
    }
}

void DeliveryTracker::ThreadMain(const std::shared_ptr<DeliveryTracker>& trackerRef,
                                 const std::shared_ptr<Worker>& workerRef) {
    // Own references: the thread's arguments live as long as the thread.
    const std::shared_ptr<DeliveryTracker> tracker = trackerRef;
    const std::shared_ptr<Worker> worker = workerRef;
    DeliveryTracker& self = *tracker;
    std::unique_lock<std::mutex> hold(self.lock);
    worker->wake.wait(hold, [&] { return worker->adopted; });
    for (;;) {
        std::unique_ptr<CallableCommandHandler> job = std::move(worker->job);
        hold.unlock();
        currentDeliveryThreadOf = &self;
        try {
            (*job)();
        } catch (...) {
            // Nothing may leave a thread; the handler has released its share.
        }
        job.reset();  // the snapshot
        currentDeliveryThreadOf = nullptr;
        hold.lock();
        worker->busy = false;
        --self.running;
        self.none.notify_all();
        if (self.stopping) break;

        self.idle.push_back(worker.get());  // capacity reserved: no allocation
        worker->wake.wait_for(hold, std::chrono::milliseconds(kDeliveryThreadIdleMs),
                              [&] { return worker->job != nullptr || self.stopping; });
        if (worker->job) continue;  // a delivery was handed over: it runs, also when stopping
        auto listed = std::find(self.idle.begin(), self.idle.end(), worker.get());
        if (listed != self.idle.end()) self.idle.erase(listed);
        break;
    }
    bool reap = false;
    if (!worker->detached) {
        self.finished.push_back(worker->ticket);  // capacity reserved: no allocation
        reap = !self.stopping;
    }
    hold.unlock();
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
    std::vector<std::shared_ptr<Worker>> toJoin;
    {
        std::lock_guard<std::mutex> hold(lock);
        stopping = true;
        for (Worker* waiting : idle) waiting->wake.notify_one();
        idle.clear();
        try {
            toJoin.reserve(workers.size());
        } catch (...) {
            // No room: every thread is detached below.
        }
        // A thread in a delivery is detached and ends after it; every other
        // thread is idle (it ends now) or has ended, and is joined.
        for (auto& kept : workers) {
            Worker& worker = *kept.second;
            if (!worker.busy && toJoin.size() < toJoin.capacity()) {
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
    std::unique_lock<std::mutex> hold(lock);
    return none.wait_until(hold, deadline, [this, self] { return running <= self; });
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
    std::unique_ptr<CallableCommandHandler> job(new CallableCommandHandler(*record));
    {
        const SubscriptionRegistry::Pin pin(registry);
        job->subscribers = pin.Share(job->record.commandId);
    }
    if (!deliveries->Dispatch(job)) PostDelivery(*scheduler, this, std::move(job));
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
