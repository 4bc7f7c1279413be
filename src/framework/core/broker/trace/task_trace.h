// What a task's job carries for the module's trace: its arrow from the
// registration (through the scan that took it, for a stored task) to its
// run, and when it was handed to the pool. A plain value, copied with the
// job; only the thread that holds the job touches it. A stored task's node
// keeps only the arrow's ID. Costs one relaxed load per hook while
// recording is off.
#ifndef BROKER_TRACE_TASK_TRACE_H_
#define BROKER_TRACE_TASK_TRACE_H_

#include <stdint.h>

#include "framework/core/broker/trace/trace.h"

namespace broker {
namespace trace {

class TaskTrace {
  public:
    TaskTrace() = default;

    // A task due at once, on the registering thread inside its
    // registration's slice: the arrow starts there, and lateness counts
    // from now.
    static TaskTrace Handed() {
        TaskTrace trace;
        if (!Recording()) return trace;
        trace.flow_ = FlowFrom("task");
        trace.handed_ = Now();
        return trace;
    }
    // A stored task with arrow `flow`, on the scheduler thread inside the
    // scan that took it: the arrow passes the scan, and lateness counts from
    // the due time.
    static TaskTrace Taken(uint64_t flow) {
        TaskTrace trace;
        if (!Recording() || flow == 0) return trace;
        RecordFlow(EventKind::FlowStep, "task", flow);
        trace.flow_ = flow;
        return trace;
    }

    uint64_t flow() const { return flow_; }
    // When it was handed straight to the pool (the trace's clock, Now());
    // 0 after a scan.
    int64_t handed() const { return handed_; }

  private:
    uint64_t flow_ = 0;
    int64_t handed_ = 0;
};

}  // namespace trace
}  // namespace broker

#endif  // BROKER_TRACE_TASK_TRACE_H_
