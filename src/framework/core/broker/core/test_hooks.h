// Hooks that the broker core exposes to its tests: seams in the scheduler
// thread, armed failures of task job builds, a probe of what destruction gave its waits, and
// control of the start of delivery threads. Production code only reads them; every hook is null or
// off unless a test sets it.
//
// Threads: each hook is an atomic (or a function over one), set by a test's
// main thread and read by the core's threads.
#ifndef BROKER_CORE_TEST_HOOKS_H_
#define BROKER_CORE_TEST_HOOKS_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>

namespace broker {
namespace test_hooks {

// When set, the scheduler thread calls it after each timer wake-up and
// before the scan takes taskLock, so that a test can hold a wake-up between
// the two.
inline std::atomic<void (*)()> schedulerWakeHook{nullptr};
// When set, the scheduler thread calls it after each scan, with taskLock
// released and before it waits again.
inline std::atomic<void (*)()> schedulerScannedHook{nullptr};

// Builds of task jobs that are still to fail as a failed allocation does.
inline std::atomic<uint32_t> taskJobBuildFailures{0};

// Makes the next `count` calls of MakeTaskJob throw std::bad_alloc before
// they allocate or share anything.
inline void FailNextTaskJobBuilds(uint32_t count) {
    taskJobBuildFailures.store(count, std::memory_order_release);
}

// Builds that are still to fail.
inline uint32_t PendingTaskJobBuildFailures() {
    return taskJobBuildFailures.load(std::memory_order_acquire);
}

// The serial that a new task table gives its first entry (0 unless a test
// brings the serials' wrap near).
inline std::atomic<uint32_t> firstTaskSerial{0};

// What a destruction gave each of its waits, as it gave them: the bound of
// the wait for the scheduler thread, the deadline of the pool's shutdown and
// of the wait for delivery threads, and which waits ended by their bound.
struct DestructionWaits {
    std::chrono::steady_clock::time_point start;     // taken as the destruction began
    std::chrono::steady_clock::time_point deadline;  // shared by every wait
    uint32_t schedulerWaitMs = 0;
    bool schedulerEnded = false;  // the scheduler thread ended within its wait
    std::chrono::steady_clock::time_point poolDeadline;
    std::chrono::steady_clock::time_point deliveryDeadline;
    bool deliveriesEnded = false;  // no delivery ran any more within its wait
    std::chrono::steady_clock::time_point deliveryWaitReturned;  // as that wait returned
};
// When set, a destruction fills it in.
inline std::atomic<DestructionWaits*> destructionWaitsProbe{nullptr};

// Makes the next start of a delivery thread throw boost::thread_resource_error
// as if the system refused the thread. One-shot.
void FailNextDeliveryThreadStart();
// Delivery threads started and not joined yet (a detached one stays counted).
size_t UnjoinedDeliveryThreads();
// When set, called on the starting thread after a delivery thread has been
// created and before the tracker keeps it.
extern std::atomic<void (*)()> deliveryThreadStartedHook;
// When not 0, how long (ms) a delivery thread waits for another delivery
// before it ends, in place of kDeliveryThreadIdleMs.
extern std::atomic<uint32_t> deliveryThreadIdleMsOverride;
// When set, called on a delivery thread whose idle time has run out, before
// it takes idleLock to leave the idle stack (a dispatch may take it off the
// stack meanwhile).
extern std::atomic<void (*)()> deliveryThreadTimedOutHook;
// When set, called on a thread that signals a sleeping delivery thread,
// between the change of its signal word and the lock of its wake-up.
extern std::atomic<void (*)()> deliverySignalHook;
// When set, called on a delivery thread that has finished a delivery and
// found the tracker not stopping, before it looks at the queue (and puts
// itself on the idle stack when the queue is empty). Its subscribers' calls
// having returned, it counts as on its way to the queue meanwhile: a
// delivery made then is queued for it.
extern std::atomic<void (*)()> deliveryThreadIdlingHook;
// When set, called on a delivery thread that found nothing to take from the
// queue, just after it has put itself on the idle stack (false) or, the
// tracker stopping, chosen to end (true).
extern std::atomic<void (*)(bool stopping)> deliveryThreadIdledHook;
// When set, called on a delivery thread taken off the idle stack (by a
// dispatch, by a thread for the queue, or by the stop for the queue) once it
// has seen its signal, before it looks at the queue: until then it counts as
// on its way there, and later deliveries are queued for it.
extern std::atomic<void (*)()> deliveryThreadTakenHook;
// When set, called on a dispatching thread that has taken an idle delivery
// thread off the stack for its delivery, before it signals that thread.
extern std::atomic<void (*)()> deliveryDispatchTookIdleHook;
// When set, called by the tracker's stop once it has emptied the idle stack
// and let go of idleLock, before it signals the threads it took.
extern std::atomic<void (*)()> stopDrainedHook;
// When set, called by a wait for the deliveries to end (WaitUntilNone) each
// time it finds one running, before it sleeps (the tracker's lock held).
extern std::atomic<void (*)()> deliveryWaitBlockedHook;
// Times a delivery thread has put itself on the idle stack, since the
// process started.
uint32_t DeliveryThreadsIdled();
// Delivery thread records freed (each thread has one), since the process
// started.
uint32_t DeliveryThreadRecordsFreed();
// Times a wait for the deliveries to end (WaitUntilNone) found one running
// and went to sleep, since the process started.
uint32_t BlockedDeliveryWaits();

// Pins made on the calling thread that took the registry's lock (a stale
// reader slot, or a slot in use), since the thread's first pin.
uint32_t SlowPathPinsOnThisThread();

}  // namespace test_hooks
}  // namespace broker

#endif  // BROKER_CORE_TEST_HOOKS_H_
