// Reading scenarios: the places that refusals name, the bounds of numbers in
// both their forms, and what a file that cannot be read says.
#include "broker_host/scenario.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace broker_host {
namespace {

const std::string kHead =
    R"({"commands": {"news": 5000}, "interfaces": [{"name": "a", "module": 10, "interface": 1}], )"
    R"("steps": [)";

// The message of the refusal, or "" when the text is read.
std::string Refusal(const std::string& text) {
    try {
        ParseScenario(text, "t.json");
    } catch (const ScenarioError& e) {
        return e.what();
    }
    return "";
}

Step OnlyStep(const std::string& step) {
    Scenario scenario = ParseScenario(kHead + step + "]}", "t.json");
    EXPECT_EQ(scenario.steps.size(), 1u);
    return scenario.steps.at(0);
}

TEST(ScenarioTest, RefusalsNameTheirPlaceAndTheBoundTheyBreak) {
    struct Case {
        std::string text;
        std::string message;  // the whole message after "t.json: "
    } cases[] = {
        // A key given twice after elements that hold objects and arrays: the
        // index of each array counts those elements too.
        {kHead +
             R"({"deliver": "news", "message": {"type": 1, "values": [{"tag": 1, "u32": 2}]}}, )"
             R"({"subscribe": "a", "ids": [5000, 5001]}, )"
             "{\"note\": \"x\",\n\"note\": \"y\"}]}",
         "steps[2]: key \"note\" given twice (lines 1 and 2)"},
        {kHead +
             R"({"deliver": "news", "message": {"values": [{"tag": 1, "u32": 2}, {"tag": 2, "tag": 3, "u32": 1}]}}]})",
         "steps[0].message.values[1]: key \"tag\" given twice (lines 1 and 1)"},
        {R"({"interfaces": [{"name": "a", "module": 10, "interface": 1, "actions": [{"note": "p"}]}, )"
         R"({"name": "b", "module": 11, "interface": 1, "reply": "r", "reply": "s"}], "steps": []})",
         "interfaces[1]: key \"reply\" given twice (lines 1 and 1)"},
        // Both bounds of every range, in the integer and the fractional form.
        {kHead + R"({"subscribe": "a", "order": -1.0, "ids": ["news"]}]})",
         "steps[0].order: -1 is out of range for an unsigned 32-bit integer (0 to 4294967295)"},
        {kHead + R"({"subscribe": "a", "order": -1, "ids": ["news"]}]})",
         "steps[0].order: -1 is out of range for an unsigned 32-bit integer (0 to 4294967295)"},
        {kHead + R"({"subscribe": "a", "order": 4294967296.0, "ids": ["news"]}]})",
         "steps[0].order: 4294967296 is out of range for an unsigned 32-bit integer (0 to "
         "4294967295)"},
        {kHead + R"({"subscribe": "a", "order": 4294967295.5, "ids": ["news"]}]})",
         "steps[0].order: 4294967295.5 is out of range for an unsigned 32-bit integer (0 to "
         "4294967295)"},
        {kHead + R"({"schedule": "news", "filetime": 9223372036854775808.0}]})",
         "steps[0].filetime: 9.223372036854776E18 is out of range for a positive file time "
         "(100-ns units since 1601)"},
        {kHead + R"({"schedule": "news", "filetime": 9223372036854775808}]})",
         "steps[0].filetime: 9223372036854775808 is out of range for a positive file time "
         "(100-ns units since 1601)"},
        {kHead + R"({"schedule": "news", "filetime": 1E300}]})",
         "steps[0].filetime: 1E300 is out of range for a positive file time (100-ns units since "
         "1601)"},
        {kHead + R"({"schedule": "news", "filetime": -9223372036854775808.0}]})",
         "steps[0].filetime: -9.223372036854776E18 is out of range for a positive file time "
         "(100-ns units since 1601)"},
        {kHead + R"({"schedule": "news", "filetime": 0.0}]})",
         "steps[0].filetime: 0 is out of range for a positive file time (100-ns units since "
         "1601)"},
        {kHead + R"({"schedule": "news", "filetime": 0.5}]})",
         "steps[0].filetime: 0.5 is out of range for a positive file time (100-ns units since "
         "1601)"},
        {kHead + R"({"schedule": "news", "after_ms": 3600000.5}]})",
         "steps[0].after_ms: 3600000.5 is out of range for a delay in milliseconds (1 to "
         "3600000)"},
        {kHead + R"({"schedule": "news", "after_ms": 1.5}]})",
         "steps[0].after_ms: expected a delay in milliseconds (1 to 3600000), got a fractional "
         "number 1.5"},
        {kHead +
             R"({"deliver": "news", "message": {"values": [{"tag": 1, "i32": -2147483649.0}]}}]})",
         "steps[0].message.values[0].i32: -2147483649 is out of range for a signed 32-bit "
         "integer"},
        {kHead + R"({"deliver": "news", "message": {"values": [{"tag": 1, "i32": 2147483648}]}}]})",
         "steps[0].message.values[0].i32: 2147483648 is out of range for a signed 32-bit integer"},
        // A wait for calls names both its command and its count.
        {kHead + R"({"wait_for": {"command": "news"}}]})",
         "steps[0].wait_for: missing field \"calls\""},
        {kHead + R"({"wait_for": {"calls": 2, "task_runs": 1}}]})",
         "steps[0].wait_for: missing field \"command\""},
        // Texts are measured in the bytes that the record holds.
        {kHead + R"({"deliver": "news", "text": ")" + std::string(40, 'x') + R"("}]})",
         "steps[0].text: text of 40 bytes, at most 39 bytes fit"},
        {kHead + R"({"deliver": "news", "text": ")" + std::string(20, 'x') +
             [] {
                 std::string e;
                 for (int i = 0; i < 10; ++i) e += "\xC3\xA9";  // é
                 return e;
             }() +
             R"("}]})",
         "steps[0].text: text of 40 bytes (30 characters in UTF-8), at most 39 bytes fit"},
        {kHead + R"({"schedule": "news", "text": ")" + std::string(35, 'x') + "\xE2\x82\xAC" +
             R"("}]})",
         "steps[0].text: text of 38 bytes (36 characters in UTF-8), at most 36 bytes fit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Refusal(c.text), c.message.empty() ? "" : "t.json: " + c.message);
    }
}

