// The spin budget on a clock of the test's own: one spinner at a time, no
// spin on small or fully loaded machines, and a back-off after each lost
// spin that doubles and ends with a win.
#include "framework/core/broker/core/spin_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace broker {
namespace {

constexpr int64_t kMs = 1000 * 1000;

int g_runnable = 1;
int g_reads = 0;
int Runnable() {
    ++g_reads;
    return g_runnable;
}

class SpinBudgetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_runnable = 1;
        g_reads = 0;
    }
};

TEST_F(SpinBudgetTest, OneSpinnerAtATime) {
    SpinBudget budget(8, &Runnable);
    ASSERT_TRUE(budget.TryBegin(0));
    EXPECT_FALSE(budget.TryBegin(1));
    budget.End(true, 2);
    EXPECT_TRUE(budget.TryBegin(3));
}

TEST_F(SpinBudgetTest, NoSpinWithoutACoreToSpare) {
    struct Case {
        unsigned cores;
        int runnable;
        bool allowed;
    };
    const Case cases[] = {
        {1, 1, false}, {2, 1, false},   // too few cores, however idle
        {3, 1, true},  {3, 2, true},    // a core to spare
        {3, 3, false}, {8, 20, false},  // the run queue fills the cores
        {8, -1, true},                  // the run queue cannot be read
    };
    for (const Case& c : cases) {
        g_runnable = c.runnable;
        SpinBudget budget(c.cores, &Runnable);
        EXPECT_EQ(budget.TryBegin(0), c.allowed) << c.cores << " cores, " << c.runnable;
    }
}

// A spin refused for want of a core leaves no one the spinner: once the run
// queue leaves a core again, a spin is allowed.
TEST_F(SpinBudgetTest, SpinRefusedOnAFullMachineLeavesNoSpinnerBehind) {
    SpinBudget budget(8, &Runnable);
    g_runnable = 8;
    EXPECT_FALSE(budget.TryBegin(0));
    g_runnable = 1;
    EXPECT_TRUE(budget.TryBegin(SpinBudget::kLoadCheckNs));
}

TEST_F(SpinBudgetTest, RunQueueIsReadAtMostOncePerCheckInterval) {
    SpinBudget budget(8, &Runnable);
    for (int64_t t = 0; t < SpinBudget::kLoadCheckNs; t += kMs / 10) {
        ASSERT_TRUE(budget.TryBegin(t));
        budget.End(true, t);
    }
    EXPECT_EQ(g_reads, 1);
    // A full machine is seen at the next check, and spinning stops.
    g_runnable = 8;
    EXPECT_FALSE(budget.TryBegin(SpinBudget::kLoadCheckNs));
    EXPECT_EQ(g_reads, 2);
}

TEST_F(SpinBudgetTest, LostSpinsBackOffDoublingAndAWinEndsTheBackOff) {
    SpinBudget budget(8, &Runnable);
    int64_t now = 0;
    int64_t expected = SpinBudget::kFirstBackOffNs;
    for (int loss = 0; loss < 12; ++loss) {
        ASSERT_TRUE(budget.TryBegin(now)) << "loss " << loss;
        budget.End(false, now);
        EXPECT_FALSE(budget.TryBegin(now + expected - 1)) << "loss " << loss;
        now += expected;
        expected = std::min(expected * 2, SpinBudget::kLongestBackOffNs);
    }
    EXPECT_EQ(expected, SpinBudget::kLongestBackOffNs);
    ASSERT_TRUE(budget.TryBegin(now));
    budget.End(true, now);
    // After a win, the next loss backs off from the start again.
    ASSERT_TRUE(budget.TryBegin(now));
    budget.End(false, now);
    EXPECT_TRUE(budget.TryBegin(now + SpinBudget::kFirstBackOffNs));
}

TEST(SpinBudgetCoresTest, QuotaOfTheControlGroupInProcessors) {
    struct Case {
        const char* cpuMax;
        unsigned cores;
    };
    const Case cases[] = {
        {"max 100000\n", 0},   {"200000 100000\n", 2}, {"150000 100000", 2},
        {"50000 100000\n", 1}, {"1 100000", 1},        {"", 0},
        {"0 100000", 0},       {"100000", 0},          {nullptr, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SpinBudget::QuotaCores(c.cpuMax), c.cores) << (c.cpuMax ? c.cpuMax : "null");
    }
}

// The count follows the affinity mask, set here on a thread of the test's own
// (the mask that the reading thread has is the one counted).
TEST(SpinBudgetCoresTest, CountsOnlyTheProcessorsOfTheAffinityMask) {
#if defined(__linux__)
    cpu_set_t all;
    CPU_ZERO(&all);
    if (sched_getaffinity(0, sizeof(all), &all) != 0 || CPU_COUNT(&all) < 2) {
        GTEST_SKIP() << "needs an affinity mask of at least 2 processors";
    }
    EXPECT_LE(SpinBudget::SystemCores(), static_cast<unsigned>(CPU_COUNT(&all)));
    for (int allowed : {1, 2}) {
        cpu_set_t some;
        CPU_ZERO(&some);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < allowed; ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &some);
                ++taken;
            }
        }
        unsigned counted = 0;
        bool set = false;
        std::thread restricted([&] {
            set = sched_setaffinity(0, sizeof(some), &some) == 0;
            if (set) counted = SpinBudget::SystemCores();
        });
        restricted.join();
        if (!set) GTEST_SKIP() << "the affinity mask cannot be narrowed here";
        EXPECT_GE(counted, 1u);
        EXPECT_LE(counted, static_cast<unsigned>(allowed)) << allowed << " allowed";
    }
#else
    GTEST_SKIP() << "the affinity mask is set through the Linux calls";
#endif
}

}  // namespace
}  // namespace broker
