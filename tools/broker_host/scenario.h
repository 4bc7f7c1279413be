// The scenario that broker-host plays: the in-process interfaces that the
// host offers the module, and the steps that the host runs against it.
//
// ParseScenario reads the JSON text, checks every field and returns a plain
// value; nothing of the module or the host is touched. A scenario that does
// not hold up raises ScenarioError with one message that names the field and
// its place ("steps[3].after_ms: ..."). The values are read-only afterwards
// and may be read from any thread.
#ifndef BROKER_HOST_SCENARIO_H_
#define BROKER_HOST_SCENARIO_H_

#include <stdint.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace broker_host {

class ScenarioError : public std::runtime_error {
  public:
    explicit ScenarioError(const std::string& what) : std::runtime_error(what) {}
};

// One put of a message that the host builds.
struct MessageValue {
    enum class Kind { UInt32, Int32, Text };
    uint32_t tag = 0;
    Kind kind = Kind::UInt32;
    uint32_t value = 0;  // the number's bits (UInt32 and Int32)
    std::string text;    // Text: stored as UTF-16, one code unit per byte
};

struct MessageSpec {
    bool present = false;
    uint32_t type = 0;
    std::vector<MessageValue> values;
};

enum class StepKind {
    Subscribe,    // CMD_SUBSCRIBE (or CMD_SUBSCRIBE_2)
    Unsubscribe,  // CMD_UNSUBSCRIBE (or CMD_UNSUBSCRIBE_2)
    Deliver,      // CMD_DELIVER_COMMAND with a command record
    Schedule,     // CMD_SCHEDULE_TASK with a task record
    RunNow,       // CMD_RUN_TASKS_NOW
    Enumerate,    // CMD_ENUMERATE_TASKS
    Legacy,       // a command of interface 42 with a command record
    Wait,         // sleep on the host's thread
    WaitFor,      // wait for subscriber calls of a command ID and/or finished task runs
    Notify,       // Plugin_Interface_OnNotify with a reply message
    Note,         // a line in the output, nothing else
};

const char* StepKindName(StepKind kind);

enum class DueKind { Now, After, At, FileTime };

struct Step {
    StepKind kind = StepKind::Note;
    std::string where;  // "steps[3]" or "interfaces[1].actions[0]"
    size_t index = 0;   // position in its list

    // Subscribe, Unsubscribe: the subscriber (index into Scenario::interfaces).
    size_t subscriber = 0;
    bool hasOrder = false;
    uint32_t order = 0;
    std::vector<uint32_t> ids;  // also RunNow
    bool secondForm = false;    // 34099 / 34100

    // Deliver, Legacy, Schedule: the record's command ID and contents.
    uint32_t command = 0;
    uint32_t mode = 1;      // Deliver and Legacy: the delivery mode (1 synchronous)
    bool replyArea = true;  // Deliver: pass a 72-byte reply area
    std::string text;
    std::string body;
    MessageSpec message;

    // Schedule.
    DueKind due = DueKind::Now;
    int64_t dueValue = 0;     // After, At: milliseconds; FileTime: 100-ns units
    bool runArgument = true;  // pass an output area of the host's for the runs
    MessageSpec attached;

    // Legacy: the command ID sent to interface 42.
    uint32_t legacyCommand = 0;

    // Wait: milliseconds. WaitFor: every condition that it gives, within
    // one timeout: `calls` subscriber calls of `command` returned;
    // `taskRuns` runs finished of the tasks that the scenario scheduled; the
    // runs finished of every task that the step at `waitTask` scheduled.
    uint32_t ms = 0;
    bool waitCalls = false;
    uint32_t calls = 0;
    bool waitTaskRuns = false;
    uint32_t taskRuns = 0;
    std::string waitTask;  // "steps[4]", "interfaces[0].actions[1]"; empty: none
    uint32_t timeoutMs = 10000;

    // A schedule step, or a legacy step with one of the legacy schedule IDs.
    bool SchedulesTask() const;

    // Notify.
    uint32_t notifyType = 0;
    bool nullReply = false;

    // Note.
    std::string note;
};

// An interface of an in-process module that the host offers.
struct InterfaceSpec {
    std::string name;
    std::string where;  // "interfaces[2]"
    uint32_t moduleId = 0;
    uint32_t interfaceId = 0;
    bool unknown = false;  // not registered: GetInterface answers 0
    std::string reply;     // written into the output area of each call
    uint32_t replyOffset = 0;
    uint32_t sleepMs = 0;
    uint32_t result = 0x20FE0000u;  // what SendCommand returns
    std::vector<Step> actions;      // run from inside a call
    bool actionsOnce = false;       // only from inside the first call
    bool implicit = false;          // the peer that the host adds by itself
};

// A module library that the host loads beside the broker.
struct ModuleSpec {
    std::string name;   // names it in the log ("greeter")
    std::string where;  // "modules[0]"
    std::string file;   // resolved like "module"; the file exists
};

struct Scenario {
    std::string file;  // as given
    std::string name;  // as given; without one, the file's name without ".json"
    std::string description;
    std::string module;                        // a module path, resolved; empty when none
    std::map<uint32_t, std::string> commands;  // names of command IDs
    std::vector<InterfaceSpec> interfaces;
    std::vector<ModuleSpec> modules;  // in the order of their lifecycle
    std::vector<Step> steps;

    // The interface at (module, interface), or -1.
    int FindInterface(uint32_t moduleId, uint32_t interfaceId) const;
    // "news 5000", or "5000" without a name.
    std::string CommandLabel(uint32_t command) const;
};

// Reads a scenario; `file` names it in messages and resolves a relative
// module path. Raises ScenarioError.
Scenario ParseScenario(const std::string& text, const std::string& file);
// Reads the file first; a file that cannot be read raises ScenarioError too,
// with the system's reason.
Scenario LoadScenario(const std::string& file);

}  // namespace broker_host

#endif  // BROKER_HOST_SCENARIO_H_
