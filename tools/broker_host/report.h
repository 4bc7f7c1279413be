// What one play of a scenario showed, as plain values: every call that
// crossed the host in time order, the deliveries and tasks that the scenario
// started, the enumerations and notifications, and the end state (handles,
// messages). BuildReport (report_builder.h) makes it from the player's
// record once the module is gone; the printers here, the timeline and the
// trace read it. One thread at a time.
#ifndef BROKER_HOST_REPORT_H_
#define BROKER_HOST_REPORT_H_

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include "broker_host/scenario.h"

namespace broker_host {

enum class Direction {
    HostToModule,  // the host called an export or an interface of the module
    ModuleToHost,  // the module called SendCommand on an in-process interface
    NoInterface,   // the module's GetInterface found nothing (answered 0)
    Note,          // a note of the scenario
};

struct CallLine {
    double ms = 0;       // since the start, on entry
    double durMs = 0;    // from entry to return (0 for a note)
    uint64_t order = 0;  // entry order, for calls of the same instant
    std::string thread;  // "main", "delivery 1", "worker 3", "thread 1"
    Direction direction = Direction::Note;
    std::string target;  // "broker 41", "logger (10, 1)"
    // The module of the scenario's "modules" that made the call; empty when
    // the host (HostToModule) or the broker (ModuleToHost) made it.
    std::string from;
    int lane = -1;  // the interface called (ModuleToHost, NoInterface)
    uint32_t command = 0;
    std::string commandLabel;  // "news 5000", "CMD_SUBSCRIBE 34097"; empty for an export
    std::string detail;        // the record's text and what it carries, or the step's arguments
    std::string reply;         // what was written into the output area
    bool hasResult = false;
    uint32_t result = 0;
    std::string where;  // the step that made the call (HostToModule)
    int delivery = -1;  // index into Report::deliveries
    int task = -1;      // index into Report::tasks
};

struct DeliveryReport {
    std::string where;
    bool legacy = false;   // through interface 42
    uint32_t command = 0;  // the record's command ID
    uint32_t mode = 1;     // 1 synchronous
    std::string text;
    double ms = 0;                                            // the host's call
    std::vector<std::string> receivers;                       // in call order
    std::vector<std::pair<uint32_t, std::string>> replyArea;  // texts found after a synchronous one
    bool replyGiven = false;
};

struct TaskReport {
    std::string where;
    bool legacy = false;
    uint32_t command = 0;
    std::string text;                    // what the subscribers received once it ran
    std::string dueLabel;                // "at once", "after 100 ms", "at 400 ms", "file time ..."
    double scheduledMs = 0;              // the host's call
    double dueMs = 0;                    // when it was due, since the start
    bool duePassed = false;              // due before its registration: due at once then
    int runs = 0;                        // runs that reached a subscriber
    bool finished = false;               // its run had finished before the shutdown
    std::vector<std::string> receivers;  // of the first run, in call order
    double ranMs = -1;                   // first call of the first run; -1 when never seen
    double latenessMs = 0;               // ranMs - dueMs; 0 when pulled forward
    bool pulledForward = false;          // a run-now of its command ID came before its due time
    bool storedAtShutdown = false;
    // "ran", "ran, reached nobody", "stored at shutdown", "not seen"
    std::string state;
};

struct EnumeratedTask {
    uint32_t command = 0;
    std::string text;
    double dueMs = 0;
    int task = -1;
};

struct EnumerationReport {
    std::string where;
    double ms = 0;
    std::vector<EnumeratedTask> tasks;
};

struct NotificationReport {
    std::string where;
    uint32_t type = 0;
    uint32_t result = 0;
    std::string reply;  // what the reply message holds afterwards
};

struct CommandSummary {
    uint32_t command = 0;
    std::string label;
    int deliveries = 0;     // deliveries that the scenario made, reached anyone or not
    int deliveryCalls = 0;  // subscriber calls of deliveries
    int taskRuns = 0;
    int taskCalls = 0;
};

struct LatenessSummary {
    size_t count = 0;
    double min = 0, median = 0, p99 = 0, max = 0;
};

// A module that the scenario loaded beside the broker.
struct ModuleReport {
    std::string name;
    std::string path;
    uint32_t moduleId = 0;
    std::string version;
};

struct Report {
    std::string scenario;  // its name
    std::string file;
    std::string modulePath;
    // The module file did not load (not a shared library, or exports
    // missing); nothing was played.
    bool loadFailed = false;
    std::string loadError;
    uint32_t moduleId = 0;
    std::string moduleVersion;
    std::vector<ModuleReport> modules;  // as Scenario::modules
    // One per interface, as Scenario::interfaces, then one for each
    // interface of a listed module that was called, in order of first call.
    std::vector<std::string> lanes;
    std::vector<CallLine> calls;
    std::vector<DeliveryReport> deliveries;
    std::vector<TaskReport> tasks;
    std::vector<EnumerationReport> enumerations;
    std::vector<NotificationReport> notifications;
    std::vector<CommandSummary> commands;
    LatenessSummary lateness;
    size_t getInterfaceCalls = 0, getInterfaceZero = 0, sendCommandCalls = 0,
           releaseInterfaceCalls = 0;
    size_t handlesHeld = 0;
    bool balanced = true;
    std::string balance;
    uint32_t messagesAlive = 0;
    uint32_t sharesAlive = 0;
    std::vector<std::string> problems;  // a failed lifecycle call, a wait that timed out, ...
    bool interrupted = false;           // the play stopped early (SIGINT)
    double endMs = 0;
    bool ok() const {
        return problems.empty() && handlesHeld == 0 && messagesAlive == 0 && balanced;
    }
};

// The text for people: one line per call, then the summary.
void PrintReport(const Report& report, FILE* out, bool calls);
// The same for tools.
std::string ReportJson(const Report& report);

}  // namespace broker_host

#endif  // BROKER_HOST_REPORT_H_
