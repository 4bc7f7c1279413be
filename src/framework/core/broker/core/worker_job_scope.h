// WorkerJobScope marks the calling thread, for its lifetime, as running a job
// of a broker core's worker pool, so that the core's destruction started from
// inside that job does not wait for the job itself.
//
// Owns nothing; the core is only compared, never dereferenced. Threads: the
// mark is per thread (thread-local), no lock; scopes nest.
#ifndef BROKER_CORE_WORKER_JOB_SCOPE_H_
#define BROKER_CORE_WORKER_JOB_SCOPE_H_

namespace broker {

class TaskManagerImp;

class WorkerJobScope {
  public:
    explicit WorkerJobScope(const TaskManagerImp* core);
    ~WorkerJobScope();
    WorkerJobScope(const WorkerJobScope&) = delete;
    WorkerJobScope& operator=(const WorkerJobScope&) = delete;

    // True on a thread that runs a job of `core`'s pool.
    static bool RunsFor(const TaskManagerImp* core);

  private:
    const TaskManagerImp* const previous_;
};

}  // namespace broker

#endif  // BROKER_CORE_WORKER_JOB_SCOPE_H_
