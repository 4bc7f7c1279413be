// Synchronisation helpers for the module's tests: a gate that threads wait
// at until the test opens it, counting who arrived, and a bounded poll for
// conditions that no event reports. Bounds are generous, so that a loaded
// machine never fails a test; nothing here measures speed.
//
// Threads: every operation of a Gate may be called from any thread.
#ifndef TESTS_SUPPORT_SYNC_H_
#define TESTS_SUPPORT_SYNC_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace broker {
namespace test_support {

constexpr std::chrono::milliseconds kGenerousWait(20000);

// Closed until Open; opened for good.
class Gate {
  public:
    // Counts the arrival, then waits until the gate is open or `bound` has
    // passed. True when it is open.
    bool Pass(std::chrono::milliseconds bound = kGenerousWait) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        return changed_.wait_for(lock, bound, [this] { return open_; });
    }

    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    // Waits until the gate is open or `bound` has passed, without counting
    // an arrival. True when it is open.
    bool WaitOpen(std::chrono::milliseconds bound = kGenerousWait) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, bound, [this] { return open_; });
    }

    // Waits until `count` threads have arrived, or `bound` has passed.
    bool WaitArrived(int count, std::chrono::milliseconds bound = kGenerousWait) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return arrived_ >= count; });
    }

    int Arrived() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrived_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;    // guarded by mutex_
    bool open_ = false;  // guarded by mutex_
};

// Polls `condition` until it holds (true) or `bound` has passed (false).
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds bound = kGenerousWait) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace test_support
}  // namespace broker

#endif  // TESTS_SUPPORT_SYNC_H_
