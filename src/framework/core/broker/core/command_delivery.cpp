// Command delivery: DeliverCommand (synchronous on the caller's thread, or
// asynchronous on a delivery thread of its own), RunTask (one run of a task
// on a worker) and the fan-out that both use.
//
// Every delivery works on a snapshot of the command ID's subscribers, copied
// under registryLock in shared mode; no lock is held while a subscriber runs,
// so subscribers may call back into the module, also from inside a
// synchronous delivery on the same thread.
//
// An asynchronous delivery never runs on the caller's thread, which may hold
// a lock of its own (an enumeration callback holds taskLock): when no
// delivery thread can be started, the delivery becomes a job of the worker
// pool; when that cannot be had either (the pool is gone at destruction, or
// no memory), the delivery is dropped and its message share released.
#include "framework/core/broker/core/command_delivery.h"

#include <string.h>

#include <atomic>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <future>
#include <memory>

#include "framework/core/broker/entry/module_state.h"
#include "framework/core/broker/entry/plugin_interface_class.h"

namespace broker {

namespace {

// Set by testing::FailNextDeliveryThreadStart; consumed by the next start.
std::atomic<bool> failNextDeliveryThreadStart{false};
// Delivery threads created and neither joined nor detached (for tests).
std::atomic<size_t> unjoinedDeliveryThreads{0};

// The tracker of the delivery thread that runs on this thread, null on
// every other thread: destruction, also one that a subscriber starts from
// inside a delivery, does not wait for the thread it runs on.
thread_local const DeliveryTracker* currentDeliveryThreadOf = nullptr;
// The core whose worker pool runs the job on this thread, null elsewhere.
thread_local const TaskManagerImp* currentWorkerJobOf = nullptr;

void JoinCounted(boost::thread& thread) {
    thread.join();
    unjoinedDeliveryThreads.fetch_sub(1, std::memory_order_relaxed);
}

void DetachCounted(boost::thread& thread) {
    if (!thread.joinable()) return;
    thread.detach();
    unjoinedDeliveryThreads.fetch_sub(1, std::memory_order_relaxed);
}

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

// One asynchronous delivery: the thread's own copy of the handler and its
// reference to the delivery count. Owned by the delivery thread once it
// runs; by the starting caller until then.
struct DeliveryJob {
    DeliveryJob(const CallableCommandHandler& handler, std::shared_ptr<DeliveryTracker> tracker,
                uint64_t ticket)
        : handler(handler), tracker(std::move(tracker)), ticket(ticket) {}

    CallableCommandHandler handler;
    std::shared_ptr<DeliveryTracker> tracker;
    uint64_t ticket;  // this thread's in the tracker
    // Ready once the caller has handed the thread object to the tracker.
    // Until then the thread does not start its work, so that it always
    // leaves after the tracker keeps it, and the tracker can join it.
    std::future<void> handedOver;
};

// What a delivery thread runs: its job, then its leave from the count, the
// last thing it does with module state. Holds a plain pointer, so that
// destroying the function object touches nothing.
class DeliveryThreadMain {
  public:
    explicit DeliveryThreadMain(DeliveryJob* job) : job(job) {}

    void operator()() const {
        std::unique_ptr<DeliveryJob> mine(job);
        mine->handedOver.wait();
        std::shared_ptr<DeliveryTracker> count = std::move(mine->tracker);
        const uint64_t ticket = mine->ticket;
        currentDeliveryThreadOf = count.get();
        try {
            mine->handler();
        } catch (...) {
            // Nothing may leave a thread; the handler has released its share.
        }
        mine.reset();  // the snapshot
        currentDeliveryThreadOf = nullptr;
        count->Leave(ticket);
    }

  private:
    DeliveryJob* job;  // the thread's from its start
};

// Starts a delivery thread with a copy of `handler`; the copy's call
// releases the delivery's share. False when no thread could be started: the
// share is then still `handler`'s to release.
bool StartDeliveryThread(const CallableCommandHandler& handler,
                         const std::shared_ptr<DeliveryTracker>& tracker) {
    bool entered = false;
    uint64_t ticket = 0;
    try {
        ticket = tracker->Enter();
        entered = true;
        std::unique_ptr<DeliveryJob> job(new DeliveryJob(handler, tracker, ticket));
        std::promise<void> handover;
        job->handedOver = handover.get_future();
        if (failNextDeliveryThreadStart.exchange(false, std::memory_order_acq_rel)) {
            throw boost::thread_resource_error();
        }
        boost::thread thread(DeliveryThreadMain(job.get()));
        job.release();  // the thread's now
        unjoinedDeliveryThreads.fetch_add(1, std::memory_order_relaxed);
        if (void (*hook)() = testing::deliveryThreadStartedHook.load()) hook();
        tracker->Adopt(ticket, std::move(thread));
        handover.set_value();
        return true;
    } catch (...) {
        // No thread (thread_resource_error, bad_alloc or a lock error): the
        // copy made for it, if any, was never called and took no share.
        if (entered) tracker->Leave(ticket);
        return false;
    }
}

// One asynchronous delivery queued on the worker pool because no delivery
// thread could be had. Shared by the copies of its job; the share of the
// message is released by the run, or by the last copy of a job that the
// pool drops unrun.
class PooledDelivery {
  public:
    PooledDelivery(const CallableCommandHandler& handler, const TaskManagerImp* core)
        : handler(handler), core(core) {}
    ~PooledDelivery() {
        if (!ran) ShareRelease release(handler.record.dataHandle);
    }
    PooledDelivery(const PooledDelivery&) = delete;
    PooledDelivery& operator=(const PooledDelivery&) = delete;

