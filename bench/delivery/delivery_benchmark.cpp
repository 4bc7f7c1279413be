// Deliveries, ours and their anchors, in one process: run with
// --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
// (scripts/bench_delivery.sh does, and prints the ratios).
//
// Ours goes through the module's exports (Plugin_Interface_CallFunc on
// interface 41) with a minimal host table: the handle is the interface ID,
// an array index, and SendCommand calls the subscriber, which copies the
// 980-byte record, as every anchor's slot does. The "RefHost" rows take the
// same deliveries through the reference host instead.
//
// Synchronous: N = 1, 4, 16, 64 subscribers, from 1 and from 8 threads at
// once (items_per_second is the total over the threads), against
// Boost.Signals2 with N slots and a std::vector<std::function> under a
// std::shared_mutex read lock (the floor).
// Asynchronous: latency from the call to the subscriber (p50, p99 in µs),
// against an asio::thread_pool(10) post and a thread per call; and a burst
// of 10,000 calls: the caller's cost per call and the throughput until the
// last one has run, with the process's CPU per call (until the last has run)
// and its voluntary context switches per call (threads that blocked: a
// delivery thread parking, a caller waiting for a held lock).
// The burst's parts (BM_AsyncParts/step): the core's own pieces called
// directly, one more in each step, each step's figure less the one before
// it that part's cost on the caller's thread:
//   0 copy       the record's bytes and its share into a handler's storage
//   1 snapshot   + the subscribers' snapshot shared out of a pinned registry
//   2 hand-over  + DeliveryTracker::Dispatch of both to a tracker of its
//                own, whose threads run them (the copy is then its own)
//   3 whole      the export's call (the module's tracker, with its trace span)
#include <benchmark/benchmark.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/signals2.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "../busy_machine.h"
#include "../clocks.h"
#include "broker/data_handle_wrapper.h"
#include "broker/ids.h"
#include "broker/plugin_exports.h"
#include "broker/records.h"
#include "framework/core/broker/core/command_delivery.h"
#include "framework/core/broker/core/delivery_tracker.h"
#include "framework/core/broker/core/host_port.h"
#include "framework/core/broker/core/subscription_registry.h"
#include "refhost/reference_host.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kModule = 30;
constexpr uint32_t kMaxSubscribers = 64;
constexpr uint32_t kAsyncCommand = 2000;
constexpr int kBurst = 10000;

// Where each subscriber copies the record: one per thread, so that threads
// do not share the lines they write.
thread_local KIVO_CommandRecord sink;

void Consume(const void* record) {
    memcpy(&sink, record, sizeof(KIVO_CommandRecord));
    benchmark::ClobberMemory();
}

// Asynchronous probes: the time the last subscriber started, and a count.
std::atomic<int64_t> lastArrival{0};
std::atomic<uint64_t> arrivals{0};

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

void Arrive(const void* record) {
    Consume(record);
    lastArrival.store(Now(), std::memory_order_relaxed);
    arrivals.fetch_add(1, std::memory_order_release);
}

void WaitForArrivals(uint64_t count) {
    while (arrivals.load(std::memory_order_acquire) < count) std::this_thread::yield();
}

// --- The minimal host table: handle = interface ID ------------------------

uint32_t MinimalGetInterface(HostServicesTable*, uint32_t moduleId, uint32_t interfaceId) {
    return moduleId == kModule && interfaceId <= kMaxSubscribers + 1 ? interfaceId : 0;
}
uint32_t MinimalReleaseInterface(HostServicesTable*, uint32_t) {
    return 0;
}
uint32_t MinimalSendCommand(HostServicesTable*, uint32_t handle, uint32_t, void* input, void*) {
    if (handle == kMaxSubscribers + 1) {
        Arrive(input);
    } else {
        Consume(input);
    }
    return 0;
}
HostServicesTable minimalTable = {&MinimalGetInterface, &MinimalReleaseInterface,
                                  &MinimalSendCommand};

// --- The module, initialised once for the process -------------------------

struct Module {
    Module() {
        for (uint32_t i = 1; i <= kMaxSubscribers; ++i) {
            host.RegisterInterface(kModule, i, [](uint32_t, void* input, void*) {
                Consume(input);
                return refhost::kHostSuccess;
            });
        }
        host.RegisterInterface(kModule, kMaxSubscribers + 1, [](uint32_t, void* input, void*) {
            Arrive(input);
            return refhost::kHostSuccess;
        });
        Plugin_Interface_Initialize(&minimalTable);
        manager = Plugin_Interface_QueryInterface(41);
        // Command N has N subscribers, interfaces 1..N; kAsyncCommand has one.
        for (uint32_t n : {1u, 4u, 16u, 64u}) {
            for (uint32_t i = 1; i <= n; ++i) Subscribe(n, i, i);
        }
        Subscribe(kAsyncCommand, 1, kMaxSubscribers + 1);
    }
    ~Module() { Plugin_Interface_Uninitialize(); }

