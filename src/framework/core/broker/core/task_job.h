// TaskJob: one run of one task, carried into the worker pool inside the
// pool's job type; calling it runs TaskRunner::RunTask on the core that
// built it, with the job's own copy of the record and the task's run
// argument.
//
// Ownership: every live copy of a job holds one share of the payload message
// (a job built for a due table entry runs that entry itself, whose share is
// the job's); the attached message is released once, by RunTask of the copy
// that runs, or by the last copy of a job that never ran (AttachedMessageGuard)
// unless the poster kept it. The runner is borrowed (docs/design.md: task jobs).
//
// Threads: built on the posting thread, queued and taken under the pool's
// monitor, run on a worker; one copy is used by one thread at a time.
#ifndef BROKER_CORE_TASK_JOB_H_
#define BROKER_CORE_TASK_JOB_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <new>

#include "broker/records.h"
#include "framework/core/broker/core/task_runner.h"
#include "framework/core/broker/core/task_table.h"
#include "framework/core/broker/core/test_hooks.h"
#include "framework/core/broker/pool/pool.h"

namespace broker {

// The attached message of one job, shared by all copies of that job. The
// last copy to go releases the message when the job owned it (its poster
// handed the reference over when it queued the job) and no copy ran
// (RunTask releases the message itself).
class AttachedMessageGuard {
  public:
    explicit AttachedMessageGuard(const KIVO_DataHandle& attached) : attached_(attached) {}
    ~AttachedMessageGuard() {
        if (owned_.load(std::memory_order_acquire) && !ran_.load(std::memory_order_acquire)) {
            KIVO_Msg_DestroyDataHandle(&attached_);
        }
    }
    AttachedMessageGuard(const AttachedMessageGuard&) = delete;
    AttachedMessageGuard& operator=(const AttachedMessageGuard&) = delete;

    void SetOwned(bool owns) { owned_.store(owns, std::memory_order_release); }
    void SetRan() { ran_.store(true, std::memory_order_release); }

  private:
    KIVO_DataHandle attached_;  // written only at construction
    // Written by the poster and by the copy that runs, read by the last
    // copy's destruction, which may be on another thread: atomic, no lock.
    std::atomic<bool> owned_{false};
    std::atomic<bool> ran_{false};
};

class TaskJob {
  public:
    // A job of `owner` without a record yet: MakeTaskJob wraps it in the
    // pool's function object first and then gives the wrapped job its
    // record (Assign or Borrow), so that the function object's own copies
    // while it wraps the job are cheap and take no message share.
    explicit TaskJob(TaskRunner* owner) : owner_(owner) {}

    // Copying a job copies its record into one of its own: the new job
    // takes one further payload share and the source keeps its own. The
    // copies share one guard of the attached message.
    TaskJob(const TaskJob& other)
        : owner_(other.owner_),
          runArgument_(other.runArgument_),
          attachedGuard_(other.attachedGuard_) {
        if (other.own_) {
            own_.reset(new KIVO_Task(*other.own_));
        } else if (other.node_ != nullptr) {
            own_.reset(new KIVO_Task(other.node_->entry.task));
        }
    }
    TaskJob& operator=(const TaskJob&) = delete;
    // A job that runs a taken table node lets go of it (TaskNodeStore::LetGo).
    ~TaskJob() {
        if (node_ != nullptr) store_->LetGo(node_);
    }

    // Copy-constructs `record` into a record of this job's own (one further
    // share of its payload message) with `argument`. Throws std::bad_alloc
    // with the job unchanged.
    void Assign(const KIVO_Task& record, uintptr_t argument) {
        std::shared_ptr<AttachedMessageGuard> guard = GuardOf(record);
        own_.reset(new KIVO_Task(record));
        runArgument_ = argument;
        attachedGuard_.swap(guard);
    }

    // Runs the entry of `taken`, a node of `store` that TaskTable::TakeDue
    // took out, without a copy: its record and payload share serve as this
    // job's. From here on the job is one of the node's two owners (see
    // TaskNodeStore::LetGo), unless Disown follows before it is queued.
    // Throws std::bad_alloc with the job unchanged.
    void Borrow(TaskNodeStore* store, TaskTable::Node* taken) {
        std::shared_ptr<AttachedMessageGuard> guard = GuardOf(taken->entry.task);
        store_ = store;
        node_ = taken;
        runArgument_ = taken->entry.runArgument;
        attachedGuard_.swap(guard);
    }
    // For a job that was not queued: the node stays the table's alone.
    void Disown() { node_ = nullptr; }

