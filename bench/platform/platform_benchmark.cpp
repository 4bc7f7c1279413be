// Benchmarks of the platform layer: how late a waitable timer fires after its
// due time (the counter late_us, in microseconds, by the layer's clock), how
// quickly an event set on one thread releases a waiter on another, and what
// re-arming a timer that another thread sleeps on costs (TimerRearm).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../clocks.h"
#include "platform/platform.h"

namespace {

// The platform layer's names, as the module reads them.
using namespace ::platform;

int64_t Now() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) |
                                now.dwLowDateTime);
}

// Arms an auto-reset timer `range(0)` microseconds ahead (absolute due time)
// and waits for it; reports the mean and worst lateness.
void BM_TimerLateness(benchmark::State& state) {
    HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    const int64_t ahead = state.range(0) * 10;
    int64_t totalLate = 0;
    int64_t worstLate = 0;
    int64_t expiries = 0;
    for (auto _ : state) {
        LARGE_INTEGER due;
        due.QuadPart = Now() + ahead;
        SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE);
        if (WaitForSingleObject(timer, INFINITE) != WAIT_OBJECT_0) {
            state.SkipWithError("wait failed");
            break;
        }
        const int64_t late = Now() - due.QuadPart;
        if (late < 0) {
            state.SkipWithError("timer fired early");
            break;
        }
        totalLate += late;
        if (late > worstLate) worstLate = late;
        ++expiries;
    }
    if (expiries > 0) {
        state.counters["late_us"] = static_cast<double>(totalLate) / 10.0 / expiries;
        state.counters["worst_late_us"] = static_cast<double>(worstLate) / 10.0;
    }
    CloseHandle(timer);
}
BENCHMARK(BM_TimerLateness)->Arg(0)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime();

struct PingPong {
    HANDLE ping = nullptr;
    HANDLE pong = nullptr;
    std::atomic<bool> stop{false};
};

unsigned Answer(void* raw) {
    auto* game = static_cast<PingPong*>(raw);
    for (;;) {
        WaitForSingleObject(game->ping, INFINITE);
        if (game->stop) return 0;
        SetEvent(game->pong);
    }
}

// One round trip: set an auto-reset event that another thread waits on, and
// wait for its answer on a second one.
void BM_EventRoundTrip(benchmark::State& state) {
    PingPong game;
    game.ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    game.pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE thread =
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &Answer, &game, 0, nullptr));
    for (auto _ : state) {
        SetEvent(game.ping);
        WaitForSingleObject(game.pong, INFINITE);
    }
    game.stop = true;
    SetEvent(game.ping);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(game.ping);
    CloseHandle(game.pong);
}
BENCHMARK(BM_EventRoundTrip)->UseRealTime();

// --- Re-arming a timer that another thread sleeps on ------------------------
//
// A waiter sleeps on a stop event and a timer due in an hour, as the
// scheduler thread does; this thread re-arms the timer 1,000 times, each
// time a little earlier (still an hour ahead), one every 200 us, sleeping in
// between. Reported per re-arm: the caller's time (median), the process's
// CPU over the window (the waiter's wake-ups included) and the voluntary
// context switches of the process (a waiter woken and asleep again counts
// one). Anchor, interleaved in each repetition: a raw timerfd on the real-time
// clock that a thread sleeps on in poll() with an eventfd to stop it.

constexpr int kRearms = 1000;
constexpr int64_t kRearmGapNs = 200 * 1000;

using bench::CpuNs;
using bench::SteadyNs;

long Switches() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

void SleepUntil(int64_t steadyNs) {
    timespec at;
    at.tv_sec = steadyNs / 1000000000LL;
    at.tv_nsec = steadyNs % 1000000000LL;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
}

struct RearmFigures {
    double callerNs, cpuNs, switches;
};

