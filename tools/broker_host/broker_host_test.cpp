// broker-host as its users run it: every example played with its JSON report
// checked, bad scenarios refused before anything loads, and the pictures.
//
// The checks hold what a scenario guarantees (who received what, in
// order-key order for synchronous deliveries; each task run once; nothing
// left behind) and leave out what the module is free to vary (which worker
// or delivery thread, and how many of them).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/json.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/file_text.h"
#include "tests/support/shell_run.h"

namespace json = boost::json;

namespace {

const std::string kProgram = BROKER_HOST_PROGRAM;
const std::string kExamples = BROKER_HOST_EXAMPLES;

using broker_testing::ReadFile;

class BrokerHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = broker_testing::MakeScratchFolder("broker_host_test");
        ASSERT_NE(dir_, "");
    }
    void TearDown() override { ASSERT_TRUE(broker_testing::RemoveScratchFolder(dir_)); }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    // Runs broker-host with `args`; returns its exit status, keeps its output.
    int Run(const std::string& args) {
        std::string command =
            "'" + kProgram + "' " + args + " >'" + Path("out") + "' 2>'" + Path("err") + "'";
        const int status = broker_testing::RunShellCommand(command);
        out_ = ReadFile(Path("out"));
        err_ = ReadFile(Path("err"));
        return status;
    }

    json::object PlayExample(const std::string& name) { return Play(kExamples + "/" + name); }

    // Plays a scenario that must end clean and returns its report.
    json::object Play(const std::string& scenario) {
        const int status = Run("'" + scenario + "' --json '" + Path("r.json") + "'");
        EXPECT_EQ(status, 0) << out_ << err_;
        json::value report = json::parse(ReadFile(Path("r.json")));
        const json::object& summary = report.at("summary").as_object();
        EXPECT_EQ(summary.at("handles_held").as_int64(), 0);
        EXPECT_EQ(summary.at("messages_alive").as_int64(), 0);
        EXPECT_EQ(summary.at("shares_alive").as_int64(), 0);
        EXPECT_TRUE(summary.at("balanced").as_bool());
        EXPECT_TRUE(summary.at("problems").as_array().empty()) << summary.at("problems");
        EXPECT_TRUE(report.at("ok").as_bool());
        CheckThreads(report.as_object());
        // Results by name, no raw addresses (wider than a 32-bit code).
        EXPECT_FALSE(std::regex_search(out_, std::regex("0x[0-9A-Fa-f]{9,}"))) << out_;
        return report.as_object();
    }

    // A synchronous delivery calls its subscribers on the thread of the
    // host's call that made it (main, or a subscriber's thread for a call
    // from inside a call); an asynchronous one and a task run on a thread of
    // the module's, never the caller's. Which of its threads, and whether
    // the module keeps delivery threads apart from workers, is its own
    // business: a thread is named after the first call it made.
    static void CheckThreads(const json::object& report) {
        const std::regex moduleThread("(worker|delivery) [0-9]+");
        const json::array& deliveries = report.at("deliveries").as_array();
        std::map<std::string, std::map<int64_t, std::string>> caller;  // kind -> index -> thread
        for (const json::value& v : report.at("calls").as_array()) {
            const json::object& call = v.as_object();
            if (call.at("direction") != "host_to_module") continue;
            for (const char* kind : {"delivery", "task"}) {
                if (call.contains(kind)) {
                    caller[kind][call.at(kind).as_int64()] =
                        std::string(call.at("thread").as_string());
                }
            }
        }
        for (const json::value& v : report.at("calls").as_array()) {
            const json::object& call = v.as_object();
            if (call.at("direction") != "module_to_host") continue;
            const std::string thread(call.at("thread").as_string());
            if (call.contains("task")) {
                EXPECT_TRUE(std::regex_match(thread, moduleThread)) << call;
                EXPECT_NE(thread, caller["task"][call.at("task").as_int64()]) << call;
            } else if (call.contains("delivery")) {
                const int64_t index = call.at("delivery").as_int64();
                const json::object& d = deliveries.at(static_cast<size_t>(index)).as_object();
                if (d.at("mode") == "sync") {
                    EXPECT_EQ(thread, caller["delivery"][index]) << call;
                } else {
                    EXPECT_TRUE(std::regex_match(thread, moduleThread)) << call;
                    EXPECT_NE(thread, caller["delivery"][index]) << call;
                }
            }
        }
    }

    static std::vector<std::string> Strings(const json::value& list) {
        std::vector<std::string> out;
        for (const json::value& v : list.as_array()) out.emplace_back(v.as_string());
        return out;
    }

    std::string dir_;
    std::string out_;
    std::string err_;
};