    void Subscribe(uint32_t command, uint32_t order, uint32_t interfaceId) {
        KIVO_DataHandleWrapper message(0u);
        KIVO_Msg_PutUInt32(message.handle, TAG_ORDER, order);
        KIVO_Msg_PutUInt32(message.handle, TAG_MODULE_ID, kModule);
        KIVO_Msg_PutUInt32(message.handle, TAG_INTERFACE_ID, interfaceId);
        KIVO_Msg_PutUInt32(message.handle, TAG_ID_LIST, command);
        Plugin_Interface_CallFunc(manager, CMD_SUBSCRIBE, &message, 0);
    }

    void Deliver(KIVO_CommandRecord& record, void* reply) {
        Plugin_Interface_CallFunc(manager, CMD_DELIVER_COMMAND, &record,
                                  reinterpret_cast<uintptr_t>(reply));
    }

    // Selects the host table the module calls through.
    void UseTable(HostServicesTable* table) { Plugin_Interface_Initialize(table); }

    refhost::ReferenceHost host;
    ICommonPluginInterface* manager = nullptr;
};

Module& TheModule() {
    static Module module;
    return module;
}

KIVO_CommandRecord MakeRecord(uint32_t command, uint32_t mode) {
    KIVO_CommandRecord record;
    memset(&record, 0x11, sizeof(record));
    record.commandId = command;
    record.deliveryMode = mode;
    record.dataHandle = KIVO_DataHandle{};
    return record;
}

// --- Synchronous ------------------------------------------------------------

void SyncOurs(benchmark::State& state, HostServicesTable* (*table)()) {
    Module& module = TheModule();
    module.UseTable(table());  // every thread stores the same table
    KIVO_CommandRecord record = MakeRecord(static_cast<uint32_t>(state.range(0)), 1);
    uint8_t reply[72];
    for (auto _ : state) module.Deliver(record, reply);
    state.SetItemsProcessed(state.iterations());
}

HostServicesTable* Minimal() {
    return &minimalTable;
}
HostServicesTable* Reference() {
    return TheModule().host.Table();
}

void BM_Sync_Ours(benchmark::State& state) {
    SyncOurs(state, &Minimal);
}
void BM_Sync_OursRefHost(benchmark::State& state) {
    SyncOurs(state, &Reference);
}

struct Signals {
    Signals() {
        for (uint32_t n : {1u, 4u, 16u, 64u}) {
            auto& signal = bySize[n];
            for (uint32_t i = 0; i < n; ++i) {
                signal.connect([](const KIVO_CommandRecord& record) { Consume(&record); });
            }
        }
    }
    boost::signals2::signal<void(const KIVO_CommandRecord&)> bySize[65];
};

void BM_Sync_Signals2(benchmark::State& state) {
    static Signals signals;
    auto& signal = signals.bySize[state.range(0)];
    const KIVO_CommandRecord record = MakeRecord(static_cast<uint32_t>(state.range(0)), 1);
    for (auto _ : state) signal(record);
    state.SetItemsProcessed(state.iterations());
}

struct Floor {
    Floor() {
        for (uint32_t n : {1u, 4u, 16u, 64u}) {
            for (uint32_t i = 0; i < n; ++i) {
                bySize[n].push_back([](const KIVO_CommandRecord& record) { Consume(&record); });
            }
        }
    }
    std::shared_mutex lock;
    std::vector<std::function<void(const KIVO_CommandRecord&)>> bySize[65];
};

void BM_Sync_Floor(benchmark::State& state) {
    static Floor floor;
    auto& slots = floor.bySize[state.range(0)];
    const KIVO_CommandRecord record = MakeRecord(static_cast<uint32_t>(state.range(0)), 1);
    for (auto _ : state) {
        std::shared_lock<std::shared_mutex> hold(floor.lock);
        for (const auto& slot : slots) slot(record);
    }
    state.SetItemsProcessed(state.iterations());
}

// --- Asynchronous latency ---------------------------------------------------

