// The module's own trace (the file that the module writes when BROKER_TRACE
// names it) merged into the play's trace, so that one view shows the host's
// calls and the module's work behind them: the module's events become a
// process of their own ("broker module"), moved onto the play's clock (the
// module's "origin_ns" against the play's start, both on the steady clock).
// A plain function; one thread at a time per call.
#ifndef BROKER_HOST_MODULE_TRACE_H_
#define BROKER_HOST_MODULE_TRACE_H_

#include <stdint.h>

#include <string>

namespace broker_host {

// The pid of the module's events in the merged file.
constexpr int kModuleTracePid = 2;

// `playTrace`: the play's trace (TraceJson); `moduleTrace`: the module's
// file's text; `playStartNs` and `playEndMs`: the play's start on the steady
// clock and its length. False with the reason when the module's trace cannot
// be read, or was not recorded during this play.
bool MergeModuleTrace(const std::string& playTrace, const std::string& moduleTrace,
                      int64_t playStartNs, double playEndMs, std::string* merged,
                      std::string* error);

}  // namespace broker_host

#endif  // BROKER_HOST_MODULE_TRACE_H_
