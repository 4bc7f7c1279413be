// ReferencePool: the straightforward worker pool that the pool's wake-up
// policy is checked against in random sequences: a fixed number of threads
// on one FIFO queue under one mutex, every post waking one waiter of one
// condition variable. The destructor lets the queued jobs go unrun and joins
// the threads once their jobs have returned.
//
// Threads: schedule may be called from any thread; `mutex_` guards the queue
// and the stop flag.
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
    explicit ReferencePool(uint32_t size) {
        for (uint32_t i = 0; i < size; ++i) threads_.emplace_back([this] { run(); });
    }
    ~ReferencePool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread& thread : threads_) thread.join();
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
                changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (stop_) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<pool::job_type> queue_;  // guarded by mutex_
    bool stop_ = false;                 // guarded by mutex_
    std::vector<std::thread> threads_;  // written only by the constructor
};

}  // namespace test_support
}  // namespace broker

#endif  // BROKER_TESTS_SUPPORT_REFERENCE_POOL_H_
