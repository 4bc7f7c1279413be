// The worker pool: a fixed set of threads that run posted jobs in the order
// in which they were posted.
//
// pool_handle is what an owner holds. Creating it starts the workers;
// destroying it runs the shutdown: queued jobs are destroyed unrun, running
// jobs get up to the shutdown deadline, and a job still running after that is
// left to finish on its own (its worker and the pool's shared state are freed
// when it returns).
//
// Ownership: the handle holds the pool's core and a shutdown controller
// (a shared handle without an object whose release runs the shutdown, with a
// reference of its own to the core). Workers hold the core too, so it may
// outlive the handle.
//
// Threads: schedule and the observers may be called from any thread while the
// handle lives; the destructor runs on the owner's thread and must not run
// inside one of the pool's own jobs with jobs still to wait for. A job runs on
// a worker with no lock of the pool held and may post further jobs.
#ifndef BROKER_POOL_POOL_H_
#define BROKER_POOL_POOL_H_

#include <stddef.h>
#include <stdint.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "framework/core/broker/pool/fifo_scheduler.h"

namespace broker {
namespace pool {

class pool_core;

class pool_handle {
  public:
    typedef pool::job_type job_type;

    // Starts `size` workers. A worker thread that cannot be started leaves the
    // pool smaller (possibly without workers, jobs then wait in the queue).
    explicit pool_handle(uint32_t size = 10, boost::posix_time::time_duration shutdown_deadline =
                                                 boost::posix_time::seconds(60));
    // Runs the shutdown, then lets go of the core.
    ~pool_handle();

    pool_handle(const pool_handle&) = delete;
    pool_handle& operator=(const pool_handle&) = delete;

    // Appends a copy of `job` to the queue. Always true.
    bool schedule(const job_type& job);
    // Moves `job` into the queue (no copy); `job` is left empty. Always true.
    bool schedule(job_type&& job);
    // Moves the first `n` of `jobs` into the queue, in order, all or none
    // (std::bad_alloc). Always true.
    bool schedule_all(job_type* jobs, size_t n);

    uint32_t worker_count() const;
    uint32_t active_worker_count() const;
    size_t queued_job_count() const;

    // The shared state, for those who watch or resize the pool.
    const boost::shared_ptr<pool_core>& core() const { return core_; }

  private:
    boost::shared_ptr<pool_core> core_;  // set at construction; read-only
    // Released first by the destructor; its release runs the shutdown.
    boost::shared_ptr<void> shutdown_controller_;
};

}  // namespace pool
}  // namespace broker

#endif  // BROKER_POOL_POOL_H_
