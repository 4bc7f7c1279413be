// The module's own trace, as the rest of the module records into it.
//
// Start (at the host's Initialize) reads BROKER_TRACE and its companions
// (TraceSettings) and, when they ask for a trace and its file can be
// created, turns recording on; Stop (at Uninitialize, once the module's work
// is over) turns it off and writes the file. Either reports a problem once
// on standard error and leaves the module running as without a trace.
//
// While recording is off, every event costs one relaxed load of one flag
// (Recording()). While it is on, each thread appends to a buffer of its
// own, found through a thread-local pointer, and times events on the trace's
// clock (Now(): the cycle counter where there is one, which the recording
// calibrates against the steady clock at its start and end); no lock is
// shared on the way, and no I/O happens anywhere but in Stop. The Record functions may be
// called from any thread; they do nothing once recording has stopped.
// Start and Stop run on the lifecycle thread, one at a time.
#ifndef BROKER_TRACE_TRACE_H_
#define BROKER_TRACE_TRACE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>

#if !defined(BROKER_NO_TRACE) && !defined(_WIN32) && (defined(__x86_64__) || defined(__i386__))
#include <x86intrin.h>
#define BROKER_TRACE_CYCLE_COUNTER 1
#endif

#include "framework/core/broker/trace/trace_event.h"
#include "framework/core/broker/trace/trace_settings.h"

namespace broker {
namespace trace {

// Whether the module is recording. Written only by Start and Stop.
extern std::atomic<bool> g_recording;

// A build without the trace's code (BROKER_TRACE_CODE=OFF, for the
// benchmarks' comparison) never records, and its hooks compile to nothing.
inline bool Recording() {
#ifdef BROKER_NO_TRACE
    return false;
#else
    return g_recording.load(std::memory_order_relaxed);
#endif
}

// The steady clock, in ns: the clock of the written file.
int64_t NowNs();

// The trace's clock, in its own ticks: cheap to read, steady, and turned
// into the steady clock's nanoseconds when the file is written. The cycle
// counter on x86 where the processor says that it runs at a constant rate
// in every power state (otherwise its ticks are no measure of time),
// QueryPerformanceCounter on Windows, the steady clock elsewhere.
#ifdef BROKER_TRACE_CYCLE_COUNTER
// Whether Now() reads the cycle counter: set by Start before it records,
// and left alone while a recording runs.
extern std::atomic<bool> g_cycleCounter;
inline int64_t Now() {
    if (g_cycleCounter.load(std::memory_order_relaxed)) return static_cast<int64_t>(__rdtsc());
    return NowNs();
}
#else
int64_t Now();
#endif

// What follows is for Recording() true only.

// A slice of the calling thread from `begin` (Now()) to now. `text` (record text,
// up to `textMax` characters) is kept only when the settings ask for it.
void RecordSlice(const char* name, int64_t begin, const Ids& ids, ValueKind kind, int64_t value,
                 const char* text, size_t textMax);
// A slice around a chain of slices (SliceChain), recorded with them. Plain
// data, left unset while recording is off.
struct OuterSlice {
    const char* name;
    uint32_t module, interface, command;
    const char* text;  // record text, kept only when the settings ask for it
    size_t textMax;
    int64_t begin;  // its end is read when it is recorded
};
// `count` slices of the calling thread that follow each other, all named
// `name`: slice i from edges[i] to edges[i + 1] (Now()), with (module,
// interface, command) ids[i]; no number or text. Then `outer`, if not null,
// ending now.
void RecordSliceChain(const char* name, const int64_t* edges, const uint32_t (*ids)[3],
                      size_t count, const OuterSlice* outer);
// One end or step of arrow `id` in the slice that the calling thread has open.
void RecordFlow(EventKind phase, const char* name, uint64_t id);
void RecordCounter(const char* name, int64_t value);
// Names the calling thread's track by what it does.
void SetThreadRole(ThreadRole role);
// An arrow ID that no other arrow of the recording has; 0 when not recording.
uint64_t NewFlowId();

// One-line hooks: each costs one relaxed load while recording is off.
inline void Count(const char* name, int64_t value) {
    if (Recording()) RecordCounter(name, value);
}
inline void NameThread(ThreadRole role) {
    if (Recording()) SetThreadRole(role);
}
inline Ids CommandIds(uint32_t command) {
    Ids ids;
    ids.command = command;
    return ids;
}
// A short slice: a moment worth seeing (viewers drop instant events).
inline void Mark(const char* name) {
    if (Recording()) RecordSlice(name, Now(), Ids(), ValueKind::None, 0, nullptr, 0);
}
// A thread of the module begins or ends: its track's name, and a mark
// ("delivery thread started", "worker ended").
void ThreadStarted(ThreadRole role);
void ThreadEnded(ThreadRole role);
// Starts an arrow in the calling thread's open slice; its ID, 0 when off.
inline uint64_t FlowFrom(const char* name) {
    if (!Recording()) return 0;
    const uint64_t id = NewFlowId();
    if (id != 0) RecordFlow(EventKind::FlowStart, name, id);
    return id;
}

// The lifecycle. Start from the environment; StartWith from given settings
// (false with the reason when they give no recording). Stop returns false
// with the reason when the file could not be written; it does nothing when
// nothing is recording.
void Start();
bool StartWith(const TraceSettings& settings, std::string* error);
void Stop();
bool StopAndWrite(std::string* error);

}  // namespace trace
}  // namespace broker

#endif  // BROKER_TRACE_TRACE_H_
