// Hooks that the task jobs expose to their tests: armed failures of job
// builds, so that tests reach the paths that lack of memory takes. Zero
// unless a test arms them.
//
// Threads: an atomic counter; any thread may arm, read or take a failure.
#ifndef BROKER_POOL_TEST_HOOKS_H_
#define BROKER_POOL_TEST_HOOKS_H_

#include <stdint.h>

#include <atomic>

namespace broker {
namespace pool {
namespace test_hooks {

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

}  // namespace test_hooks
}  // namespace pool
}  // namespace broker

#endif  // BROKER_POOL_TEST_HOOKS_H_
