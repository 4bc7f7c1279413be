#include "framework/core/broker/core/spin_budget.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#endif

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

unsigned SpinBudget::QuotaCores(const char* cpuMax) {
    long long quota = 0, period = 0;
    if (cpuMax == nullptr || sscanf(cpuMax, "%lld %lld", &quota, &period) != 2) return 0;
    if (quota <= 0 || period <= 0) return 0;
    const long long cores = (quota + period - 1) / period;
    return cores > 0xffff ? 0xffffu : static_cast<unsigned>(cores);
}

namespace {

// The processors of the calling thread's affinity mask (the process's, as
// no thread of the module changes its own); 0 when it cannot be read.
unsigned AffinityCores() {
#if defined(_WIN32)
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
    unsigned count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
#elif defined(__linux__)
    // Masks larger than cpu_set_t are asked for until one is large enough.
    for (int cpus = CPU_SETSIZE; cpus <= 1 << 16; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return 0;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            const int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return count > 0 ? static_cast<unsigned>(count) : 0;
        }
        CPU_FREE(set);
        if (errno != EINVAL) return 0;
    }
    return 0;
#else
    return 0;
#endif
}

// The lowest CPU quota of the process's cgroup v2 group and the groups above
// it, in processors; 0 when none is set or there is no such group.
unsigned CgroupQuotaCores() {
#if defined(__linux__)
    FILE* file = fopen("/proc/self/cgroup", "r");
    if (file == nullptr) return 0;
    std::string path;
    char line[4096];
    while (fgets(line, sizeof(line), file) != nullptr) {
        if (strncmp(line, "0::", 3) == 0) {
            path = line + 3;
            while (!path.empty() && (path.back() == '\n' || path.back() == '/')) path.pop_back();
            break;
        }
    }
    fclose(file);
    unsigned lowest = 0;
    for (;;) {
        const std::string name = "/sys/fs/cgroup" + path + "/cpu.max";
        if (FILE* quota = fopen(name.c_str(), "r")) {
            char text[128];
            const unsigned cores =
                fgets(text, sizeof(text), quota) != nullptr ? SpinBudget::QuotaCores(text) : 0;
            fclose(quota);
            if (cores != 0 && (lowest == 0 || cores < lowest)) lowest = cores;
        }
        const size_t up = path.rfind('/');
        if (up == std::string::npos || path.empty()) break;
        path.resize(up);
    }
    return lowest;
#else
    return 0;
#endif
}

}  // namespace

unsigned SpinBudget::SystemCores() {
    unsigned cores = 0;
    try {
        cores = AffinityCores();
        if (cores == 0) cores = std::thread::hardware_concurrency();
        const unsigned quota = CgroupQuotaCores();
        if (quota != 0 && (cores == 0 || quota < cores)) cores = quota;
    } catch (...) {
        // No memory for a path: the affinity alone.
    }
    return std::max(1u, cores);
}

}  // namespace broker