    void Run() {
        WorkerJobScope onWorker(core);
        ran = true;  // the handler's call releases the share, also when it throws
        handler();
    }

  private:
    CallableCommandHandler handler;
    const TaskManagerImp* const core;  // compared only, never dereferenced
    bool ran = false;  // written by the one worker that runs the job, before the copies go
};

// Queues `handler`'s delivery on the pool; when that cannot be done, the
// delivery is dropped. Either way the share in `handler`'s record is taken
// care of: the caller must not release it.
void PostDelivery(SchedulerState& scheduler, const TaskManagerImp* core,
                  CallableCommandHandler& handler) {
    std::shared_ptr<PooledDelivery> delivery;
    try {
        delivery = std::make_shared<PooledDelivery>(handler, core);
    } catch (...) {
        ShareRelease release(handler.record.dataHandle);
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

void FanOut(const SubscriberList& subscribers, uint32_t commandId, void* input, void* output) {
    for (const SubscriberList::value_type& item : subscribers) {
        HostServicesTable* table = CurrentHostTable();
        if (table == nullptr) continue;
        PluginInterfaceClass target(table, item.second.moduleId, item.second.interfaceId);
        target.Send(commandId, input, output);
    }
}

CallableCommandHandler::CallableCommandHandler(const KIVO_CommandRecord& source) : subscribers() {
    memcpy(&record, &source, sizeof(record));
    record.dataHandle = KIVO_DataHandle{};
    KIVO_Msg_ShareDataHandle(source.dataHandle, &record.dataHandle);
    // Nobody has written the reply yet: the caller never receives stale bytes.
    memset(reply, 0, sizeof(reply));
}

void CallableCommandHandler::operator()() {
    ShareRelease release(record.dataHandle);
    FanOut(subscribers, record.commandId, &record, reply);
}

DeliveryTracker::DeliveryTracker(PostFunction post) : post(std::move(post)) {}

DeliveryTracker::~DeliveryTracker() {
    for (auto& kept : threads) DetachCounted(kept.second);
}

uint64_t DeliveryTracker::Enter() {
    std::lock_guard<std::mutex> hold(lock);
    ++running;  // nothing after this can throw
    return nextTicket++;
}

void DeliveryTracker::Adopt(uint64_t ticket, boost::thread&& thread) {
    try {
        std::lock_guard<std::mutex> hold(lock);
        threads.emplace(ticket, std::move(thread));
    } catch (...) {
        // No room to keep it: the thread frees its own state when it ends.
        DetachCounted(thread);
    }
}

void DeliveryTracker::Leave(uint64_t ticket) {
    bool reap = false;
    {
        std::lock_guard<std::mutex> hold(lock);
        auto kept = threads.find(ticket);
        if (kept != threads.end()) {
            try {
                finished.push_back(ticket);
                reap = true;
            } catch (...) {
                // Not joined then: detached, it frees its own state when it ends.
                DetachCounted(kept->second);
                threads.erase(kept);
            }
        }
        if (running != 0) --running;
        none.notify_all();
    }
    if (!reap || !post) return;
    try {
        // The job keeps this object alive until it has run or been dropped.
        // A job that cannot be queued leaves the thread to the next reap or
        // to destruction.
        std::weak_ptr<DeliveryTracker> self = weak_from_this();
        post([self] {
            if (std::shared_ptr<DeliveryTracker> tracker = self.lock()) tracker->JoinFinished();
        });
    } catch (...) {
    }
}

void DeliveryTracker::JoinFinished() {
    std::vector<boost::thread> done;
    {
        std::lock_guard<std::mutex> hold(lock);
        done = TakeFinishedLocked();
    }
    for (boost::thread& thread : done) JoinCounted(thread);
}

std::vector<boost::thread> DeliveryTracker::TakeFinishedLocked() {
    std::vector<boost::thread> done;
    done.reserve(finished.size());
    for (uint64_t ticket : finished) {
        auto found = threads.find(ticket);
        if (found == threads.end()) continue;
        done.push_back(std::move(found->second));
        threads.erase(found);
    }
    finished.clear();
    return done;
}

void DeliveryTracker::JoinOrDetachAll() {
    std::vector<boost::thread> done;
    {
        std::lock_guard<std::mutex> hold(lock);
        done = TakeFinishedLocked();
        for (auto& kept : threads) DetachCounted(kept.second);
        threads.clear();
    }
    for (boost::thread& thread : done) JoinCounted(thread);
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

    CallableCommandHandler handler(*record);
    try {
        CopySubscribers(handler.record.commandId, handler.subscribers);
    } catch (...) {
        KIVO_Msg_DestroyDataHandle(&handler.record.dataHandle);
        throw;
    }

    if (handler.record.deliveryMode == 1) {
        handler();
        if (reply != nullptr) memcpy(reply, handler.reply, sizeof(handler.reply));
        return;
    }

    // Asynchronous: on a delivery thread, else as a job of the worker pool,
    // else not at all. The reply area is not written.
    if (!StartDeliveryThread(handler, deliveries)) PostDelivery(*scheduler, this, handler);
}

void TaskManagerImp::RunTask(KIVO_Task& task, uintptr_t runArgument) {
    WorkerJobScope onWorker(this);
    // The attached message is released once the run is over, also when the
    // run ends by an exception.
    ShareRelease release(task.attachedHandle());
    SubscriberList subscribers;
    CopySubscribers(task.commandId, subscribers);
    FanOut(subscribers, task.commandId, &task, reinterpret_cast<void*>(runArgument));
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
