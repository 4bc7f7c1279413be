// The play of a report in the Trace Event JSON format, which trace viewers
// open: one track per thread of the play (main, delivery n, worker n) with
// a slice per call (its command, record, reply and result as arguments),
// flow arrows from the host's call that started a delivery or task to each
// subscriber call of it, the notes as short slices on their thread, a short
// slice at 0 for the start of the play, and a track of the tasks' due
// times, one short slice each.
//
// Times are whole microseconds, so that no viewer rounds them: on each
// track every begin and end of a slice comes at least a microsecond after
// the edge before it, which keeps calls that follow each other apart and
// calls inside a call within it, as they were in the play.
// A plain function of the report; one thread at a time per report.
#ifndef BROKER_HOST_TRACE_H_
#define BROKER_HOST_TRACE_H_

#include <string>

#include "broker_host/report.h"

namespace broker_host {

// The whole file: {"traceEvents": [...], "displayTimeUnit": "ms", ...}.
std::string TraceJson(const Report& report);

}  // namespace broker_host

#endif  // BROKER_HOST_TRACE_H_
