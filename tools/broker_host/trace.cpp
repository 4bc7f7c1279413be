// Writing the trace. Every call, note and mark is a complete slice: both
// kinds of viewer show those, where one of them drops instant events. The
// slices of a track are laid out in their nesting order, each edge at its
// time in the play rounded to the microsecond, or a microsecond after the
// edge before it when that is later; the times move by a few microseconds
// at most, where many calls come within microseconds of each other.
//
// The arrows share the category of the slices they join ("call"): a viewer
// may bind a flow event only to a slice of its own category.
#include "broker_host/trace.h"

#include <math.h>

#include <algorithm>
#include <boost/json.hpp>
#include <limits>
#include <map>

#include "broker/ids.h"
#include "broker_host/names.h"

namespace json = boost::json;

namespace broker_host {
namespace {

constexpr int kPid = 1;
constexpr const char* kCallCategory = "call";

int64_t Nanoseconds(double ms) {
    // Rounds to the nearest nanosecond: 1.5 ms becomes 1500000.
    return llround(ms * 1e6);
}

int64_t RoundedMicros(int64_t ns) {
    return ns >= 0 ? (ns + 500) / 1000 : -((-ns + 500) / 1000);
}

// A slice before its layout: its times in the play, then in the file.
struct Slice {
    int tid = 0;
    int64_t beginNs = 0;
    int64_t endNs = 0;
    bool mark = false;      // a note, a look-up, a due time: a microsecond, holds nothing
    uint64_t order = 0;     // entry order, for slices of the same instant
    int64_t notBefore = 0;  // the earliest begin in the file, in microseconds
    int64_t beginUs = 0;
    int64_t endUs = 0;
    json::object value;
};

class Writer {
  public:
    // Keeps a reference, so the report must outlive the writer.
    explicit Writer(const Report& report) : report_(report) {}

    std::string Write() {
        for (const CallLine& line : report_.calls) Tid(line.thread);
        const int mainTid = Tid("main");
        dueTid_ = static_cast<int>(tids_.size()) + 1;

        Slice start = MarkSlice("start of the play", "play", mainTid, 0, 0);
        slices_.push_back(std::move(start));
        callSlice_.assign(report_.calls.size(), -1);
        for (size_t i = 0; i < report_.calls.size(); ++i) Call(i);
        for (const auto& track : tids_) Layout(track.second);
        DueTimes();
        Layout(dueTid_);

        std::vector<std::pair<int64_t, json::object>> timed;  // ts, event
        for (Slice& slice : slices_) {
            slice.value["ts"] = slice.beginUs;
            slice.value["dur"] = slice.endUs - slice.beginUs;
            timed.emplace_back(slice.beginUs, std::move(slice.value));
        }
        // A flow event after the slice it binds to when both have one time.
        for (auto& flow : Flows()) timed.emplace_back(flow.first, std::move(flow.second));
        std::stable_sort(timed.begin(), timed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });

        json::array list = Metadata();
        for (auto& event : timed) list.push_back(std::move(event.second));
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

    static json::object Base(const char* ph, const std::string& name, int tid) {
        return json::object{{"name", name}, {"ph", ph}, {"pid", kPid}, {"tid", tid}};
    }

    static Slice MarkSlice(const std::string& name, const char* category, int tid, int64_t ns,
                           uint64_t order) {
        Slice slice;
        slice.tid = tid;
        slice.beginNs = slice.endNs = ns;
        slice.mark = true;
        slice.order = order;
        slice.value = Base("X", name, tid);
        slice.value["cat"] = category;
        return slice;
    }

    json::array Metadata() {
        json::array list;
        auto name = [&](const char* kind, int tid, const std::string& text, int sort) {
            json::object m = Base("M", kind, tid);
            m["ts"] = 0;
            m["args"] = {{"name", text}};
            list.push_back(std::move(m));
            if (sort >= 0) {
                json::object s = Base("M", "thread_sort_index", tid);
                s["ts"] = 0;
                s["args"] = {{"sort_index", sort}};
                list.push_back(std::move(s));
            }
        };
        name("process_name", 0, "broker-host: " + report_.scenario, -1);
        for (size_t i = 0; i < order_.size(); ++i) {
            name("thread_name", static_cast<int>(i) + 1, order_[i], static_cast<int>(i));
        }
        if (dueTimes_)
            name("thread_name", dueTid_, "task due times", static_cast<int>(order_.size()));
        return list;
    }

