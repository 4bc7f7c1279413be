// ReferencePool: the straightforward worker pool that the pool's hand-off is
// checked against in random sequences: threads on one FIFO queue under one
// mutex, every post waking one waiter of one condition variable. resize sets
// the number of threads: new ones start at once, surplus ones end at their
// next look at the queue (all waiting ones are woken to look). The
// destructor drops the queued jobs unrun, then joins the threads once their
// jobs have returned.
//
// Threads: schedule, resize and worker_count may be called from any thread;
// `mutex_` guards the queue, the counts, the stop flag and the threads.
#ifndef BROKER_TESTS_SUPPORT_REFERENCE_POOL_H_
#define BROKER_TESTS_SUPPORT_REFERENCE_POOL_H_

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "framework/core/broker/pool/fifo_scheduler.h"

namespace broker {
namespace test_support {

class ReferencePool {
  public:
    explicit ReferencePool(uint32_t size) { resize(size); }
    ~ReferencePool() {
        std::deque<pool::job_type> dropped;
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            dropped.swap(queue_);
            threads.swap(threads_);
        }
        changed_.notify_all();
        dropped.clear();
        for (std::thread& thread : threads) thread.join();
    }
    void resize(uint32_t size) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            target_ = size;
            for (; live_ < target_; ++live_) threads_.emplace_back([this] { run(); });
        }
        changed_.notify_all();
    }
    // Threads started and not yet ended.
    uint32_t worker_count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return live_;
    }
    void schedule(pool::job_type job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(job));
        }
        changed_.notify_one();
    }

  private:
    void run() {
        for (;;) {
            pool::job_type job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return stop_ || live_ > target_ || !queue_.empty(); });
                if (stop_) return;
                if (live_ > target_) {
                    // A post's wake-up may have come to this thread: passed on.
                    --live_;
                    changed_.notify_one();
                    return;
                }
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<pool::job_type> queue_;  // guarded by mutex_
    uint32_t target_ = 0;               // guarded by mutex_
    uint32_t live_ = 0;                 // guarded by mutex_
    bool stop_ = false;                 // guarded by mutex_
    std::vector<std::thread> threads_;  // guarded by mutex_; joined by the destructor
};

}  // namespace test_support
}  // namespace broker

#endif  // BROKER_TESTS_SUPPORT_REFERENCE_POOL_H_