    void operator()() {
        KIVO_Task* task = own_ ? own_.get() : node_ != nullptr ? &node_->entry.task : nullptr;
        if (task == nullptr) return;  // never given a record: nothing to run
        // From here on the run disposes of the attached message: RunTask
        // releases it, also when the run ends by an exception.
        if (attachedGuard_) attachedGuard_->SetRan();
        owner_->RunTask(*task, runArgument_);
    }

    // Whether the job owns the attached message when it is dropped unrun:
    // a poster sets it before it queues the job, and clears it again when
    // the job was not queued and the poster keeps the task.
    void SetOwnsAttachedMessage(bool owns) {
        if (attachedGuard_) attachedGuard_->SetOwned(owns);
    }

    // The record; only after Assign or Borrow.
    const KIVO_Task& Task() const { return own_ ? *own_ : node_->entry.task; }
    uintptr_t RunArgument() const { return runArgument_; }

  private:
    static std::shared_ptr<AttachedMessageGuard> GuardOf(const KIVO_Task& record) {
        return record.HasAttachedMessage()
                   ? std::make_shared<AttachedMessageGuard>(record.attachedHandle())
                   : nullptr;
    }

    TaskRunner* owner_;  // borrowed, see above
    // The record that this job runs, with its payload share: either a
    // record of its own, or the entry of a taken table node (Borrow). The
    // job is small, so that the pool's function object moves it by pointer.
    std::unique_ptr<KIVO_Task> own_;
    TaskTable::Node* node_ = nullptr;
    TaskNodeStore* store_ = nullptr;  // node_'s, which it outlives (see TaskNodeStore)
    uintptr_t runArgument_ = 0;       // passed unchanged, never dereferenced
    // Shared by all copies of this job; null without an attached message.
    std::shared_ptr<AttachedMessageGuard> attachedGuard_;
};

// SetOwnsAttachedMessage of the task job inside `job`; nothing for others.
inline void SetOwnsAttachedMessage(pool::job_type& job, bool owns) {
    if (TaskJob* taskJob = job.target<TaskJob>()) taskJob->SetOwnsAttachedMessage(owns);
}

// Throws std::bad_alloc, taking one armed failure, while the tests have
// failures of job builds armed (test_hooks::FailNextTaskJobBuilds).
inline void ThrowIfABuildFailureIsArmed() {
    uint32_t failures = test_hooks::taskJobBuildFailures.load(std::memory_order_acquire);
    while (failures != 0) {
        if (test_hooks::taskJobBuildFailures.compare_exchange_weak(failures, failures - 1,
                                                                   std::memory_order_acq_rel)) {
            throw std::bad_alloc();
        }
    }
}

// The job that runs `task` (copied) with `runArgument` on `owner`. Throws
// std::bad_alloc when the job cannot be allocated; nothing is left then.
inline pool::job_type MakeTaskJob(TaskRunner* owner, const KIVO_Task& task, uintptr_t runArgument) {
    ThrowIfABuildFailureIsArmed();
    // Wrapped empty, then filled in place: the function object copies what
    // it wraps on its way into its own allocation, and only the record that
    // it holds in the end takes a payload share.
    pool::job_type job{TaskJob(owner)};
    job.target<TaskJob>()->Assign(task, runArgument);
    return job;
}

// The job that runs the entry of `taken` (a node of `store` that
// TaskTable::TakeDue took out) on `owner`, without copying it; see
// TaskJob::Borrow. Throws std::bad_alloc when the job cannot be allocated;
// nothing is left then.
inline pool::job_type MakeTaskJob(TaskRunner* owner, TaskNodeStore* store, TaskTable::Node* taken) {
    ThrowIfABuildFailureIsArmed();
    pool::job_type job{TaskJob(owner)};
    job.target<TaskJob>()->Borrow(store, taken);
    return job;
}

// Disown of the task job inside `job`; nothing for others.
inline void Disown(pool::job_type& job) {
    if (TaskJob* taskJob = job.target<TaskJob>()) taskJob->Disown();
}

}  // namespace broker

#endif  // BROKER_CORE_TASK_JOB_H_
