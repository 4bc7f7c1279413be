// The report's figures from a fixed record of a play: task runs at known
// times, a task pulled forward, one whose due time had passed, notes among
// the calls. What the text and the JSON say of them.
#include "broker_host/report.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "broker_host/report_builder.h"
#include "broker_host/scenario.h"

namespace json = boost::json;

namespace broker_host {
namespace {

using Clock = std::chrono::steady_clock;

class ReportTest : public ::testing::Test {
  protected:
    ReportTest() {
        std::thread worker([this] { worker_ = std::this_thread::get_id(); });
        worker.join();
        record_.start = Clock::now();
        record_.mainThread = std::this_thread::get_id();
        record_.report.lanes = {"a (10, 1)"};
        record_.receivers = {"a"};
    }

    Clock::time_point At(double ms) const {
        return record_.start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double, std::milli>(ms));
    }

    // A task of command 7, and its run's one call at `ranMs`.
    void Task(double scheduledMs, double dueMs, double ranMs) {
        TaskReport task;
        task.where = "steps[" + std::to_string(record_.report.tasks.size()) + "]";
        task.command = 7;
        task.scheduledMs = scheduledMs;
        task.dueMs = dueMs;
        const int index = static_cast<int>(record_.report.tasks.size());
        record_.report.tasks.push_back(task);
        PlayEvent run;
        run.time = run.end = At(ranMs);
        run.order = order_++;
        run.thread = worker_;
        run.input = &inputs_[index];
        run.line.direction = Direction::ModuleToHost;
        run.line.lane = 0;
        run.line.command = 7;
        run.line.commandLabel = "7";
        run.line.task = index;
        record_.events.push_back(run);
    }

    void Line(Direction direction, double ms) {
        PlayEvent event;
        event.time = event.end = At(ms);
        event.order = order_++;
        event.thread = record_.mainThread;
        event.line.direction = direction;
        event.line.detail = "x";
        record_.events.push_back(event);
    }

    std::string Text(const Report& report) {
        char* buffer = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&buffer, &size);
        PrintReport(report, out, true);
        fclose(out);
        std::string text(buffer, size);
        free(buffer);
        return text;
    }

    Scenario scenario_;
    PlayRecord record_;
    std::thread::id worker_;
    uint64_t order_ = 0;
    int inputs_[16] = {};
};

TEST_F(ReportTest,
       LatenessFiguresLeaveOutTasksPulledForwardAndCountAPastDueTimeFromItsRegistration) {
    // Seven tasks due at their registration, late by 0.5 to 6 ms, in no order.
    for (double late : {4.0, 1.0, 6.0, 2.0, 5.0, 3.0}) Task(10, 10, 10 + late);
    // Due in 1601: due at its registration at 20 ms.
    Task(20, -13443428094495.2, 20.5);
    // Due in a minute, run at 30 ms by a run-now at 29 ms.
    Task(25, 60025, 30);
    record_.runNows.push_back({29.0, {7}});
    Line(Direction::Note, 0);
    Line(Direction::HostToModule, 1);
    Line(Direction::Note, 2);

    const Report report = BuildReport(scenario_, record_);
    // Nearest rank of 7 samples: the median is the 4th, the 99th percentile the 7th.
    EXPECT_EQ(report.lateness.count, 7u);
    EXPECT_NEAR(report.lateness.min, 0.5, 1e-6);
    EXPECT_NEAR(report.lateness.median, 3.0, 1e-6);
    EXPECT_NEAR(report.lateness.p99, 6.0, 1e-6);
    EXPECT_NEAR(report.lateness.max, 6.0, 1e-6);

    const TaskReport& past = report.tasks.at(6);
    EXPECT_TRUE(past.duePassed);
    EXPECT_NEAR(past.dueMs, 20.0, 1e-6);
    EXPECT_NEAR(past.latenessMs, 0.5, 1e-6);
    const TaskReport& pulled = report.tasks.at(7);
    EXPECT_TRUE(pulled.pulledForward);
    EXPECT_NEAR(pulled.dueMs, 60025.0, 1e-6);

    json::value parsed = json::parse(ReportJson(report));
    const json::array& tasks = parsed.at("tasks").as_array();
    EXPECT_EQ(tasks.at(6).at("due_passed"), true);
    EXPECT_NEAR(tasks.at(6).at("due_ms").as_double(), 20.0, 1e-6);
    EXPECT_FALSE(tasks.at(7).as_object().contains("lateness_ms")) << tasks.at(7);
    EXPECT_NEAR(tasks.at(7).at("ran_ms").as_double(), 30.0, 1e-6);
    EXPECT_EQ(parsed.at("summary").at("lateness_ms").at("count"), 7);

    const std::string text = Text(report);
    // Nine calls crossed the host; the two notes are not calls.
    EXPECT_NE(text.find("Calls across the host (9), in time order:"), std::string::npos) << text;
    EXPECT_NE(text.find("due 20.0 ms (already past at its registration), ran 20.5 ms, late 0.5 ms"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("due 60025.0 ms, ran 30.0 ms (pulled forward by a run-now)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("median 3.00 ms, p99 6.00 ms"), std::string::npos) << text;
}

TEST_F(ReportTest, PercentilesOfFewSamplesAreSamplesOfTheirOwn) {
    struct Case {
        std::vector<double> lateness;
        double median, p99;
    } cases[] = {
        {{7.0}, 7.0, 7.0},
        {{2.0, 1.0}, 1.0, 2.0},
        {{1.0, 2.0, 3.0}, 2.0, 3.0},
        {{4.0, 3.0, 2.0, 1.0}, 2.0, 4.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lateness.size());
        record_.report.tasks.clear();
        record_.events.clear();
        for (double late : c.lateness) Task(0, 0, late);
        const Report report = BuildReport(scenario_, record_);
        EXPECT_NEAR(report.lateness.median, c.median, 1e-6);
        EXPECT_NEAR(report.lateness.p99, c.p99, 1e-6);
    }
}

}  // namespace
}  // namespace broker_host
