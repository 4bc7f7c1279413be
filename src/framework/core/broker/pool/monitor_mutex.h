// monitor_mutex: the worker pool's monitor, a mutex that spins briefly
// before it blocks.
//
// The pool holds its monitor for a few dozen instructions at a time (a push
// or a pop of the queue), while one poster and up to ten workers take it in
// quick succession. A plain mutex puts a thread that finds it held to sleep
// in the kernel and wakes it again, which costs far more than the wait; this
// one first retries for about as long as the monitor is usually held.
//
// Not recursive. Any thread may lock it; it satisfies Lockable, so the pool
// holds it as a platform::BasicMutex (pool_core.h) and waits on it with
// boost::condition_variable_any.
#ifndef BROKER_POOL_MONITOR_MUTEX_H_
#define BROKER_POOL_MONITOR_MUTEX_H_

#include <boost/thread/mutex.hpp>

namespace broker {
namespace pool {

class monitor_mutex {
  public:
    // Attempts of try_lock before lock blocks.
    static constexpr int kSpins = 100;

    monitor_mutex() = default;
    monitor_mutex(const monitor_mutex&) = delete;
    monitor_mutex& operator=(const monitor_mutex&) = delete;

    void lock() {
        for (int i = 0; i < kSpins; ++i) {
            if (mutex_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        mutex_.lock();
    }
    bool try_lock() {
        return mutex_.try_lock();
    }
    void unlock() {
        mutex_.unlock();
    }

  private:
    boost::mutex mutex_;  // the lock itself; synchronised by its own means
};

}  // namespace pool
}  // namespace broker

#endif  // BROKER_POOL_MONITOR_MUTEX_H_
