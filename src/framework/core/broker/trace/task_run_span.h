// The slice of one task run on a worker: named by the task's command, with
// the end of the task's arrow and its lateness (after its due time, or after
// its hand-over for a task due at once), and the record text when the
// settings ask for it. Lives on the worker's stack around the run.
#ifndef BROKER_TRACE_TASK_RUN_SPAN_H_
#define BROKER_TRACE_TASK_RUN_SPAN_H_

#include "broker/records.h"
#include "framework/core/broker/trace/task_trace.h"
#include "framework/core/broker/trace/trace_span.h"

namespace broker {
namespace trace {

class TaskRunSpan {
  public:
    TaskRunSpan(const TaskTrace& trace, const KIVO_Task& task);
    TaskRunSpan(const TaskRunSpan&) = delete;
    TaskRunSpan& operator=(const TaskRunSpan&) = delete;

  private:
    Span span_;
};

}  // namespace trace
}  // namespace broker

#endif  // BROKER_TRACE_TASK_RUN_SPAN_H_