using Names = std::vector<std::string>;

// The summary's row of a command ID: deliveries, delivery calls, task runs, task calls.
std::vector<int64_t> Counts(const json::object& report, uint32_t command) {
    for (const json::value& row : report.at("summary").at("commands").as_array()) {
        if (row.at("command") == command) {
            return {row.at("deliveries").as_int64(), row.at("delivery_calls").as_int64(),
                    row.at("task_runs").as_int64(), row.at("task_calls").as_int64()};
        }
    }
    return {};
}

TEST_F(BrokerHostTest, QuickstartDeliversInOrderRunsEveryTaskOnceAndEndsClean) {
    json::object report = PlayExample("quickstart.json");
    const json::array& deliveries = report.at("deliveries").as_array();
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[0].at("mode"), "sync");
    EXPECT_EQ(Strings(deliveries[0].at("receivers")), (Names{"logger", "mailer", "archive"}));
    // The caller's reply area as the subscribers left it.
    const json::array& area = deliveries[0].at("reply_area").as_array();
    ASSERT_EQ(area.size(), 3u);
    EXPECT_EQ(area[0], (json::object{{"offset", 0}, {"text", "logged"}}));
    EXPECT_EQ(area[1], (json::object{{"offset", 16}, {"text", "mailed"}}));
    EXPECT_EQ(area[2], (json::object{{"offset", 32}, {"text", "archived"}}));
    EXPECT_EQ(deliveries[1].at("mode"), "async");
    EXPECT_EQ(Strings(deliveries[1].at("receivers")), (Names{"logger", "mailer", "archive"}));

    const json::array& tasks = report.at("tasks").as_array();
    ASSERT_EQ(tasks.size(), 6u);
    for (const json::value& t : tasks) {
        EXPECT_EQ(t.at("runs"), 1) << t;
        EXPECT_EQ(t.at("state"), "ran") << t;
    }
    for (size_t i : {0, 1, 2, 3, 5}) {
        EXPECT_EQ(Strings(tasks[i].at("receivers")), (Names{"logger", "mailer", "archive"}));
        EXPECT_FALSE(tasks[i].at("pulled_forward").as_bool());
        // A timed task never runs before it is due (the clock's grain aside).
        EXPECT_GT(tasks[i].at("lateness_ms").as_double(), -2.0) << tasks[i];
    }
    EXPECT_EQ(tasks[5].at("legacy"), true);
    EXPECT_EQ(Strings(tasks[4].at("receivers")), Names{"logger"});
    EXPECT_TRUE(tasks[4].at("pulled_forward").as_bool());

    // The first enumeration comes right after the registrations: it holds the
    // timed tasks not yet due, in registration order, the digest (a minute
    // away) among them. Nothing is left at the end.
    const json::array& enumerations = report.at("enumerations").as_array();
    ASSERT_EQ(enumerations.size(), 3u);
    std::vector<std::string> stored;
    for (const json::value& t : enumerations[0].at("tasks").as_array()) {
        stored.emplace_back(t.at("text").as_string());
    }
    const Names timed = {"after 100 ms", "after 250 ms", "at 400 ms from the start",
                         "digest in a minute"};
    ASSERT_FALSE(stored.empty());
    ASSERT_LE(stored.size(), timed.size());
    EXPECT_EQ(stored.back(), "digest in a minute");
    EXPECT_TRUE(std::equal(stored.rbegin(), stored.rend(), timed.rbegin())) << stored.size();
    EXPECT_TRUE(enumerations[1].at("tasks").as_array().empty());
    EXPECT_TRUE(enumerations[2].at("tasks").as_array().empty());

    EXPECT_EQ(Counts(report, 5000), (std::vector<int64_t>{2, 6, 0, 0}));
    EXPECT_EQ(Counts(report, 5001), (std::vector<int64_t>{0, 0, 5, 15}));
    EXPECT_EQ(Counts(report, 5002), (std::vector<int64_t>{0, 0, 1, 1}));

    const json::object& lateness = report.at("summary").at("lateness_ms").as_object();
    EXPECT_EQ(lateness.at("count"), 5);
    EXPECT_LE(lateness.at("min").as_double(), lateness.at("median").as_double());
    EXPECT_LE(lateness.at("median").as_double(), lateness.at("p99").as_double());
    EXPECT_LE(lateness.at("p99").as_double(), lateness.at("max").as_double());
    // The text a person reads.
    EXPECT_NE(out_.find("CMD_SUBSCRIBE 34097"), std::string::npos);
    EXPECT_NE(out_.find("-> RC_SUCCESS"), std::string::npos);
    EXPECT_NE(out_.find("handles held: 0"), std::string::npos);
    EXPECT_NE(out_.find("messages alive: 0"), std::string::npos);
}

