// Hooks that the worker pool exposes to its tests: armed failures of the
// queue's batch post, so that tests reach the path that lack of memory takes,
// and hooks that hold a worker or the shutdown at the windows between the
// pool's hand-offs: an awake worker on its way to the queue, a worker woken
// for a job before it has counted its wake-up done, a worker that has taken a
// job before it runs it, and the shutdown as it joins a worker's thread. Zero
// or null unless a test sets them.
//
// Threads: atomics; any thread may set, read or take them.
#ifndef BROKER_POOL_TEST_HOOKS_H_
#define BROKER_POOL_TEST_HOOKS_H_

#include <stdint.h>

#include <atomic>

namespace broker {
namespace pool {
namespace test_hooks {

// When set, a worker calls it each time it comes for a job (awake, counted
// active, inside no job: at its start and after each job), before it takes
// any lock of the pool, so that a test can hold an awake worker there.
inline std::atomic<void (*)()> takeJobHook{nullptr};
// When set, a worker woken for a job calls it on its way to the queue, with
// no lock held, while its wake-up still counts as on its way (so that posts
// meanwhile wake nobody else).
inline std::atomic<void (*)()> wokenForJobHook{nullptr};
// When set, a worker that has taken a job calls it with no lock held,
// before the job runs; the job is off the queue and counts as running.
inline std::atomic<void (*)()> jobTakenHook{nullptr};
// When set, the shutdown calls it just before it joins the thread of a
// worker that has ended, with the monitor held: it must not take it.
inline std::atomic<void (*)()> workerJoinHook{nullptr};
// The next this many calls of schedule_all raise std::bad_alloc, as when the
// queue cannot grow, with nothing queued.
inline std::atomic<uint32_t> scheduleAllRefusals{0};

}  // namespace test_hooks
}  // namespace pool
}  // namespace broker

#endif  // BROKER_POOL_TEST_HOOKS_H_
