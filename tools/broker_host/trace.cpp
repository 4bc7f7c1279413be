// Writing the trace. Times are whole nanoseconds since the start before
// they become microseconds, so that a call nested in another ends within it
// in the file as it did in the play.
#include "broker_host/trace.h"

#include <math.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>

#include "broker_host/names.h"

namespace json = boost::json;

namespace broker_host {
namespace {

// Turns a report into JSON in the Trace Event format that trace viewers such as Perfetto read.
// Write numbers the threads first, then collects calls, flow arrows and due times in one event
// list, sorts it and puts the naming records in front. The steps share the thread numbers and the
// due-time flag, so their order is fixed: the due-time track takes the number after the last
// thread, and Metadata must come after DueTimes. A Writer serves a single Write, since the events
// pile up in it and are moved out at the end.
constexpr int kPid = 1;

int64_t Nanoseconds(double ms) {
    // Rounds to the nearest nanosecond: 1.5 ms becomes 1500000.
    return llround(ms * 1e6);
}

double Micros(int64_t ns) {
    // The format counts in microseconds and allows fractions, so no nanosecond is lost: 1234567
    // becomes 1234.567.
    return static_cast<double>(ns) / 1000.0;
}

// The time and duration stand beside the finished JSON as sort keys. Instants and flow ends keep
// -1 and so sort behind slices that start at the same moment.
struct Event {
    int64_t ns = 0;
    int64_t durNs = -1;  // slices only
    int tid = 0;
    json::object value;
};

class Writer {
  public:
    // Keeps a reference, so the report must outlive the writer.
    explicit Writer(const Report& report) : report_(report) {}

    std::string Write() {
        // Numbers every thread before anything else. A thread first met later would get the number
        // already given to the due-time track.
        for (const CallLine& line : report_.calls) Tid(line.thread);
        dueTid_ = static_cast<int>(tids_.size()) + 1;
        for (size_t i = 0; i < report_.calls.size(); ++i) Call(i);
        Flows();
        DueTimes();
        // Per track in time order; a slice before the slices it holds.
        std::stable_sort(events_.begin(), events_.end(), [](const Event& a, const Event& b) {
            // At equal starts the longer one goes first: a 5 ms call precedes the 2 ms call inside
            // it. The sort is stable, so full ties keep the order in which they were added.
            return a.ns != b.ns ? a.ns < b.ns : a.durNs > b.durNs;
        });
        json::array list = Metadata();
        for (Event& event : events_) list.push_back(std::move(event.value));
        json::object root;
        root["traceEvents"] = std::move(list);
        root["displayTimeUnit"] = "ms";
        root["otherData"] = {
            {"scenario", report_.scenario}, {"file", report_.file}, {"module", report_.modulePath}};
        return json::serialize(root) + "\n";
    }

  private:
    int Tid(const std::string& thread) {
        auto it = tids_.find(thread);
        if (it != tids_.end()) return it->second;
        // Numbers start at 1 in order of first appearance, so order_[i] has number i + 1; Metadata
        // relies on that.
        const int tid = static_cast<int>(tids_.size()) + 1;
        tids_[thread] = tid;
        order_.push_back(thread);
        return tid;
    }

    // The fields that every event shares. `ph` is the event's type: X a slice, i an instant, s and
    // f the two ends of a flow, M metadata.
    json::object Base(const char* ph, const std::string& name, int tid, int64_t ns) {
        return json::object{
            {"name", name}, {"ph", ph}, {"ts", Micros(ns)}, {"pid", kPid}, {"tid", tid}};
    }

    json::array Metadata() {
        json::array list;
        auto name = [&](const char* kind, int tid, const std::string& text, int sort) {
            json::object m = Base("M", kind, tid, 0);
            m["args"] = {{"name", text}};
            list.push_back(std::move(m));
            // A negative `sort` means no sort record, as for the process name.
            if (sort >= 0) {
                json::object s = Base("M", "thread_sort_index", tid, 0);
                s["args"] = {{"sort_index", sort}};
                list.push_back(std::move(s));
            }
        };
        name("process_name", 0, "broker-host: " + report_.scenario, -1);
        for (size_t i = 0; i < order_.size(); ++i) {
            name("thread_name", static_cast<int>(i) + 1, order_[i], static_cast<int>(i));
        }
        // The track is named only when DueTimes put something on it, so no empty track appears.
        // Its sort index places it after all threads.
        if (dueTimes_)
            name("thread_name", dueTid_, "task due times", static_cast<int>(order_.size()));
        return list;
    }

