// Marks the threads that run a job of a broker core's worker pool
// (worker_job_scope.h).
#include "framework/core/broker/core/worker_job_scope.h"

namespace broker {

namespace {

// The core whose worker pool runs the job on this thread, null elsewhere.
thread_local const TaskManagerImp* currentWorkerJobOf = nullptr;

}  // namespace

WorkerJobScope::WorkerJobScope(const TaskManagerImp* core) : previous_(currentWorkerJobOf) {
    currentWorkerJobOf = core;
}

WorkerJobScope::~WorkerJobScope() {
    currentWorkerJobOf = previous_;
}

bool WorkerJobScope::RunsFor(const TaskManagerImp* core) {
    return core != nullptr && currentWorkerJobOf == core;
}

}  // namespace broker