TEST(ScenarioTest, NumbersAtTheirBoundsAreReadInEitherForm) {
    struct Case {
        std::string field;  // of a schedule step
        int64_t value;
    } schedules[] = {
        {R"("filetime": 9223372036854775807)", INT64_MAX},
        // The largest double below 2^63.
        {R"("filetime": 9223372036854774784.0)", 9223372036854774784LL},
        {R"("filetime": 1)", 1},
        {R"("filetime": 1.0)", 1},
        {R"("filetime": 1E0)", 1},
        {R"("after_ms": 3600000.0)", 3600000},
        {R"("at_ms": 0.0)", 0},
    };
    for (const Case& c : schedules) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(OnlyStep(R"({"schedule": "news", )" + c.field + "}").dueValue, c.value);
    }
    EXPECT_EQ(OnlyStep(R"({"subscribe": "a", "order": 4294967295.0, "ids": [0.0]})").order,
              4294967295u);
    const Step put = OnlyStep(
        R"({"deliver": "news", "message": {"values": [{"tag": 1, "i32": -2147483648.0}]}})");
    EXPECT_EQ(put.message.values.at(0).value, 0x80000000u);
    // Exactly 39 bytes fit, whatever the characters.
    std::string accents;
    for (int i = 0; i < 19; ++i) accents += "\xC3\xA9";
    EXPECT_EQ(OnlyStep(R"({"deliver": "news", "text": "x)" + accents + R"("})").text.size(), 39u);
}

TEST(ScenarioTest, AScenarioWithoutANameTakesItsFilesName) {
    EXPECT_EQ(ParseScenario(R"({"steps": []})", "plays/night run.json").name, "night run");
    EXPECT_EQ(ParseScenario(R"({"name": "", "steps": []})", "plain").name, "plain");
    EXPECT_EQ(ParseScenario(R"({"name": "given", "steps": []})", "plays/x.json").name, "given");
}

TEST(ScenarioTest, AFileThatCannotBeReadSaysWhy) {
    char pattern[] = "/tmp/scenario_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    { std::ofstream(dir + "/locked.json") << R"({"steps": []})"; }
    ASSERT_EQ(chmod((dir + "/locked.json").c_str(), 0), 0);
    ASSERT_EQ(symlink("loop.json", (dir + "/loop.json").c_str()), 0);
    struct Case {
        std::string file;
        std::string reason;
    } cases[] = {
        {dir + "/missing.json", "No such file or directory"},
        {dir + "/loop.json", "Too many levels of symbolic links"},
        {dir + "/locked.json/x.json", "Not a directory"},
        {dir + "/locked.json", "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        if (c.reason == "Permission denied" && geteuid() == 0) {
            // A file without permissions is read all the same by root.
            continue;
        }
        try {
            LoadScenario(c.file);
            ADD_FAILURE() << "read";
        } catch (const ScenarioError& e) {
            EXPECT_EQ(std::string(e.what()),
                      c.file + ": cannot read the scenario file (" + c.reason + ")");
        }
    }
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
}  // namespace broker_host