    void Call(size_t index) {
        const CallLine& line = report_.calls[index];
        // The thread is already in the map, because Write numbered all of them; otherwise [] would
        // insert a 0.
        const int tid = tids_[line.thread];
        Event event;
        event.ns = Nanoseconds(line.ms);
        event.tid = tid;
        if (line.direction == Direction::Note) {
            event.value = Base("i", line.detail, tid, event.ns);
            // Scope "t" limits the instant's marker to its own thread's track.
            event.value["s"] = "t";
            event.value["cat"] = "note";
            event.value["args"] = {{"step", line.where}};
            events_.push_back(std::move(event));
            return;
        }
        // A call without a command label is named by its detail.
        const std::string name = !line.commandLabel.empty() ? line.commandLabel : line.detail;
        json::object args;
        if (!line.target.empty()) args["target"] = line.target;
        if (!line.commandLabel.empty()) args["command"] = line.commandLabel;
        if (!line.detail.empty()) args["record"] = line.detail;
        if (!line.reply.empty()) args["reply"] = line.reply;
        if (line.hasResult) args["result"] = ResultLabel(line.result);
        if (!line.where.empty()) args["step"] = line.where;
        if (line.direction == Direction::NoInterface) {
            event.value = Base("i", "GetInterface answered 0: " + line.target, tid, event.ns);
            event.value["s"] = "t";
            event.value["cat"] = "no_interface";
        } else {
            // Rounds the end itself rather than the duration. Rounding keeps order, so an inner
            // call that ends no later than its outer one still does so in whole nanoseconds; two
            // separately rounded parts could add up past it.
            const int64_t end = Nanoseconds(line.ms + line.durMs);
            // A negative duration becomes 0, which also keeps slices apart from the -1 of
            // instants.
            event.durNs = std::max<int64_t>(end - event.ns, 0);
            event.value = Base("X", name, tid, event.ns);
            event.value["dur"] = Micros(event.durNs);
            event.value["cat"] =
                line.direction == Direction::HostToModule ? "host_to_module" : "module_to_host";
        }
        event.value["args"] = std::move(args);
        events_.push_back(std::move(event));
    }

    // One arrow per subscriber call, from the host's call that made the
    // delivery or scheduled the task.
    void Flows() {
        // Pointers into the report's calls, which stay unchanged meanwhile. emplace keeps the
        // first host call for each number if several carry it.
        std::map<int, const CallLine*> deliveries, tasks;
        for (const CallLine& line : report_.calls) {
            if (line.direction != Direction::HostToModule) continue;
            if (line.delivery >= 0) deliveries.emplace(line.delivery, &line);
            if (line.task >= 0) tasks.emplace(line.task, &line);
        }
        uint64_t id = 0;
        for (const CallLine& line : report_.calls) {
            if (line.direction != Direction::ModuleToHost) continue;
            // A call with a task number is traced to its scheduling, even if it has a delivery
            // number too.
            const bool isTask = line.task >= 0;
            auto& sources = isTask ? tasks : deliveries;
            auto source = sources.find(isTask ? line.task : line.delivery);
            // No host call is known as the source, so no arrow is drawn. This also covers a
            // delivery of -1, since the maps hold no negative keys.
            if (source == sources.end()) continue;
            const char* name = isTask ? "task run" : "delivery";
            // Both ends of an arrow carry the same id. Each subscriber call gets a new one, so a
            // delivery with three subscriber calls gives three separate arrows.
            ++id;
            Event start;
            // The arrow leaves at the start of the source call, a moment that lies within that
            // call's slice.
            start.ns = Nanoseconds(source->second->ms);
            start.tid = tids_[source->second->thread];
            start.value = Base("s", name, start.tid, start.ns);
            start.value["cat"] = "flow";
            start.value["id"] = id;
            Event finish;
            finish.ns = Nanoseconds(line.ms);
            finish.tid = tids_[line.thread];
            finish.value = Base("f", name, finish.tid, finish.ns);
            finish.value["cat"] = "flow";
            finish.value["id"] = id;
            finish.value["bp"] = "e";  // binds to the subscriber call's slice
            events_.push_back(std::move(start));
            events_.push_back(std::move(finish));
        }
    }

    // A task due after the end of the play (still stored) has no instant:
    // it would stretch the view far past anything that happened.
    void DueTimes() {
        for (const TaskReport& task : report_.tasks) {
            if (task.dueMs > report_.endMs) continue;
            dueTimes_ = true;
            Event event;
            // A due time before the start of the play is shown at 0.
            event.ns = Nanoseconds(std::max(task.dueMs, 0.0));
            event.tid = dueTid_;
            event.value = Base("i", "due: " + Quote(task.text), dueTid_, event.ns);
            event.value["s"] = "t";
            event.value["cat"] = "due";
            event.value["args"] = {{"step", task.where},
                                   {"due", task.dueLabel},
                                   {"state", task.state},
                                   {"runs", task.runs}};
            events_.push_back(std::move(event));
        }
    }

    const Report& report_;
    std::map<std::string, int> tids_;
    // Threads by number, for the names and sort order in Metadata; tids_ itself is sorted by name.
    std::vector<std::string> order_;
    int dueTid_ = 0;
    bool dueTimes_ = false;
    std::vector<Event> events_;
};

}  // namespace

std::string TraceJson(const Report& report) {
    return Writer(report).Write();
}

}  // namespace broker_host
