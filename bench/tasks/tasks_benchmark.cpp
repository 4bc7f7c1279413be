// Scheduled and immediate tasks of libbroker.so, driven through its exports
// with a minimal host (the host services table is an array lookup), each
// figure measured in the same process as its Boost.Asio anchor, interleaved:
// every iteration runs ours and then the anchor, and the benchmarks repeat
// 10 times (scripts/bench.sh prints the medians and their ratios).
//
//   FiredTask/N/first|last  cost per fired task: 100 tasks due together among
//                           N stored (the batch registered first or last),
//                           from the due time to the last run, per task;
//                           registration cost per task while N are stored;
//                           enumeration cost, and the heap it holds while
//                           its callbacks run, per stored task.
//                           Anchor: N steady_timers on an io_context;
//                           for registration also a bare copy of the
//                           record (with its share) per stored task, for
//                           enumeration the same callback over those copies.
//   Burst/k                 k tasks due together, from the due time to the
//                           last run. Anchor: one steady_timer whose handler
//                           posts k jobs to asio::thread_pool(10).
//   Immediate               100,000 tasks due at once: runs per second and
//                           the caller's cost per registration. Anchors:
//                           asio::post to asio::thread_pool(10) of an empty
//                           job and of a job carrying a 1,232-byte record.
//                           Each repetition starts the module and the pools
//                           anew.
//   ImmediateBuiltOnce      the same, with the module and one pool started
//                           once for all repetitions (the rounds interleaved
//                           within one run; medians of the rounds).
//   Lateness/ms             500 tasks due in 1 or 10 ms, one at a time: how
//                           late each ran (p50, p99, max). Anchors: an Asio
//                           steady_timer and a raw timerfd + epoll floor.
//                           Also the platform layer's timer on its own, the
//                           first of a task's two hops.
//   LatenessByThread/ms     the same samples of ours and the two-hop anchor,
//                           with each thread's CPU and turns on a processor.
//   Memory                  heap per stored task with 10,000, 100,000 and
//                           1,000,000 stored, against
//                           the 1,240-byte table entry.
//
// A task's run delivers its command to one subscriber, whose host function
// counts the run; the last run of a batch records the time. The main thread
// waits for it by polling.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../busy_machine.h"
#include "../clocks.h"
#include "broker/data_handle_wrapper.h"
#include "broker/host_services.h"
#include "broker/ids.h"
#include "broker/plugin_exports.h"
#include "broker/records.h"
#include "broker/task_callback.h"
#include "kivo_msg/kivo_msg.h"
#include "platform/platform.h"

namespace {

// The platform layer's names, as the module reads them.
using namespace ::platform;

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

constexpr uint32_t kFired = 7001;   // the command of tasks that are to run
constexpr uint32_t kStored = 7002;  // the command of tasks that stay stored
constexpr uint32_t kSubscriberModule = 77;
constexpr uint32_t kSubscriberInterface = 1;
constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;
constexpr int64_t kHourIn100ns = 36000000000LL;
constexpr int kRepetitions = 10;

using bench::SteadyNs;

// A steady reading and a wall reading (as a file time) taken together.
struct Instant {
    int64_t steadyNs;
    int64_t fileTime;
};
Instant NowBoth() {
    const int64_t steady = SteadyNs();
    const int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    return {steady, wall / 100 + kUnixEpochAsFileTime};
}

// CPU time of the whole process (every thread), in ns. Read across windows in
// which the benchmark's own thread only sleeps (or posts, where the row is
// about posting), so that the difference is what the module or its anchor
// spent.
using bench::CpuNs;

// Sleeps until `steadyNs` on the monotonic clock (the steady clock's).
void SleepUntil(int64_t steadyNs) {
    timespec at;
    at.tv_sec = steadyNs / 1000000000LL;
    at.tv_nsec = steadyNs % 1000000000LL;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
}

// --- Runs counted by the subscriber (ours) or by the anchor's jobs ---------

struct RunCounter {
    std::atomic<uint64_t> runs{0};
    std::atomic<uint64_t> target{UINT64_MAX};
    std::atomic<int64_t> lastNs{0};
    // The main thread sleeps on `reached` until the last run, so that its
    // waiting costs no CPU in the windows that count the process's CPU time.
    std::mutex lock;
    std::condition_variable reached;

