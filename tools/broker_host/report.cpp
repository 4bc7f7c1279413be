// Printing a report: text for people, JSON for tools.
#include "broker_host/report.h"

#include <boost/json.hpp>

#include "broker_host/names.h"

namespace json = boost::json;

namespace broker_host {
namespace {

// One decimal is kept, so 12.34 gives "12.3 ms". snprintf shortens what does not fit, so a huge
// value is cut and does not run past the buffer.
std::string Ms(double ms) {
    char buffer[32];
    snprintf(buffer, sizeof(buffer), "%.1f ms", ms);
    return buffer;
}

// Prints one line of the call list. A note has no caller or target to show, so its case prints the
// detail after "--" and returns from inside the switch. The other directions only set who and go
// on to the shared print at the end.
void PrintCall(const CallLine& line, FILE* out) {
    std::string who;
    switch (line.direction) {
        case Direction::HostToModule:
            // An empty from means the host in this direction but the broker in the two below, so
            // the cases cannot share one default name.
            who = (line.from.empty() ? "host" : line.from) + " -> " + line.target;
            break;
        case Direction::ModuleToHost:
        case Direction::NoInterface:
            who = (line.from.empty() ? "broker" : line.from) + " -> " + line.target;
            break;
        case Direction::Note:
            fprintf(out, "%9.1f  %-11s -- %s\n", line.ms, line.thread.c_str(), line.detail.c_str());
            return;
    }
    // Only the parts that are present are joined: label "news 5000", detail "hello" and reply "ok"
    // give "news 5000  hello  [ok]". An export has no label, so its text starts with the detail
    // and without the two spaces.
    std::string text = line.commandLabel;
    if (!line.detail.empty()) text += (text.empty() ? "" : "  ") + line.detail;
    if (!line.reply.empty()) text += "  [" + line.reply + "]";
    // hasResult decides, not the value: 0 is the default of result and can also be what a call
    // returned.
    if (line.hasResult) text += "  -> " + ResultLabel(line.result);
    // The widths are minimums and match the heading in PrintReport. A longer name is not cut but
    // pushes the rest of its line to the right. Change both formats together.
    fprintf(out, "%9.1f  %-11s %-28s %s\n", line.ms, line.thread.c_str(), who.c_str(),
            text.c_str());
}

// Keeps the order and the duplicates, so a receiver that was called twice shows twice. An empty
// list reads "nobody", which is how a delivery that reached no subscriber appears in the summary.
std::string Join(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text.empty() ? "nobody" : text;
}

}  // namespace

void PrintReport(const Report& report, FILE* out, bool calls) {
    fprintf(out, "Scenario %s (%s)\n", Quote(report.scenario).c_str(), report.file.c_str());
    fprintf(out, "Module %s: module %u, version %s\n", report.modulePath.c_str(),
            static_cast<unsigned>(report.moduleId), report.moduleVersion.c_str());
    for (const ModuleReport& m : report.modules) {
        fprintf(out, "Beside it, %s %s: module %u, version %s\n", m.name.c_str(), m.path.c_str(),
                static_cast<unsigned>(m.moduleId), m.version.c_str());
    }
    if (calls) {
        size_t crossed = 0;
        for (const CallLine& line : report.calls) crossed += line.direction != Direction::Note;
        fprintf(out, "\nCalls across the host (%zu), in time order:\n", crossed);
        fprintf(out, "%9s  %-11s %-28s %s\n", "ms", "thread", "from -> to",
                "command, record, reply, result");
        for (const CallLine& line : report.calls) PrintCall(line, out);
    }

    fprintf(out, "\nSummary\n");
    fprintf(out, "  %-24s %10s %14s %9s %10s\n", "command", "deliveries", "delivery calls",
            "task runs", "task calls");
    for (const CommandSummary& c : report.commands) {
        fprintf(out, "  %-24s %10d %14d %9d %10d\n", c.label.c_str(), c.deliveries, c.deliveryCalls,
                c.taskRuns, c.taskCalls);
    }
    if (!report.deliveries.empty()) {
        fprintf(out, "  deliveries:\n");
        for (const DeliveryReport& d : report.deliveries) {
            fprintf(out, "    %-12s %-5s %-28s -> %s\n", d.where.c_str(),
                    d.mode == 1 ? "sync" : "async", Quote(d.text).c_str(),
                    Join(d.receivers).c_str());
        }
    }
    if (!report.tasks.empty()) {
        fprintf(out, "  tasks:\n");
        for (const TaskReport& t : report.tasks) {
            std::string when;
            const std::string due =
                "due " + Ms(t.dueMs) + (t.duePassed ? " (already past at its registration)" : "");
            if (t.runs > 0) {
                when = due + ", ran " + Ms(t.ranMs) +
                       (t.pulledForward ? " (pulled forward by a run-now)"
                                        : ", late " + Ms(t.latenessMs));
                when += t.runs == 1 ? "" : ", ran " + std::to_string(t.runs) + " times";
                when += " -> " + Join(t.receivers);
            } else {
                when = due + ", " + t.state;
            }
            fprintf(out, "    %-12s %-28s %-15s %s\n", t.where.c_str(), Quote(t.text).c_str(),
                    t.dueLabel.c_str(), when.c_str());
        }
    }
    if (report.lateness.count > 0) {
        fprintf(out,
                "  lateness of %zu timed task runs: min %.2f ms, median %.2f ms, p99 %.2f ms, max "
                "%.2f ms\n",
                report.lateness.count, report.lateness.min, report.lateness.median,
                report.lateness.p99, report.lateness.max);
    }
    fprintf(
        out,
        "  host calls: %zu GetInterface (%zu answered 0), %zu SendCommand, %zu ReleaseInterface\n",
        report.getInterfaceCalls, report.getInterfaceZero, report.sendCommandCalls,
        report.releaseInterfaceCalls);
    fprintf(out, "  handles held: %zu (%s)\n", report.handlesHeld, report.balance.c_str());
    fprintf(out, "  messages alive: %u (shares %u)\n", static_cast<unsigned>(report.messagesAlive),
            static_cast<unsigned>(report.sharesAlive));
    for (const std::string& problem : report.problems)
        fprintf(out, "  problem: %s\n", problem.c_str());
    fprintf(out, "%s\n", report.ok() ? "OK" : "NOT OK");
}

std::string ReportJson(const Report& report) {
    json::object root;
    root["scenario"] = report.scenario;
    root["file"] = report.file;
    root["module"] = {
        {"path", report.modulePath}, {"id", report.moduleId}, {"version", report.moduleVersion}};
    if (!report.modules.empty()) {
        json::array modules;
        for (const ModuleReport& m : report.modules) {
            modules.push_back(json::object{
                {"name", m.name}, {"path", m.path}, {"id", m.moduleId}, {"version", m.version}});
        }
        root["modules"] = modules;
    }
    root["ok"] = report.ok();
    json::array lanes;
    for (const std::string& lane : report.lanes) lanes.push_back(json::value(lane));
    root["lanes"] = lanes;

    json::array calls;
    for (const CallLine& line : report.calls) {
        json::object c;
        c["ms"] = line.ms;
        c["dur_ms"] = line.durMs;
        c["thread"] = line.thread;
        const char* direction = line.direction == Direction::HostToModule   ? "host_to_module"
                                : line.direction == Direction::ModuleToHost ? "module_to_host"
                                : line.direction == Direction::NoInterface  ? "no_interface"
                                                                            : "note";
        c["direction"] = direction;
        if (!line.target.empty()) c["target"] = line.target;
        if (!line.from.empty()) c["from"] = line.from;
        if (line.lane >= 0) c["lane"] = line.lane;
        if (!line.commandLabel.empty()) {
            c["command"] = line.command;
            c["command_label"] = line.commandLabel;
        }
        c["detail"] = line.detail;
        if (!line.reply.empty()) c["reply"] = line.reply;
        if (line.hasResult) c["result"] = ResultLabel(line.result);
        if (!line.where.empty()) c["step"] = line.where;
        if (line.delivery >= 0) c["delivery"] = line.delivery;
        if (line.task >= 0) c["task"] = line.task;
        calls.push_back(c);
    }
    root["calls"] = calls;

    json::array deliveries;
    for (const DeliveryReport& d : report.deliveries) {
        json::array receivers;
        for (const std::string& r : d.receivers) receivers.push_back(json::value(r));
        json::array area;
        for (const auto& text : d.replyArea) {
            area.push_back(json::object{{"offset", text.first}, {"text", text.second}});
        }
        deliveries.push_back(json::object{{"step", d.where},
                                          {"legacy", d.legacy},
                                          {"command", d.command},
                                          {"mode", d.mode == 1 ? "sync" : "async"},
                                          {"text", d.text},
                                          {"ms", d.ms},
                                          {"receivers", receivers},
                                          {"reply_area", area}});
    }
    root["deliveries"] = deliveries;

    json::array tasks;
    for (const TaskReport& t : report.tasks) {
        json::array receivers;
        for (const std::string& r : t.receivers) receivers.push_back(json::value(r));
        json::object o{{"step", t.where},
                       {"legacy", t.legacy},
                       {"command", t.command},
                       {"text", t.text},
                       {"due", t.dueLabel},
                       {"scheduled_ms", t.scheduledMs},
                       {"due_ms", t.dueMs},
                       {"runs", t.runs},
                       {"receivers", receivers},
                       {"state", t.state},
                       {"pulled_forward", t.pulledForward}};
        o["finished"] = t.finished;
        if (t.duePassed) o["due_passed"] = true;
        if (t.runs > 0) {
            o["ran_ms"] = t.ranMs;
            if (!t.pulledForward) o["lateness_ms"] = t.latenessMs;
        }
        tasks.push_back(o);
    }
    root["tasks"] = tasks;

    json::array enumerations;
    for (const EnumerationReport& e : report.enumerations) {
        json::array stored;
        for (const EnumeratedTask& t : e.tasks) {
            stored.push_back(json::object{
                {"command", t.command}, {"text", t.text}, {"due_ms", t.dueMs}, {"task", t.task}});
        }
        enumerations.push_back(json::object{{"step", e.where}, {"ms", e.ms}, {"tasks", stored}});
    }
    root["enumerations"] = enumerations;

    json::array notifications;
    for (const NotificationReport& n : report.notifications) {
        notifications.push_back(json::object{{"step", n.where},
                                             {"type", n.type},
                                             {"result", ResultLabel(n.result)},
                                             {"reply", n.reply}});
    }
    root["notifications"] = notifications;

    json::array commands;
    for (const CommandSummary& c : report.commands) {
        commands.push_back(json::object{{"command", c.command},
                                        {"label", c.label},
                                        {"deliveries", c.deliveries},
                                        {"delivery_calls", c.deliveryCalls},
                                        {"task_runs", c.taskRuns},
                                        {"task_calls", c.taskCalls}});
    }
    json::object summary;
    summary["commands"] = commands;
    summary["lateness_ms"] = {{"count", report.lateness.count},
                              {"min", report.lateness.min},
                              {"median", report.lateness.median},
                              {"p99", report.lateness.p99},
                              {"max", report.lateness.max}};
    summary["host_calls"] = {{"get_interface", report.getInterfaceCalls},
                             {"get_interface_zero", report.getInterfaceZero},
                             {"send_command", report.sendCommandCalls},
                             {"release_interface", report.releaseInterfaceCalls}};
    summary["handles_held"] = report.handlesHeld;
    summary["balanced"] = report.balanced;
    summary["balance"] = report.balance;
    summary["messages_alive"] = report.messagesAlive;
    summary["shares_alive"] = report.sharesAlive;
    json::array problems;
    for (const std::string& p : report.problems) problems.push_back(json::value(p));
    summary["problems"] = problems;
    root["summary"] = summary;
    return json::serialize(root) + "\n";
}

}  // namespace broker_host