    const DeliveryReport* DeliveryOf(const CallLine& line) const {
        if (line.delivery < 0 || static_cast<size_t>(line.delivery) >= report_.deliveries.size())
            return nullptr;
        return &report_.deliveries[line.delivery];
    }
    const TaskReport* TaskOf(const CallLine& line) const {
        if (line.task < 0 || static_cast<size_t>(line.task) >= report_.tasks.size()) return nullptr;
        return &report_.tasks[line.task];
    }

    void Call(size_t index) {
        const CallLine& line = report_.calls[index];
        const int tid = tids_[line.thread];
        const int64_t ns = Nanoseconds(line.ms);
        if (line.direction == Direction::Note) {
            Slice note = MarkSlice(line.detail, "note", tid, ns, line.order);
            note.value["args"] = {{"step", line.where}};
            callSlice_[index] = static_cast<int>(slices_.size());
            slices_.push_back(std::move(note));
            return;
        }
        json::object args;
        if (!line.target.empty()) args["target"] = line.target;
        if (!line.commandLabel.empty()) args["command"] = line.commandLabel;
        if (!line.detail.empty()) args["record"] = line.detail;
        if (!line.reply.empty()) args["reply"] = line.reply;
        if (line.hasResult) args["result"] = ResultLabel(line.result);
        if (!line.where.empty()) args["step"] = line.where;
        if (!line.from.empty()) args["from"] = line.from;
        Slice slice;
        if (line.direction == Direction::NoInterface) {
            slice = MarkSlice("GetInterface answered 0: " + line.target, "no_interface", tid, ns,
                              line.order);
        } else {
            std::string name = !line.commandLabel.empty() ? line.commandLabel : line.detail;
            args["direction"] =
                line.direction == Direction::HostToModule ? "host_to_module" : "module_to_host";
            if (line.direction == Direction::ModuleToHost) {
                // A subscriber call says whom it reached and what for: the
                // delivery or task, and the step that made it.
                if (const TaskReport* task = TaskOf(line)) {
                    name += " " + Quote(task->text);
                    args["task"] = Quote(task->text);
                    args["step"] = task->where;
                } else if (const DeliveryReport* delivery = DeliveryOf(line)) {
                    args["delivery"] = std::string(delivery->mode == 1 ? "sync " : "async ") +
                                       Quote(delivery->text);
                    args["step"] = delivery->where;
                }
                name += " -> " + line.target;
            }
            slice.tid = tid;
            slice.beginNs = ns;
            slice.endNs = std::max(Nanoseconds(line.ms + line.durMs), ns);
            slice.order = line.order;
            slice.value = Base("X", name, tid);
            slice.value["cat"] = kCallCategory;
        }
        slice.value["args"] = std::move(args);
        callSlice_[index] = static_cast<int>(slices_.size());
        slices_.push_back(std::move(slice));
    }

    // The slices of one track in nesting order (by begin; a call before the
    // calls it holds, which entered after it), each edge strictly after the
    // one before it.
    void Layout(int tid) {
        std::vector<size_t> ids;
        for (size_t i = 0; i < slices_.size(); ++i) {
            if (slices_[i].tid == tid) ids.push_back(i);
        }
        std::stable_sort(ids.begin(), ids.end(), [&](size_t a, size_t b) {
            const Slice& x = slices_[a];
            const Slice& y = slices_[b];
            return x.beginNs != y.beginNs ? x.beginNs < y.beginNs : x.order < y.order;
        });
        int64_t edge = std::numeric_limits<int64_t>::min() / 2;
        std::vector<size_t> open;
        auto close = [&] {
            Slice& s = slices_[open.back()];
            s.endUs = edge = std::max(RoundedMicros(s.endNs), edge + 1);
            open.pop_back();
        };
        for (size_t id : ids) {
            Slice& s = slices_[id];
            while (!open.empty() && !(s.beginNs >= slices_[open.back()].beginNs &&
                                      s.endNs <= slices_[open.back()].endNs)) {
                close();
            }
            s.beginUs = edge = std::max({RoundedMicros(s.beginNs), edge + 1, s.notBefore});
            if (s.mark) {
                s.endUs = edge = edge + 1;
            } else {
                open.push_back(id);
            }
        }
        while (!open.empty()) close();
    }

    // The host's call that scheduled task `index`, or null.
    const Slice* SchedulingSlice(int index) const {
        for (size_t i = 0; i < report_.calls.size(); ++i) {
            const CallLine& line = report_.calls[i];
            if (line.direction == Direction::HostToModule && line.task == index)
                return &slices_[callSlice_[i]];
        }
        return nullptr;
    }

