// What one delivery costs through the reference host: a synchronous
// delivery to 1 and to 8 subscribers, an asynchronous delivery (a thread
// each), and a task due at once (a job on the pool), measured until the last
// subscriber has been called.
#include <benchmark/benchmark.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <thread>

#include "broker/data_handle_wrapper.h"
#include "broker/records.h"
#include "framework/core/broker/core/task_manager_imp.h"
#include "framework/core/broker/entry/module_state.h"
#include "refhost/reference_host.h"

namespace broker {
namespace {

// Each benchmark builds a Bench, which installs a reference host in the global module state and
// puts a core with counting subscribers on top of it. Deliveries and tasks go into the core, come
// back through the host to the subscribers' callbacks, and raise one shared counter. The
// asynchronous benchmarks wait on that counter in every iteration, so only one delivery or task is
// in flight at a time.
constexpr uint32_t kCommand = 900;

// A core with `subscribers` counting subscribers of kCommand.
struct Bench {
    explicit Bench(int subscribers) {
        g_module.hostTable.store(host.Table());
        core.reset(new TaskManagerImp(g_module.hostPort));
        for (int i = 0; i < subscribers; ++i) {
            const uint32_t interfaceId = 1 + static_cast<uint32_t>(i);
            host.RegisterInterface(30, interfaceId, [this](uint32_t, void*, void*) -> uint32_t {
                calls.fetch_add(1, std::memory_order_relaxed);
                return 0;
            });
            const InterfacePair pair(30, interfaceId);
            core->Subscribe(kCommand, interfaceId, &pair);
        }
    }
    ~Bench() {
        // The core goes first, while the host table is still set and the counter and host that its
        // callbacks use are still alive.
        core.reset();
        g_module.hostTable.store(nullptr);
    }

    // `count` is a running total since construction, not a number per iteration: with one
    // subscriber, the third delivery waits for 3.
    void WaitForCalls(uint64_t count) {
        while (calls.load(std::memory_order_relaxed) < count) std::this_thread::yield();
    }

    refhost::ReferenceHost host;
    std::unique_ptr<TaskManagerImp> core;
    std::atomic<uint64_t> calls{0};
};

KIVO_CommandRecord Record(uint32_t mode, const KIVO_DataHandleWrapper& message) {
    KIVO_CommandRecord record;
    memset(&record, 0, sizeof(record));
    record.commandId = kCommand;
    record.deliveryMode = mode;
    // The record takes a plain copy of the handle, so callers keep `message` alive as long as the
    // record.
    record.dataHandle = message.handle;
    return record;
}

void BM_SynchronousDelivery(benchmark::State& state) {
    Bench bench(static_cast<int>(state.range(0)));
    KIVO_DataHandleWrapper message(0u);
    const KIVO_CommandRecord record = Record(1, message);
    uint8_t reply[72];
    for (auto _ : state) bench.core->DeliverCommand(&record, reply);
    // An item is one delivery, however many subscribers it reaches: with Arg(8), one item covers
    // eight calls.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SynchronousDelivery)->Arg(1)->Arg(8);

void BM_AsynchronousDelivery(benchmark::State& state) {
    Bench bench(1);
    KIVO_DataHandleWrapper message(0u);
    const KIVO_CommandRecord record = Record(0, message);
    uint64_t sent = 0;
    for (auto _ : state) {
        bench.core->DeliverCommand(&record, nullptr);
        bench.WaitForCalls(++sent);
    }
    state.SetItemsProcessed(state.iterations());
}
// Wall time is what counts here, since the subscriber runs on another thread while this one waits.
BENCHMARK(BM_AsynchronousDelivery)->UseRealTime();

void BM_TaskDueAtOnce(benchmark::State& state) {
    Bench bench(1);
    uint64_t sent = 0;
    for (auto _ : state) {
        // Built inside the loop, so the task's construction and destruction are part of the
        // figure.
        KIVO_Task task;
        task.commandId = kCommand;
        bench.core->ScheduleTask(&task, 0);
        bench.WaitForCalls(++sent);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TaskDueAtOnce)->UseRealTime();

}  // namespace
}  // namespace broker
