// The clocks the benchmarks read: the steady clock for time, the process's
// CPU time (all its threads) and the real-time clock, each in nanoseconds;
// and the raw timer that the timer benchmarks measure against, a timerfd on
// the real-time clock armed at an absolute deadline. Plain functions; any
// thread (a timerfd is the caller's to create, to wait on and to close).
#ifndef BENCH_CLOCKS_H_
#define BENCH_CLOCKS_H_

#include <stdint.h>
#include <sys/timerfd.h>
#include <time.h>

#include <chrono>

namespace bench {

inline int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline int64_t CpuNs() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

inline int64_t RealtimeNs() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Arms `timerfd` (made on CLOCK_REALTIME) to expire once, `delayNs` from now,
// at an absolute deadline, and returns that deadline by the real-time clock.
inline int64_t ArmTimerfdAfter(int timerfd, int64_t delayNs) {
    const int64_t dueNs = RealtimeNs() + delayNs;
    itimerspec deadline{};
    deadline.it_value.tv_sec = dueNs / 1000000000LL;
    deadline.it_value.tv_nsec = dueNs % 1000000000LL;
    timerfd_settime(timerfd, TFD_TIMER_ABSTIME, &deadline, nullptr);
    return dueNs;
}

}  // namespace bench

#endif  // BENCH_CLOCKS_H_
