// TaskRunner: what a task job needs of the core that built it, the one run
// of one task record. The broker core (TaskManagerImp) is the runner of the
// jobs it posts; the worker pool sees only the job's function object.
//
// Ownership: a job borrows its runner, which outlives the pool's workers.
//
// Threads: RunTask is called on a worker, one call per job that runs.
#ifndef BROKER_CORE_TASK_RUNNER_H_
#define BROKER_CORE_TASK_RUNNER_H_

#include <stdint.h>

#include "broker/records.h"

namespace broker {

class TaskRunner {
  public:
    // Delivers `task` with `runArgument` to the task's subscribers and
    // releases the task's attached message, also when it ends by an
    // exception.
    virtual void RunTask(KIVO_Task& task, uintptr_t runArgument) = 0;

  protected:
    ~TaskRunner() = default;  // not deleted through this interface
};

}  // namespace broker

#endif  // BROKER_CORE_TASK_RUNNER_H_
