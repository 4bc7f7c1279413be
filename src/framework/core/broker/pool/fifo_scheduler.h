// fifo_scheduler: the worker pool's job queue, first in first out.
//
// Jobs are appended at the back and taken from the front; nothing bounds the
// queue but memory. Jobs enter and leave by swapping, so the queue never
// copies a job itself: a job copy (which may take a message share) is made
// by the poster before it takes the pool's monitor, and a taken job is run
// and destroyed by the worker after it has let the monitor go.
//
// Owned by pool_core. Not synchronised itself: every call is made with the
// core's monitor held.
#ifndef BROKER_POOL_FIFO_SCHEDULER_H_
#define BROKER_POOL_FIFO_SCHEDULER_H_

#include <stddef.h>

#include <boost/function.hpp>
#include <deque>

namespace broker {
namespace pool {

// A job: any nullary function object that returns nothing. An empty job is
// taken from the queue like any other and skipped.
typedef boost::function0<void> job_type;

class fifo_scheduler {
  public:
    typedef std::deque<job_type> queue_type;

    // Appends `job` at the back; `job` is left empty.
    void push(job_type& job) {
        jobs_.push_back(job_type());
        jobs_.back().swap(job);
    }

    // Moves the front job into `job` (which must be empty) and removes the
    // front element. False when the queue is empty.
    bool pop(job_type& job) {
        if (jobs_.empty()) return false;
        job.swap(jobs_.front());
        jobs_.pop_front();
        return true;
    }

    // Hands every queued job to `out` (which must be empty), leaving the
    // queue empty; the caller destroys them once the monitor is let go.
    void take_all(queue_type& out) { out.swap(jobs_); }

    bool empty() const { return jobs_.empty(); }
    size_t size() const { return jobs_.size(); }

  private:
    queue_type jobs_;  // guarded by the core's monitor
};

}  // namespace pool
}  // namespace broker

#endif  // BROKER_POOL_FIFO_SCHEDULER_H_
