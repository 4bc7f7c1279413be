// A one-shot hold for a test hook: the test arms it, and the first thread
// that passes it while armed stops there until the test releases it (or
// the hold's bound has passed); the test can wait until that thread has
// come. Every other pass goes straight on. Armed again, it holds again.
//
// Threads: the hook calls Pass on whatever thread the code under test runs
// it; Arm, WaitReached and Release are the test's, from its main thread or
// from another hook. A hold lives for the whole program (a namespace-scope
// object beside the hook that calls it), so that a pass that comes late,
// after its test, never meets a destroyed one.
#ifndef TESTS_SUPPORT_ONE_SHOT_HOLD_H_
#define TESTS_SUPPORT_ONE_SHOT_HOLD_H_

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tests/support/sync.h"

namespace broker {
namespace test_support {

class OneShotHold {
  public:
    // `bound`: how long a held thread waits for Release at most.
    explicit OneShotHold(std::chrono::milliseconds bound);

    // Holds the next pass.
    void Arm();

    // The hook's call: when armed, disarms, and holds the calling thread
    // until Release or the bound. True when it held this thread.
    bool Pass();

    // Waits until the thread held since the last Arm has come, or `bound`
    // has passed. True when it came.
    bool WaitReached(std::chrono::milliseconds bound = kGenerousWait);

    // Lets the thread held since the last Arm go on (one that comes later
    // goes straight on).
    void Release();

  private:
    const std::chrono::milliseconds bound_;  // set before any thread sees it
    // Atomic, so that a pass that finds the hold not armed takes no lock.
    std::atomic<bool> armed_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    // Counted by Arm, so that a Release or an arrival of one round never
    // counts for the next.
    uint64_t round_ = 0;          // guarded by mutex_
    uint64_t reachedRound_ = 0;   // guarded by mutex_
    uint64_t releasedRound_ = 0;  // guarded by mutex_
};

}  // namespace test_support
}  // namespace broker

#endif  // TESTS_SUPPORT_ONE_SHOT_HOLD_H_