// Runs `post` (which must make Arrive run once, elsewhere) per iteration and
// reports the p50 and p99 of call -> arrival in microseconds.
template <typename Post>
void Latency(benchmark::State& state, Post post) {
    std::vector<double> samples;
    samples.reserve(4096);
    for (auto _ : state) {
        const uint64_t target = arrivals.load() + 1;
        const int64_t start = Now();
        post();
        WaitForArrivals(target);
        const double micros = static_cast<double>(lastArrival.load() - start) / 1000.0;
        samples.push_back(micros);
        state.SetIterationTime(micros / 1e6);
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["p50_us"] = samples[samples.size() / 2];
        state.counters["p99_us"] = samples[samples.size() * 99 / 100];
    }
}

void BM_AsyncLatency_Ours(benchmark::State& state) {
    Module& module = TheModule();
    module.UseTable(&minimalTable);
    KIVO_CommandRecord record = MakeRecord(kAsyncCommand, 0);
    Latency(state, [&] { module.Deliver(record, nullptr); });
}

void BM_AsyncLatency_OursRefHost(benchmark::State& state) {
    Module& module = TheModule();
    module.UseTable(module.host.Table());
    KIVO_CommandRecord record = MakeRecord(kAsyncCommand, 0);
    Latency(state, [&] { module.Deliver(record, nullptr); });
}

boost::asio::thread_pool& AsioPool() {
    static boost::asio::thread_pool pool(10);
    return pool;
}

void BM_AsyncLatency_AsioPool(benchmark::State& state) {
    const KIVO_CommandRecord record = MakeRecord(kAsyncCommand, 0);
    Latency(state, [&] { boost::asio::post(AsioPool(), [record] { Arrive(&record); }); });
}

void BM_AsyncLatency_ThreadPerCall(benchmark::State& state) {
    const KIVO_CommandRecord record = MakeRecord(kAsyncCommand, 0);
    std::vector<std::thread> threads;
    Latency(state, [&] { threads.emplace_back([record] { Arrive(&record); }); });
    for (std::thread& thread : threads) thread.join();
}

// --- Asynchronous burst -----------------------------------------------------

// Per iteration: kBurst calls of `post`, then the wait for their arrivals.
// Reports the caller's cost per call (caller_ns) and the throughput
// (items_per_second, to the last arrival).
// Voluntary context switches of the process (RUSAGE_SELF) or of the calling
// thread (RUSAGE_THREAD).
int64_t VoluntarySwitches(int who = RUSAGE_SELF) {
    rusage usage;
    getrusage(who, &usage);
    return usage.ru_nvcsw;
}

// Per iteration: kBurst calls of `post`, then the wait for their arrivals
// (`arrive` more of them; 0 when the calls arrive nowhere). Reports the
// caller's cost per call (caller_ns), the process's CPU (cpu_ns) and
// voluntary switches (switches) per call until the last arrival, the
// caller's own voluntary switches per call while it calls (caller_switches:
// a lock it waited for), and the throughput (items_per_second, to the last
// arrival).
template <typename Post>
void Burst(benchmark::State& state, Post post, uint64_t arrive = kBurst) {
    double callerNs = 0, cpuNs = 0, switches = 0, callerSwitches = 0;
    for (auto _ : state) {
        const uint64_t target = arrivals.load() + arrive;
        const int64_t switchesBefore = VoluntarySwitches();
        const int64_t callerBefore = VoluntarySwitches(RUSAGE_THREAD);
        const int64_t cpuBefore = bench::CpuNs();
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < kBurst; ++i) post();
        const Clock::time_point posted = Clock::now();
        callerSwitches +=
            static_cast<double>(VoluntarySwitches(RUSAGE_THREAD) - callerBefore) / kBurst;
        WaitForArrivals(target);
        const Clock::time_point done = Clock::now();
        cpuNs += static_cast<double>(bench::CpuNs() - cpuBefore) / kBurst;
        switches += static_cast<double>(VoluntarySwitches() - switchesBefore) / kBurst;
        callerNs += std::chrono::duration<double, std::nano>(posted - start).count() / kBurst;
        state.SetIterationTime(std::chrono::duration<double>(done - start).count());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["caller_ns"] = callerNs / n;
    state.counters["cpu_ns"] = cpuNs / n;
    state.counters["switches"] = switches / n;
    state.counters["caller_switches"] = callerSwitches / n;
    state.SetItemsProcessed(state.iterations() * kBurst);
}

void BM_AsyncBurst_Ours(benchmark::State& state) {
    Module& module = TheModule();
    module.UseTable(&minimalTable);
    KIVO_CommandRecord record = MakeRecord(kAsyncCommand, 0);
    Burst(state, [&] { module.Deliver(record, nullptr); });
}

void BM_AsyncBurst_AsioPool(benchmark::State& state) {
    const KIVO_CommandRecord record = MakeRecord(kAsyncCommand, 0);
    Burst(state, [&] { boost::asio::post(AsioPool(), [record] { Arrive(&record); }); });
}

