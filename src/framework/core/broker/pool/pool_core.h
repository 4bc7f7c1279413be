// pool_core: the shared state of the worker pool: its counters, its job
// queue, its size policy, its workers that have ended after termination
// began, and the two locks that guard them.
//
// Ownership: shared. The pool handle, the handle's shutdown controller and
// every live worker hold a strong reference; the core keeps a weak reference
// to itself from which each new worker gets its own. The core lives until its
// last reference is gone, which may be a worker still running a job after the
// shutdown has returned.
//
// Threads: any thread may post (schedule); the workers take jobs and report
// their end; one thread runs the shutdown. Two plain mutexes, each never
// taken twice by one thread, the monitor before the queue lock:
// - `queue_lock_` guards the queue, the stack of parked workers and the
//   counts of workers on their way to the queue. A post takes it alone, for
//   the push and the choice of a worker to wake; a worker takes it alone to
//   take a job.
// - `monitor_` guards the bookkeeping: the workers that end, fail and are
//   joined, the termination, the waits of the shutdown. A worker takes it
//   only to park, to end or to fail; a post never does. A failed worker's
//   replacement is started with resize_locked.
// Jobs run, and queued jobs are destroyed, with both let go, so a job may
// post further jobs. Lock order with callers: a caller may hold its own
// locks while it posts (the broker core's task lock comes before the queue
// lock); the pool never takes a lock of its callers.
//
// Wake-ups. A worker that finds the queue empty parks: it pushes its own
// parked_worker onto the stack of idle workers and sleeps on that record's
// condition variable, so nothing of it runs until a job is meant for it. A
// worker is "on its way" to the queue from its start, its return from a job
// or its wake-up until it takes a job or parks. A post wakes a parked worker
// (the one that parked last: its core is the likeliest to be awake and its
// cache the warmest) only when no worker at all is on its way; a worker that
// takes a job and leaves more queued than workers are on their way wakes one
// more. So a burst costs its poster one wake-up while workers fan out to the
// idle ones by themselves, as many woken as jobs wait, and a worker back
// from a job takes the next queued one without any. The wake-up itself (a
// system call) is made with every lock let go: the record is taken off the
// stack under the queue lock, and signalled under its own lock, which its
// worker must take back before it can go on (and, at its end, free it).
// Nobody spins. The shutdown's waits are woken only while the shutdown waits.
#ifndef BROKER_POOL_POOL_CORE_H_
#define BROKER_POOL_POOL_CORE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread_time.hpp>
#include <boost/weak_ptr.hpp>
#include <vector>

#include "framework/core/broker/pool/fifo_scheduler.h"
#include "framework/core/broker/pool/static_size.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "platform/unique_lock.h"

namespace broker {
namespace pool {

class worker_thread;

// One worker's place on the stack of idle workers. Owned by its worker
// (worker_thread), which parks on it. `next` is guarded by the core's queue
// lock (the stack's); the rest by `lock`, under which the waker signals and
// the worker waits, so that the worker cannot go on (and end, freeing the
// record) before the waker has let the record go.
struct parked_worker {
    typedef platform::BasicMutex<boost::mutex> lock_type;

    lock_type lock;
    boost::condition_variable_any wake;            // waited on and notified with `lock` held
    parked_worker* next = nullptr;                 // the worker that parked before this one
    bool woken BROKER_GUARDED_BY(lock) = false;    // taken off the stack, to look at the queue
    bool for_job BROKER_GUARDED_BY(lock) = false;  // woken for a posted job (counted in waking_)
};

class pool_core {
  public:
    // The monitor's and the queue lock's type. A plain mutex: a thread that
    // finds it held sleeps. Spinning on it
    // before blocking was measured on the burst and immediate-task rows and
    // gained nothing beyond their run-to-run spread.
    typedef platform::BasicMutex<boost::mutex> monitor_type;
    typedef platform::UniqueLock<monitor_type> lock_type;
    typedef std::vector<boost::shared_ptr<worker_thread> > worker_list;

