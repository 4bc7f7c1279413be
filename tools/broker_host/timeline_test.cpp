// The timeline's geometry, read back from the SVG as XML: a busy start
// gets room on the axis, no mark covers another (marks too close stand as
// one with their count), every call is counted once in its lane, and
// every mark says what it is. Reports built by hand; the PNG has the SVG's
// size.
#include "broker_host/timeline.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/file_text.h"
#include "tests/support/shell_run.h"

namespace pt = boost::property_tree;

namespace broker_host {
namespace {

// The drawing libraries' caches go once every test has drawn.
class DrawingCaches : public ::testing::Environment {
  public:
    void TearDown() override { ReleaseDrawingCaches(); }
};
const ::testing::Environment* const kCaches =
    ::testing::AddGlobalTestEnvironment(new DrawingCaches);

using broker_testing::ReadFile;

// A mark of the picture as its element gives it: its box, what it stands
// for, its tooltip.
struct Drawn {
    std::string kind;
    int lane = -1;
    int count = 1;
    double x = 0, y = 0, half = 0;  // centre, half the box's side
    std::string title;
};

struct Picture {
    pt::ptree svg;
    std::vector<Drawn> marks;
    std::vector<std::string> texts;
};

class TimelineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = broker_testing::MakeScratchFolder("timeline_test");
        ASSERT_NE(dir_, "");
    }
    void TearDown() override { ASSERT_TRUE(broker_testing::RemoveScratchFolder(dir_)); }

    // The report's SVG, parsed; a file that is not well-formed XML fails.
    // The parser takes a bare '&' as text, so the references are checked
    // here: each '&' opens one of XML's.
    Picture Svg(const Report& report) {
        Picture picture;
        std::string error;
        const std::string path = dir_ + "/t.svg";
        EXPECT_TRUE(WriteTimelineSvg(report, path, &error)) << error;
        const std::string text = ReadFile(path);
        const std::regex reference("&(amp|lt|gt|quot|apos|#[0-9]+|#x[0-9A-Fa-f]+);");
        for (size_t at = text.find('&'); at != std::string::npos; at = text.find('&', at + 1)) {
            EXPECT_TRUE(std::regex_search(text.begin() + at, text.end(), reference,
                                          std::regex_constants::match_continuous))
                << "not a reference: " << text.substr(at, 20);
        }
        try {
            pt::read_xml(path, picture.svg);
        } catch (const pt::xml_parser_error& e) {
            ADD_FAILURE() << "not well-formed XML: " << e.what();
            return picture;
        }
        for (const auto& child : picture.svg.get_child("svg")) {
            if (child.first == "text") picture.texts.push_back(child.second.data());
            const std::string kind = child.second.get<std::string>("<xmlattr>.class", "");
            if (kind.empty()) continue;
            Drawn mark;
            mark.kind = kind;
            mark.lane = child.second.get<int>("<xmlattr>.data-lane", -1);
            mark.count = child.second.get<int>("<xmlattr>.data-count", 1);
            mark.title = child.second.get<std::string>("title", "");
            if (child.first == "circle") {
                mark.x = child.second.get<double>("<xmlattr>.cx");
                mark.y = child.second.get<double>("<xmlattr>.cy");
                mark.half = child.second.get<double>("<xmlattr>.r");
            } else if (child.first == "rect") {
                mark.half = child.second.get<double>("<xmlattr>.width") / 2;
                mark.x = child.second.get<double>("<xmlattr>.x") + mark.half;
                mark.y = child.second.get<double>("<xmlattr>.y") + mark.half;
            }
            picture.marks.push_back(mark);
        }
        return picture;
    }

    std::string dir_;
};

CallLine Call(double ms, const std::string& thread, Direction direction, int lane,
              const std::string& label) {
    CallLine line;
    line.ms = ms;
    line.durMs = 0.005;
    line.thread = thread;
    line.direction = direction;
    line.lane = lane;
    line.target = lane >= 0 ? "lane " + std::to_string(lane) : "broker 41";
    line.commandLabel = label;
    line.hasResult = direction != Direction::NoInterface;
    return line;
}

