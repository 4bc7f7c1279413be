// Recording without a shared lock. Each thread keeps, in a plain
// thread-local record, the recording it last registered with, its buffer
// there and its slot: one of kSlots padded "busy" marks that a thread claims
// for itself alone when it first records (and gives back when it says it
// ends). Each append runs inside the busy mark: the thread raises its mark,
// checks that recording is still on, appends, and lowers the mark. Stop
// turns recording off and then waits until every mark is down, so that once
// its wait ends no thread touches a buffer and the writer may read and free
// them.
//
// That needs the thread's raising of its mark and Stop's turning off to be
// seen in one order by both. Where the system has a process-wide barrier
// (membarrier on Linux), the recording thread's side costs only plain stores
// and loads: Stop runs the barrier between turning recording off and
// reading the marks, which makes every other thread's earlier stores visible
// and its later loads see recording off. Without it (Windows, or a kernel
// that refuses), the owner raises its mark by a sequentially consistent
// exchange, as Stop turns recording off by a sequentially consistent store.
// Past kSlots threads at once, threads share one mark, raised and lowered by
// read-modify-writes: slower, still correct.
#include "framework/core/broker/trace/trace.h"

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#ifdef _WIN32
#include <windows.h>
#endif
#ifdef BROKER_TRACE_CYCLE_COUNTER
#include <cpuid.h>
#endif

#include "framework/core/broker/trace/test_hooks.h"
#include "framework/core/broker/trace/trace_recorder.h"

