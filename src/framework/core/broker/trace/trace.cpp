// Recording without a shared lock. Each thread keeps, in a plain
// thread-local record, the recording it last registered with and its buffer
// there. Each append runs inside a "busy" mark of the thread's slot, one of
// kSlots padded counters that threads take round-robin when they first
// record: the thread raises its slot's count, then checks that recording is
// still on, appends, and lowers the count. Stop turns recording off and then
// waits until every slot's count is zero; with both sides' operations
// sequentially consistent, a thread either sees recording off or is seen
// busy, so once Stop's wait ends no thread touches a buffer and the writer
// may read and free them. Slots are shared only past kSlots threads, which
// then contend on a counter but stay correct.
#include "framework/core/broker/trace/trace.h"

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "framework/core/broker/trace/trace_recorder.h"

namespace broker {
namespace trace {

std::atomic<bool> g_recording{false};

namespace {

constexpr uint32_t kSlots = 128;

struct alignas(64) Slot {
    std::atomic<uint32_t> busy{0};
};
Slot g_slots[kSlots];
std::atomic<uint32_t> g_nextSlot{0};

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
    uint32_t slot;
    bool hasSlot;
    ThreadRole role;
};
thread_local ThreadState t_state = {0, nullptr, 0, false, ThreadRole::Host};

// Runs `append(recorder, buffer)` inside the thread's busy mark, if
// recording is on and the thread has (or can get) a buffer.
template <class Append>
void WithBuffer(Append append) {
    ThreadState& state = t_state;
    if (!state.hasSlot) {
        state.slot = g_nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots;
        state.hasSlot = true;
    }
    std::atomic<uint32_t>& busy = g_slots[state.slot].busy;
    busy.fetch_add(1, std::memory_order_seq_cst);
    if (g_recording.load(std::memory_order_seq_cst)) {
        TraceRecorder* recorder = g_recorder.load(std::memory_order_acquire);
        const uint64_t session = g_session.load(std::memory_order_acquire);
        if (recorder != nullptr && state.session != session) {
            state.buffer = recorder->Register(state.role);
            state.session = session;
        }
        if (recorder != nullptr && state.buffer != nullptr) append(*recorder, *state.buffer);
    }
    busy.fetch_sub(1, std::memory_order_release);
}

void Report(const std::string& what) {
    fprintf(stderr, "broker: BROKER_TRACE: %s; the module runs without its trace\n", what.c_str());
    fflush(stderr);
}

}  // namespace

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void RecordSlice(const char* name, int64_t beginNs, const Ids& ids, ValueKind kind, int64_t value,
                 const char* text, size_t textMax) {
    const int64_t endNs = NowNs();
    WithBuffer([&](TraceRecorder& recorder, TraceBuffer& buffer) {
        if (beginNs < recorder.originNs()) return;  // begun before this recording
        TraceEvent* e = buffer.Append();
        if (e == nullptr) return;
        *e = TraceEvent{beginNs, endNs,      value,         0,           name,
                        nullptr, ids.module, ids.interface, ids.command, EventKind::Slice,
                        kind};
        if (text != nullptr && recorder.settings().payload)
            e->text = buffer.CopyText(text, textMax);
    });
}

void RecordFlow(EventKind phase, const char* name, uint64_t id) {
    const int64_t now = NowNs();
    WithBuffer([&](TraceRecorder&, TraceBuffer& buffer) {
        TraceEvent* e = buffer.Append();
        if (e == nullptr) return;
        *e =
            TraceEvent{now, now, 0, id, name, nullptr, kNoId, kNoId, kNoId, phase, ValueKind::None};
    });
}

void RecordCounter(const char* name, int64_t value) {
    const int64_t now = NowNs();
    WithBuffer([&](TraceRecorder&, TraceBuffer& buffer) {
        TraceEvent* e = buffer.Append();
        if (e == nullptr) return;
        *e = TraceEvent{now,
                        now,
                        value,
                        0,
                        name,
                        nullptr,
                        kNoId,
                        kNoId,
                        kNoId,
                        EventKind::Counter,
                        ValueKind::None};
    });
}

void SetThreadRole(ThreadRole role) {
    t_state.role = role;
    WithBuffer([&](TraceRecorder&, TraceBuffer& buffer) { buffer.SetRole(role); });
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
}

uint64_t NewFlowId() {
    uint64_t id = 0;
    WithBuffer([&](TraceRecorder&, TraceBuffer& buffer) { id = buffer.NewFlowId(); });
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
    TraceRecorder* recorder = nullptr;
    try {
        recorder = new TraceRecorder(settings, NowNs());
        if (!recorder->Open(error)) {
            delete recorder;
            return false;
        }
    } catch (...) {
        delete recorder;
        *error = "no memory for the trace";
        return false;
    }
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
    for (Slot& slot : g_slots) {
        while (slot.busy.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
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
