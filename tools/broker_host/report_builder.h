// Turns what the player recorded during a play into the report: the calls
// in time order with their threads named, the deliveries' receivers, the
// task runs and their lateness, the summary per command ID.
//
// The player owns the play and hands the record over once the module is
// gone; building runs on one thread and touches nothing of the module or
// the host.
#ifndef BROKER_HOST_REPORT_BUILDER_H_
#define BROKER_HOST_REPORT_BUILDER_H_

#include <stdint.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "broker_host/report.h"
#include "broker_host/scenario.h"
#include "refhost/reference_host.h"

namespace broker_host {

// One call as the player saw it, before threads have names.
struct PlayEvent {
    std::chrono::steady_clock::time_point time;  // on entry
    std::chrono::steady_clock::time_point end;   // on return
    uint64_t order = 0;
    std::thread::id thread;
    CallLine line;
    const void* input = nullptr;  // groups the calls of one task run
    std::string receivedText;     // a task run's call: the text of the record it got
};

struct PlayRecord {
    std::chrono::steady_clock::time_point start;
    std::thread::id mainThread;  // the host's own
    // Filled as the play went: the header, the deliveries and tasks, the
    // enumerations, notifications and problems.
    Report report;
    std::vector<PlayEvent> events;
    // Each run-now: when, and its command IDs.
    std::vector<std::pair<double, std::set<uint32_t>>> runNows;
    // Per task of the report: its run had finished before the shutdown.
    std::vector<bool> finished;
    // Per lane of report.lanes: the name of the receiver its calls reach
    // (an interface of the scenario or of a listed module).
    std::vector<std::string> receivers;
    // The host's own log and end state.
    std::vector<refhost::CallRecord> hostCalls;
    size_t handlesHeld = 0;
    bool balanced = true;
    std::string balance;
};

// The report of a play; the message counts are left for the caller, who
// can wait for the module's last threads to let go.
Report BuildReport(const Scenario& scenario, PlayRecord record);

}  // namespace broker_host

#endif  // BROKER_HOST_REPORT_BUILDER_H_
