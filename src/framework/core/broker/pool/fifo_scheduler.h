// fifo_scheduler: the worker pool's job queue, first in first out.
//
// Jobs are appended at the back and taken from the front; nothing bounds the
// queue but memory. The queue is a ring of job slots whose capacity doubles
// when it is full, so a push allocates nothing once the ring has grown to the
// pool's working depth (a growth moves the queued jobs by swapping). When
// the queue runs empty after a burst that made the ring large, the ring goes
// back to its first capacity.
//
// Jobs enter and leave by swapping, so the queue never copies a job itself:
// a job copy (which may take a message share) is made by the poster before it
// takes the pool's queue lock, and a taken job is run and destroyed by the
// worker after it has let the queue lock go.
//
// Owned by pool_core. Not synchronised itself: every call is made with the
// core's queue lock held.
#ifndef BROKER_POOL_FIFO_SCHEDULER_H_
#define BROKER_POOL_FIFO_SCHEDULER_H_

#include <stddef.h>

#include <boost/function.hpp>
#include <vector>

namespace broker {
namespace pool {

// A job: any nullary function object that returns nothing. An empty job is
// taken from the queue like any other and skipped.
typedef boost::function0<void> job_type;

class fifo_scheduler {
  public:
    // What take_all hands out: the ring's slots, queued jobs among empty
    // ones; destroying it destroys the jobs.
    typedef std::vector<job_type> queue_type;

    // Capacity of a fresh ring, and the largest one kept when the queue
    // runs empty.
    static constexpr size_t kInitialCapacity = 64;
    static constexpr size_t kKeptCapacity = 1024;

    // Appends `job` at the back; `job` is left empty. Raises std::bad_alloc
    // when the ring must grow and cannot; the queue and `job` are unchanged.
    void push(job_type& job) {
        if (count_ == slots_.size()) grow();
        slots_[(head_ + count_) & (slots_.size() - 1)].swap(job);
        ++count_;
    }

    // Makes room for `n` more jobs, so that as many pushes cannot fail.
    // Raises std::bad_alloc with the queue unchanged.
    void reserve(size_t n) {
        while (slots_.size() - count_ < n) grow();
    }

    // Moves the front job into `job` (which must be empty) and removes the
    // front element. False when the queue is empty.
    bool pop(job_type& job) {
        if (count_ == 0) return false;
        job.swap(slots_[head_]);
        head_ = (head_ + 1) & (slots_.size() - 1);
        if (--count_ == 0) {
            head_ = 0;
            if (slots_.size() > kKeptCapacity) shrink();
        }
        return true;
    }

    // Hands every queued job to `out` (which must be empty), leaving the
    // queue empty; the caller destroys them once the queue lock is let go.
    void take_all(queue_type& out) {
        out.swap(slots_);
        slots_.clear();
        head_ = 0;
        count_ = 0;
    }

    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    size_t capacity() const { return slots_.size(); }

  private:
    // Replaces an empty ring by one of the kept capacity; keeps the large
    // one when that cannot be had, so that a pop never fails.
    void shrink() noexcept {
        try {
            queue_type(kKeptCapacity).swap(slots_);
        } catch (...) {
        }
    }

    // Doubles the ring (or makes the first one), keeping the order.
    void grow() {
        const size_t old_capacity = slots_.size();
        queue_type bigger(old_capacity == 0 ? kInitialCapacity : old_capacity * 2);
        for (size_t i = 0; i < count_; ++i) {
            bigger[i].swap(slots_[(head_ + i) & (old_capacity - 1)]);
        }
        slots_.swap(bigger);
        head_ = 0;
    }

    // All three guarded by the core's queue lock. The capacity is 0 or a power
    // of two; the queued jobs are the `count_` slots from `head_` on,
    // wrapping; every other slot is empty.
    queue_type slots_;
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace pool
}  // namespace broker

#endif  // BROKER_POOL_FIFO_SCHEDULER_H_