TEST_F(BrokerHostTest, TheSmallExamplesShowTheirOneBehaviour) {
    {
        SCOPED_TRACE("overwrite");
        json::object report = PlayExample("overwrite.json");
        const json::array& d = report.at("deliveries").as_array();
        ASSERT_EQ(d.size(), 3u);
        EXPECT_EQ(Strings(d[0].at("receivers")), Names{"mailer"});
        EXPECT_EQ(Strings(d[1].at("receivers")), Names{"mailer"});
        EXPECT_EQ(Strings(d[2].at("receivers")), Names{});
        EXPECT_EQ(report.at("summary").at("host_calls").at("get_interface_zero"), 2);
        EXPECT_EQ(Counts(report, 5000), (std::vector<int64_t>{3, 2, 0, 0}));
    }
    {
        SCOPED_TRACE("unsubscribe in delivery");
        json::object report = PlayExample("unsubscribe_in_delivery.json");
        const json::array& d = report.at("deliveries").as_array();
        ASSERT_EQ(d.size(), 3u);
        EXPECT_EQ(Strings(d[0].at("receivers")), (Names{"quitter", "stayer"}));
        EXPECT_EQ(Strings(d[1].at("receivers")), Names{"stayer"});
        EXPECT_EQ(Strings(d[2].at("receivers")), Names{"stayer"});
    }
    {
        SCOPED_TRACE("shutdown with tasks");
        json::object report = PlayExample("shutdown_with_tasks.json");
        const json::array& t = report.at("tasks").as_array();
        ASSERT_EQ(t.size(), 3u);
        EXPECT_EQ(t[0].at("state"), "ran");
        EXPECT_EQ(t[0].at("runs"), 1);
        EXPECT_EQ(t[1].at("state"), "stored at shutdown");
        EXPECT_EQ(t[1].at("runs"), 0);
        EXPECT_EQ(t[2].at("state"), "stored at shutdown");
    }
}

// Every kind of step and interface behaviour in one scenario: calls back into
// the broker from inside a call, deliveries by mode number and through
// interface 42, messages, attached messages, due times, notifications.
TEST_F(BrokerHostTest, EveryKindOfStepAndBehaviourPlays) {
    json::object report = Play(BROKER_HOST_TESTDATA "/features.json");
    const json::array& d = report.at("deliveries").as_array();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].at("mode"), "async");  // mode 65537 is not 1
    EXPECT_EQ(Strings(d[0].at("receivers")), Names{"relay"});
    EXPECT_EQ(d[1].at("step"), "interfaces[0].actions[0]");
    EXPECT_EQ(Strings(d[1].at("receivers")), Names{"echoer"});
    EXPECT_EQ(d[1].at("reply_area"), (json::array{json::object{{"offset", 40}, {"text", "echo"}}}));
    EXPECT_EQ(d[2].at("legacy"), true);  // 124096 is delivered, not scheduled
    EXPECT_EQ(Strings(d[2].at("receivers")), Names{"echoer"});
    EXPECT_EQ(d[2].at("reply_area"), d[1].at("reply_area"));

    const json::array& t = report.at("tasks").as_array();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].at("step"), "interfaces[0].actions[1]");
    // Due in 1601, so due at its registration: late by the run's delay, not
    // by centuries (a minute is far more than any run takes).
    EXPECT_LT(t[2].at("lateness_ms").as_double(), 60000.0) << t[2];
    for (const json::value& task : t) {
        EXPECT_EQ(task.at("runs"), 1) << task;
        EXPECT_EQ(Strings(task.at("receivers")), Names{"echoer"});
    }

    std::vector<std::string> results, replies;
    for (const json::value& n : report.at("notifications").as_array()) {
        results.emplace_back(n.at("result").as_string());
        replies.emplace_back(n.at("reply").as_string());
    }
    EXPECT_EQ(results,
              (Names{"RC_SUCCESS", "RC_SUCCESS", "RC_UNKNOWN_NOTIFICATION", "RC_NULL_REPLY"}));
    EXPECT_EQ(replies[0].rfind("1 nested, type 65559", 0), 0u) << replies[0];
    EXPECT_EQ(replies[1].rfind("1 nested, type 65560", 0), 0u) << replies[1];
    EXPECT_EQ(replies[2], "0 nested");

    // Results by name where they have one, as numbers where not.
    EXPECT_NE(out_.find("-> HOST_NO_TARGET"), std::string::npos);
    EXPECT_NE(out_.find("CMD_PEER_SUBSCRIBE 14099  message type 0: 131372=0, 133073=4, 133074=42  "
                        "-> 0x00000007"),
              std::string::npos)
        << out_;
    EXPECT_NE(out_.find("CMD_SUBSCRIBE_2 34099"), std::string::npos);
    EXPECT_NE(out_.find("with message type 9: 1=1, 2=-2, 3=\"three\""), std::string::npos);
}