bool IsCall(const Drawn& mark) {
    return mark.kind.rfind("call ", 0) == 0 || mark.kind == "no-interface";
}

// Fifty tasks at once in the first 1.3 ms, each run by a worker with three
// receivers, beside a delivery and a failed look-up; then a task after
// 100 ms and the shutdown at 400 ms. Names carry '&', which XML escapes.
Report BusyStart() {
    Report r;
    r.scenario = "fifty & more";
    r.lanes = {"a & b (10, 1)", "c (11, 1)", "d (12, 1)"};
    for (int i = 0; i < 50; ++i) {
        const double at = 0.3 + 0.02 * i;
        CallLine schedule = Call(at, "main", Direction::HostToModule, -1, "CMD_SCHEDULE_TASK");
        schedule.task = i;
        r.calls.push_back(schedule);
        for (int lane = 0; lane < 3; ++lane) {
            CallLine run = Call(at + 0.05 + 0.001 * lane, "worker " + std::to_string(i % 4 + 1),
                                Direction::ModuleToHost, lane, "reminder 5001");
            run.task = i;
            r.calls.push_back(run);
        }
        TaskReport task;
        task.where = "steps[" + std::to_string(i) + "]";
        task.text = i == 0 ? "R&D" : "at once";
        task.dueLabel = "at once";
        task.scheduledMs = task.dueMs = at;
        task.ranMs = at + 0.05;
        task.runs = 1;
        task.state = "ran";
        r.tasks.push_back(task);
    }
    r.calls.push_back(Call(0.5, "delivery 1", Direction::NoInterface, 0, ""));
    r.calls.push_back(Call(0.5, "delivery 1", Direction::ModuleToHost, 1, "news 5000"));
    r.calls.push_back(Call(100.3, "worker 1", Direction::ModuleToHost, 0, "reminder 5001"));
    r.calls.push_back(Call(400.0, "main", Direction::HostToModule, -1, "CMD_UNSUBSCRIBE"));
    for (int i = 0; i < 3; ++i) {
        r.calls.push_back(Call(400.1, "main", Direction::HostToModule, -1, "Uninitialize"));
    }
    std::stable_sort(r.calls.begin(), r.calls.end(),
                     [](const CallLine& a, const CallLine& b) { return a.ms < b.ms; });
    r.endMs = 400.5;
    return r;
}

