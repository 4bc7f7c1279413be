// The module's own trace merged into the play's: its events as a process of
// their own on the play's clock, a file of another run refused; and the
// program merging what the module recorded behind each of the host's calls.
#include "broker_host/module_trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/file_text.h"

namespace json = boost::json;

namespace broker_host {
namespace {

constexpr int64_t kPlayStartNs = 1000000000;  // the play's start, 1 s into the steady clock

const char kPlay[] =
    R"({"traceEvents":[{"name":"thread_name","ph":"M","pid":1,"tid":1,"ts":0,"args":{"name":"main"}},)"
    R"({"name":"CMD_DELIVER_COMMAND","cat":"call","ph":"X","pid":1,"tid":1,"ts":5000,"dur":40}],)"
    R"("displayTimeUnit":"ms","otherData":{"scenario":"s"}})";

std::string ModuleTrace(int64_t originNs) {
    return R"({"traceEvents":[{"name":"thread_name","ph":"M","pid":1,"tid":1,"ts":0,"args":{"name":"main"}},)"
           R"({"name":"deliver sync","cat":"module","ph":"X","pid":1,"tid":1,"ts":10,"dur":20},)"
           R"({"name":"task","cat":"module","ph":"s","pid":1,"tid":1,"ts":12,"id":7}],)"
           R"("displayTimeUnit":"ms","otherData":{"producer":"broker module","origin_ns":)" +
           std::to_string(originNs) + "}}";
}

TEST(ModuleTraceTest, TheModulesEventsBecomeAProcessOfTheirOwnOnThePlaysClock) {
    std::string merged, error;
    ASSERT_TRUE(MergeModuleTrace(kPlay, ModuleTrace(kPlayStartNs + 4990000), kPlayStartNs, 10,
                                 &merged, &error))
        << error;
    const json::value root = json::parse(merged);
    const json::array& events = root.at("traceEvents").as_array();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[1].at("ts"), 5000);  // the play's own, unchanged
    EXPECT_EQ(events[1].at("pid"), 1);
    EXPECT_EQ(events[2].at("pid"), kModuleTracePid);
    EXPECT_EQ(events[2].at("ts"), 0);     // metadata stays at 0
    EXPECT_EQ(events[3].at("ts"), 5000);  // 4990 µs after the play's start, then 10 µs
    EXPECT_EQ(events[3].at("pid"), kModuleTracePid);
    EXPECT_EQ(events[4].at("ts"), 5002);
    EXPECT_EQ(root.at("otherData").at("scenario"), "s");
    EXPECT_EQ(root.at("otherData").at("module_trace").at("offset_us"), 4990);
}

TEST(ModuleTraceTest, AFileThatIsNotThisPlaysTraceIsRefused) {
    const struct {
        std::string text;
        const char* said;
    } cases[] = {
        {"not json", "not a JSON file"},
        {R"({"traceEvents":[]})", "origin_ns"},
        {ModuleTrace(kPlayStartNs - 1), "before or after this play"},
        {ModuleTrace(kPlayStartNs + 11000000), "before or after this play"},  // past 10 ms
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string merged = "untouched", error;
        EXPECT_FALSE(MergeModuleTrace(kPlay, c.text, kPlayStartNs, 10, &merged, &error));
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
        EXPECT_EQ(merged, "untouched");
    }
}

using broker_testing::ReadFile;

int RunShell(const std::string& command) {
    const int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The quickstart played with the module's trace, asked for by the option and
// by BROKER_TRACE: the module's dispatch of each delivery lies within the
// host's call that made it, on the same thread and clock (a few µs of
// either file's layout aside); an arrow joins each of the host's deliveries
// and registrations to the module's dispatch of it on the same thread, and
// the module's subscriber calls to the host's side of them, forwards, in
// the one category that lets a viewer bind both ends.
TEST(ModuleTraceTest, TheProgramShowsTheModulesWorkWithinTheHostsCalls) {
    char pattern[] = "/tmp/module_trace_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string program = "'" BROKER_HOST_PROGRAM "' -q '" BROKER_HOST_EXAMPLES
                                "/quickstart.json' --trace '" +
                                dir + "/t.json'";
    for (const std::string& asked : {program + " --module-trace '" + dir + "/m.json'",
                                     "BROKER_TRACE='" + dir + "/m.json' " + program}) {
        SCOPED_TRACE(asked);
        ASSERT_EQ(RunShell(asked + " >/dev/null"), 0);
        const json::value root = json::parse(ReadFile(dir + "/t.json"));
        std::vector<json::object> hostCalls, dispatches, slices;
        std::map<int64_t, std::vector<json::object>> arrows;  // id -> its ends
        std::map<std::pair<int64_t, int64_t>, std::string> threads;
        int registrations = 0;
        for (const json::value& v : root.at("traceEvents").as_array()) {
            const json::object& e = v.as_object();
            const std::string name(e.at("name").as_string());
            const bool module = e.at("pid") == kModuleTracePid;
            if (e.at("ph") == "X") slices.push_back(e);
            if (e.at("ph") == "X" && !module && name.rfind("CMD_DELIVER_COMMAND", 0) == 0)
                hostCalls.push_back(e);
            if (e.at("ph") == "X" && !module && name.rfind("CMD_SCHEDULE_TASK", 0) == 0)
                ++registrations;
            if (e.at("ph") == "X" && module && name.rfind("deliver ", 0) == 0)
                dispatches.push_back(e);
            if (module && e.contains("cat")) {
                EXPECT_EQ(e.at("cat"), "call") << name;
            }
            if (name == "host to module" || name == "module to host")
                arrows[e.at("id").as_int64()].push_back(e);
            if (name == "thread_name")
                threads[std::make_pair(e.at("pid").as_int64(), e.at("tid").as_int64())] =
                    std::string(e.at("args").at("name").as_string());
        }
        auto thread = [&](const json::object& e) {
            return threads[std::make_pair(e.at("pid").as_int64(), e.at("tid").as_int64())];
        };
        // The innermost slice that an arrow's end binds to.
        auto boundTo = [&](const json::object& end) {
            const json::object* found = nullptr;
            for (const json::object& s : slices) {
                const int64_t ts = s.at("ts").as_int64();
                if (s.at("pid") == end.at("pid") && s.at("tid") == end.at("tid") &&
                    ts <= end.at("ts").as_int64() &&
                    end.at("ts").as_int64() <= ts + s.at("dur").as_int64() &&
                    (found == nullptr || ts >= found->at("ts").as_int64()))
                    found = &s;
            }
            return found != nullptr ? std::string(found->at("name").as_string()) : std::string();
        };
        int toDispatch = 0, toSubscriber = 0;
        for (const auto& arrow : arrows) {
            ASSERT_EQ(arrow.second.size(), 2u);
            const json::object& from = arrow.second[0];
            const json::object& to = arrow.second[1];
            EXPECT_EQ(from.at("ph"), "s");
            EXPECT_EQ(to.at("ph"), "f");
            EXPECT_LE(from.at("ts").as_int64(), to.at("ts").as_int64());
            const std::string source = boundTo(from), target = boundTo(to);
            if (from.at("name") == "host to module") {
                EXPECT_EQ(from.at("pid"), 1);
                EXPECT_EQ(to.at("pid"), kModuleTracePid);
                EXPECT_EQ(thread(from), thread(to));
                if ((source.rfind("CMD_DELIVER_COMMAND", 0) == 0 &&
                     target.rfind("deliver ", 0) == 0) ||
                    (source.rfind("CMD_SCHEDULE_TASK", 0) == 0 &&
                     target.rfind("schedule task", 0) == 0))
                    ++toDispatch;
            } else {
                EXPECT_EQ(from.at("pid"), kModuleTracePid);
                EXPECT_EQ(to.at("pid"), 1);
                EXPECT_EQ(source.rfind("call ", 0), 0u) << source;
                EXPECT_NE(target.find(" -> "), std::string::npos) << target;
                ++toSubscriber;
            }
        }
        // Joined by time: a machine loaded beyond its cores can move a slice
        // out of the window, so a call may go without its arrow; none is
        // joined to the wrong slice (the names above).
        const int calls = static_cast<int>(hostCalls.size()) + registrations;
        EXPECT_GE(toDispatch, calls - 1) << toDispatch << " of " << calls;
        EXPECT_LE(toDispatch, calls);
        EXPECT_GT(toSubscriber, 0);
        ASSERT_EQ(hostCalls.size(), dispatches.size());
        ASSERT_FALSE(dispatches.empty());
        constexpr int64_t kLayout = 50;  // µs that either layout may move an edge
        for (size_t i = 0; i < dispatches.size(); ++i) {
            const int64_t hostBegin = hostCalls[i].at("ts").as_int64();
            const int64_t hostEnd = hostBegin + hostCalls[i].at("dur").as_int64();
            const int64_t begin = dispatches[i].at("ts").as_int64();
            const int64_t end = begin + dispatches[i].at("dur").as_int64();
            EXPECT_GE(begin, hostBegin - kLayout) << i;
            EXPECT_LE(end, hostEnd + kLayout) << i;
        }
        ASSERT_EQ(RunShell("rm -f '" + dir + "/t.json' '" + dir + "/m.json'"), 0);
    }
    // Without --trace there is nothing to merge into.
    EXPECT_EQ(RunShell("'" BROKER_HOST_PROGRAM "' -q '" BROKER_HOST_EXAMPLES
                       "/quickstart.json' --module-trace '" +
                       dir + "/m.json' 2>/dev/null"),
              2);
    ASSERT_EQ(RunShell("rm -rf '" + dir + "'"), 0);
}

}  // namespace
}  // namespace broker_host