TEST_F(BrokerHostTest, BadScenariosGetOneMessageWithTheirPlaceAndLoadNothing) {
    const std::string head =
        R"({"commands": {"news": 5000}, "interfaces": [{"name": "a", "module": 10, "interface": 1}], "steps": [)";
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {head + R"({"deliver": "news", "colour": 1}]})", "steps[0].colour: unknown field"},
        {head + R"({"deliver": "news", "text": 5}]})",
         "steps[0].text: expected a string, got an integer"},
        // Numbers: out of range whatever their form, fractions as written.
        {head + R"({"schedule": "news", "after_ms": -3}]})",
         "steps[0].after_ms: -3 is out of range for a delay in milliseconds (1 to 3600000)"},
        {head + R"({"schedule": "news", "after_ms": 1E23}]})",
         "steps[0].after_ms: 1E23 is out of range for a delay in milliseconds (1 to 3600000)\n"},
        {head + R"({"subscribe": "a", "order": 4294967296, "ids": ["news"]}]})",
         "steps[0].order: 4294967296 is out of range for an unsigned 32-bit integer"},
        {head + R"({"subscribe": "a", "order": 1.5, "ids": ["news"]}]})",
         "steps[0].order: expected an unsigned 32-bit integer (0 to 4294967295), got a "
         "fractional number 1.5\n"},
        {head + R"({"deliver": 5000.25}]})", "got a fractional number 5000.25\n"},
        // Keys given twice, at any depth, with both lines.
        {head + "{\"deliver\": \"news\", \"text\": \"a\",\n\"text\": \"b\"}]}",
         "steps[0]: key \"text\" given twice (lines 1 and 2)"},
        {R"({"name": "x", "steps": [], "name": "y"})",
         "scenario: key \"name\" given twice (lines 1 and 1)"},
        {R"({"commands": {"news": 1, "news": 2}, "steps": []})",
         "scenario.commands: key \"news\" given twice"},
        {R"({"interfaces": [{"name": "a", "module": 10, "interface": 1, "actions": [{"note": "x", "note": "y"}]}], "steps": []})",
         "interfaces[0].actions[0]: key \"note\" given twice"},
        {head + R"({"wait_for": {"task": "steps[0]"}}]})",
         "steps[0].wait_for.task: \"steps[0]\" names no step before steps[0]"},
        {head + R"({"deliver": "news"}, {"wait_for": {"task": "steps[0]"}}]})",
         "steps[1].wait_for.task: \"steps[0]\" schedules no task"},
        {head + R"({"wait_for": {"timeout_ms": 5}}]})",
         "steps[0].wait_for: give \"command\" with \"calls\", \"task_runs\" or \"task\""},
        {head + R"({"deliver": "gossip"}]})", "steps[0].deliver: no command is named \"gossip\""},
        {head + R"({"subscribe": "b", "ids": [1]}]})",
         "steps[0].subscribe: no interface is named \"b\""},
        {head + R"({"deliver": "news"}, {"wait_ms": 1, "schedule": 1}]})",
         "steps[1]: a step does one thing"},
        {R"({"interfaces": [{"name": "a", "module": 10, "interface": 1, "actions": [{"wait_ms": 5}]}], "steps": []})",
         "interfaces[0].actions[0]: a wait_ms step runs on the host's own thread"},
        {R"({"module": "no/such/libmodule.so", "steps": []})",
         "scenario.module: no module file at"},
        {R"({"steps": [}]})", ":1:12: not valid JSON"},
        {R"({"name": "x"})", "scenario: missing field \"steps\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        {
            std::ofstream file(Path("bad.json"));
            file << c.text;
        }
        EXPECT_EQ(Run("'" + Path("bad.json") + "'"), 2);
        EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
        EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
        EXPECT_EQ(out_, "");  // nothing was loaded or played
    }
    {
        std::ofstream file(Path("good.json"));
        file << R"({"steps": []})";
    }
    EXPECT_EQ(Run("--module /no/such/module.so '" + Path("good.json") + "'"), 2);
    EXPECT_NE(err_.find("--module: no module file at /no/such/module.so"), std::string::npos)
        << err_;
    EXPECT_EQ(Run("--frobnicate '" + Path("good.json") + "'"), 2);
    EXPECT_NE(err_.find("frobnicate"), std::string::npos) << err_;
}