// Calls rearm(i) kRearms times, kRearmGapNs apart.
template <class Rearm>
RearmFigures TimeRearms(Rearm rearm) {
    std::vector<double> caller;
    caller.reserve(kRearms);
    const int64_t start = SteadyNs() + 5 * 1000000;
    SleepUntil(start);
    const long switches0 = Switches();
    const int64_t cpu0 = CpuNs();
    for (int i = 0; i < kRearms; ++i) {
        SleepUntil(start + i * kRearmGapNs);
        const int64_t t0 = SteadyNs();
        rearm(i);
        caller.push_back(static_cast<double>(SteadyNs() - t0));
    }
    SleepUntil(start + kRearms * kRearmGapNs);
    const double cpu = static_cast<double>(CpuNs() - cpu0);
    const double switches = static_cast<double>(Switches() - switches0);
    std::sort(caller.begin(), caller.end());
    // The sleeps of this thread count one switch each; they are taken out.
    return {caller[caller.size() / 2], cpu / kRearms, switches / kRearms - 1.0};
}

struct LayerWaiter {
    HANDLE handles[2] = {nullptr, nullptr};  // stop event, timer
};

unsigned WaitUntilStopped(void* raw) {
    auto* waiter = static_cast<LayerWaiter*>(raw);
    while (WaitForMultipleObjects(2, waiter->handles, FALSE, INFINITE) != WAIT_OBJECT_0) {
    }
    return 0;
}

void BM_TimerRearm(benchmark::State& state) {
    double layerCaller = 0, layerCpu = 0, layerSwitches = 0;
    double rawCaller = 0, rawCpu = 0, rawSwitches = 0;
    for (auto _ : state) {
        {
            LayerWaiter waiter;
            waiter.handles[0] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            waiter.handles[1] = CreateWaitableTimerW(nullptr, FALSE, nullptr);
            const int64_t hourAhead = Now() + 36000000000LL;
            LARGE_INTEGER due;
            due.QuadPart = hourAhead;
            SetWaitableTimer(waiter.handles[1], &due, 0, nullptr, nullptr, FALSE);
            HANDLE thread = reinterpret_cast<HANDLE>(
                _beginthreadex(nullptr, 0, &WaitUntilStopped, &waiter, 0, nullptr));
            const RearmFigures f = TimeRearms([&](int i) {
                due.QuadPart = hourAhead - 10 * (i + 1);
                SetWaitableTimer(waiter.handles[1], &due, 0, nullptr, nullptr, FALSE);
            });
            layerCaller += f.callerNs;
            layerCpu += f.cpuNs;
            layerSwitches += f.switches;
            SetEvent(waiter.handles[0]);
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
            CloseHandle(waiter.handles[0]);
            CloseHandle(waiter.handles[1]);
        }
        {
            const int timer = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
            const int stop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            itimerspec spec{};
            spec.it_value.tv_sec = now.tv_sec + 3600;
            timerfd_settime(timer, TFD_TIMER_ABSTIME, &spec, nullptr);
            std::thread sleeper([&] {
                pollfd polled[2] = {{timer, POLLIN, 0}, {stop, POLLIN, 0}};
                while ((polled[1].revents & POLLIN) == 0) (void)poll(polled, 2, -1);
            });
            const RearmFigures f = TimeRearms([&](int i) {
                itimerspec earlier = spec;
                earlier.it_value.tv_nsec = 999999999 - i;
                timerfd_settime(timer, TFD_TIMER_ABSTIME, &earlier, nullptr);
            });
            rawCaller += f.callerNs;
            rawCpu += f.cpuNs;
            rawSwitches += f.switches;
            const uint64_t one = 1;
            (void)!write(stop, &one, sizeof(one));
            sleeper.join();
            close(timer);
            close(stop);
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["layer_caller_ns"] = layerCaller / n;
    state.counters["layer_cpu_ns"] = layerCpu / n;
    state.counters["layer_switches"] = layerSwitches / n;
    state.counters["timerfd_caller_ns"] = rawCaller / n;
    state.counters["timerfd_cpu_ns"] = rawCpu / n;
    state.counters["timerfd_switches"] = rawSwitches / n;
}
BENCHMARK(BM_TimerRearm)
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
