// The two clocks every benchmark reads: the steady clock for time, and the
// process's CPU time (all its threads), each in nanoseconds. Plain functions;
// any thread.
#ifndef BENCH_CLOCKS_H_
#define BENCH_CLOCKS_H_

#include <stdint.h>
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

}  // namespace bench

#endif  // BENCH_CLOCKS_H_
