// One event of the module's trace as the writer reads it: a plain,
// fixed-size record that a thread's buffer (TraceBuffer) decodes from its
// compact stream once recording has stopped. Names and details point to
// string literals, or to text the buffer copied; nothing here owns anything.
#ifndef BROKER_TRACE_TRACE_EVENT_H_
#define BROKER_TRACE_TRACE_EVENT_H_

#include <stdint.h>

namespace broker {
namespace trace {

// What a thread is for; names its track ("worker 3", "delivery 1"). Main is
// the host's thread that started the recording.
enum class ThreadRole : uint8_t { Host, Main, Scheduler, Worker, Delivery };

enum class EventKind : uint8_t {
    Slice,      // beginNs to endNs on the recording thread
    FlowStart,  // an arrow leaves the slice open at beginNs
    FlowStep,   // the arrow passes through the slice open at beginNs
    FlowEnd,    // the arrow ends at the slice open at beginNs
    Counter,    // `name` took `value` at beginNs
};

// Identifies an argument that a slice carries, so that the writer can name it.
// A slice carries at most the subscriber (module, interface), a command ID
// and one number.
enum class ValueKind : uint8_t {
    None,
    DueInMs,        // a task's due time, in ms after its registration (may be < 0)
    LatenessUs,     // how long after its due time a task ran
    LatenessTicks,  // the same in the trace's clock ticks, until the file is written
    Count,          // e.g. tasks taken by a scan
    WaitMs,         // a teardown phase's bound
};

constexpr uint32_t kNoId = 0xFFFFFFFFu;

// The subscriber (module, interface) and the command that a slice concerns;
// kNoId: none.
struct Ids {
    uint32_t module = kNoId;
    uint32_t interface = kNoId;
    uint32_t command = kNoId;
};

struct TraceEvent {
    // The trace's clock (trace::Now()) while recording; the recorder turns
    // both into the steady clock's ns before the writer reads them.
    int64_t beginNs;
    int64_t endNs;     // slices only
    int64_t value;     // counters, and a slice's number (`valueKind`)
    uint64_t flow;     // flow events: the arrow's ID
    const char* name;  // a literal
    const char* text;  // a literal, copied record text, or null
    uint32_t module;   // kNoId: none
    uint32_t interface;
    uint32_t command;
    EventKind kind;
    ValueKind valueKind;
};

}  // namespace trace
}  // namespace broker

#endif  // BROKER_TRACE_TRACE_EVENT_H_