namespace broker {
namespace trace {

std::atomic<bool> g_recording{false};

namespace {

constexpr uint32_t kSlots = 256;

struct alignas(64) Slot {
    std::atomic<uint32_t> busy{0};   // written by its owner only (the shared one: by all)
    std::atomic<bool> owned{false};  // claimed by a thread
};
Slot g_slots[kSlots];
Slot g_sharedSlot;  // for the threads past kSlots

// The marks that threads may claim; kSlots but in tests (test_hooks.h).
std::atomic<uint32_t> g_slotLimit{kSlots};

// Whether Stop has the process-wide barrier, so that an owner's mark may be
// raised by a plain store. Set once, before the first recording turns on,
// and never cleared.
std::atomic<bool> g_barrier{false};

// The recording; written by Start and Stop, read by recording threads only
// inside a busy mark while g_recording is set.
std::atomic<TraceRecorder*> g_recorder{nullptr};
// Counts recordings, so that a thread knows when its buffer is stale.
std::atomic<uint64_t> g_session{0};

// The calling thread's view; plain data, so that no destructor runs at the
// thread's end (which a library cannot count on everywhere).
struct ThreadState {
    uint64_t session;  // the recording `buffer` belongs to; 0: none
    TraceBuffer* buffer;
    Slot* slot;  // null: none yet
    bool own;    // `slot` is this thread's alone
    bool light;  // own, and Stop has the barrier: the mark is raised by a plain store
    ThreadRole role;
};
thread_local ThreadState t_state = {0, nullptr, nullptr, false, false, ThreadRole::Host};

// The calling thread's state, its address worked out once per event: the
// compilers would look the thread-local up again after every atomic access
// (a call, in a shared library).
inline ThreadState& ThisThread() {
    ThreadState* state = &t_state;
#if defined(__GNUC__)
    __asm__("" : "+r"(state));
#endif
    return *state;
}

void ClaimSlot(ThreadState& state) {
    const uint32_t limit = g_slotLimit.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < limit; ++i) {
        Slot& slot = g_slots[i];
        bool expected = false;
        if (!slot.owned.load(std::memory_order_relaxed) &&
            slot.owned.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            state.slot = &slot;
            state.own = true;
            // The barrier is had before the first recording turns on and
            // kept; a thread that sees it not yet had takes the slower way.
            state.light = g_barrier.load(std::memory_order_relaxed);
            return;
        }
    }
    state.slot = &g_sharedSlot;
    state.own = false;
    state.light = false;
}

#if defined(__linux__) && defined(__NR_membarrier)
bool RegisterBarrier() {
    return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}
void Barrier() {
    syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
}
#else
bool RegisterBarrier() {
    return false;
}
void Barrier() {}
#endif

// The calling thread's buffer in the recording that is on, registered on
// its first event there (null when memory ran out). Runs inside the busy
// mark, once the thread has seen recording on.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void Register(ThreadState& state, uint64_t session) {
    TraceRecorder* recorder = g_recorder.load(std::memory_order_acquire);
    state.buffer = recorder != nullptr ? recorder->Register(state.role) : nullptr;
    state.session = session;
}

// Runs `append(buffer)` inside the thread's busy mark, if recording is on
// and the thread has (or can get) a buffer. The buffer holds what an event
// needs of its recording (its start, whether text is kept), so that an
// event reads nothing of the recorder: the session's count alone tells
// whether the thread's buffer is of this recording.
template <class Append>
inline void WithBuffer(Append append) {
    ThreadState& state = ThisThread();
    if (state.slot == nullptr) ClaimSlot(state);
    std::atomic<uint32_t>& busy = state.slot->busy;
    const bool light = state.light;
    if (light) {
        // Stop's barrier orders this store before the load below.
        busy.store(1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else if (state.own) {
        busy.exchange(1, std::memory_order_seq_cst);
    } else {
        busy.fetch_add(1, std::memory_order_seq_cst);
    }
    // Seeing recording on, the thread sees the session and the recorder
    // that Start set before it turned recording on; Stop cannot end (nor
    // a later Start begin) until the mark is down.
    if (g_recording.load(light ? std::memory_order_acquire : std::memory_order_seq_cst)) {
        const uint64_t session = g_session.load(std::memory_order_relaxed);
        if (state.session != session) Register(state, session);
        if (state.buffer != nullptr) append(*state.buffer);
    }
    if (state.own) {
        busy.store(0, std::memory_order_release);
    } else {
        busy.fetch_sub(1, std::memory_order_release);
    }
}

void Report(const std::string& what) {
    fprintf(stderr, "broker: BROKER_TRACE: %s; the module runs without its trace\n", what.c_str());
    fflush(stderr);
}

}  // namespace

namespace testing {
void LimitSlotsForTesting(uint32_t slots) {
    g_slotLimit.store(slots == 0 || slots > kSlots ? kSlots : slots, std::memory_order_relaxed);
}
}  // namespace testing

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

#ifdef BROKER_TRACE_CYCLE_COUNTER
std::atomic<bool> g_cycleCounter{false};

namespace {

std::atomic<bool> g_steadyClockForTesting{false};

// The processor's word on its cycle counter: "invariant", a constant rate
// in every power state and on every core.
bool CycleCounterIsInvariant() {
    if (g_steadyClockForTesting.load(std::memory_order_relaxed)) return false;
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(0x80000007u, &eax, &ebx, &ecx, &edx)) return false;
    return (edx & (1u << 8)) != 0;
}

}  // namespace

namespace testing {

void UseSteadyClockForTesting(bool steady) {
    g_steadyClockForTesting.store(steady, std::memory_order_relaxed);
}

}  // namespace testing
#else
namespace testing {

void UseSteadyClockForTesting(bool) {}

}  // namespace testing

int64_t Now() {
#ifdef _WIN32
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<int64_t>(now.QuadPart);
#else
    return NowNs();
#endif
}
#endif

void RecordSlice(const char* name, int64_t begin, const Ids& ids, ValueKind kind, int64_t value,
                 const char* text, size_t textMax) {
    const int64_t end = Now();
    WithBuffer([&](TraceBuffer& buffer) {
        if (begin < buffer.originTicks()) return;  // begun before this recording
        const char* copy =
            text != nullptr && buffer.payload() ? buffer.CopyText(text, textMax) : nullptr;
        buffer.Add(EventKind::Slice, name, begin, end, ids, kind, value, 0, copy);
    });
}

void RecordSliceChain(const char* name, const int64_t* edges, const uint32_t (*ids)[3],
                      size_t count, const OuterSlice* outer) {
    WithBuffer([&](TraceBuffer& buffer) {
        const int64_t origin = buffer.originTicks();
        const uint32_t code = count != 0 ? buffer.NameCode(name) : 0;
        for (size_t i = 0; i < count; ++i) {
            if (edges[i] < origin) continue;  // begun before this recording
            buffer.AddSlice(code, name, edges[i], edges[i + 1], ids[i][0], ids[i][1], ids[i][2]);
        }
        if (outer == nullptr || outer->begin < origin) return;
        // After the chain's slices are stored, so that the clock is not read
        // twice in a row (a read waits for the one before).
        const char* copy = outer->text != nullptr && buffer.payload()
                               ? buffer.CopyText(outer->text, outer->textMax)
                               : nullptr;
        buffer.Add(EventKind::Slice, outer->name, outer->begin, Now(),
                   Ids{outer->module, outer->interface, outer->command}, ValueKind::None, 0, 0,
                   copy);
    });
}

void RecordFlow(EventKind phase, const char* name, uint64_t id) {
    const int64_t now = Now();
    WithBuffer([&](TraceBuffer& buffer) {
        buffer.Add(phase, name, now, now, Ids(), ValueKind::None, 0, id, nullptr);
    });
}

void RecordCounter(const char* name, int64_t value) {
    const int64_t now = Now();
    WithBuffer([&](TraceBuffer& buffer) {
        buffer.Add(EventKind::Counter, name, now, now, Ids(), ValueKind::None, value, 0, nullptr);
    });
}

void SetThreadRole(ThreadRole role) {
    t_state.role = role;
    WithBuffer([&](TraceBuffer& buffer) { buffer.SetRole(role); });
}

namespace {
const char* const kStarted[] = {"host thread started", "main thread started", "scheduler started",
                                "worker started", "delivery thread started"};
const char* const kEnded[] = {"host thread ended", "main thread ended", "scheduler ended",
                              "worker ended", "delivery thread ended"};
}  // namespace

void ThreadStarted(ThreadRole role) {
    if (!Recording()) return;
    SetThreadRole(role);
    Mark(kStarted[static_cast<int>(role)]);
}

void ThreadEnded(ThreadRole role) {
    Mark(kEnded[static_cast<int>(role)]);
    // The slot goes back for a later thread; whatever this thread still
    // records goes through the shared one.
    ThreadState& state = t_state;
    if (state.own) {
        state.slot->owned.store(false, std::memory_order_release);
        state.slot = &g_sharedSlot;
        state.own = false;
        state.light = false;
    }
}

uint64_t NewFlowId() {
    uint64_t id = 0;
    WithBuffer([&](TraceBuffer& buffer) { id = buffer.NewFlowId(); });
    return id;
}

bool StartWith(const TraceSettings& settings, std::string* error) {
    if (settings.path.empty()) {
        *error = "no trace file";
        return false;
    }
    if (g_recorder.load(std::memory_order_acquire) != nullptr) {
        *error = "a trace is already being recorded";
        return false;
    }
#ifdef BROKER_TRACE_CYCLE_COUNTER
    // Before the recorder reads its origin on the trace's clock.
    g_cycleCounter.store(CycleCounterIsInvariant(), std::memory_order_relaxed);
#endif
    TraceRecorder* recorder = nullptr;
    try {
        recorder = new TraceRecorder(settings);
        if (!recorder->Open(error)) {
            delete recorder;
            return false;
        }
    } catch (...) {
        delete recorder;
        *error = "no memory for the trace";
        return false;
    }
    if (!g_barrier.load(std::memory_order_relaxed) && RegisterBarrier())
        g_barrier.store(true, std::memory_order_relaxed);
    g_recorder.store(recorder, std::memory_order_release);
    g_session.fetch_add(1, std::memory_order_acq_rel);
    g_recording.store(true, std::memory_order_seq_cst);
    SetThreadRole(ThreadRole::Main);
    return true;
}

void Start() {
#ifdef BROKER_NO_TRACE
    return;
#endif
    std::string error;
    const TraceSettings settings =
        TraceSettings::Read(getenv("BROKER_TRACE"), getenv("BROKER_TRACE_MAX_EVENTS"),
                            getenv("BROKER_TRACE_PAYLOAD"), &error);
    if (!error.empty()) {
        Report(error);
        return;
    }
    if (settings.path.empty()) return;
    if (!StartWith(settings, &error)) Report(error);
}

bool StopAndWrite(std::string* error) {
    TraceRecorder* recorder = g_recorder.load(std::memory_order_acquire);
    if (recorder == nullptr) return true;
    g_recording.store(false, std::memory_order_seq_cst);
    // Every thread that raised its mark by a plain store has it seen now,
    // and every later check of the flag sees recording off. The barrier
    // cannot fail once registered; were it to, the wait below would still
    // see every mark raised by a read-modify-write.
    if (g_barrier.load(std::memory_order_relaxed)) Barrier();
    for (Slot& slot : g_slots) {
        while (slot.busy.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
    while (g_sharedSlot.busy.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    g_recorder.store(nullptr, std::memory_order_release);
    t_state.role = ThreadRole::Host;
    bool written = false;
    try {
        written = recorder->Write(error);
    } catch (...) {
        *error = "no memory to write the trace";
    }
    delete recorder;
    return written;
}

void Stop() {
    std::string error;
    if (!StopAndWrite(&error)) Report(error);
}

}  // namespace trace
}  // namespace broker
