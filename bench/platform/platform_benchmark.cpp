// Benchmarks of the platform layer: how late a waitable timer fires after its
// due time (the counter late_us, in microseconds, by the layer's clock), and
// how quickly an event set on one thread releases a waiter on another.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <atomic>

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

}  // namespace