// Every refusal of the command line or of what it names: exit 2, one line on
// standard error, nothing on standard output (nothing was played), and no
// output file left behind.
TEST_F(BrokerHostTest, BadPathsAreRefusedBeforeAnythingIsPlayed) {
    {
        std::ofstream file(Path("good.json"));
        file << R"({"steps": []})";
        std::ofstream text(Path("notes.txt"));
        text << "not a module\n";
        std::ofstream bad(Path("text_module.json"));
        bad << R"({"module": "notes.txt", "steps": []})";
        std::ofstream lib(Path("lib_module.json"));
        lib << R"({"module": ")" BROKER_HOST_FOREIGN_LIBRARY R"(", "steps": []})";
    }
    const std::string good = " '" + Path("good.json") + "'";
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {"'" + dir_ + "'", dir_ + " is a directory, not a scenario file"},
        {"--svg '" + Path("missing/t.svg") + "'" + good,
         "--svg: no folder " + Path("missing") + " for " + Path("missing/t.svg")},
        {"--trace '" + Path("missing/t.json") + "'" + good, "--trace: no folder"},
        {"--json '" + dir_ + "'" + good, "--json: " + dir_ + " is a directory"},
        {"--png -" + good, "--png: a picture goes to a file, not to \"-\""},
        {"--json - --trace -" + good, "--trace: standard output (\"-\") is taken by --json"},
        {"--module '" + Path("notes.txt") + "'" + good, "--module: cannot load module"},
        {"--module " BROKER_HOST_FOREIGN_LIBRARY + good,
         "--module: module '" BROKER_HOST_FOREIGN_LIBRARY "' lacks the exports"},
        {"'" + Path("text_module.json") + "'",
         Path("text_module.json") + ": scenario.module: cannot load module"},
        {"'" + Path("lib_module.json") + "' --json '" + Path("r.json") + "'",
         Path("lib_module.json") + ": scenario.module: module '" BROKER_HOST_FOREIGN_LIBRARY
                                   "' lacks the exports"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(Run(c.args), 2);
        EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
        EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
        EXPECT_EQ(out_, "");
        EXPECT_FALSE(broker_testing::PathExists(Path("r.json")));
    }
}

// Where cairo is at hand the timeline is drawn as PNG; a build without it
// refuses --png before anything is played: exit 2, one line, no file.
TEST_F(BrokerHostTest, APngIsDrawnOrRefusedBeforeThePlay) {
    const int status = Run("-q '" + kExamples + "/overwrite.json' --png '" + Path("t.png") + "'");
    if (BROKER_HOST_DRAWS_PNG) {
        EXPECT_EQ(status, 0) << err_;
        EXPECT_EQ(ReadFile(Path("t.png")).substr(0, 4), "\x89PNG");
    } else {
        EXPECT_EQ(status, 2);
        EXPECT_EQ(err_,
                  "broker-host: --png: this broker-host draws no PNG (built without cairo); "
                  "--svg draws the timeline\n");
        EXPECT_EQ(out_, "");
        EXPECT_FALSE(broker_testing::PathExists(Path("t.png")));
    }
}