    // A new core without workers: counters 0, not terminating, an empty
    // queue and its size policy. The caller takes the first strong reference.
    static boost::shared_ptr<pool_core> create();
    ~pool_core();

    pool_core(const pool_core&) = delete;
    pool_core& operator=(const pool_core&) = delete;

    // Appends a copy of `job` and wakes the idle worker that parked last,
    // unless a worker is on its way to the queue already.
    // Always true: the queue has no bound, and a job posted after
    // termination began is kept but never taken.
    bool schedule(const job_type& job) BROKER_EXCLUDES(monitor_, queue_lock_);
    // The same without a copy: `job` is moved into the queue and left empty.
    bool schedule(job_type&& job) BROKER_EXCLUDES(monitor_, queue_lock_);
    // Moves the first `n` jobs of `jobs` into the queue, in their order, in
    // one hold of the queue lock, and wakes one idle worker as schedule
    // does. All of them or none: raises std::bad_alloc with the queue and
    // `jobs` unchanged when the queue cannot grow. Always true otherwise.
    bool schedule_all(job_type* jobs, size_t n) BROKER_EXCLUDES(monitor_, queue_lock_);

    // Sets the number of workers the pool should have and starts workers
    // up to it; surplus workers end at their next check. False once
    // termination has begun (nothing changes) or when a worker thread cannot
    // be started (the workers made so far stay).
    bool resize(uint32_t n) BROKER_EXCLUDES(monitor_, queue_lock_);
    // The same with the monitor held by the caller (the size policy's
    // replacement of a failed worker).
    bool resize_locked(uint32_t n) BROKER_REQUIRES(monitor_) BROKER_EXCLUDES(queue_lock_);

    // Worker side. take_and_run_job waits for a job (parked on `parking`,
    // the worker's own record), runs it with both locks let go, and
    // returns true; false when the worker is to end. The worker is on its
    // way to the queue when it calls it.
    bool take_and_run_job(parked_worker& parking) BROKER_EXCLUDES(monitor_, queue_lock_);
    void worker_ended(const boost::shared_ptr<worker_thread>& worker) BROKER_EXCLUDES(monitor_);
    void worker_failed(const boost::shared_ptr<worker_thread>& worker) BROKER_EXCLUDES(monitor_);

    // Shutdown side. Waits until no worker is active and the queue is empty.
    void wait_idle() BROKER_EXCLUDES(monitor_, queue_lock_);
    // The same up to an absolute UTC deadline; false if the deadline passed.
    bool wait_idle_until(const boost::system_time& deadline) BROKER_EXCLUDES(monitor_, queue_lock_);
    // Begins termination for good: the target becomes 0 and every worker ends
    // at its next check. With `join`, waits until all workers have ended and
    // joins their threads. Without it, nothing waits: the workers that end
    // are kept, joinable, in the list of ended workers until
    // join_ended_workers.
    void terminate_workers(bool join) BROKER_EXCLUDES(monitor_, queue_lock_);
    // After terminate_workers(false): joins the threads of the workers that
    // have ended so far, so that none of them still runs when this returns.
    // Workers that end later (their job outlived the shutdown) detach their
    // own threads, and the last one to end drops the list, so that they and
    // the core are freed once every job has returned.
    void join_ended_workers() BROKER_EXCLUDES(monitor_);
    // Destroys every queued job without running it.
    void drop_queued_jobs() BROKER_EXCLUDES(queue_lock_);

    static_size& size_policy() { return size_policy_; }