    void Expect(uint64_t count) {
        lastNs.store(0);
        runs.store(0);
        target.store(count);
    }
    void Count() {
        const uint64_t n = runs.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (n == target.load(std::memory_order_acquire)) {
            const int64_t now = SteadyNs();
            std::lock_guard<std::mutex> hold(lock);
            lastNs.store(now, std::memory_order_release);
            reached.notify_all();
        }
    }
    // As WaitLast, by polling with sched_yield in between (as the delivery
    // benchmark waits): the waiting thread stays on its core.
    int64_t PollLast() {
        const int64_t give = SteadyNs() + 60LL * 1000000000;
        while (lastNs.load(std::memory_order_acquire) == 0) {
            if (SteadyNs() > give) throw std::runtime_error("runs missing");
            sched_yield();
        }
        return lastNs.load(std::memory_order_acquire);
    }
    // The time of the expected last run; throws after a minute without it.
    int64_t WaitLast() {
        std::unique_lock<std::mutex> hold(lock);
        if (!reached.wait_for(hold, std::chrono::minutes(1),
                              [&] { return lastNs.load(std::memory_order_acquire) != 0; })) {
            throw std::runtime_error("runs missing");
        }
        return lastNs.load(std::memory_order_acquire);
    }
};
RunCounter g_runs;

// --- The minimal host: one subscriber interface, found by array lookup -----

struct HostInterface {
    uint32_t module;
    uint32_t interface;
    uint32_t (*call)(uint32_t command, void* input, void* output);
};

uint32_t CountRun(uint32_t /*command*/, void* /*input*/, void* /*output*/) {
    g_runs.Count();
    return 0;
}

const HostInterface g_interfaces[] = {{kSubscriberModule, kSubscriberInterface, &CountRun}};
constexpr uint32_t kInterfaceCount = sizeof(g_interfaces) / sizeof(g_interfaces[0]);

uint32_t HostGetInterface(HostServicesTable*, uint32_t module, uint32_t interface) {
    for (uint32_t i = 0; i < kInterfaceCount; ++i) {
        if (g_interfaces[i].module == module && g_interfaces[i].interface == interface) {
            return i + 1;
        }
    }
    return 0;
}
uint32_t HostReleaseInterface(HostServicesTable*, uint32_t) {
    return 0;
}
uint32_t HostSendCommand(HostServicesTable*, uint32_t handle, uint32_t command, void* input,
                         void* output) {
    if (handle == 0 || handle > kInterfaceCount) return 1;
    return g_interfaces[handle - 1].call(command, input, output);
}
HostServicesTable g_host = {&HostGetInterface, &HostReleaseInterface, &HostSendCommand};

// An enumeration callback that counts the entries it is passed and asks for
// the next.
uint8_t CountEntry(KIVO_TaskEntry* entry, uintptr_t context) {
    benchmark::DoNotOptimize(entry->task.commandId);
    ++*reinterpret_cast<uint64_t*>(context);
    return 1;
}

// Heap in use: small blocks and mapped large ones.
size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// CountEntry's count, and the heap in use at the first entry (what the
// enumeration took before its first call, beside what was there before).
struct EnumerationSeen {
    uint64_t count = 0;
    size_t heapAtFirst = 0;
};
uint8_t CountEntryAndHeap(KIVO_TaskEntry* entry, uintptr_t context) {
    EnumerationSeen& seen = *reinterpret_cast<EnumerationSeen*>(context);
    if (seen.count == 0) seen.heapAtFirst = HeapInUse();
    benchmark::DoNotOptimize(entry->task.commandId);
    ++seen.count;
    return 1;
}

// --- The module, through its exports ----------------------------------------

class Module {
  public:
    Module() {
        if (Plugin_Interface_Initialize(&g_host) != RC_SUCCESS ||
            Plugin_Interface_PostInitialize() != RC_SUCCESS) {
            throw std::runtime_error("the module did not start");
        }
        broker_ = Plugin_Interface_QueryInterface(broker::kTaskManagerInterfaceId);
        if (broker_ == nullptr) throw std::runtime_error("no interface 41");
        KIVO_DataHandleWrapper subscription(0u);
        KIVO_Msg_PutUInt32(subscription.handle, TAG_ORDER, 1);
        KIVO_Msg_PutUInt32(subscription.handle, TAG_MODULE_ID, kSubscriberModule);
        KIVO_Msg_PutUInt32(subscription.handle, TAG_INTERFACE_ID, kSubscriberInterface);
        KIVO_Msg_PutUInt32(subscription.handle, TAG_ID_LIST, kFired);
        Plugin_Interface_CallFunc(broker_, CMD_SUBSCRIBE, &subscription, 0);
    }
    ~Module() {
        Plugin_Interface_PreUninitialize();
        Plugin_Interface_Uninitialize();
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Registers a task with `dueTime` (0 at once, negative relative, positive
    // an absolute file time).
    void Schedule(uint32_t command, int64_t dueTime) {
        task_.commandId = command;
        task_.dueTime = dueTime;
        Plugin_Interface_CallFunc(broker_, CMD_SCHEDULE_TASK, &task_, 0);
    }

    // Passes every stored task to `callback` (CMD_ENUMERATE_TASKS).
    void Enumerate(KIVO_TaskCallback callback, uintptr_t context) {
        Plugin_Interface_CallFunc(broker_, CMD_ENUMERATE_TASKS, reinterpret_cast<void*>(callback),
                                  context);
    }

    // Delivers `command` asynchronously to its subscribers.
    void DeliverAsync(uint32_t command) {
        record_.commandId = command;
        record_.deliveryMode = 0;
        Plugin_Interface_CallFunc(broker_, CMD_DELIVER_COMMAND, &record_, 0);
    }

  private:
    ICommonPluginInterface* broker_ = nullptr;
    KIVO_Task task_;               // the registered record, reused
    KIVO_CommandRecord record_{};  // the delivered record, reused
};

// A thread running an io_context until it is stopped.
class IoThread {
  public:
    IoThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~IoThread() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    asio::io_context& io() { return io_; }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// How long after registration begins a batch falls due: enough for the
// registrations to finish first.
int64_t DueDelayNs(int64_t stored) {
    return 20LL * 1000000 + stored * 4000;
}

// --- (1) Cost per fired task, and registration cost, at N stored -----------

constexpr int kBatch = 100;

void BM_FiredTask(benchmark::State& state) {
    const int64_t stored = state.range(0);
    const bool batchFirst = state.range(1) != 0;
    double oursFired = 0, asioFired = 0, oursRegister = 0, asioRegister = 0, overran = 0;
    double copyRegister = 0, oursEnumerate = 0, copyEnumerate = 0, oursEnumerateHeap = 0;
    double oursCpu = 0, asioCpu = 0;
    for (auto _ : state) {
        {
            Module module;
            const Instant start = NowBoth();
            const int64_t delay = DueDelayNs(stored);
            g_runs.Expect(kBatch);
            auto batch = [&] {
                for (int i = 0; i < kBatch; ++i)
                    module.Schedule(kFired, start.fileTime + delay / 100);
            };
            auto rest = [&] {
                for (int64_t i = kBatch; i < stored; ++i) module.Schedule(kStored, -kHourIn100ns);
            };
            const int64_t t0 = SteadyNs();
            if (batchFirst) {
                batch();
                rest();
            } else {
                rest();
                batch();
            }
            const int64_t t1 = SteadyNs();
            const int64_t cpu0 = CpuNs();
            if (t1 > start.steadyNs + delay) overran += 1;
            const int64_t last = g_runs.WaitLast();
            oursCpu += static_cast<double>(CpuNs() - cpu0) / kBatch / 1000.0;
            oursRegister += static_cast<double>(t1 - t0) / stored;
            oursFired += static_cast<double>(last - (start.steadyNs + delay)) / kBatch / 1000.0;
            // The tasks still stored, each passed to the callback.
            uint64_t seen = 0;
            const int64_t e0 = SteadyNs();
            module.Enumerate(&CountEntry, reinterpret_cast<uintptr_t>(&seen));
            const int64_t e1 = SteadyNs();
            if (seen > 0) oursEnumerate += static_cast<double>(e1 - e0) / static_cast<double>(seen);
            // Again, untimed: the heap that the enumeration holds while its
            // callbacks run.
            EnumerationSeen heapSeen;
            const size_t heapBefore = HeapInUse();
            module.Enumerate(&CountEntryAndHeap, reinterpret_cast<uintptr_t>(&heapSeen));
            if (heapSeen.count > 0) {
                oursEnumerateHeap +=
                    (static_cast<double>(heapSeen.heapAtFirst) - static_cast<double>(heapBefore)) /
                    static_cast<double>(heapSeen.count);
            }
        }
        {
            asio::io_context io;
            std::vector<std::unique_ptr<asio::steady_timer>> timers;
            timers.reserve(static_cast<size_t>(stored));
            const int64_t startNs = SteadyNs();
            const int64_t delay = DueDelayNs(stored);
            const Steady::time_point due{std::chrono::nanoseconds(startNs + delay)};
            g_runs.Expect(kBatch);
            auto add = [&](Steady::time_point at) {
                timers.push_back(std::make_unique<asio::steady_timer>(io, at));
                timers.back()->async_wait([](const boost::system::error_code& error) {
                    if (!error) g_runs.Count();
                });
            };
            auto batch = [&] {
                for (int i = 0; i < kBatch; ++i) add(due);
            };
            auto rest = [&] {
                for (int64_t i = kBatch; i < stored; ++i)
                    add(Steady::now() + std::chrono::hours(1));
            };
            const int64_t t0 = SteadyNs();
            if (batchFirst) {
                batch();
                rest();
            } else {
                rest();
                batch();
            }
            const int64_t t1 = SteadyNs();
            const int64_t cpu0 = CpuNs();
            std::thread runner([&] { io.run(); });
            const int64_t last = g_runs.WaitLast();
            asioCpu += static_cast<double>(CpuNs() - cpu0) / kBatch / 1000.0;
            io.stop();
            runner.join();
            asioRegister += static_cast<double>(t1 - t0) / stored;
            asioFired += static_cast<double>(last - (startNs + delay)) / kBatch / 1000.0;
        }
        {
            // What any registration that keeps its own copy of the record
            // does at least: the copy, its payload share taken, in an
            // allocation of its own.
            KIVO_Task record;
            record.commandId = kStored;
            std::vector<std::unique_ptr<KIVO_TaskEntry>> copies;
            copies.reserve(static_cast<size_t>(stored));
            const int64_t t0 = SteadyNs();
            for (int64_t i = 0; i < stored; ++i)
                copies.push_back(std::make_unique<KIVO_TaskEntry>(record, 0));
            const int64_t t1 = SteadyNs();
            copyRegister += static_cast<double>(t1 - t0) / stored;
            // The same callback over the copies, in the order they were made.
            uint64_t seen = 0;
            KIVO_TaskCallback callback = &CountEntry;
            benchmark::DoNotOptimize(callback);
            const int64_t e0 = SteadyNs();
            for (const auto& copy : copies) {
                if (callback(copy.get(), reinterpret_cast<uintptr_t>(&seen)) == 0) break;
            }
            const int64_t e1 = SteadyNs();
            copyEnumerate += static_cast<double>(e1 - e0) / static_cast<double>(stored);
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_fired_us"] = oursFired / n;
    state.counters["asio_fired_us"] = asioFired / n;
    state.counters["ours_register_ns"] = oursRegister / n;
    state.counters["asio_register_ns"] = asioRegister / n;
    state.counters["copy_register_ns"] = copyRegister / n;
    state.counters["ours_enumerate_ns"] = oursEnumerate / n;
    state.counters["copy_enumerate_ns"] = copyEnumerate / n;
    state.counters["ours_enumerate_heap_bytes"] = oursEnumerateHeap / n;
    state.counters["entry_bytes"] = sizeof(KIVO_TaskEntry);
    state.counters["registration_overran"] = overran;
    state.counters["ours_cpu_us"] = oursCpu / n;
    state.counters["asio_cpu_us"] = asioCpu / n;
}
BENCHMARK(BM_FiredTask)
    ->ArgNames({"stored", "batch_first"})
    ->ArgsProduct({{100, 1000, 10000, 100000}, {1, 0}})
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// A million stored: 2.6 GB for ours and the bare copies together, and a
// batch due 4 s after registration begins; five repetitions.
BENCHMARK(BM_FiredTask)
    ->ArgNames({"stored", "batch_first"})
    ->ArgsProduct({{1000000}, {1, 0}})
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// --- (2) A burst of k tasks due together ------------------------------------

void BM_Burst(benchmark::State& state) {
    const int64_t k = state.range(0);
    double ours = 0, anchor = 0, oursCpu = 0, anchorCpu = 0;
    for (auto _ : state) {
        {
            Module module;
            const Instant start = NowBoth();
            const int64_t delay = DueDelayNs(k);
            g_runs.Expect(static_cast<uint64_t>(k));
            for (int64_t i = 0; i < k; ++i) module.Schedule(kFired, start.fileTime + delay / 100);
            const int64_t cpu0 = CpuNs();
            const int64_t last = g_runs.WaitLast();
            oursCpu += static_cast<double>(CpuNs() - cpu0) / static_cast<double>(k) / 1000.0;
            ours += static_cast<double>(last - (start.steadyNs + delay)) / 1e6;
        }
        {
            asio::thread_pool pool(10);
            IoThread io;
            const int64_t startNs = SteadyNs();
            const int64_t delay = DueDelayNs(k);
            asio::steady_timer timer(io.io(),
                                     Steady::time_point{std::chrono::nanoseconds(startNs + delay)});
            g_runs.Expect(static_cast<uint64_t>(k));
            const int64_t cpu0 = CpuNs();
            timer.async_wait([&pool, k](const boost::system::error_code& error) {
                if (error) return;
                for (int64_t i = 0; i < k; ++i) asio::post(pool, [] { g_runs.Count(); });
            });
            const int64_t last = g_runs.WaitLast();
            anchorCpu += static_cast<double>(CpuNs() - cpu0) / static_cast<double>(k) / 1000.0;
            anchor += static_cast<double>(last - (startNs + delay)) / 1e6;
            pool.join();
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / n;
    state.counters["asio_ms"] = anchor / n;
    state.counters["ours_cpu_us"] = oursCpu / n;
    state.counters["asio_cpu_us"] = anchorCpu / n;
}
BENCHMARK(BM_Burst)
    ->ArgName("k")
    ->Arg(1000)
    ->Arg(8000)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// --- (3) Immediate tasks ------------------------------------------------------

constexpr int64_t kImmediate = 100000;

// A 1,232-byte record (the task record's size in the 32-bit layout), carried
// by value by the anchor's jobs.
struct Record {
    std::array<unsigned char, 1232> bytes;
};

// The process's CPU per task covers the posting thread as well.
// With `poll`, this thread waits for the last run by polling (PollLast).
template <class Post>
void TimeImmediate(Post post, double& callerNs, double& perSecond, double& cpuNs,
                   bool poll = false) {
    g_runs.Expect(static_cast<uint64_t>(kImmediate));
    const int64_t cpu0 = CpuNs();
    const int64_t t0 = SteadyNs();
    for (int64_t i = 0; i < kImmediate; ++i) post(i);
    const int64_t t1 = SteadyNs();
    const int64_t last = poll ? g_runs.PollLast() : g_runs.WaitLast();
    cpuNs += static_cast<double>(CpuNs() - cpu0) / kImmediate;
    callerNs += static_cast<double>(t1 - t0) / kImmediate;
    perSecond += kImmediate * 1e9 / static_cast<double>(last - t0);
}

void BM_Immediate(benchmark::State& state) {
    double oursCaller = 0, oursRate = 0, emptyCaller = 0, emptyRate = 0, recordCaller = 0,
           recordRate = 0, oursCpu = 0, emptyCpu = 0, recordCpu = 0;
    for (auto _ : state) {
        {
            Module module;
            TimeImmediate([&](int64_t) { module.Schedule(kFired, 0); }, oursCaller, oursRate,
                          oursCpu);
        }
        {
            asio::thread_pool pool(10);
            TimeImmediate([&](int64_t) { asio::post(pool, [] { g_runs.Count(); }); }, emptyCaller,
                          emptyRate, emptyCpu);
            pool.join();
        }
        {
            asio::thread_pool pool(10);
            Record record{};
            TimeImmediate(
                [&](int64_t i) {
                    record.bytes[0] = static_cast<unsigned char>(i);
                    asio::post(pool, [record] {
                        benchmark::DoNotOptimize(record.bytes[0]);
                        g_runs.Count();
                    });
                },
                recordCaller, recordRate, recordCpu);
            pool.join();
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_caller_ns"] = oursCaller / n;
    state.counters["ours_per_s"] = oursRate / n;
    state.counters["asio_caller_ns"] = emptyCaller / n;
    state.counters["asio_per_s"] = emptyRate / n;
    state.counters["asio_record_caller_ns"] = recordCaller / n;
    state.counters["asio_record_per_s"] = recordRate / n;
    state.counters["ours_cpu_ns"] = oursCpu / n;
    state.counters["asio_cpu_ns"] = emptyCpu / n;
    state.counters["asio_record_cpu_ns"] = recordCpu / n;
}
BENCHMARK(BM_Immediate)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The module and one pool started once, then kImmediateRounds rounds of
// ours, the pool's empty jobs and its jobs of a record, one after the other;
// the counters are the medians of the rounds.
constexpr int kImmediateRounds = 10;

double MedianOf(std::vector<double> values);

void BM_ImmediateBuiltOnce(benchmark::State& state) {
    const bool poll = state.range(0) != 0;
    for (auto _ : state) {
        std::map<std::string, std::vector<double>> rounds;
        Module module;
        asio::thread_pool pool(10);
        Record record{};
        for (int round = 0; round < kImmediateRounds; ++round) {
            double caller = 0, rate = 0, cpu = 0;
            TimeImmediate([&](int64_t) { module.Schedule(kFired, 0); }, caller, rate, cpu, poll);
            rounds["ours_caller_ns"].push_back(caller);
            rounds["ours_per_s"].push_back(rate);
            rounds["ours_cpu_ns"].push_back(cpu);
            caller = rate = cpu = 0;
            TimeImmediate([&](int64_t) { asio::post(pool, [] { g_runs.Count(); }); }, caller, rate,
                          cpu, poll);
            rounds["asio_caller_ns"].push_back(caller);
            rounds["asio_per_s"].push_back(rate);
            rounds["asio_cpu_ns"].push_back(cpu);
            caller = rate = cpu = 0;
            TimeImmediate(
                [&](int64_t i) {
                    record.bytes[0] = static_cast<unsigned char>(i);
                    asio::post(pool, [record] {
                        benchmark::DoNotOptimize(record.bytes[0]);
                        g_runs.Count();
                    });
                },
                caller, rate, cpu, poll);
            rounds["asio_record_caller_ns"].push_back(caller);
            rounds["asio_record_per_s"].push_back(rate);
            rounds["asio_record_cpu_ns"].push_back(cpu);
        }
        pool.join();
        for (const auto& one : rounds) state.counters[one.first] = MedianOf(one.second);
    }
}
BENCHMARK(BM_ImmediateBuiltOnce)
    ->ArgName("poll")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// --- (4) Lateness --------------------------------------------------------------

constexpr int kLatenessSamples = 500;

struct Percentiles {
    double p50, p99, max;
};
Percentiles Summarise(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        size_t i = static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
        return samples[i];
    };
    return {at(0.50), at(0.99), samples.back()};
}

using bench::ArmTimerfdAfter;
using bench::RealtimeNs;

// A raw timer: timerfd on the real-time clock, absolute deadline, epoll.
class TimerfdFloor {
  public:
    TimerfdFloor() {
        fd_ = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (fd_ < 0 || epoll_ < 0) throw std::runtime_error("no timerfd");
        epoll_event event{};
        event.events = EPOLLIN;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd_, &event);
    }
    ~TimerfdFloor() {
        close(fd_);
        close(epoll_);
    }
    // How late (us) a deadline `delayNs` ahead fired.
    double Sample(int64_t delayNs) {
        const int64_t dueNs = ArmTimerfdAfter(fd_, delayNs);
        epoll_event event;
        while (epoll_wait(epoll_, &event, 1, -1) != 1) {
        }
        const int64_t firedNs = RealtimeNs();
        uint64_t expiries;
        (void)read(fd_, &expiries, sizeof(expiries));
        return static_cast<double>(firedNs - dueNs) / 1000.0;
    }

  private:
    int fd_ = -1;
    int epoll_ = -1;
};

// Samples per due time: fewer at 10 ms, whose every sample takes ten times
// as long.
int LatenessSamples(int64_t dueMs) {
    return dueMs >= 10 ? kLatenessSamples / 2 : kLatenessSamples;
}

// One sample: how late (us) the run counted by g_runs came after `dueNs`,
// and the process's CPU for it (us), from just before `start` to the run.
template <class Start>
void Sample(Start start, std::vector<double>& late, std::vector<double>& cpu) {
    g_runs.Expect(1);
    const int64_t cpu0 = CpuNs();
    const int64_t dueNs = start();
    late.push_back(static_cast<double>(g_runs.WaitLast() - dueNs) / 1000.0);
    cpu.push_back(static_cast<double>(CpuNs() - cpu0) / 1000.0);
}

double Median(std::vector<double> samples) {
    if (samples.empty()) return -1.0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}
double MedianOf(std::vector<double> values) {
    return Median(std::move(values));
}

void BM_Lateness(benchmark::State& state) {
    const int64_t delayNs = state.range(0) * 1000000;
    std::vector<double> ours, anchor, twoHop, floor, layer;
    std::vector<double> oursCpu, anchorCpu, twoHopCpu;
    for (auto _ : state) {
        Module module;
        IoThread io;
        IoThread hopIo;
        asio::thread_pool pool(10);
        TimerfdFloor raw;
        asio::steady_timer timer(io.io());
        asio::steady_timer hopTimer(hopIo.io());
        // The platform layer's own timer (this program's copy of the layer),
        // waited on by this thread: the first of the two hops of a task.
        HANDLE layerTimer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
        for (int i = 0; i < LatenessSamples(state.range(0)); ++i) {
            Sample(
                [&] {
                    const Instant start = NowBoth();
                    module.Schedule(kFired, start.fileTime + delayNs / 100);
                    return start.steadyNs + delayNs;
                },
                ours, oursCpu);
            // One hop: the handler runs on the timer's thread.
            Sample(
                [&] {
                    const int64_t dueNs = SteadyNs() + delayNs;
                    timer.expires_at(Steady::time_point{std::chrono::nanoseconds(dueNs)});
                    timer.async_wait([](const boost::system::error_code& error) {
                        if (!error) g_runs.Count();
                    });
                    return dueNs;
                },
                anchor, anchorCpu);
            // Two hops, as ours: the handler posts the job to a pool of 10.
            Sample(
                [&] {
                    const int64_t dueNs = SteadyNs() + delayNs;
                    hopTimer.expires_at(Steady::time_point{std::chrono::nanoseconds(dueNs)});
                    hopTimer.async_wait([&pool](const boost::system::error_code& error) {
                        if (!error) asio::post(pool, [] { g_runs.Count(); });
                    });
                    return dueNs;
                },
                twoHop, twoHopCpu);
            floor.push_back(raw.Sample(delayNs));
            {
                const Instant start = NowBoth();
                LARGE_INTEGER due;
                due.QuadPart = start.fileTime + delayNs / 100;
                SetWaitableTimer(layerTimer, &due, 0, nullptr, nullptr, FALSE);
                WaitForSingleObject(layerTimer, INFINITE);
                layer.push_back(static_cast<double>(SteadyNs() - start.steadyNs - delayNs) /
                                1000.0);
            }
        }
        CloseHandle(layerTimer);
        pool.join();
    }
    const Percentiles o = Summarise(ours), a = Summarise(anchor), h = Summarise(twoHop),
                      f = Summarise(floor), l = Summarise(layer);
    const std::pair<const char*, Percentiles> all[] = {
        {"layer", l}, {"ours", o}, {"asio", a}, {"asio2", h}, {"timerfd", f}};
    for (const auto& one : all) {
        const std::string name(one.first);
        state.counters[name + "_p50_us"] = one.second.p50;
        state.counters[name + "_p99_us"] = one.second.p99;
        state.counters[name + "_max_us"] = one.second.max;
    }
    state.counters["ours_cpu_us"] = Median(oursCpu);
    state.counters["asio_cpu_us"] = Median(anchorCpu);
    state.counters["asio2_cpu_us"] = Median(twoHopCpu);
}
BENCHMARK(BM_Lateness)
    ->ArgName("due_ms")
    ->Arg(1)
    ->Arg(10)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// --- (4b) Where a lateness sample's CPU goes, thread by thread --------------
//
// The samples of BM_Lateness for ours and the two-hop anchor, interleaved,
// with each thread's CPU time and its turns on a processor (the times it
// was switched in: one per wake-up of a thread that sleeps between events)
// read from /proc/self/task/<tid>/schedstat before and after each sample,
// outside the sample's window. The threads are told apart by when they
// appeared: the module's (its scheduler thread is the last it starts; the
// rest are its pool's workers and, once started, its delivery threads), the
// anchor's io_context thread and its pool's. Medians per sample.

// The CPU time (ns) and turns of the tracked threads, by role.
class ThreadStats {
  public:
    enum Role { kMain, kScheduler, kWorkers, kIo, kAsioPool, kOther, kRoles };
    struct Reading {
        int64_t cpuNs[kRoles] = {};
        int64_t turns[kRoles] = {};
    };

    ~ThreadStats() {
        for (const Tracked& one : tracked_) close(one.fd);
    }

    // The IDs of the process's threads now, in ascending order.
    static std::vector<int> Threads() {
        std::vector<int> tids;
        if (DIR* dir = opendir("/proc/self/task")) {
            while (dirent* entry = readdir(dir)) {
                if (entry->d_name[0] != '.') tids.push_back(atoi(entry->d_name));
            }
            closedir(dir);
        }
        std::sort(tids.begin(), tids.end());
        return tids;
    }

    // Tracks the threads of `now` not in `before` (or all with `before`
    // empty) under `role`.
    void Track(const std::vector<int>& before, const std::vector<int>& now, Role role) {
        for (int tid : now) {
            if (std::binary_search(before.begin(), before.end(), tid)) continue;
            const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) tracked_.push_back({fd, role});
        }
    }
    // The module's threads started since `before`: the last one is its
    // scheduler thread, the others its pool's workers.
    void TrackModule(const std::vector<int>& before, const std::vector<int>& now) {
        std::vector<int> started;
        for (int tid : now)
            if (!std::binary_search(before.begin(), before.end(), tid)) started.push_back(tid);
        if (started.empty()) return;
        std::vector<int> workers(started.begin(), started.end() - 1);
        Track({}, workers, kWorkers);
        Track({}, {started.back()}, kScheduler);
    }

    Reading Read() const {
        Reading reading;
        char text[128];
        for (const Tracked& one : tracked_) {
            const ssize_t n = pread(one.fd, text, sizeof(text) - 1, 0);
            if (n <= 0) continue;
            text[n] = '\0';
            long long cpu = 0, delay = 0, turns = 0;
            if (sscanf(text, "%lld %lld %lld", &cpu, &delay, &turns) != 3) continue;
            reading.cpuNs[one.role] += cpu;
            reading.turns[one.role] += turns;
        }
        return reading;
    }

  private:
    struct Tracked {
        int fd;
        Role role;
    };
    std::vector<Tracked> tracked_;
};

// Each role's CPU (us) and turns in one sample, and the caller's CPU for
// the registration (or arming) alone.
struct ByThread {
    std::vector<double> cpu[ThreadStats::kRoles];
    std::vector<double> turns[ThreadStats::kRoles];
    std::vector<double> registration;
    std::vector<double> total;
};

int64_t ThreadCpuNs() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

template <class Start>
void SampleByThread(const ThreadStats& stats, Start start, ByThread& out) {
    g_runs.Expect(1);
    ThreadStats::Reading before = stats.Read();
    const int64_t cpu0 = CpuNs();
    const int64_t caller0 = ThreadCpuNs();
    start();
    const int64_t caller1 = ThreadCpuNs();
    g_runs.WaitLast();
    const int64_t caller2 = ThreadCpuNs();
    const int64_t cpu1 = CpuNs();
    ThreadStats::Reading after = stats.Read();
    // This thread's own reading is its clock's, inside the window: reading
    // the other threads' figures is this thread's work, outside it.
    before.cpuNs[ThreadStats::kMain] = caller0;
    after.cpuNs[ThreadStats::kMain] = caller2;
    for (int role = 0; role < ThreadStats::kRoles; ++role) {
        out.cpu[role].push_back(static_cast<double>(after.cpuNs[role] - before.cpuNs[role]) /
                                1000.0);
        out.turns[role].push_back(static_cast<double>(after.turns[role] - before.turns[role]));
    }
    out.registration.push_back(static_cast<double>(caller1 - caller0) / 1000.0);
    out.total.push_back(static_cast<double>(cpu1 - cpu0) / 1000.0);
}

void BM_LatenessByThread(benchmark::State& state) {
    const int64_t delayNs = state.range(0) * 1000000;
    ByThread ours, twoHop;
    for (auto _ : state) {
        ThreadStats stats;
        const std::vector<int> start = ThreadStats::Threads();
        Module module;
        const std::vector<int> withModule = ThreadStats::Threads();
        IoThread hopIo;
        const std::vector<int> withIo = ThreadStats::Threads();
        asio::thread_pool pool(10);
        const std::vector<int> withPool = ThreadStats::Threads();
        asio::steady_timer hopTimer(hopIo.io());
        stats.Track({}, {static_cast<int>(syscall(SYS_gettid))}, ThreadStats::kMain);  // turns
        stats.TrackModule(start, withModule);
        stats.Track(withModule, withIo, ThreadStats::kIo);
        stats.Track(withIo, withPool, ThreadStats::kAsioPool);
        for (int i = 0; i < LatenessSamples(state.range(0)); ++i) {
            SampleByThread(
                stats,
                [&] {
                    const Instant now = NowBoth();
                    module.Schedule(kFired, now.fileTime + delayNs / 100);
                },
                ours);
            SampleByThread(
                stats,
                [&] {
                    hopTimer.expires_at(
                        Steady::time_point{std::chrono::nanoseconds(SteadyNs() + delayNs)});
                    hopTimer.async_wait([&pool](const boost::system::error_code& error) {
                        if (!error) asio::post(pool, [] { g_runs.Count(); });
                    });
                },
                twoHop);
        }
        pool.join();
    }
    static const char* const kRoleNames[] = {"main", "sched", "workers", "io", "pool", "other"};
    // Each side's own threads; "other" is the threads of neither (none
    // expected) and the other side's.
    const ThreadStats::Role oursRoles[] = {ThreadStats::kMain, ThreadStats::kScheduler,
                                           ThreadStats::kWorkers};
    const ThreadStats::Role anchorRoles[] = {ThreadStats::kMain, ThreadStats::kIo,
                                             ThreadStats::kAsioPool};
    const struct {
        const char* name;
        ByThread* samples;
        const ThreadStats::Role* roles;
        ThreadStats::Role idle[2];
    } all[] = {{"ours", &ours, oursRoles, {ThreadStats::kIo, ThreadStats::kAsioPool}},
               {"asio2", &twoHop, anchorRoles, {ThreadStats::kScheduler, ThreadStats::kWorkers}}};
    for (const auto& one : all) {
        const std::string name(one.name);
        for (int i = 0; i < 3; ++i) {
            const int role = one.roles[i];
            state.counters[name + "_" + kRoleNames[role] + "_cpu_us"] =
                Median(one.samples->cpu[role]);
            state.counters[name + "_" + kRoleNames[role] + "_turns"] =
                Median(one.samples->turns[role]);
        }
        std::vector<double> others;
        for (size_t k = 0; k < one.samples->total.size(); ++k) {
            others.push_back(one.samples->cpu[ThreadStats::kOther][k] +
                             one.samples->cpu[one.idle[0]][k] + one.samples->cpu[one.idle[1]][k]);
        }
        state.counters[name + "_others_cpu_us"] = Median(others);
        state.counters[name + "_register_cpu_us"] = Median(one.samples->registration);
        state.counters[name + "_cpu_us"] = Median(one.samples->total);
    }
}
BENCHMARK(BM_LatenessByThread)
    ->ArgName("due_ms")
    ->Arg(1)
    ->Arg(10)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// --- (6) CPU per event while events are sparse ------------------------------
//
// The process's CPU time across a window in which this thread only sleeps
// (or, for posted events, posts one event and sleeps until the next), per
// event; each repetition runs ours and then the anchor over windows of the
// same length.

// The CPU counters of a sparse row: the sums over the iterations of ours
// and the anchor's CPU per event (us), as their means.
void CpuCounters(benchmark::State& state, double ours, double anchor) {
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_cpu_us"] = ours / n;
    state.counters["asio_cpu_us"] = anchor / n;
}

// How long after the start the first event of a window falls due, and how
// long the window runs on after the last.
constexpr int64_t kWindowLeadNs = 30LL * 1000000;
constexpr int64_t kWindowTailNs = 10LL * 1000000;
// Events per window: about 200 ms of them, at least 50.
int64_t SparseEvents(int64_t gapNs) {
    return std::max<int64_t>(50, 200LL * 1000000 / gapNs);
}

// Timed tasks `gap_us` apart, all registered before the window opens. Anchor:
// an Asio steady_timer per task on one io_context thread, whose handler posts
// the job to asio::thread_pool(10) (the same two hops as ours).
void BM_CpuTimed(benchmark::State& state) {
    const int64_t gapNs = state.range(0) * 1000;
    const int64_t events = SparseEvents(gapNs);
    double ours = 0, anchor = 0;
    for (auto _ : state) {
        {
            Module module;
            const Instant start = NowBoth();
            g_runs.Expect(static_cast<uint64_t>(events));
            for (int64_t i = 0; i < events; ++i) {
                module.Schedule(kFired, start.fileTime + (kWindowLeadNs + i * gapNs) / 100);
            }
            const int64_t cpu0 = CpuNs();
            g_runs.WaitLast();
            SleepUntil(start.steadyNs + kWindowLeadNs + events * gapNs + kWindowTailNs);
            ours += static_cast<double>(CpuNs() - cpu0) / static_cast<double>(events) / 1000.0;
        }
        {
            asio::thread_pool pool(10);
            IoThread io;
            std::vector<std::unique_ptr<asio::steady_timer>> timers;
            const int64_t startNs = SteadyNs();
            g_runs.Expect(static_cast<uint64_t>(events));
            for (int64_t i = 0; i < events; ++i) {
                timers.push_back(std::make_unique<asio::steady_timer>(
                    io.io(), Steady::time_point{
                                 std::chrono::nanoseconds(startNs + kWindowLeadNs + i * gapNs)}));
                timers.back()->async_wait([&pool](const boost::system::error_code& error) {
                    if (!error) asio::post(pool, [] { g_runs.Count(); });
                });
            }
            const int64_t cpu0 = CpuNs();
            g_runs.WaitLast();
            SleepUntil(startNs + kWindowLeadNs + events * gapNs + kWindowTailNs);
            anchor += static_cast<double>(CpuNs() - cpu0) / static_cast<double>(events) / 1000.0;
            pool.join();
        }
    }
    CpuCounters(state, ours, anchor);
}
BENCHMARK(BM_CpuTimed)
    ->ArgName("gap_us")
    ->Arg(250)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One event posted every `gapNs`: `post(i)` for i = 0.., this thread
// sleeping in between. CPU per event in us.
template <class Post>
double SparsePosts(int64_t gapNs, Post post) {
    const int64_t events = SparseEvents(gapNs);
    g_runs.Expect(static_cast<uint64_t>(events));
    const int64_t startNs = SteadyNs();
    const int64_t cpu0 = CpuNs();
    for (int64_t i = 0; i < events; ++i) {
        SleepUntil(startNs + kWindowLeadNs + i * gapNs);
        post(i);
    }
    g_runs.WaitLast();
    SleepUntil(startNs + kWindowLeadNs + events * gapNs + kWindowTailNs);
    return static_cast<double>(CpuNs() - cpu0) / static_cast<double>(events) / 1000.0;
}

constexpr int64_t kSparseGapNs = 500 * 1000;

// A task due at once, every 500 us. Anchor: asio::post to thread_pool(10).
void BM_CpuImmediate(benchmark::State& state) {
    double ours = 0, anchor = 0;
    for (auto _ : state) {
        {
            Module module;
            ours += SparsePosts(kSparseGapNs, [&](int64_t) { module.Schedule(kFired, 0); });
        }
        {
            asio::thread_pool pool(10);
            anchor += SparsePosts(kSparseGapNs,
                                  [&](int64_t) { asio::post(pool, [] { g_runs.Count(); }); });
            pool.join();
        }
    }
    CpuCounters(state, ours, anchor);
}
BENCHMARK(BM_CpuImmediate)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// An asynchronous delivery to one subscriber every 500 us. Anchor:
// asio::post to thread_pool(10) of a job carrying the 980-byte record.
void BM_CpuDelivery(benchmark::State& state) {
    double ours = 0, anchor = 0;
    for (auto _ : state) {
        {
            Module module;
            ours += SparsePosts(kSparseGapNs, [&](int64_t) { module.DeliverAsync(kFired); });
        }
        {
            asio::thread_pool pool(10);
            KIVO_CommandRecord record{};
            anchor += SparsePosts(kSparseGapNs, [&](int64_t i) {
                record.body[0] = static_cast<uint8_t>(i);
                asio::post(pool, [record] {
                    benchmark::DoNotOptimize(record.body[0]);
                    g_runs.Count();
                });
            });
            pool.join();
        }
    }
    CpuCounters(state, ours, anchor);
}
BENCHMARK(BM_CpuDelivery)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The module initialised and idle: CPU per second, from 300 ms after
// Initialize, over half a second. Anchor: an idle asio::thread_pool(10) and
// an io_context thread.
constexpr int64_t kIdleSettleNs = 300LL * 1000000;
constexpr int64_t kIdleWindowNs = 500LL * 1000000;

double IdleCpuPerSecond(int64_t startNs) {
    SleepUntil(startNs + kIdleSettleNs);
    const int64_t cpu0 = CpuNs();
    SleepUntil(startNs + kIdleSettleNs + kIdleWindowNs);
    return static_cast<double>(CpuNs() - cpu0) / 1000.0 * (1e9 / kIdleWindowNs);
}

void BM_CpuIdle(benchmark::State& state) {
    double ours = 0, anchor = 0;
    for (auto _ : state) {
        {
            const int64_t startNs = SteadyNs();
            Module module;
            ours += IdleCpuPerSecond(startNs);
        }
        {
            const int64_t startNs = SteadyNs();
            asio::thread_pool pool(10);
            IoThread io;
            anchor += IdleCpuPerSecond(startNs);
            pool.join();
        }
    }
    CpuCounters(state, ours, anchor);
}
BENCHMARK(BM_CpuIdle)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// --- (5) Memory per stored task -------------------------------------------------

void BM_Memory(benchmark::State& state) {
    const int64_t stored = state.range(0);
    double perTask = 0;
    for (auto _ : state) {
        Module module;
        module.Schedule(kStored, -kHourIn100ns);  // the table's first allocation
        malloc_trim(0);
        const size_t before = HeapInUse();
        for (int64_t i = 1; i < stored; ++i) module.Schedule(kStored, -kHourIn100ns);
        const size_t after = HeapInUse();
        perTask += static_cast<double>(after - before) / static_cast<double>(stored - 1);
    }
    state.counters["ours_bytes"] = perTask / static_cast<double>(state.iterations());
    state.counters["entry_bytes"] = sizeof(KIVO_TaskEntry);
}
BENCHMARK(BM_Memory)
    ->ArgName("stored")
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// --- The table ----------------------------------------------------------------

// The console report, and the medians (or single runs) kept for the table.
class TableReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!median && run.run_type != Run::RT_Iteration) continue;
            const std::string name = run.run_name.function_name + "/" + run.run_name.args;
            for (const auto& counter : run.counters)
                values_[name + "#" + counter.first] = counter.second.value;
        }
    }

    // The value of `counter` of the run `name`; negative when it did not run.
    double Get(const std::string& name, const std::string& counter) const {
        auto found = values_.find(name + "#" + counter);
        return found == values_.end() ? -1.0 : found->second;
    }

  private:
    std::map<std::string, double> values_;
};

// A figure with three significant digits at most and thousands separated:
// 0.512, 12.3, 845, 12,345.
std::string Figure(double value) {
    char text[64];
    if (value >= 100 || value <= -100) {
        snprintf(text, sizeof(text), "%.0f", value);
        std::string digits(text);
        for (int i = static_cast<int>(digits.size()) - 3; i > 0 && digits[i - 1] != '-'; i -= 3) {
            digits.insert(static_cast<size_t>(i), ",");
        }
        return digits;
    }
    snprintf(text, sizeof(text), value >= 10 || value <= -10 ? "%.1f" : "%.2f", value);
    return text;
}

// A CPU cost per event beside a row: ours and the anchor's, in `unit`.
struct Cpu {
    double ours = -1, anchor = -1;
    const char* unit = "us";
};

std::string Ratio(double ours, double anchor) {
    return anchor > 0 && ours >= 0 ? Figure(ours / anchor) + "×" : "-";
}

// One row: ours against the anchor and the ratio ours / anchor, then the
// CPU per event of both and its ratio where the row has them.
void Row(const std::string& path, double ours, double anchor, const char* unit,
         const std::string& anchorName, Cpu cpu = Cpu()) {
    if (ours < 0 || anchor < 0) return;
    std::string cpuCells = "| - | - | - |";
    if (cpu.ours >= 0 && cpu.anchor >= 0) {
        cpuCells = "| " + Figure(cpu.ours) + " " + cpu.unit + " | " + Figure(cpu.anchor) + " " +
                   cpu.unit + " | " + Ratio(cpu.ours, cpu.anchor) + " |";
    }
    printf("| %s | %s %s | %s %s (%s) | %s %s\n", path.c_str(), Figure(ours).c_str(), unit,
           Figure(anchor).c_str(), unit, anchorName.c_str(), Ratio(ours, anchor).c_str(),
           cpuCells.c_str());
}

// A row of CPU alone: the time cells are the CPU figures.
void CpuRow(const std::string& path, double ours, double anchor, const char* unit,
            const std::string& anchorName) {
    if (ours < 0 || anchor < 0) return;
    printf("| %s | - | %s | - | %s %s | %s %s | %s |\n", path.c_str(), anchorName.c_str(),
           Figure(ours).c_str(), unit, Figure(anchor).c_str(), unit, Ratio(ours, anchor).c_str());
}

void PrintTable(const TableReporter& r, const std::string& machine) {
    printf("\nMachine: %s\n", machine.c_str());
    printf(
        "\n| Path | Ours | Anchor | Ratio | CPU per event, ours | CPU per event, anchor | CPU "
        "ratio |\n|---|---|---|---|---|---|---|\n");
    for (const char* n : {"100", "1000", "10000", "100000", "1000000"}) {
        for (int first = 1; first >= 0; --first) {
            const std::string name =
                std::string("BM_FiredTask/stored:") + n + "/batch_first:" + (first ? "1" : "0");
            Row(std::string("per fired task, 100 due among ") + n + ", batch " +
                    (first ? "first" : "last"),
                r.Get(name, "ours_fired_us"), r.Get(name, "asio_fired_us"), "us",
                "steady_timer, io_context",
                {r.Get(name, "ours_cpu_us"), r.Get(name, "asio_cpu_us"), "us"});
        }
    }
    for (const char* n : {"100", "1000", "10000", "100000", "1000000"}) {
        const std::string name = std::string("BM_FiredTask/stored:") + n + "/batch_first:0";
        Row(std::string("registration of a timed task, ") + n + " stored",
            r.Get(name, "ours_register_ns"), r.Get(name, "asio_register_ns"), "ns",
            "steady_timer + async_wait");
    }
    for (const char* n : {"10000", "100000", "1000000"}) {
        const std::string name = std::string("BM_FiredTask/stored:") + n + "/batch_first:0";
        Row(std::string("registration of a timed task, ") + n + " stored",
            r.Get(name, "ours_register_ns"), r.Get(name, "copy_register_ns"), "ns",
            "a bare copy of the record with its share, one allocation each");
    }
    for (const char* n : {"10000", "100000", "1000000"}) {
        const std::string name = std::string("BM_FiredTask/stored:") + n + "/batch_first:0";
        Row(std::string("enumeration, per stored task, ") + n + " stored",
            r.Get(name, "ours_enumerate_ns"), r.Get(name, "copy_enumerate_ns"), "ns",
            "the same callback over the bare copies");
    }
    for (const char* n : {"10000", "100000", "1000000"}) {
        const std::string name = std::string("BM_FiredTask/stored:") + n + "/batch_first:0";
        Row(std::string("enumeration's heap while its callbacks run, per stored task, ") + n +
                " stored",
            r.Get(name, "ours_enumerate_heap_bytes"), r.Get(name, "entry_bytes"), "B",
            "a copy of every entry");
    }
    for (const char* k : {"1000", "8000"}) {
        const std::string name = std::string("BM_Burst/k:") + k;
        Row(std::string(k) + " tasks due together, until the last ran", r.Get(name, "ours_ms"),
            r.Get(name, "asio_ms"), "ms", "steady_timer posting to thread_pool(10)",
            {r.Get(name, "ours_cpu_us"), r.Get(name, "asio_cpu_us"), "us"});
    }
    const std::string im = "BM_Immediate/";
    const Cpu emptyCpu{r.Get(im, "ours_cpu_ns"), r.Get(im, "asio_cpu_ns"), "ns"};
    const Cpu recordCpu{r.Get(im, "ours_cpu_ns"), r.Get(im, "asio_record_cpu_ns"), "ns"};
    Row("immediate tasks (100,000), runs per second", r.Get(im, "ours_per_s"),
        r.Get(im, "asio_per_s"), "/s", "thread_pool(10), empty job", emptyCpu);
    Row("immediate tasks (100,000), runs per second", r.Get(im, "ours_per_s"),
        r.Get(im, "asio_record_per_s"), "/s", "thread_pool(10), 1,232-byte record", recordCpu);
    Row("immediate task, caller's cost per post", r.Get(im, "ours_caller_ns"),
        r.Get(im, "asio_caller_ns"), "ns", "thread_pool(10), empty job", emptyCpu);
    Row("immediate task, caller's cost per post", r.Get(im, "ours_caller_ns"),
        r.Get(im, "asio_record_caller_ns"), "ns", "thread_pool(10), 1,232-byte record", recordCpu);
    for (const char* poll : {"0", "1"}) {
        const std::string once = std::string("BM_ImmediateBuiltOnce/poll:") + poll;
        const std::string how = std::string(", module and pool built once") +
                                (poll[0] == '1' ? ", last run awaited by polling" : "");
        const Cpu onceEmptyCpu{r.Get(once, "ours_cpu_ns"), r.Get(once, "asio_cpu_ns"), "ns"};
        const Cpu onceRecordCpu{r.Get(once, "ours_cpu_ns"), r.Get(once, "asio_record_cpu_ns"),
                                "ns"};
        Row("immediate tasks (100,000)" + how + ", runs per second", r.Get(once, "ours_per_s"),
            r.Get(once, "asio_per_s"), "/s", "thread_pool(10), empty job", onceEmptyCpu);
        Row("immediate tasks (100,000)" + how + ", runs per second", r.Get(once, "ours_per_s"),
            r.Get(once, "asio_record_per_s"), "/s", "thread_pool(10), 1,232-byte record",
            onceRecordCpu);
        Row("immediate task" + how + ", caller's cost per post", r.Get(once, "ours_caller_ns"),
            r.Get(once, "asio_caller_ns"), "ns", "thread_pool(10), empty job", onceEmptyCpu);
        Row("immediate task" + how + ", caller's cost per post", r.Get(once, "ours_caller_ns"),
            r.Get(once, "asio_record_caller_ns"), "ns", "thread_pool(10), 1,232-byte record",
            onceRecordCpu);
    }
    for (const char* ms : {"1", "10"}) {
        const std::string name = std::string("BM_Lateness/due_ms:") + ms;
        const Cpu oneHop{r.Get(name, "ours_cpu_us"), r.Get(name, "asio_cpu_us"), "us"};
        const Cpu twoHops{r.Get(name, "ours_cpu_us"), r.Get(name, "asio2_cpu_us"), "us"};
        for (const char* q : {"p50", "p99", "max"}) {
            const std::string ours = std::string("ours_") + q + "_us";
            const std::string path = std::string("lateness, due in ") + ms + " ms, " + q;
            Row(path, r.Get(name, ours), r.Get(name, std::string("asio2_") + q + "_us"), "us",
                "steady_timer posting to thread_pool(10)", twoHops);
            Row(path, r.Get(name, ours), r.Get(name, std::string("asio_") + q + "_us"), "us",
                "steady_timer, handler on its thread", oneHop);
            Row(path, r.Get(name, ours), r.Get(name, std::string("timerfd_") + q + "_us"), "us",
                "timerfd + epoll");
        }
        for (const char* q : {"p50", "p99"}) {
            Row(std::string("lateness of the platform layer's timer alone, ") + ms + " ms, " + q,
                r.Get(name, std::string("layer_") + q + "_us"),
                r.Get(name, std::string("timerfd_") + q + "_us"), "us", "timerfd + epoll");
        }
    }
    // A lateness sample by thread, one row a figure: what it is, our counter
    // and the anchor's, the unit and what the anchor is.
    static const struct {
        const char* what;
        const char* ours;
        const char* anchor;
        const char* unit;
        const char* anchorName;
    } kByThread[] = {
        {"CPU of the whole process", "ours_cpu_us", "asio2_cpu_us", "us",
         "steady_timer posting to thread_pool(10)"},
        {"CPU of the registration (the caller's)", "ours_register_cpu_us", "asio2_register_cpu_us",
         "us", "expires_at + async_wait"},
        {"CPU of the caller's thread", "ours_main_cpu_us", "asio2_main_cpu_us", "us",
         "the same thread"},
        {"CPU of the scheduler thread", "ours_sched_cpu_us", "asio2_io_cpu_us", "us",
         "the io_context thread"},
        {"turns of the scheduler thread", "ours_sched_turns", "asio2_io_turns", "",
         "the io_context thread"},
        {"CPU of the pool's workers", "ours_workers_cpu_us", "asio2_pool_cpu_us", "us",
         "thread_pool(10)'s"},
        {"turns of the pool's workers", "ours_workers_turns", "asio2_pool_turns", "",
         "thread_pool(10)'s"},
        {"CPU of the other side's threads", "ours_others_cpu_us", "asio2_others_cpu_us", "us",
         "ours, idle"},
    };
    for (const char* ms : {"1", "10"}) {
        const std::string name = std::string("BM_LatenessByThread/due_ms:") + ms;
        const std::string path = std::string("lateness sample due in ") + ms + " ms, ";
        for (const auto& row : kByThread) {
            Row(path + row.what, r.Get(name, row.ours), r.Get(name, row.anchor), row.unit,
                row.anchorName);
        }
    }
    for (const char* gap : {"250", "1000", "10000"}) {
        const std::string name = std::string("BM_CpuTimed/gap_us:") + gap;
        CpuRow(std::string("timed tasks due ") + gap + " us apart, CPU per task",
               r.Get(name, "ours_cpu_us"), r.Get(name, "asio_cpu_us"), "us",
               "steady_timer posting to thread_pool(10)");
    }
    CpuRow("a task due at once every 500 us, CPU per task",
           r.Get("BM_CpuImmediate/", "ours_cpu_us"), r.Get("BM_CpuImmediate/", "asio_cpu_us"), "us",
           "thread_pool(10) post");
    CpuRow("an asynchronous delivery every 500 us, CPU per delivery",
           r.Get("BM_CpuDelivery/", "ours_cpu_us"), r.Get("BM_CpuDelivery/", "asio_cpu_us"), "us",
           "thread_pool(10) post of the record");
    CpuRow("the module idle, CPU per second (from 300 ms after Initialize)",
           r.Get("BM_CpuIdle/", "ours_cpu_us"), r.Get("BM_CpuIdle/", "asio_cpu_us"), "us",
           "idle thread_pool(10) + io_context");
    for (const char* n : {"10000", "100000", "1000000"}) {
        const std::string name = std::string("BM_Memory/stored:") + n;
        Row(std::string("heap per stored task, ") + n + " stored", r.Get(name, "ours_bytes"),
            r.Get(name, "entry_bytes"), "B", "the table entry");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // --busy: the lateness and CPU rows (unless a filter is given) with one
    // busy process per core beside the benchmark.
    TableReporter reporter;
    return bench::BenchMain(
        argc, argv, "--benchmark_filter=BM_(Lateness|Cpu)",
        [&] { benchmark::RunSpecifiedBenchmarks(&reporter); },
        [&](const std::string& machine) { PrintTable(reporter, machine); });
}
