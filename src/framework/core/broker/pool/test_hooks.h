// Hooks that the worker pool exposes to its tests: armed failures of the
// queue's batch post, so that tests reach the path that lack of memory
// takes, and a hook that holds an awake worker on its way to the queue. Zero or null unless a test
// sets them.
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
// the monitor, so that a test can hold an awake worker there.
inline std::atomic<void (*)()> takeJobHook{nullptr};
// The next this many calls of schedule_all raise std::bad_alloc, as when the
// queue cannot grow, with nothing queued.
inline std::atomic<uint32_t> scheduleAllRefusals{0};

}  // namespace test_hooks
}  // namespace pool
}  // namespace broker

#endif  // BROKER_POOL_TEST_HOOKS_H_
