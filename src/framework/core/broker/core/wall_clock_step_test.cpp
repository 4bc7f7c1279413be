// Steps of the wall clock while tasks are stored, as waitable timers on the
// system clock behave: a step forward runs what has become due at once; a
// step back delays stored tasks, whose due times stay absolute (a relative
// registration was made absolute when it was registered); a step back
// after the timer expired but before the scan runs nothing early; run-now
// and registrations work across a step.
//
// Driven through the exports in process, on the platform's manual clock.
// "Nothing ran" is made deterministic with a sentinel: a task due at the
// current time, registered last; once its run has arrived, the scan that
// would have taken an early task is over, and the enumeration shows what is
// still stored.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "broker/data_handle_wrapper.h"
#include "broker/ids.h"
#include "broker/plugin_exports.h"
#include "broker/records.h"
#include "broker/task_callback.h"
#include "framework/core/broker/core/test_hooks.h"
#include "platform/platform_testing.h"
#include "refhost/recording_subscriber.h"
#include "refhost/reference_host.h"
#include "tests/support/in_process_module_test_fixture.h"
#include "tests/support/one_shot_hold.h"
#include "tests/support/sync.h"

namespace broker {
namespace {

using test_support::OneShotHold;

constexpr int64_t kStart = 133000000000000000;  // a file time in 2022
constexpr int64_t kSecond = 10000000;
constexpr int64_t kHour = 3600 * kSecond;
constexpr uint32_t kTaskId = 700;
constexpr uint32_t kSentinelId = 701;
constexpr auto kWait = test_support::kGenerousWait;

struct Listed {
    uint8_t tag;
    int64_t dueTime;
    bool operator==(const Listed& o) const { return tag == o.tag && dueTime == o.dueTime; }
};

class WallClockStepTest : public test_support::InProcessModuleTest {
  protected:
    void SetUp() override {
        InProcessModuleTest::SetUp();
        platform::testing::UseManualClock(kStart);
        host.RegisterInterface(100, 1, subscriber.AsHandler());
        ASSERT_EQ(Plugin_Interface_Initialize(host.Table()), RC_SUCCESS);
        manager = Plugin_Interface_QueryInterface(41);
        ASSERT_NE(manager, nullptr);
        KIVO_DataHandleWrapper message(0u);
        KIVO_Msg_PutUInt32(message.handle, TAG_MODULE_ID, 100);
        KIVO_Msg_PutUInt32(message.handle, TAG_INTERFACE_ID, 1);
        KIVO_Msg_PutUInt32(message.handle, TAG_ID_LIST, kTaskId);
        KIVO_Msg_PutUInt32(message.handle, TAG_ID_LIST, kSentinelId);
        Plugin_Interface_CallFunc(manager, CMD_SUBSCRIBE, &message, 0);
    }
    void TearDown() override {
        InProcessModuleTest::TearDown();
        platform::testing::UseSystemClock();
    }

    // Registers a task tagged `tag` (body[0]); returns the due time the
    // module made of `dueTime`.
    int64_t Schedule(uint8_t tag, int64_t dueTime, uint32_t commandId = kTaskId) {
        KIVO_Task task;
        task.body[0] = tag;
        task.commandId = commandId;
        task.dueTime = dueTime;
        Plugin_Interface_CallFunc(manager, CMD_SCHEDULE_TASK, &task, 0);
        return task.dueTime;
    }

    std::vector<Listed> Stored() {
        std::vector<Listed> out;
        using Callback = KIVO_TaskCallback;
        Callback collect = [](KIVO_TaskEntry* entry, uintptr_t context) -> uint8_t {
            reinterpret_cast<std::vector<Listed>*>(context)->push_back(
                {entry->task.body[0], entry->task.dueTime});
            return true;
        };
        Plugin_Interface_CallFunc(manager, CMD_ENUMERATE_TASKS, reinterpret_cast<void*>(collect),
                                  reinterpret_cast<uintptr_t>(&out));
        return out;
    }

    // The tags of the task runs that have arrived, sentinels left out.
    std::vector<uint8_t> Ran() {
        std::vector<uint8_t> tags;
        for (const auto& d : subscriber.Deliveries()) {
            if (d.command == kTaskId) tags.push_back(d.inputCopy[0]);
        }
        std::sort(tags.begin(), tags.end());
        return tags;
    }

    // Registers a sentinel due now and waits for its run: the scan that
    // ran it has looked at every stored task.
    void Settle(int64_t now) {
        const size_t sentinels = ++sentinelsSent;
        Schedule(0xEE, now, kSentinelId);
        ASSERT_TRUE(test_support::WaitUntil([&] {
            size_t n = 0;
            for (const auto& d : subscriber.Deliveries()) n += d.command == kSentinelId;
            return n == sentinels;
        }));
    }

    bool WaitRan(size_t count) {
        return test_support::WaitUntil([&] { return Ran().size() >= count; }, kWait);
    }