    // Observers. The counters are read without the monitor.
    uint32_t worker_count() const { return worker_count_.load(); }
    uint32_t target_worker_count() const { return target_worker_count_.load(); }
    uint32_t active_worker_count() const { return active_worker_count_.load(); }
    // Workers inside a job (from taking it to its return), unlike
    // active_worker_count, which counts a worker from its wake-up to its
    // next parking, also one that finds the queue empty.
    uint32_t running_job_count() const { return running_job_count_.load(); }
    bool terminating() const BROKER_EXCLUDES(monitor_);
    size_t queued_job_count() const BROKER_EXCLUDES(queue_lock_);
    size_t ended_worker_count() const BROKER_EXCLUDES(monitor_);
    // Workers on the stack of idle workers now. All of them parked means
    // that no wake-up is on its way.
    size_t parked_worker_count() const BROKER_EXCLUDES(queue_lock_);
    // Workers whose threads the shutdown has joined, and workers that a job
    // ended by an exception, since creation.
    uint32_t joined_worker_count() const { return joined_worker_count_.load(); }
    uint32_t failed_worker_count() const { return failed_worker_count_.load(); }
    // Parked workers that posts and workers have woken for a job, since
    // creation (not those woken to end or to look at the target).
    uint32_t job_wake_up_count() const { return job_wake_up_count_.load(); }
    // Polling sleeps that the shutdown made.
    uint32_t shutdown_sleep_count() const { return shutdown_sleep_count_.load(); }
    void count_shutdown_sleep() { ++shutdown_sleep_count_; }

  private:
    pool_core();

    // No lock held: this worker's record is on the stack; counts it out of
    // the active workers and wakes the shutdown's waits, if any.
    void parked() BROKER_EXCLUDES(monitor_, queue_lock_);
    // No lock held, this worker's record on the stack: parked, then sleeps
    // until a wake-up; returns whether it was for a job.
    bool sleep_parked(parked_worker& parking) BROKER_EXCLUDES(monitor_, queue_lock_);
    // Queue lock held: the workers on their way to the queue.
    uint32_t on_their_way() const BROKER_REQUIRES(queue_lock_) {
        return waking_ + returning_.load();
    }
    // Queue lock held: this worker, on its way (woken for a job or not),
    // has got to the queue.
    void arrived(bool woken_for_job) BROKER_REQUIRES(queue_lock_);
    // Queue lock held: this worker has arrived and found the queue empty; it
    // goes on the stack of parked workers (the caller lets the locks go and
    // sleeps).
    void push_parked_locked(parked_worker& parking, bool woken_for_job)
        BROKER_REQUIRES(queue_lock_);
    // Queue lock held: takes the worker that parked last off the stack, for
    // a job, and counts it on its way; null when none is parked. The caller
    // signals it (signal_parked) once the queue lock is let go.
    parked_worker* take_parked_for_job() BROKER_REQUIRES(queue_lock_);
    // Queue lock held: one more worker for the queued jobs when more are
    // queued than workers are on their way (a worker's pass-on), else null.
    parked_worker* take_parked_for_queued() BROKER_REQUIRES(queue_lock_);
    // Queue lock held: moves the front job into `job` for this worker, which
    // arrives, and counts it running; returns a parked worker to signal for
    // the jobs left behind, or null.
    parked_worker* take_job_locked(job_type& job, bool woken_for_job) BROKER_REQUIRES(queue_lock_);
    // Monitor held: wakes every parked worker, to look at the target or the
    // termination; sets the target to `target` in the same hold of the queue
    // lock, so that no worker takes a job between the two.
    void set_target_and_wake_all(uint32_t target) BROKER_REQUIRES(monitor_)
        BROKER_EXCLUDES(queue_lock_);

    // Monitor held: whether a worker that checks now is one too many, not
    // counting those that have already decided to end.
    bool surplus() const BROKER_REQUIRES(monitor_);
    // Monitor held: records this worker's decision to end; returns false.
    bool end_this_worker() BROKER_REQUIRES(monitor_);
    // Starts one worker; monitor held. Raises thread_resource_error.
    void create_worker() BROKER_REQUIRES(monitor_);
    // Bookkeeping for a worker that has ended or failed; monitor held.
    // Fills `released` with the ended workers once none is left running in
    // a termination that nobody joins; the caller drops them unlocked.
    // Joins and drops the ended workers; the caller holds the monitor.
    void join_ended_workers_locked(worker_list& released) BROKER_REQUIRES(monitor_);
    void retire_worker(const boost::shared_ptr<worker_thread>& worker, worker_list& released)
        BROKER_REQUIRES(monitor_);

