#include "tests/support/one_shot_hold.h"

namespace broker {
namespace test_support {

OneShotHold::OneShotHold(std::chrono::milliseconds bound) : bound_(bound) {}

void OneShotHold::Arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++round_;
    // Under the lock: a pass that sees the hold armed takes the lock after
    // this, and so sees this round.
    armed_.store(true);
}

bool OneShotHold::Pass() {
    if (!armed_.exchange(false)) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t round = round_;
    reachedRound_ = round;
    changed_.notify_all();
    changed_.wait_for(lock, bound_, [&] { return releasedRound_ >= round; });
    return true;
}

bool OneShotHold::WaitReached(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return reachedRound_ == round_; });
}

void OneShotHold::Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    releasedRound_ = round_;
    changed_.notify_all();
}

}  // namespace test_support
}  // namespace broker
