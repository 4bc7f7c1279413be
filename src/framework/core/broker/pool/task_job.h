// TaskJob: one run of one task, carried into the worker pool as the pool's
// job type. Calling it runs TaskManagerImp::RunTask on the broker core that
// built it, with the job's own copy of the task record and the task's run
// argument.
//
// Ownership: the pool's job type (a boost::function0) holds its own,
// separately allocated TaskJob; copying the function object copy-constructs
// the job and with it the record, so every live copy holds exactly one share
// of the payload message and releases it when it is destroyed. The attached
// message travels as plain bytes: no copy releases it; RunTask releases it
// once, after the fan-out of the copy that runs. The owner is borrowed: the
// broker core shuts its pool down before it frees its own state.
//
// Threads: a job is built on the posting thread (a registering caller or the
// scheduler thread), queued and taken under the pool's monitor and run on a
// worker; one copy is used by one thread at a time.
#ifndef BROKER_POOL_TASK_JOB_H_
#define BROKER_POOL_TASK_JOB_H_

#include <stdint.h>

#include <atomic>
#include <new>

#include "broker/records.h"
#include "framework/core/broker/core/task_manager_imp.h"
#include "framework/core/broker/pool/pool.h"

namespace broker {
namespace pool {

class TaskJob {
  public:
    typedef void (TaskManagerImp::*Operation)(KIVO_Task&, uintptr_t);

    // Copy-constructs `task` (one further share of its payload message).
    TaskJob(TaskManagerImp* owner, const KIVO_Task& task, uintptr_t runArgument)
        : operation(&TaskManagerImp::RunTask), owner(owner), task(task), runArgument(runArgument) {}

    // Copying or moving a job copies its record: the new job takes one
    // further payload share and the source keeps its own.

    void operator()() { (owner->*operation)(task, runArgument); }

    const KIVO_Task& Task() const { return task; }
    uintptr_t RunArgument() const { return runArgument; }

  private:
    Operation operation;
    TaskManagerImp* owner;  // borrowed, see above
    KIVO_Task task;         // this copy's record and payload share
    uintptr_t runArgument;  // passed unchanged, never dereferenced
};

namespace testing {
// Builds of task jobs that are still to fail as a failed allocation does.
// Zero outside tests; see FailNextTaskJobBuilds.
inline std::atomic<uint32_t> taskJobBuildFailures{0};

// Makes the next `count` calls of MakeTaskJob throw std::bad_alloc before
// they allocate or share anything, so tests can reach the paths that lack
// of memory takes.
inline void FailNextTaskJobBuilds(uint32_t count) {
    taskJobBuildFailures.store(count, std::memory_order_release);
}

// Builds that are still to fail.
inline uint32_t PendingTaskJobBuildFailures() {
    return taskJobBuildFailures.load(std::memory_order_acquire);
}
}  // namespace testing

// The job that runs `task` (copied) with `runArgument` on `owner`. Throws
// std::bad_alloc when the job cannot be allocated; nothing is left then.
inline job_type MakeTaskJob(TaskManagerImp* owner, const KIVO_Task& task, uintptr_t runArgument) {
    uint32_t failures = testing::taskJobBuildFailures.load(std::memory_order_acquire);
    while (failures != 0) {
        if (testing::taskJobBuildFailures.compare_exchange_weak(failures, failures - 1,
                                                                std::memory_order_acq_rel)) {
            throw std::bad_alloc();
        }
    }
    return job_type(TaskJob(owner, task, runArgument));
}

}  // namespace pool
}  // namespace broker

#endif  // BROKER_POOL_TASK_JOB_H_