// With --json - the report is the only thing on standard output; the text
// for people goes to standard error.
TEST_F(BrokerHostTest, JsonToStandardOutputLeavesTheTextToStandardError) {
    ASSERT_EQ(Run("--json - -q '" + kExamples + "/overwrite.json'"), 0) << err_;
    json::value report = json::parse(out_);
    EXPECT_TRUE(report.at("ok").as_bool());
    EXPECT_NE(err_.find("Summary"), std::string::npos) << err_;
    EXPECT_NE(err_.find("OK"), std::string::npos) << err_;
}

// Interface 42 takes IDs of 41's too: the call is labelled by the interface
// the step used. A legacy task's text is what its subscriber received (the
// translator's cut), not what the host sent.
TEST_F(BrokerHostTest, LegacyStepsAreShownAsTheyCrossed) {
    {
        std::ofstream file(Path("legacy.json"));
        file
            << R"({"commands": {"news": 5000}, "interfaces": [{"name": "a", "module": 10, "interface": 1}],
  "steps": [{"subscribe": "a", "ids": ["news"]},
            {"legacy": 34101, "command": "news", "text": "through 42"},
            {"legacy": 24106, "command": "news", "text": "abc\u0000def"},
            {"legacy": 124098, "command": "news", "text": "0123456789abcdefghijklmnopqrstuvwxyzABC"},
            {"wait_for": {"task_runs": 2}},
            {"unsubscribe": "a", "ids": ["news"]}]})";
    }
    json::object report = Play(Path("legacy.json"));
    bool seen = false;
    for (const json::value& call : report.at("calls").as_array()) {
        if (call.as_object().if_contains("step") == nullptr || call.at("step") != "steps[1]") {
            continue;
        }
        EXPECT_EQ(call.at("target"), "broker 42") << call;
        seen = true;
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(std::regex_search(out_, std::regex("host -> broker 42 +legacy 34101"))) << out_;
    const json::array& tasks = report.at("tasks").as_array();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].at("text"), "abc");
    EXPECT_EQ(tasks[1].at("text"), "0123456789abcdefghijklmnopqrstuvwxyz");
}

// A task run that reaches nobody makes no host call; wait_for sees it finish
// all the same, by a step's own task or by a count of runs.
TEST_F(BrokerHostTest, WaitForSeesTaskRunsThatReachNobody) {
    const std::string steps =
        R"({"steps": [{"schedule": 5000, "after_ms": 30, "text": "timed"},
            {"legacy": 24106, "command": 5000, "text": "legacy"},
            {"wait_for": {"task": "steps[0]"}},
            {"wait_for": {"task": "steps[1]", "task_runs": 2}},
            {"enumerate": true})";
    {
        std::ofstream file(Path("nobody.json"));
        file << steps << "]}";
        std::ofstream late(Path("late.json"));
        late << steps << R"(, {"wait_for": {"task_runs": 3, "timeout_ms": 20}}]})";
    }
    json::object report = Play(Path("nobody.json"));
    // The timed task was not due at the enumeration had the wait not waited.
    EXPECT_TRUE(report.at("enumerations").at(0).at("tasks").as_array().empty());
    for (const json::value& task : report.at("tasks").as_array()) {
        EXPECT_EQ(task.at("state"), "ran, reached nobody") << task;
        EXPECT_EQ(task.at("finished"), true) << task;
        EXPECT_EQ(task.at("runs"), 0) << task;
    }
    EXPECT_EQ(Run("-q '" + Path("late.json") + "'"), 1);
    EXPECT_NE(out_.find("problem: steps[5]: 3 task runs did not finish within 20 ms (2 did)"),
              std::string::npos)
        << out_;
}

TEST_F(BrokerHostTest, HelpNamesEveryOption) {
    EXPECT_EQ(Run("--help"), 0);
    for (const char* option : {"--module", "--json", "--svg", "--png", "--trace", "--quiet"}) {
        EXPECT_NE(out_.find(option), std::string::npos) << option;
    }
}

TEST_F(BrokerHostTest, AModuleThatIsNotTheBrokerIsReportedNotCrashedOn) {
    EXPECT_EQ(Run("--module '" BROKER_HOST_TEST_PLUGIN "' '" + kExamples + "/overwrite.json' -q"),
              1);
    EXPECT_NE(out_.find("the module hands out no interface 41"), std::string::npos) << out_;
}