TEST_F(TimelineTest, TheBusyStartGetsRoomAndNoMarkCoversAnother) {
    const Report report = BusyStart();
    const Picture picture = Svg(report);
    ASSERT_FALSE(picture.marks.empty());

    // Each call is counted once, in its lane; every mark has a tooltip.
    std::map<int, int> expected, counted;
    for (const CallLine& call : report.calls) {
        ++expected[call.direction == Direction::HostToModule ? 0 : call.lane + 1];
    }
    std::vector<Drawn> calls;
    for (const Drawn& mark : picture.marks) {
        EXPECT_FALSE(mark.title.empty()) << mark.kind << " at " << mark.x;
        if (!IsCall(mark)) continue;
        counted[mark.lane] += mark.count;
        calls.push_back(mark);
        if (mark.lane == 0) {
            EXPECT_EQ(mark.kind, "call main");
        }
    }
    EXPECT_EQ(counted, expected);

    // No two marks of a lane overlap.
    for (size_t i = 0; i < calls.size(); ++i) {
        for (size_t j = i + 1; j < calls.size(); ++j) {
            const Drawn& a = calls[i];
            const Drawn& b = calls[j];
            if (a.lane != b.lane) continue;
            const double reach = a.half + b.half - 1e-6;
            EXPECT_FALSE(std::fabs(a.x - b.x) < reach && std::fabs(a.y - b.y) < reach)
                << a.kind << " (" << a.count << ") at " << a.x << "," << a.y << " and " << b.kind
                << " (" << b.count << ") at " << b.x << "," << b.y << " in lane " << a.lane;
        }
    }

    // The start holds 50 schedule calls 20 us apart: they spread over much
    // of the plot, before the marks of 100 ms and 400 ms.
    double startLeft = 1e9, startRight = 0, later = 1e9;
    for (const Drawn& mark : calls) {
        if (mark.title.find("  CMD_SCHEDULE_TASK") != std::string::npos) {
            startLeft = std::min(startLeft, mark.x);
            startRight = std::max(startRight, mark.x);
        } else if (mark.title.rfind("100.300 ms", 0) == 0) {
            later = mark.x;
        }
    }
    EXPECT_GE(startRight - startLeft, 150);
    EXPECT_GT(later, startRight);
    EXPECT_NE(
        std::find(picture.texts.begin(), picture.texts.end(), "ms (the first 2 ms drawn wider)"),
        picture.texts.end());

    // The tasks' marks, and the legend of a dot inside a diamond.
    EXPECT_EQ(std::count_if(picture.marks.begin(), picture.marks.end(),
                            [](const Drawn& m) { return m.kind == "due"; }),
              50);
    bool legend = false;
    for (const std::string& text : picture.texts) {
        legend = legend || text.find("a dot inside its diamond") != std::string::npos;
    }
    EXPECT_TRUE(legend);
}

// Calls spread evenly: one linear axis from 0 to the end, no break.
TEST_F(TimelineTest, APlayWithoutABusyStartKeepsOneLinearAxis) {
    Report report;
    report.lanes = {"logger (10, 1)"};
    for (int i = 0; i < 10; ++i) {
        report.calls.push_back(Call(40.0 * i, "main", Direction::HostToModule, -1, "CMD"));
    }
    report.endMs = 400;
    const Picture picture = Svg(report);
    ASSERT_EQ(picture.marks.size(), 10u);
    for (size_t i = 0; i < picture.marks.size(); ++i) {
        EXPECT_NEAR(picture.marks[i].x, 200 + 770 * (40.0 * i) / 400, 0.01) << i;
    }
    for (const std::string& text : picture.texts) {
        EXPECT_EQ(text.find("drawn wider"), std::string::npos);
    }
}

uint32_t BigEndian(const std::string& bytes, size_t at) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3]));
}

// 1000 wide; 80 + 36 per lane (the calls into the modules' and three
// interfaces), 24 + 18 per task.
TEST_F(TimelineTest, TheSvgAndThePngHaveTheStatedSize) {
    const Report report = BusyStart();
    const uint32_t width = 1000, height = 80 + 36 * 4 + 24 + 18 * 50;
    const TimelineSize size = TimelineSizeOf(report);
    EXPECT_EQ(size.width, static_cast<int>(width));
    EXPECT_EQ(size.height, static_cast<int>(height));

    const Picture picture = Svg(report);
    EXPECT_EQ(picture.svg.get<std::string>("svg.<xmlattr>.viewBox", ""),
              "0 0 " + std::to_string(width) + " " + std::to_string(height));

    std::string error;
    if (!CanDrawPng()) {
        // A build without cairo says so and writes nothing.
        EXPECT_FALSE(WriteTimelinePng(report, dir_ + "/t.png", &error));
        EXPECT_NE(error.find("no cairo"), std::string::npos) << error;
        EXPECT_FALSE(broker_testing::PathExists(dir_ + "/t.png"));
        return;
    }
    ASSERT_TRUE(WriteTimelinePng(report, dir_ + "/t.png", &error)) << error;
    const std::string png = ReadFile(dir_ + "/t.png");
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(BigEndian(png, 16), width);
    EXPECT_EQ(BigEndian(png, 20), height);
    EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
}

}  // namespace
}  // namespace broker_host
