// The trace as the viewers read it: whole microseconds that keep calls
// apart or nested as they were, complete slices only (one viewer drops
// instant events), arrows that pair by category, name and id and bind to
// a slice of their own category, a due tick per task that became due, on
// a track of its own. Small reports built by hand show each rule; the
// quickstart played by the program shows them on a real play.
#include "broker_host/trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "broker/ids.h"
#include "tests/support/file_text.h"
#include "tests/support/shell_run.h"

namespace json = boost::json;

namespace broker_host {
namespace {

struct TraceSlice {
    std::string name, cat;
    int64_t tid, ts, end;
    json::object args;
};

struct TraceFlow {
    std::string ph;
    int64_t tid, ts;
};

// A trace file, checked for what every viewer needs: named tracks, whole
// microseconds, time order per track, slices that nest or keep apart by at
// least a microsecond, complete arrows of one category, name and id whose
// ends bind to a slice of that category.
struct Trace {
    std::map<int64_t, std::string> threads;
    std::vector<TraceSlice> slices;
    std::map<std::tuple<std::string, std::string, uint64_t>, std::vector<TraceFlow>> flows;

    // The innermost slice of track `tid` that holds `ts`.
    const TraceSlice* At(int64_t tid, int64_t ts) const {
        const TraceSlice* found = nullptr;
        for (const TraceSlice& s : slices) {
            if (s.tid == tid && s.ts <= ts && ts < s.end && (found == nullptr || s.ts >= found->ts))
                found = &s;
        }
        return found;
    }
    std::vector<const TraceSlice*> Named(const std::string& part) const {
        std::vector<const TraceSlice*> out;
        for (const TraceSlice& s : slices) {
            if (s.name.find(part) != std::string::npos) out.push_back(&s);
        }
        return out;
    }
};

void Parse(const std::string& text, Trace& trace) {
    const json::value root = json::parse(text);
    std::map<int64_t, int64_t> last;  // tid -> ts
    for (const json::value& v : root.at("traceEvents").as_array()) {
        const json::object& e = v.as_object();
        SCOPED_TRACE(json::serialize(e));
        const std::string ph(e.at("ph").as_string());
        const int64_t tid = e.at("tid").as_int64();
        EXPECT_TRUE(e.at("name").is_string());
        EXPECT_EQ(e.at("pid"), 1);
        if (ph == "M") {
            if (e.at("name") == "thread_name") {
                EXPECT_EQ(trace.threads.count(tid), 0u) << "a track named twice";
                trace.threads[tid] = std::string(e.at("args").at("name").as_string());
            }
            continue;
        }
        EXPECT_EQ(trace.threads.count(tid), 1u) << "a track without a name";
        EXPECT_TRUE(e.at("ts").is_int64()) << "not a whole microsecond";
        const int64_t ts = e.at("ts").to_number<int64_t>();
        EXPECT_GE(ts, last[tid]);
        last[tid] = ts;
        const std::string cat(e.at("cat").as_string());
        if (ph == "X") {
            EXPECT_TRUE(e.at("dur").is_int64()) << "not a whole microsecond";
            trace.slices.push_back(
                {std::string(e.at("name").as_string()), cat, tid, ts,
                 ts + e.at("dur").to_number<int64_t>(),
                 e.contains("args") ? e.at("args").as_object() : json::object()});
        } else {
            ASSERT_TRUE(ph == "s" || ph == "f") << "an event that a viewer may drop";
            trace
                .flows[{cat, std::string(e.at("name").as_string()),
                        e.at("id").to_number<uint64_t>()}]
                .push_back({ph, tid, ts});
        }
    }
    for (size_t i = 0; i < trace.slices.size(); ++i) {
        for (size_t j = i + 1; j < trace.slices.size(); ++j) {
            const TraceSlice& a = trace.slices[i];
            const TraceSlice& b = trace.slices[j];
            if (a.tid != b.tid) continue;
            const bool nested = (b.ts > a.ts && b.end < a.end) || (a.ts > b.ts && a.end < b.end);
            const bool apart = a.end < b.ts || b.end < a.ts;
            EXPECT_TRUE(nested || apart) << a.name << " [" << a.ts << ", " << a.end << "] and "
                                         << b.name << " [" << b.ts << ", " << b.end << "]";
        }
    }
    for (const auto& flow : trace.flows) {
        SCOPED_TRACE(std::get<1>(flow.first) + " " + std::to_string(std::get<2>(flow.first)));
        ASSERT_EQ(flow.second.size(), 2u);
        EXPECT_EQ(flow.second[0].ph, "s");
        EXPECT_EQ(flow.second[1].ph, "f");
        EXPECT_LE(flow.second[0].ts, flow.second[1].ts);
        for (const TraceFlow& end : flow.second) {
            const TraceSlice* bound = trace.At(end.tid, end.ts);
            ASSERT_NE(bound, nullptr) << "a flow end outside any slice";
            EXPECT_EQ(bound->cat, std::get<0>(flow.first)) << bound->name;
        }
    }
}

Trace ParseTrace(const std::string& text) {
    Trace trace;
    Parse(text, trace);
    return trace;
}

// A report built by hand, call by call.
struct ReportBuilder {
    Report report;