// At the quickstart's scale a synchronous call and an asynchronous one of
// the same lane lie within a pixel: their marks must both stay visible. The
// SVG's words are text, so that a reader can search them.
TEST_F(BrokerHostTest, TheSvgTimelineKeepsItsTextAndNoMarkHidesAnother) {
    ASSERT_EQ(Run("-q '" + kExamples + "/quickstart.json' --svg '" + Path("t.svg") + "'"), 0)
        << out_ << err_;
    boost::property_tree::ptree svg;
    ASSERT_NO_THROW(boost::property_tree::read_xml(Path("t.svg"), svg));
    struct Mark {
        std::string kind;
        int lane;
        double x, y, r;
    };
    std::vector<Mark> marks;
    std::vector<std::string> texts;
    for (const auto& child : svg.get_child("svg")) {
        if (child.first == "text") texts.push_back(child.second.data());
        if (child.first != "circle") continue;
        const std::string kind = child.second.get<std::string>("<xmlattr>.class", "");
        if (kind.rfind("call ", 0) != 0) continue;
        marks.push_back({kind, child.second.get<int>("<xmlattr>.data-lane"),
                         child.second.get<double>("<xmlattr>.cx"),
                         child.second.get<double>("<xmlattr>.cy"),
                         child.second.get<double>("<xmlattr>.r")});
    }
    for (const char* text : {"broker-host: quickstart", "logger (10, 1)", "archive (12, 1)",
                             "\"digest in a minute\"", "worker thread"}) {
        EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << text;
    }
    std::set<std::string> kinds;
    for (const Mark& m : marks) kinds.insert(m.kind);
    EXPECT_EQ(kinds, (std::set<std::string>{"call main", "call delivery", "call worker"}));
    for (size_t i = 0; i < marks.size(); ++i) {
        for (size_t j = i + 1; j < marks.size(); ++j) {
            const Mark& a = marks[i];
            const Mark& b = marks[j];
            if (a.kind == b.kind || a.lane != b.lane) continue;
            EXPECT_GE(std::hypot(a.x - b.x, a.y - b.y), a.r + b.r)
                << a.kind << " and " << b.kind << " in lane " << a.lane << " at x " << a.x;
        }
    }
}

// --- Modules beside the broker ------------------------------------------------

// The file of a scenario's first listed module.
std::string ModuleFile(const std::string& scenario) {
    return std::string(json::parse(ReadFile(scenario)).at("modules").at(0).at("file").as_string());
}

// The lifecycle exports in the order of the log, as "target export".
Names LifecycleOrder(const json::object& report) {
    Names order;
    for (const json::value& v : report.at("calls").as_array()) {
        const std::string detail(v.at("detail").as_string());
        if (detail.rfind("Plugin_Interface_", 0) == 0 && detail.find("OnNotify") == detail.npos) {
            order.push_back(std::string(v.at("target").as_string()) + " " + detail.substr(17));
        }
    }
    return order;
}

TEST_F(BrokerHostTest, TheGreeterSubscribesItselfRepliesAndRunsItsOwnTask) {
    json::object report = Play(BROKER_HOST_GREETER_SCENARIO);
    ASSERT_EQ(report.at("modules").as_array().size(), 1u);
    EXPECT_EQ(report.at("modules").at(0).at("name"), "greeter");
    EXPECT_EQ(report.at("modules").at(0).at("id"), 500);
    EXPECT_EQ(LifecycleOrder(report),
              (Names{"broker Initialize", "greeter Initialize", "broker PostInitialize",
                     "greeter PostInitialize", "greeter PreUninitialize", "broker PreUninitialize",
                     "greeter Uninitialize", "broker Uninitialize"}));

    // What the greeter sent to the broker through the host, from its own code.
    Names sent;
    for (const json::value& v : report.at("calls").as_array()) {
        if (v.as_object().if_contains("from") == nullptr) continue;
        EXPECT_EQ(v.at("from"), "greeter") << v;
        EXPECT_EQ(v.at("target"), "broker 41") << v;
        EXPECT_EQ(v.at("result"), "RC_SUCCESS") << v;
        sent.emplace_back(v.at("command_label").as_string());
    }
    EXPECT_EQ(sent,
              (Names{"CMD_SUBSCRIBE 34097", "CMD_SCHEDULE_TASK 34102", "CMD_UNSUBSCRIBE 34098"}));

    // The delivery reached the logger (order 5), then the greeter (order 20),
    // whose reply is in the caller's area beside the logger's.
    const json::array& deliveries = report.at("deliveries").as_array();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(Strings(deliveries[0].at("receivers")), (Names{"logger", "greeter"}));
    EXPECT_EQ(deliveries[0].at("reply_area"),
              (json::array{json::object{{"offset", 0}, {"text", "hello, Ada"}},
                           json::object{{"offset", 40}, {"text", "logged"}}}));

    // Its task is reported like the host's own, and ran once on a worker.
    const json::array& tasks = report.at("tasks").as_array();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].at("step"), "greeter");
    EXPECT_EQ(tasks[0].at("text"), "follow-up");
    EXPECT_EQ(tasks[0].at("due"), "after 20 ms");
    EXPECT_EQ(tasks[0].at("state"), "ran");
    EXPECT_EQ(tasks[0].at("runs"), 1);
    EXPECT_EQ(Strings(tasks[0].at("receivers")), Names{"greeter"});
    EXPECT_EQ(Counts(report, 7001), (std::vector<int64_t>{0, 0, 1, 1}));
    EXPECT_NE(std::find(report.at("lanes").as_array().begin(), report.at("lanes").as_array().end(),
                        json::value("greeter (500, 1)")),
              report.at("lanes").as_array().end());

    // The text names who called whom.
    EXPECT_NE(out_.find("greeter -> broker 41"), std::string::npos) << out_;
    EXPECT_NE(out_.find("broker -> greeter (500, 1)"), std::string::npos) << out_;
}

