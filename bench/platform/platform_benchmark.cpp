// Benchmarks of the platform layer: how late a waitable timer fires after its
// due time (the counter late_us, in microseconds, by the layer's clock), how
// quickly an event set on one thread releases a waiter on another, and what
// re-arming a timer that another thread sleeps on costs (TimerRearm), and
// what one expiry costs the thread that sleeps on the timer (TimerExpiry).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pthread.h>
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

using bench::ArmTimerfdAfter;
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

// --- One expiry of a timer that another thread sleeps on ----------------------
//
// The scheduler thread's wait, alone: a waiter sleeps on a stop event and a
// timer; this thread arms the timer `due_ms` ahead and sleeps until the
// waiter, woken by the expiry, writes an eventfd; the waiter then waits
// again. Reported per expiry, as medians: the waiter's CPU (its clock: the
// wake-up, the wait's return and the next wait up to its sleep), the arming
// thread's CPU for the arm alone, and how late the waiter woke (steady
// clock). Anchor, interleaved expiry by expiry: a raw timerfd on the
// real-time clock armed the same way, which a thread sleeps on in poll()
// with an eventfd to stop it, reading the timerfd after each expiry.

struct ExpiryWaiter {
    HANDLE handles[2] = {nullptr, nullptr};  // stop event, timer (layer)
    int timer = -1, stop = -1;               // the raw one's
    int woke = -1;                           // written at each expiry
    std::atomic<clockid_t> clock{0};
    std::atomic<bool> ready{false};
    std::atomic<int64_t> wokeNs{0};
};

int64_t ClockNs(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

void TellWoken(ExpiryWaiter& waiter) {
    waiter.wokeNs.store(SteadyNs(), std::memory_order_release);
    const uint64_t one = 1;
    (void)!write(waiter.woke, &one, sizeof(one));
}

void PublishClock(ExpiryWaiter& waiter) {
    clockid_t clock;
    pthread_getcpuclockid(pthread_self(), &clock);
    waiter.clock.store(clock);
    waiter.ready.store(true);
}

unsigned LayerExpiries(void* raw) {
    auto* waiter = static_cast<ExpiryWaiter*>(raw);
    PublishClock(*waiter);
    while (WaitForMultipleObjects(2, waiter->handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        TellWoken(*waiter);
    }
    return 0;
}

void RawExpiries(ExpiryWaiter* waiter) {
    PublishClock(*waiter);
    pollfd polled[2] = {{waiter->stop, POLLIN, 0}, {waiter->timer, POLLIN, 0}};
    for (;;) {
        (void)poll(polled, 2, -1);
        if ((polled[0].revents & POLLIN) != 0) return;
        if ((polled[1].revents & POLLIN) != 0) {
            uint64_t expiries;
            (void)!read(waiter->timer, &expiries, sizeof(expiries));
            TellWoken(*waiter);
        }
    }
}

double MedianOf(std::vector<double>& values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

void BM_TimerExpiry(benchmark::State& state) {
    const int64_t aheadNs = state.range(0) * 1000000;
    const int expiries = state.range(0) >= 10 ? 100 : 300;
    std::vector<double> layerWaiter, layerArm, layerLate, rawWaiter, rawArm, rawLate;
    for (auto _ : state) {
        ExpiryWaiter layer, rawOne;
        layer.handles[0] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        layer.handles[1] = CreateWaitableTimerW(nullptr, FALSE, nullptr);
        layer.woke = eventfd(0, EFD_CLOEXEC);
        rawOne.timer = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        rawOne.stop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        rawOne.woke = eventfd(0, EFD_CLOEXEC);
        HANDLE thread = reinterpret_cast<HANDLE>(
            _beginthreadex(nullptr, 0, &LayerExpiries, &layer, 0, nullptr));
        std::thread sleeper(&RawExpiries, &rawOne);
        while (!layer.ready.load() || !rawOne.ready.load()) std::this_thread::yield();
        SleepUntil(SteadyNs() + 5 * 1000000);
        // One expiry: arm() and wait for the waiter's word.
        auto expiry = [&](ExpiryWaiter& waiter, auto arm, std::vector<double>& waiterCpu,
                          std::vector<double>& armCpu, std::vector<double>& late) {
            const int64_t waiter0 = ClockNs(waiter.clock.load());
            const int64_t arm0 = ClockNs(CLOCK_THREAD_CPUTIME_ID);
            const int64_t dueNs = arm();
            armCpu.push_back(static_cast<double>(ClockNs(CLOCK_THREAD_CPUTIME_ID) - arm0));
            uint64_t word;
            (void)!read(waiter.woke, &word, sizeof(word));
            late.push_back(static_cast<double>(waiter.wokeNs.load() - dueNs) / 1000.0);
            // The waiter is back in its wait (or nearly) by the next expiry.
            SleepUntil(SteadyNs() + 200 * 1000);
            waiterCpu.push_back(static_cast<double>(ClockNs(waiter.clock.load()) - waiter0));
        };
        for (int i = 0; i < expiries; ++i) {
            expiry(
                layer,
                [&] {
                    const int64_t steady = SteadyNs();
                    LARGE_INTEGER due;
                    due.QuadPart = Now() + aheadNs / 100;
                    SetWaitableTimer(layer.handles[1], &due, 0, nullptr, nullptr, FALSE);
                    return steady + aheadNs;
                },
                layerWaiter, layerArm, layerLate);
            expiry(
                rawOne,
                [&] {
                    const int64_t steady = SteadyNs();
                    ArmTimerfdAfter(rawOne.timer, aheadNs);
                    return steady + aheadNs;
                },
                rawWaiter, rawArm, rawLate);
        }
        SetEvent(layer.handles[0]);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        CloseHandle(layer.handles[0]);
        CloseHandle(layer.handles[1]);
        const uint64_t one = 1;
        (void)!write(rawOne.stop, &one, sizeof(one));
        sleeper.join();
        for (int fd : {layer.woke, rawOne.timer, rawOne.stop, rawOne.woke}) close(fd);
    }
    state.counters["layer_waiter_cpu_us"] = MedianOf(layerWaiter) / 1000.0;
    state.counters["layer_arm_cpu_us"] = MedianOf(layerArm) / 1000.0;
    state.counters["layer_late_us"] = MedianOf(layerLate);
    state.counters["timerfd_waiter_cpu_us"] = MedianOf(rawWaiter) / 1000.0;
    state.counters["timerfd_arm_cpu_us"] = MedianOf(rawArm) / 1000.0;
    state.counters["timerfd_late_us"] = MedianOf(rawLate);
}
BENCHMARK(BM_TimerExpiry)
    ->ArgName("due_ms")
    ->Arg(1)
    ->Arg(10)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
