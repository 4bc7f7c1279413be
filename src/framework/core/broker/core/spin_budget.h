// SpinBudget: whether a thread that runs out of work may watch for more for
// a short while before it sleeps, so that work which follows closely is
// handed over without a wake-up on either side. The delivery threads ask it
// (DeliveryTracker); one budget serves all of a tracker's threads.
//
// A spin is allowed only when it is likely to pay and cheap when it does not:
// - at most one thread spins at a time;
// - never when the process may run on fewer than 3 cores (its affinity mask
//   and CPU quota, not the machine's count), and never while the run queue
//   (runnable threads, read from the system at most every kLoadCheckNs) has
//   no core to spare: there a spin takes a core from someone with work;
// - a spin that lost (no work came) stops all spinning for a back-off that
//   doubles with every further loss, from kFirstBackOffNs up to
//   kLongestBackOffNs, and a win ends the back-off. Work that comes every
//   few hundred microseconds therefore costs one lost spin per back-off,
//   while a stream of work keeps one thread watching.
//
// Times are steady-clock nanoseconds passed in by the caller, so that tests
// drive it with a clock of their own. Threads: any; the fields are atomics,
// and the one spinner is whoever set `spinning_`.
#ifndef BROKER_CORE_SPIN_BUDGET_H_
#define BROKER_CORE_SPIN_BUDGET_H_

#include <stdint.h>

#include <atomic>

namespace broker {

class SpinBudget {
  public:
    static constexpr int64_t kSpinNs = 20 * 1000;
    static constexpr int64_t kFirstBackOffNs = 1000 * 1000;
    static constexpr int64_t kLongestBackOffNs = 128 * 1000 * 1000;
    static constexpr int64_t kLoadCheckNs = 10 * 1000 * 1000;

    // How many threads are runnable on the machine now, the caller
    // included; negative when that cannot be known (then only the other
    // bounds apply).
    using RunnableThreads = int (*)();

    // `cores` the processors this process may run on; `runnable` reads the
    // run queue (the system's own reader when null).
    explicit SpinBudget(unsigned cores, RunnableThreads runnable = nullptr);
    SpinBudget(const SpinBudget&) = delete;
    SpinBudget& operator=(const SpinBudget&) = delete;

    // True when the calling thread may spin now (for at most kSpinNs); it is
    // then the one spinner until it calls End.
    bool TryBegin(int64_t nowNs);
    // Ends the spin that TryBegin allowed: `won` when work came during it.
    void End(bool won, int64_t nowNs);

    // The system's reader: the running count of /proc/loadavg, -1 where
    // there is none.
    static int SystemRunnableThreads();
    // The processors this process may run on (at least 1): those of its
    // affinity mask, fewer where its control group's CPU quota allows less.
    static unsigned SystemCores();
    // The processors that a cgroup v2 `cpu.max` line ("quota period", or
    // "max period" for none) allows, rounded up; 0 when it sets no quota or
    // cannot be read.
    static unsigned QuotaCores(const char* cpuMax);

  private:
    const unsigned cores_;            // set at construction
    const RunnableThreads runnable_;  // set at construction
    std::atomic<bool> spinning_{false};
    std::atomic<int64_t> quietUntilNs_{0};  // no spin before this
    std::atomic<int64_t> backOffNs_{0};     // the next loss's back-off, 0 after a win
    // When the run queue was last read, and whether it left a core then.
    // Written by the spinner only.
    std::atomic<bool> loadChecked_{false};
    std::atomic<int64_t> loadCheckedNs_{0};
    std::atomic<bool> coreToSpare_{true};
};

}  // namespace broker

#endif  // BROKER_CORE_SPIN_BUDGET_H_
