// The player in this process: the lifecycle of listed modules, when one of
// them fails its Initialize, and actions that nest without end.
#include "broker_host/player.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker_host/scenario.h"
#include "tests/support/message_leak_check.h"

namespace broker_host {
namespace {

using Names = std::vector<std::string>;

const std::string kBroker = BROKER_HOST_BROKER_MODULE;

std::string Listed(const std::string& name, const std::string& file) {
    return R"({"name": ")" + name + R"(", "file": ")" + file + R"("})";
}

const std::string kGreeter = Listed("greeter", BROKER_HOST_GREETER_MODULE);
const std::string kCounter = Listed("counter", BROKER_HOST_TEST_PLUGIN);
const std::string kStubborn = Listed("stubborn", BROKER_HOST_TEST_PLUGIN_REFUSING);

// The lifecycle exports in the order of the log, as "target Export".
Names LifecycleOf(const Report& report) {
    Names order;
    for (const CallLine& line : report.calls) {
        if (line.detail.rfind("Plugin_Interface_", 0) == 0) {
            order.push_back(line.target + " " + line.detail.substr(17));
        }
    }
    return order;
}

Names Short(const Names& lifecycle) {
    Names out;
    for (const std::string& call : lifecycle) {
        const size_t at = call.find("Plugin_Interface_");
        out.push_back(at == std::string::npos ? call : call.substr(0, at) + call.substr(at + 17));
    }
    return out;
}

class PlayerTest : public kivo_msg::testing::MessageLeakCheck {};

TEST_F(PlayerTest, ListedModulesStartInListOrderAndStopInReverse) {
    const Scenario scenario = ParseScenario(
        R"({"modules": [)" + kGreeter + "," + kCounter + R"(], "steps": []})", "listed.json");
    const Report report = Play(scenario, kBroker);
    EXPECT_TRUE(report.ok()) << (report.problems.empty() ? "" : report.problems[0]);
    EXPECT_EQ(LifecycleOf(report),
              (Names{"broker Initialize", "greeter Initialize", "counter Initialize",
                     "broker PostInitialize", "greeter PostInitialize", "counter PostInitialize",
                     "counter PreUninitialize", "greeter PreUninitialize", "broker PreUninitialize",
                     "counter Uninitialize", "greeter Uninitialize", "broker Uninitialize"}));
}

// The module that failed may have started something before it failed: it
// is uninitialised too, first, then the others in reverse, the broker last.
// None of them had a PostInitialize, so none gets a PreUninitialize.
TEST_F(PlayerTest, AModuleWhoseInitializeFailsIsUninitialisedFirstThenTheOthersInReverse) {
    const Scenario scenario = ParseScenario(
        R"({"modules": [)" + kGreeter + "," + kStubborn + R"(], "steps": []})", "refused.json");
    try {
        Play(scenario, kBroker);
        ADD_FAILURE() << "played";
    } catch (const PlayRefused& e) {
        EXPECT_STREQ(e.what(),
                     "modules[1] (\"stubborn\"): Plugin_Interface_Initialize returned "
                     "RC_INITIALIZE_FAILED");
        EXPECT_EQ(Short(e.lifecycle()),
                  (Names{"broker Initialize", "greeter Initialize", "stubborn Initialize",
                         "stubborn Uninitialize", "greeter Uninitialize", "broker Uninitialize"}));
    }
}

// A chain of `n` interfaces: the main step delivers command 100 to the
// first, whose action delivers 101 to the second, and so on; the last
// delivers to nobody. With `loop` the last delivers 100 again.
std::string Chain(size_t n, bool loop = false) {
    std::string interfaces, steps;
    for (size_t i = 0; i < n; ++i) {
        const size_t next = loop && i + 1 == n ? 100 : 101 + i;
        interfaces += std::string(i == 0 ? "" : ", ") + R"({"name": "i)" + std::to_string(i) +
                      R"(", "module": )" + std::to_string(10 + i) +
                      R"(, "interface": 1, "actions": [{"deliver": )" + std::to_string(next) +
                      "}]}";
        steps += R"({"subscribe": "i)" + std::to_string(i) + R"(", "ids": [)" +
                 std::to_string(100 + i) + "]}, ";
    }
    return R"({"interfaces": [)" + interfaces + R"(], "steps": [)" + steps +
           R"({"deliver": 100}, {"note": "never played"}]})";
}

TEST_F(PlayerTest, ActionsNestUpToTheBoundAndADeeperPlayIsRefusedWithTheModuleShutDown) {
    {
        SCOPED_TRACE("as deep as allowed");
        const Report report = Play(ParseScenario(Chain(kMaxActionDepth), "deep.json"), kBroker);
        EXPECT_TRUE(report.ok()) << (report.problems.empty() ? "" : report.problems[0]);
        size_t calls = 0;
        for (const CallLine& line : report.calls)
            calls += line.direction == Direction::ModuleToHost;
        EXPECT_EQ(calls, kMaxActionDepth + 2);  // the chain, and the peer's two
    }
    struct Case {
        std::string scenario;
        std::string message;
    } cases[] = {
        {Chain(kMaxActionDepth + 1),
         "steps[17]: the actions nest more than 16 calls deep (interfaces[0].actions[0], "
         "interfaces[1].actions[0], interfaces[2].actions[0], interfaces[3].actions[0], "
         "interfaces[4].actions[0], interfaces[5].actions[0], interfaces[6].actions[0], "
         "interfaces[7].actions[0], interfaces[8].actions[0], interfaces[9].actions[0], "
         "interfaces[10].actions[0], interfaces[11].actions[0], interfaces[12].actions[0], "
         "interfaces[13].actions[0], interfaces[14].actions[0], interfaces[15].actions[0], "
         "interfaces[16].actions[0]): the play stopped there"},
        {Chain(1, true),
         "steps[1]: the actions nest more than 16 calls deep (interfaces[0].actions[0] 17 "
         "times): the play stopped there"},
        {Chain(2, true),
         "steps[2]: the actions nest more than 16 calls deep (interfaces[0].actions[0] 9 times, "
         "interfaces[1].actions[0] 8 times): the play stopped there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            Play(ParseScenario(c.scenario, "loop.json"), kBroker);
            ADD_FAILURE() << "played";
        } catch (const PlayRefused& e) {
            EXPECT_EQ(e.what(), c.message);
            // Shut down as at the end of a play.
            EXPECT_EQ(Short(e.lifecycle()),
                      (Names{"broker Initialize", "broker PostInitialize", "broker PreUninitialize",
                             "broker Uninitialize"}));
        }
    }
}

}  // namespace
}  // namespace broker_host