    // The last run-now between a task's scheduling and its run: what made
    // it due before its time.
    const Slice* RunNowSlice(const TaskReport& task) const {
        const Slice* found = nullptr;
        for (size_t i = 0; i < report_.calls.size(); ++i) {
            const CallLine& line = report_.calls[i];
            if (line.direction == Direction::HostToModule && line.command == CMD_RUN_TASKS_NOW &&
                line.ms >= task.scheduledMs && line.ms <= task.ranMs)
                found = &slices_[callSlice_[i]];
        }
        return found;
    }

    // A tick per task when it became due: never before the call that
    // scheduled it (a task at once, or due in the past, is due at its
    // registration), and for a task that a run-now pulled forward at that
    // run-now. A task due after the end of the play (still stored) has
    // none: it would stretch the view far past anything that happened.
    void DueTimes() {
        for (size_t i = 0; i < report_.tasks.size(); ++i) {
            const TaskReport& task = report_.tasks[i];
            const bool pulled = task.pulledForward && task.runs > 0;
            if (!pulled && task.dueMs > report_.endMs) continue;
            dueTimes_ = true;
            const Slice* anchor = pulled ? RunNowSlice(task) : nullptr;
            if (anchor == nullptr) anchor = SchedulingSlice(static_cast<int>(i));
            int64_t ns = Nanoseconds(std::max(pulled ? task.ranMs : task.dueMs, 0.0));
            if (pulled && anchor != nullptr) ns = anchor->beginNs;
            Slice tick =
                MarkSlice((pulled ? "pulled forward: " : "due: ") + Quote(task.text), "due",
                          dueTid_, anchor != nullptr ? std::max(ns, anchor->beginNs) : ns, i);
            if (anchor != nullptr) tick.notBefore = anchor->beginUs;
            json::object args{{"step", task.where},
                              {"due", task.dueLabel},
                              {"due_ms", task.dueMs},
                              {"state", task.state},
                              {"runs", task.runs}};
            if (pulled) args["pulled_forward"] = true;
            tick.value["args"] = std::move(args);
            slices_.push_back(std::move(tick));
        }
    }

    // One arrow per subscriber call, from the host's call that made the
    // delivery or scheduled the task, each end at its slice's begin.
    std::vector<std::pair<int64_t, json::object>> Flows() {
        std::map<int, size_t> deliveries, tasks;  // index -> call
        for (size_t i = 0; i < report_.calls.size(); ++i) {
            const CallLine& line = report_.calls[i];
            if (line.direction != Direction::HostToModule) continue;
            if (line.delivery >= 0) deliveries.emplace(line.delivery, i);
            if (line.task >= 0) tasks.emplace(line.task, i);
        }
        std::vector<std::pair<int64_t, json::object>> flows;
        uint64_t id = 0;
        for (size_t i = 0; i < report_.calls.size(); ++i) {
            const CallLine& line = report_.calls[i];
            if (line.direction != Direction::ModuleToHost) continue;
            const bool isTask = line.task >= 0;
            auto& sources = isTask ? tasks : deliveries;
            auto source = sources.find(isTask ? line.task : line.delivery);
            if (source == sources.end()) continue;
            const char* name = isTask ? "task run" : "delivery";
            const Slice& from = slices_[callSlice_[source->second]];
            const Slice& to = slices_[callSlice_[i]];
            ++id;
            json::object start = Base("s", name, from.tid);
            start["ts"] = from.beginUs;
            start["cat"] = kCallCategory;
            start["id"] = id;
            json::object finish = Base("f", name, to.tid);
            finish["ts"] = to.beginUs;
            finish["cat"] = kCallCategory;
            finish["id"] = id;
            finish["bp"] = "e";  // binds to the subscriber call's slice
            flows.emplace_back(from.beginUs, std::move(start));
            flows.emplace_back(to.beginUs, std::move(finish));
        }
        return flows;
    }

    const Report& report_;
    std::map<std::string, int> tids_;
    std::vector<std::string> order_;
    std::vector<Slice> slices_;
    std::vector<int> callSlice_;  // per call of the report: its slice
    int dueTid_ = 0;
    bool dueTimes_ = false;
};

}  // namespace

std::string TraceJson(const Report& report) {
    return Writer(report).Write();
}

}  // namespace broker_host
