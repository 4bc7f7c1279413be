// Command delivery: DeliverCommand (synchronous on the caller's thread, or
// asynchronous on a detached delivery thread), RunTask (one run of a task on
// a worker) and the fan-out that both use.
//
// Every delivery works on a snapshot of the command ID's subscribers, copied
// under registryLock in shared mode; no lock is held while a subscriber runs,
// so subscribers may call back into the module, also from inside a
// synchronous delivery on the same thread.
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
        try {
            mine->handler();
        } catch (...) {
            // Nothing may leave a thread; the handler has released its share.
        }
        mine.reset();  // the snapshot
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

uint64_t DeliveryTracker::Enter() {
    std::vector<boost::thread> done;
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> hold(lock);
        ++running;
        ticket = nextTicket++;
        done = TakeFinishedLocked();
    }
    for (boost::thread& thread : done) thread.join();
    return ticket;
}

void DeliveryTracker::Adopt(uint64_t ticket, boost::thread&& thread) {
    try {
        std::lock_guard<std::mutex> hold(lock);
        threads.emplace(ticket, std::move(thread));
    } catch (...) {
        // No room to keep it: the thread frees its own state when it ends.
        if (thread.joinable()) thread.detach();
    }
}

void DeliveryTracker::Leave(uint64_t ticket) {
    std::lock_guard<std::mutex> hold(lock);
    if (threads.count(ticket) != 0) {
        try {
            finished.push_back(ticket);
        } catch (...) {
            // Not joined then: detach it, it frees its own state when it ends.
            threads[ticket].detach();
            threads.erase(ticket);
        }
    }
    if (running != 0) --running;
    if (running == 0) none.notify_all();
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
        for (auto& kept : threads) kept.second.detach();
        threads.clear();
    }
    for (boost::thread& thread : done) thread.join();
}

bool DeliveryTracker::WaitUntilNone(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> hold(lock);
    return none.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                         [this] { return running == 0; });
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

    // Asynchronous. When no thread can be had, the command is still
    // delivered, here, as the thread would have done it: the reply area is
    // not written.
    if (!StartDeliveryThread(handler, deliveries)) handler();
}

void TaskManagerImp::RunTask(KIVO_Task& task, uintptr_t runArgument) {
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

}  // namespace testing

}  // namespace broker