void BM_AsyncBurst_ThreadPerCall(benchmark::State& state) {
    const KIVO_CommandRecord record = MakeRecord(kAsyncCommand, 0);
    std::vector<std::thread> threads;
    threads.reserve(kBurst);
    Burst(state, [&] {
        threads.emplace_back([record] { Arrive(&record); });
        // Joined as they go, so that no more than a few hundred live at once.
        if (threads.size() >= 256) {
            for (std::thread& thread : threads) thread.join();
            threads.clear();
        }
    });
    for (std::thread& thread : threads) thread.join();
}

// The parts: a registry with kAsyncCommand's one subscriber and a tracker of
// their own, whose deliveries go out through the minimal table.
struct Parts {
    Parts() : port(table), tracker(std::make_shared<broker::DeliveryTracker>(port)) {
        registry.Subscribe(kAsyncCommand, 1, kModule, kMaxSubscribers + 1);
    }
    ~Parts() { tracker->JoinOrDetachAll(); }
    std::atomic<HostServicesTable*> table{&minimalTable};
    broker::HostPort port;
    broker::SubscriptionRegistry registry;
    std::shared_ptr<broker::DeliveryTracker> tracker;
    broker::CallableCommandHandler slot;
};

void BM_AsyncParts(benchmark::State& state) {
    static Parts parts;
    Module& module = TheModule();
    module.UseTable(&minimalTable);
    KIVO_CommandRecord record = MakeRecord(kAsyncCommand, 0);
    switch (state.range(0)) {
        case 0:
            Burst(
                state,
                [&] {
                    parts.slot.Load(record);
                    KIVO_Msg_DestroyDataHandle(&parts.slot.record.dataHandle);
                    benchmark::DoNotOptimize(parts.slot.record);
                },
                0);
            break;
        case 1:
            Burst(
                state,
                [&] {
                    parts.slot.Load(record);
                    KIVO_Msg_DestroyDataHandle(&parts.slot.record.dataHandle);
                    const broker::SubscriptionRegistry::Pin pin(parts.registry);
                    parts.slot.subscribers = pin.Share(kAsyncCommand);
                    benchmark::DoNotOptimize(parts.slot.subscribers);
                },
                0);
            parts.slot.subscribers.reset();
            break;
        case 2:
            Burst(state, [&] {
                std::shared_ptr<const broker::SubscriberSnapshot> subscribers;
                {
                    const broker::SubscriptionRegistry::Pin pin(parts.registry);
                    subscribers = pin.Share(kAsyncCommand);
                }
                if (!parts.tracker->Dispatch(record, subscribers)) abort();
            });
            break;
        default:
            Burst(state, [&] { module.Deliver(record, nullptr); });
            break;
    }
}

void SyncArgs(benchmark::internal::Benchmark* b) {
    for (int n : {1, 4, 16, 64}) b->Arg(n);
    b->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.05);
}

}  // namespace

BENCHMARK(BM_Sync_Ours)->Apply(SyncArgs);
BENCHMARK(BM_Sync_Signals2)->Apply(SyncArgs);
BENCHMARK(BM_Sync_Floor)->Apply(SyncArgs);
BENCHMARK(BM_Sync_OursRefHost)->Apply(SyncArgs);
BENCHMARK(BM_AsyncLatency_Ours)->UseManualTime()->Iterations(2000);
BENCHMARK(BM_AsyncLatency_OursRefHost)->UseManualTime()->Iterations(2000);
BENCHMARK(BM_AsyncLatency_AsioPool)->UseManualTime()->Iterations(2000);
BENCHMARK(BM_AsyncLatency_ThreadPerCall)->UseManualTime()->Iterations(500);
BENCHMARK(BM_AsyncBurst_Ours)->UseManualTime()->Iterations(3);
BENCHMARK(BM_AsyncBurst_AsioPool)->UseManualTime()->Iterations(3);
BENCHMARK(BM_AsyncBurst_ThreadPerCall)->UseManualTime()->Iterations(1);
BENCHMARK(BM_AsyncParts)->DenseRange(0, 3)->UseManualTime()->Iterations(3);

// --busy: the asynchronous rows (unless a filter is given) with one busy
// process per core beside the benchmark. The machine's state goes to stderr,
// beside the report on stdout.
int main(int argc, char** argv) {
    return bench::BenchMain(
        argc, argv, "--benchmark_filter=BM_Async", [] { benchmark::RunSpecifiedBenchmarks(); },
        [](const std::string& machine) { fprintf(stderr, "Machine: %s\n", machine.c_str()); });
}