TEST_F(BrokerHostTest, AModuleThatCannotTakePartIsRefusedAndNothingStaysLoaded) {
    {
        std::ofstream text(Path("notes.so"));
        text << "not a module\n";
    }
    const std::string greeter = ModuleFile(BROKER_HOST_GREETER_SCENARIO);
    auto listed = [](const std::string& name, const std::string& file) {
        return R"({"name": ")" + name + R"(", "file": ")" + file + R"("})";
    };
    // The scenario offers an interface of module 10 (or of 99, the counting
    // module's ID, where `counter` is set).
    struct Case {
        std::string modules;
        std::string message;
        bool counter = false;
    } cases[] = {
        {listed("gone", "/no/such/libgone.so"), "modules[0].file: no module file at"},
        {listed("notes", Path("notes.so")), "modules[0] (\"notes\"): cannot load module"},
        {listed("half", BROKER_HOST_TEST_PLUGIN_INCOMPLETE),
         "modules[0] (\"half\"): module '" BROKER_HOST_TEST_PLUGIN_INCOMPLETE
         "' lacks the exports Plugin_Interface_OnNotify, Plugin_Interface_Release"},
        {listed("greeter", greeter) + "," + listed("twin", greeter),
         "modules[1] (\"twin\"): module ID 500 is that of modules[0] (\"greeter\")"},
        {listed("counter", BROKER_HOST_TEST_PLUGIN),
         "modules[0] (\"counter\"): module ID 99 is that of interfaces[0] (\"a\")", true},
        {listed("greeter", greeter) + "," + listed("stubborn", BROKER_HOST_TEST_PLUGIN_REFUSING),
         "modules[1] (\"stubborn\"): Plugin_Interface_Initialize returned RC_INITIALIZE_FAILED"},
        {listed("greeter", greeter) + "," + listed("greeter", greeter),
         "modules[1].name: \"greeter\" names modules[0] already"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modules);
        {
            std::ofstream file(Path("modules.json"));
            file << R"({"interfaces": [{"name": "a", "interface": 1, "module": )"
                 << (c.counter ? 99 : 10) << R"(}], "modules": [)" << c.modules
                 << R"(], "steps": []})";
        }
        EXPECT_EQ(Run("'" + Path("modules.json") + "'"), 2);
        EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
        EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
        EXPECT_EQ(out_, "");
    }
    // The broker's own ID: here the main module is the counting module.
    {
        std::ofstream file(Path("modules.json"));
        file << R"({"modules": [)" << listed("counter", BROKER_HOST_TEST_PLUGIN)
             << R"(], "steps": []})";
    }
    EXPECT_EQ(Run("--module '" BROKER_HOST_TEST_PLUGIN "' '" + Path("modules.json") + "'"), 2);
    EXPECT_NE(err_.find("modules[0] (\"counter\"): module ID 99 is that of the broker"),
              std::string::npos)
        << err_;
}

}  // namespace