    CallLine& Call(double us, double durUs, const std::string& thread, Direction direction,
                   const std::string& target, const std::string& label) {
        CallLine line;
        line.ms = us / 1000;
        line.durMs = durUs / 1000;
        line.order = report.calls.size();
        line.thread = thread;
        line.direction = direction;
        line.target = target;
        line.commandLabel = label;
        line.hasResult = direction != Direction::Note;
        report.calls.push_back(line);
        return report.calls.back();
    }
    CallLine& Note(double us, const std::string& thread, const std::string& text) {
        CallLine& line = Call(us, 0, thread, Direction::Note, "", "");
        line.detail = text;
        return line;
    }
};

TEST(TraceTest, WholeMicrosecondsKeepCallsApartOrNestedAsThePlayHadThem) {
    ReportBuilder b;
    // The broker's PreUninitialize, with a call inside it, ends 0.24 us
    // before the greeter's Uninitialize begins; a parent and its first
    // child begin at one instant; a note comes 0.2 us before a call.
    b.Call(100.0, 100.76, "main", Direction::HostToModule, "broker", "broker PreUninitialize");
    b.Call(100.2, 50.2, "main", Direction::ModuleToHost, "peer (2, 21)", "unsubscribe peer");
    b.Call(201.0, 0.5, "main", Direction::HostToModule, "greeter", "greeter Uninitialize");
    b.Call(201.6, 98.4, "main", Direction::HostToModule, "broker", "broker Uninitialize");
    b.Note(300.2, "main", "a note");
    b.Call(300.4, 0.5, "main", Direction::HostToModule, "broker 41", "right after the note");
    b.Call(400.0, 100.0, "main", Direction::HostToModule, "broker 41", "parent");
    b.Call(400.0, 50.0, "main", Direction::ModuleToHost, "logger (10, 1)", "first child");
    b.report.endMs = 1;
    const Trace trace = ParseTrace(TraceJson(b.report));

    // The start of the play is marked at 0, on the host's track.
    ASSERT_FALSE(trace.slices.empty());
    EXPECT_EQ(trace.slices.front().ts, 0);
    EXPECT_EQ(trace.threads.at(trace.slices.front().tid), "main");
    // Every call is its own slice, within a few microseconds of its time.
    for (const CallLine& call : b.report.calls) {
        const std::string name =
            call.direction == Direction::Note ? call.detail : call.commandLabel;
        const auto found = trace.Named(name);
        ASSERT_EQ(found.size(), 1u) << name;
        EXPECT_LE(std::abs(found[0]->ts - call.ms * 1000), 4) << name;
        EXPECT_LE(std::abs(found[0]->end - (call.ms + call.durMs) * 1000), 4) << name;
    }
    const TraceSlice* inside = trace.Named("unsubscribe peer")[0];
    EXPECT_EQ(trace.At(inside->tid, inside->ts), inside);
    const TraceSlice* outer = trace.Named("broker PreUninitialize")[0];
    EXPECT_LT(outer->ts, inside->ts);
    EXPECT_LT(outer->end, trace.Named("greeter Uninitialize")[0]->ts);
}

// Deliveries of both kinds, a task at once whose due time was read just
// before its registration, a task that a run-now pulled forward and one
// still stored at the end; the last thread to appear is a worker.
TEST(TraceTest, MarksAreSlicesArrowsBindAndDueTicksHaveATrackOfTheirOwn) {
    ReportBuilder b;
    Report& r = b.report;
    r.deliveries.resize(2);
    r.deliveries[0].where = "steps[1]";
    r.deliveries[0].text = "sync news";
    r.deliveries[1].where = "steps[2]";
    r.deliveries[1].mode = 2;
    r.deliveries[1].text = "async news";
    r.tasks.resize(3);
    r.tasks[0].where = "steps[0]";
    r.tasks[0].text = "at once";
    r.tasks[0].dueLabel = "at once";
    r.tasks[0].scheduledMs = r.tasks[0].dueMs = 0.9995;
    r.tasks[0].ranMs = 1.1;
    r.tasks[0].runs = 1;
    r.tasks[1].where = "steps[3]";
    r.tasks[1].text = "digest";
    r.tasks[1].dueLabel = "after 60000 ms";
    r.tasks[1].scheduledMs = 1.08;
    r.tasks[1].dueMs = 60001.08;
    r.tasks[1].ranMs = 1.3;
    r.tasks[1].runs = 1;
    r.tasks[1].pulledForward = true;
    r.tasks[2].where = "steps[5]";
    r.tasks[2].text = "stored";
    r.tasks[2].dueMs = 90000;
    r.endMs = 2;

    b.Call(1000, 10, "main", Direction::HostToModule, "broker 41", "schedule").task = 0;
    b.Note(1015, "main", "a note");
    b.Call(1020, 40, "main", Direction::HostToModule, "broker 41", "deliver sync").delivery = 0;
    for (const char* who : {"logger (10, 1)", "mailer (11, 1)"}) {
        const double at = who[0] == 'l' ? 1030 : 1040;
        b.Call(at, 5, "main", Direction::ModuleToHost, who, "news 5000").delivery = 0;
    }
    b.Call(1070, 5, "main", Direction::HostToModule, "broker 41", "deliver async").delivery = 1;
    b.Call(1080, 5, "main", Direction::HostToModule, "broker 41", "schedule digest").task = 1;
    b.Call(1090, 5, "main", Direction::HostToModule, "broker 41", "run-now").command =
        CMD_RUN_TASKS_NOW;
    b.Call(1095, 1, "main", Direction::HostToModule, "broker 41", "schedule stored").task = 2;
    for (const char* who : {"logger (10, 1)", "mailer (11, 1)"}) {
        b.Call(who[0] == 'l' ? 1100 : 1110, 5, "worker 1", Direction::ModuleToHost, who,
               "reminder 5001")
            .task = 0;
    }
    b.Call(1190, 0, "delivery 1", Direction::NoInterface, "gone (13, 1)", "");
    b.Call(1200, 5, "delivery 1", Direction::ModuleToHost, "logger (10, 1)", "news 5000").delivery =
        1;
    b.Call(1300, 5, "worker 2", Direction::ModuleToHost, "logger (10, 1)", "digest 5002").task = 1;
    const Trace trace = ParseTrace(TraceJson(r));

    // The due ticks: on their own track, the task at once not before the
    // call that scheduled it, the pulled-forward one at its run-now, none
    // for the stored task.
    const auto ticks = trace.Named("\"");
    std::set<int64_t> dueTracks;
    std::map<std::string, int64_t> tickAt;
    for (const TraceSlice* s : ticks) {
        if (s->cat != "due") continue;
        dueTracks.insert(s->tid);
        tickAt[s->name] = s->ts;
    }
    ASSERT_EQ(dueTracks.size(), 1u);
    EXPECT_EQ(trace.threads.at(*dueTracks.begin()), "task due times");
    for (const TraceSlice& s : trace.slices) {
        if (s.cat != "due") {
            EXPECT_NE(s.tid, *dueTracks.begin()) << s.name;
        }
    }
    ASSERT_EQ(tickAt.size(), 2u);
    EXPECT_GE(tickAt.at("due: \"at once\""), trace.Named("schedule")[0]->ts);
    EXPECT_EQ(tickAt.at("pulled forward: \"digest\""), trace.Named("run-now")[0]->ts);

    // Each subscriber call: one arrow from the host's call, its receiver
    // (and task) in its name, the step that made it in its arguments.
    std::map<std::string, int> arrowsInto;
    for (const auto& flow : trace.flows) {
        const TraceFlow& s = flow.second.at(0);
        const TraceFlow& f = flow.second.at(1);
        EXPECT_EQ(trace.threads.at(s.tid), "main");
        EXPECT_EQ(trace.At(s.tid, s.ts)->args.at("direction"), "host_to_module");
        ++arrowsInto[trace.At(f.tid, f.ts)->name];
    }
    const std::map<std::string, int> expected = {{"news 5000 -> logger (10, 1)", 2},
                                                 {"news 5000 -> mailer (11, 1)", 1},
                                                 {"reminder 5001 \"at once\" -> logger (10, 1)", 1},
                                                 {"reminder 5001 \"at once\" -> mailer (11, 1)", 1},
                                                 {"digest 5002 \"digest\" -> logger (10, 1)", 1}};
    EXPECT_EQ(arrowsInto, expected);
    const std::map<std::string, std::string> steps = {
        {"news 5000 -> logger (10, 1)", ""},  // two deliveries: checked below
        {"news 5000 -> mailer (11, 1)", "steps[1]"},
        {"reminder 5001 \"at once\" -> logger (10, 1)", "steps[0]"},
        {"digest 5002 \"digest\" -> logger (10, 1)", "steps[3]"}};
    for (const auto& step : steps) {
        for (const TraceSlice* s : trace.Named(step.first)) {
            const std::string expect = !step.second.empty()                 ? step.second
                                       : trace.threads.at(s->tid) == "main" ? "steps[1]"
                                                                            : "steps[2]";
            EXPECT_EQ(s->args.at("step"), json::value(expect)) << s->name;
        }
    }
    // The note and the failed look-up are slices too.
    EXPECT_EQ(trace.Named("a note").size(), 1u);
    EXPECT_EQ(trace.Named("GetInterface answered 0: gone (13, 1)").size(), 1u);
}

using broker_testing::ReadFile;

// The quickstart as the program writes it: every call a slice, every
// subscriber call reached by an arrow, a tick for each task that became due
// before the end (the digest pulled forward by its run-now among them).
TEST(TraceTest, TheQuickstartsTraceShowsEveryCallArrowAndDueTime) {
    const std::string dir = broker_testing::MakeScratchFolder("trace_test");
    ASSERT_NE(dir, "");
    const std::string command = "'" BROKER_HOST_PROGRAM "' -q '" BROKER_HOST_EXAMPLES
                                "/quickstart.json' --json '" +
                                dir + "/r.json' --trace '" + dir + "/t.json' >/dev/null";
    ASSERT_EQ(broker_testing::RunShellCommand(command), 0) << command;
    const json::value report = json::parse(ReadFile(dir + "/r.json"));
    const Trace trace = ParseTrace(ReadFile(dir + "/t.json"));
    ASSERT_TRUE(broker_testing::RemoveScratchFolder(dir));

    size_t calls = 0, subscriberCalls = 0;
    for (const json::value& call : report.at("calls").as_array()) {
        const std::string direction(call.at("direction").as_string());
        calls += direction == "host_to_module" || direction == "module_to_host";
        subscriberCalls +=
            direction == "module_to_host" &&
            (call.as_object().contains("delivery") || call.as_object().contains("task"));
    }
    size_t callSlices = 0, dues = 0;
    for (const TraceSlice& s : trace.slices) {
        callSlices += s.cat == "call";
        dues += s.cat == "due";
    }
    EXPECT_EQ(callSlices, calls);
    EXPECT_EQ(trace.flows.size(), subscriberCalls);
    EXPECT_EQ(subscriberCalls, 22u);
    EXPECT_EQ(dues, 6u);
    EXPECT_EQ(trace.Named("pulled forward: \"digest in a minute\"").size(), 1u);
    EXPECT_EQ(trace.threads.begin()->second, "main");
    EXPECT_EQ(trace.slices.front().ts, 0);
}

}  // namespace
}  // namespace broker_host
