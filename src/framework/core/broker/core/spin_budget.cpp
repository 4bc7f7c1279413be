/*
 * Grants or refuses a brief spin and tunes later grants by its outcome. TryBegin runs the cheap
 * refusals first, then claims a flag that stays held until End. End turns a loss into a quiet
 * period that TryBegin checks.
 */
#include "framework/core/broker/core/spin_budget.h"

#include <stdio.h>

#include <algorithm>
#include <thread>

namespace broker {

SpinBudget::SpinBudget(unsigned cores, RunnableThreads runnable)
    : cores_(cores), runnable_(runnable != nullptr ? runnable : &SystemRunnableThreads) {}

bool SpinBudget::TryBegin(int64_t nowNs) {
    if (cores_ < 3) return false;
    if (nowNs < quietUntilNs_.load(std::memory_order_relaxed)) return false;
    if (spinning_.exchange(true, std::memory_order_acquire)) return false;
    // Only the spinner reads the run queue, and not more often than
    // kLoadCheckNs.
    const int64_t checked = loadCheckedNs_.load(std::memory_order_relaxed);
    // The flag forces the first read: with a clock starting near 0, the age test alone would skip
    // it.
    if (!loadChecked_.load(std::memory_order_relaxed) || nowNs - checked >= kLoadCheckNs) {
        loadChecked_.store(true, std::memory_order_relaxed);
        loadCheckedNs_.store(nowNs, std::memory_order_relaxed);
        const int runnable = runnable_();
        // The sign is tested before the cast, since -1 as unsigned would exceed any core count.
        // With 8 cores, 7 runnable passes and 8 does not.
        coreToSpare_.store(runnable < 0 || static_cast<unsigned>(runnable) < cores_,
                           std::memory_order_relaxed);
    }
    // A refusal gives the claim back here, so End must follow only a true result.
    if (!coreToSpare_.load(std::memory_order_relaxed)) {
        spinning_.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

void SpinBudget::End(bool won, int64_t nowNs) {
    if (won) {
        backOffNs_.store(0, std::memory_order_relaxed);
    } else {
        // Successive losses give 1, 2, 4 ms and so on, reaching 128 ms at the eighth.
        const int64_t backOff =
            std::min(kLongestBackOffNs,
                     std::max(kFirstBackOffNs, backOffNs_.load(std::memory_order_relaxed) * 2));
        backOffNs_.store(backOff, std::memory_order_relaxed);
        quietUntilNs_.store(nowNs + backOff, std::memory_order_relaxed);
    }
    // Released last, so the next claimant sees the updated back-off.
    spinning_.store(false, std::memory_order_release);
}

int SpinBudget::SystemRunnableThreads() {
    // "0.52 0.58 0.59 3/527 12345": the fourth field's first number. The
    // reading thread is among them.
    FILE* file = fopen("/proc/loadavg", "r");
    if (file == nullptr) return -1;
    double ignored[3];
    int running = -1, total = 0;
    if (fscanf(file, "%lf %lf %lf %d/%d", &ignored[0], &ignored[1], &ignored[2], &running,
               &total) != 5) {
        // A partial match may already have filled `running`.
        running = -1;
    }
    fclose(file);
    return running;
}

unsigned SpinBudget::SystemCores() {
    // hardware_concurrency may return 0 when the count is unknown.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace broker
