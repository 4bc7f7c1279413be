// Costs of the message library's hot paths: creating and releasing messages,
// taking shares (alone, and with their release, also from many threads on
// one message), and putting and reading values.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "kivo_msg/kivo_msg.h"

namespace {

// The module always runs beside threads of its own. Once a process has
// started a second thread, the C library's locks stop taking their
// single-threaded shortcut for good, so one is started here, before any row
// runs, to time every row as the module sees it.
const bool g_threaded = [] {
    std::thread([] {}).join();
    return true;
}();

void BM_CreateDestroy(benchmark::State& state) {
    for (auto _ : state) {
        KIVO_DataHandle h = {};
        KIVO_Msg_CreateDataHandle(0, &h);
        KIVO_Msg_DestroyDataHandle(&h);
    }
}
BENCHMARK(BM_CreateDestroy);

void BM_ShareDestroy(benchmark::State& state) {
    KIVO_DataHandle root = {};
    KIVO_Msg_CreateDataHandle(0, &root);
    for (auto _ : state) {
        KIVO_DataHandle share = {};
        KIVO_Msg_ShareDataHandle(root, &share);
        KIVO_Msg_DestroyDataHandle(&share);
    }
    KIVO_Msg_DestroyDataHandle(&root);
}
BENCHMARK(BM_ShareDestroy);

// A share alone, as a copied record takes it: into an empty handle, the
// shares released outside the timing, a batch at a time.
void BM_Share(benchmark::State& state) {
    constexpr size_t kBatch = 4096;
    KIVO_DataHandle root = {};
    KIVO_Msg_CreateDataHandle(0, &root);
    std::vector<KIVO_DataHandle> shares(kBatch);
    size_t next = 0;
    for (auto _ : state) {
        shares[next] = KIVO_DataHandle();
        KIVO_Msg_ShareDataHandle(root, &shares[next]);
        if (++next == kBatch) {
            state.PauseTiming();
            for (KIVO_DataHandle& share : shares) KIVO_Msg_DestroyDataHandle(&share);
            next = 0;
            state.ResumeTiming();
        }
    }
    for (size_t i = 0; i < next; ++i) KIVO_Msg_DestroyDataHandle(&shares[i]);
    KIVO_Msg_DestroyDataHandle(&root);
}
BENCHMARK(BM_Share);

// Every thread shares and releases the same message; each starts from a
// share of its own, as wrappers on different threads do.
KIVO_DataHandle g_shared = {};

void BM_ShareDestroyConcurrent(benchmark::State& state) {
    if (state.thread_index() == 0) KIVO_Msg_CreateDataHandle(0, &g_shared);
    KIVO_DataHandle own = {};
    bool haveOwn = false;
    for (auto _ : state) {
        if (!haveOwn) {
            haveOwn = KIVO_Msg_ShareDataHandle(g_shared, &own) == KIVO_MSG_OK;
            continue;
        }
        KIVO_DataHandle share = {};
        KIVO_Msg_ShareDataHandle(own, &share);
        uint32_t value = 0;
        KIVO_Msg_GetSizeOf(share, 1, &value);
        KIVO_Msg_DestroyDataHandle(&share);
    }
    KIVO_Msg_DestroyDataHandle(&own);
    if (state.thread_index() == 0) KIVO_Msg_DestroyDataHandle(&g_shared);
}
BENCHMARK(BM_ShareDestroyConcurrent)->ThreadRange(1, 8)->UseRealTime();

void BM_PutAndReadIdList(benchmark::State& state) {
    const uint32_t count = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        KIVO_DataHandle h = {};
        KIVO_Msg_CreateDataHandle(0, &h);
        for (uint32_t i = 0; i < count; ++i) KIVO_Msg_PutUInt32(h, 1, i);
        uint32_t size = 0;
        KIVO_Msg_GetSizeOf(h, 1, &size);
        uint32_t sum = 0;
        for (uint32_t i = 0; i < size; ++i) {
            uint32_t value = 0;
            KIVO_Msg_GetUInt32At(h, 1, i, &value);
            sum += value;
        }
        benchmark::DoNotOptimize(sum);
        KIVO_Msg_DestroyDataHandle(&h);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_PutAndReadIdList)->Arg(8)->Arg(1024);

}  // namespace
