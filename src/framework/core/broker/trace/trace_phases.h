// The phases of a longer piece of work (the core's teardown) as slices one
// after the other on the calling thread: each Begin ends the phase before
// it, the destructor ends the last. Lives on one thread's stack; costs one
// relaxed load per phase while recording is off.
#ifndef BROKER_TRACE_TRACE_PHASES_H_
#define BROKER_TRACE_TRACE_PHASES_H_

#include <stdint.h>

#include "framework/core/broker/trace/trace.h"

namespace broker {
namespace trace {

class TracePhases {
  public:
    TracePhases() = default;
    ~TracePhases() { End(); }
    TracePhases(const TracePhases&) = delete;
    TracePhases& operator=(const TracePhases&) = delete;

    // `boundMs`: how long the phase may wait, shown with it (0: none).
    void Begin(const char* name, int64_t boundMs = 0) {
        End();
        if (!Recording()) return;
        name_ = name;
        boundMs_ = boundMs;
        begin_ = Now();
    }
    void End() {
        if (name_ == nullptr) return;
        RecordSlice(name_, begin_, Ids(), boundMs_ != 0 ? ValueKind::WaitMs : ValueKind::None,
                    boundMs_, nullptr, 0);
        name_ = nullptr;
    }

  private:
    const char* name_ = nullptr;  // the open phase; null: none
    int64_t boundMs_ = 0;
    int64_t begin_ = 0;
};

}  // namespace trace
}  // namespace broker

#endif  // BROKER_TRACE_TRACE_PHASES_H_
