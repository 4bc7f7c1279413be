/*
 * Fills in a task run's slice at construction, choosing the lateness clock by how the job reached
 * the pool.
 */
#include "framework/core/broker/trace/task_run_span.h"

#include "platform/platform.h"

namespace broker {
namespace trace {

namespace {

int64_t FileTimeNow() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) |
                                now.dwLowDateTime);
}

Ids TaskIds(const KIVO_Task& task) {
    Ids ids;
    ids.command = task.commandId;
    return ids;
}

}  // namespace

TaskRunSpan::TaskRunSpan(const TaskTrace& trace, const KIVO_Task& task)
    : span_("task run", TaskIds(task)) {
    if (!span_.active()) return;
    span_.Flow(EventKind::FlowEnd, "task", trace.flow());
    // Also zero when recording was off as the job was built.
    if (trace.handed() != 0) {
        span_.SetValue(ValueKind::LatenessTicks, Now() - trace.handed());
    } else {
        // FILETIME counts 100 ns units, so 25,000 units late gives 2,500 us; without a positive
        // due time, 0.
        span_.SetValue(ValueKind::LatenessUs,
                       task.dueTime > 0 ? (FileTimeNow() - task.dueTime) / 10 : 0);
    }
    span_.SetText(task.text, sizeof(task.text));
}

}  // namespace trace
}  // namespace broker