    // Set by create(); read-only afterwards.
    boost::weak_ptr<pool_core> self_;

    // Written with `monitor_` held, read anywhere (the shutdown polls them).
    // The target is written with the queue lock held too (a lowered target
    // is seen by a worker in the same hold in which it would take a job).
    std::atomic<uint32_t> worker_count_{0};         // created and not yet ended
    std::atomic<uint32_t> target_worker_count_{0};  // 0 from termination on
    // Not waiting for a job: raised by whoever wakes a parked worker (with
    // the queue lock held) and by resize, lowered as a worker parks (no lock
    // held; see parked) or ends (`monitor_` held), so that the shutdown's
    // waits see every fall.
    std::atomic<uint32_t> active_worker_count_{0};
    // Raised with `queue_lock_` held as a worker takes a job, lowered without
    // it as the job returns (or raises): the shutdown needs only a true count
    // of the workers it may have to leave running.
    std::atomic<uint32_t> running_job_count_{0};
    std::atomic<uint32_t> joined_worker_count_{0};
    std::atomic<uint32_t> failed_worker_count_{0};
    std::atomic<uint32_t> job_wake_up_count_{0};
    // Written by the shutdown only; atomic so that observers may read it.
    std::atomic<uint32_t> shutdown_sleep_count_{0};

    // guarded by monitor_: workers whose take_and_run_job has returned false
    // and that have not reported their end yet; still in worker_count_.
    uint32_t ending_worker_count_ BROKER_GUARDED_BY(monitor_) = 0;
    // Threads waiting on idle_or_ended_ (from before they read their
    // condition until they are done); a notification is sent only to
    // waiters. Written with `monitor_` held; a parking worker reads it
    // without (parked).
    std::atomic<uint32_t> idle_waiter_count_{0};
    // guarded by queue_lock_: the parked workers, the one that parked last
    // on top; each is on it from its parking until a wake-up takes it off.
    parked_worker* parked_ BROKER_GUARDED_BY(queue_lock_) = nullptr;
    // guarded by queue_lock_: workers woken for a job that have not looked
    // at the queue yet.
    uint32_t waking_ BROKER_GUARDED_BY(queue_lock_) = 0;
    // The other workers on their way to the queue: started, back from a job
    // or woken to look at the target. Raised without a lock (a worker back
    // from a job, resize before it starts one), lowered with `queue_lock_`
    // held in the hold in which the worker looks at the queue, so that a
    // poster that reads it above 0 under the queue lock knows that a worker
    // will look at its job.
    std::atomic<uint32_t> returning_{0};
    fifo_scheduler scheduler_ BROKER_GUARDED_BY(queue_lock_);
    static_size size_policy_;  // refers to *this; guarded by monitor_ where it acts
    bool terminating_ BROKER_GUARDED_BY(monitor_) = false;  // never reset
    // guarded by monitor_: whether a worker that ends during termination is
    // kept joinable for the shutdown (true from terminate_workers on) or
    // detaches itself (once join_ended_workers has run).
    bool join_ended_workers_ BROKER_GUARDED_BY(monitor_) = false;
    worker_list ended_workers_ BROKER_GUARDED_BY(monitor_);

    mutable monitor_type monitor_;
    mutable monitor_type queue_lock_ BROKER_ACQUIRED_AFTER(monitor_);
    // Woken (all) whenever a worker starts to wait for a job or ends, if
    // anyone waits on it.
    boost::condition_variable_any idle_or_ended_;
    // Monitor held: wakes the waiters of idle_or_ended_, if any.
    void notify_idle_or_ended() BROKER_REQUIRES(monitor_) {
        if (idle_waiter_count_ != 0) idle_or_ended_.notify_all();
    }
};

}  // namespace pool
}  // namespace broker

#endif  // BROKER_POOL_POOL_CORE_H_