    refhost::RecordingSubscriber subscriber{sizeof(KIVO_Task)};
    ICommonPluginInterface* manager = nullptr;
    size_t sentinelsSent = 0;
};

TEST_F(WallClockStepTest, StepForwardRunsWhatHasBecomeDueAtOnce) {
    Schedule(1, kStart + 10 * kSecond);
    EXPECT_EQ(Schedule(2, -20 * kSecond), kStart + 20 * kSecond);
    Schedule(3, kStart + 2 * kHour);

    platform::testing::AdvanceManualClock(kHour);  // one step past both
    ASSERT_TRUE(WaitRan(2));
    Settle(kStart + kHour);
    EXPECT_EQ(Ran(), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(Stored(), (std::vector<Listed>{{3, kStart + 2 * kHour}}));
}

TEST_F(WallClockStepTest, StepBackDelaysStoredTasksWhoseDueTimesStayAbsolute) {
    Schedule(1, kStart + 10 * kSecond);
    EXPECT_EQ(Schedule(2, -10 * kSecond), kStart + 10 * kSecond);  // made absolute now

    platform::testing::AdvanceManualClock(-kHour);
    platform::testing::AdvanceManualClock(30 * kSecond);  // 30 s later, still before both
    Settle(kStart - kHour + 30 * kSecond);
    EXPECT_TRUE(Ran().empty());
    EXPECT_EQ(Stored(),
              (std::vector<Listed>{{1, kStart + 10 * kSecond}, {2, kStart + 10 * kSecond}}));

    platform::testing::AdvanceManualClock(kHour - 20 * kSecond);  // back at kStart + 10 s
    ASSERT_TRUE(WaitRan(2));
    EXPECT_EQ(Ran(), (std::vector<uint8_t>{1, 2}));
    EXPECT_TRUE(Stored().empty());
}

// Holds the scheduler thread after its wake-up, before its scan.
OneShotHold heldScan(test_support::kGenerousWait);
void HoldScan() {
    heldScan.Pass();
}

// The timer expires, and the clock steps back before the scheduler thread
// has scanned (held between its wake-up and the scan): the scan runs nothing.
TEST_F(WallClockStepTest, StepBackAfterExpiryBeforeTheScanRunsNothingEarly) {
    Schedule(1, kStart + 10 * kSecond);
    Schedule(2, kStart + 20 * kSecond);

    heldScan.Arm();
    test_hooks::schedulerWakeHook.store(&HoldScan);
    platform::testing::AdvanceManualClock(10 * kSecond);  // the timer expires
    const bool held = heldScan.WaitReached();
    platform::testing::AdvanceManualClock(-kHour);
    test_hooks::schedulerWakeHook.store(nullptr);
    heldScan.Release();
    ASSERT_TRUE(held);

    Settle(kStart + 10 * kSecond - kHour);
    EXPECT_TRUE(Ran().empty());
    EXPECT_EQ(Stored(),
              (std::vector<Listed>{{1, kStart + 10 * kSecond}, {2, kStart + 20 * kSecond}}));

    platform::testing::AdvanceManualClock(kHour);  // kStart + 10 s again
    ASSERT_TRUE(WaitRan(1));
    Settle(kStart + 10 * kSecond);
    EXPECT_EQ(Ran(), (std::vector<uint8_t>{1}));
    EXPECT_EQ(Stored(), (std::vector<Listed>{{2, kStart + 20 * kSecond}}));
}

TEST_F(WallClockStepTest, RunNowAndRegistrationsAcrossAStep) {
    Schedule(1, kStart + 2 * kHour);
    const int64_t before = Schedule(2, -30 * kSecond);  // kStart + 30 s
    platform::testing::AdvanceManualClock(-kHour);
    // Registered after the step back: absolute on the stepped clock.
    const int64_t after = Schedule(3, -30 * kSecond);
    EXPECT_EQ(after, kStart - kHour + 30 * kSecond);

    // Run-now ignores due times, on either side of a step.
    KIVO_DataHandleWrapper runNow(0u);
    KIVO_Msg_PutUInt32(runNow.handle, TAG_ID_LIST, kTaskId);
    Plugin_Interface_CallFunc(manager, CMD_RUN_TASKS_NOW, &runNow, 0);
    ASSERT_TRUE(WaitRan(3));
    EXPECT_EQ(Ran(), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(Stored().empty());

    // A registration before a step forward runs at once when the step
    // passes its due time; one after the step is due on the new clock.
    Schedule(4, -30 * kSecond);  // kStart - 1 h + 30 s
    platform::testing::AdvanceManualClock(2 * kHour);
    ASSERT_TRUE(WaitRan(4));
    const int64_t now = kStart + kHour;
    EXPECT_EQ(Schedule(5, -30 * kSecond), now + 30 * kSecond);
    Settle(now);
    EXPECT_EQ(Ran(), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(Stored(), (std::vector<Listed>{{5, now + 30 * kSecond}}));
    (void)before;
}

}  // namespace
}  // namespace broker
