// The scheduler thread, run-now requests and enumeration, driven on a broker
// core with the platform's manual clock: timers fire only when a test moves
// the clock, so nothing here waits on real time.
#include <gtest/gtest.h>
#include <stdint.h>

#include <chrono>
#include <thread>
#include <vector>

#include "broker/records.h"
#include "framework/core/broker/core/task_core_test_fixture.h"
#include "framework/core/broker/core/task_manager_imp.h"
#include "framework/core/broker/entry/module_state.h"
#include "framework/core/broker/pool/task_job.h"
#include "platform/platform_testing.h"
#include "refhost/reference_host.h"

namespace broker {
namespace {

using namespace test_support;

class SchedulerThreadTest : public TaskCoreTest {};

TEST_F(SchedulerThreadTest, TasksDueTogetherStartInRegistrationOrder) {
    // Nine workers held in a subscriber leave one for the due tasks, so they
    // run one after another in the order in which they were posted.
    constexpr uint32_t kBlock = 500;
    Subscriber(kBlock).SetAction([this](uint32_t, void*, void*) { workersGate.Pass(); });
    for (int i = 0; i < 9; ++i) Schedule(kBlock, 0);
    ASSERT_TRUE(workersGate.WaitArrived(9));

    constexpr uint32_t kTask = 501;
    Subscriber(kTask);
    Schedule(kTask, kStart + kSecond, 1);
    Schedule(kTask, kStart + kSecond, 2);
    Schedule(kTask, kStart + kSecond, 3);
    platform::testing::AdvanceManualClock(kSecond);
    ASSERT_TRUE(Subscriber(kTask).WaitForCount(3, kWait));
    EXPECT_EQ(Tags(kTask), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(StoredTasks().empty());
}

TEST_F(SchedulerThreadTest, RunNowRunsEveryStoredTaskOfAListedIdOnce) {
    constexpr uint32_t kListed = 510, kOther = 511;
    Subscriber(kListed);
    Subscriber(kOther);
    Schedule(kListed, kStart + kHour, 1);
    Schedule(kOther, kStart + kHour, 2);
    Schedule(kListed, kStart + 2 * kHour, 3);

    core->RunTasksNow({kListed});
    ASSERT_TRUE(Subscriber(kListed).WaitForCount(2, kWait));
    EXPECT_EQ(SortedTags(kListed), (std::vector<uint8_t>{1, 3}));
    EXPECT_EQ(StoredTasks(), (std::vector<Stored>{{kOther, 2, kStart + kHour}}));

    // The other task still runs at its due time, and the listed ones do not
    // come back.
    platform::testing::AdvanceManualClock(kHour);
    ASSERT_TRUE(Subscriber(kOther).WaitForCount(1, kWait));
    EXPECT_TRUE(StoredTasks().empty());
    EXPECT_EQ(Subscriber(kListed).Count(), 2u);
}

TEST_F(SchedulerThreadTest, RunNowOfAnUnknownIdOrAnEmptySetRunsNothing) {
    constexpr uint32_t kStoredId = 520, kProbe = 521;
    Subscriber(kStoredId);
    Subscriber(kProbe);
    Schedule(kStoredId, kStart + kSecond, 1);
    Schedule(kProbe, kStart + kHour, 2);
    Schedule(kProbe, kStart + kHour, 3);

    // Each request is followed by one that runs a probe task: once the probe
    // has run, the earlier request has been served too.
    core->RunTasksNow({999});
    core->RunTasksNow({kProbe, kProbe + 1000});
    ASSERT_TRUE(Subscriber(kProbe).WaitForCount(2, kWait));
    Schedule(kProbe, kStart + kHour, 4);
    core->RunTasksNow({});
    core->RunTasksNow({kProbe});
    ASSERT_TRUE(Subscriber(kProbe).WaitForCount(3, kWait));

    EXPECT_EQ(Subscriber(kStoredId).Count(), 0u);
    EXPECT_EQ(StoredTasks(), (std::vector<Stored>{{kStoredId, 1, kStart + kSecond}}));
    // The timer was re-armed to the stored task's due time.
    platform::testing::AdvanceManualClock(kSecond);
    ASSERT_TRUE(Subscriber(kStoredId).WaitForCount(1, kWait));
    EXPECT_TRUE(StoredTasks().empty());
}

TEST_F(SchedulerThreadTest, RegistrationBeforeARunNowWakeUpIsProcessedKeepsBoth) {
    // A run-now request and a timed registration that lands after it but
    // before the scheduler thread's scan: the request still runs its task,
    // and no timed task runs before its due time.
    constexpr uint32_t kFar = 530, kListed = 531, kLater = 532;
    Subscriber(kFar);
    Subscriber(kListed);
    Subscriber(kLater);
    Schedule(kFar, kStart + kHour, 1);
    Schedule(kListed, kStart + 2 * kHour, 2);

    HoldWakeUps();
    core->RunTasksNow({kListed});
    ASSERT_TRUE(wakeGate.WaitArrived(1));  // woken, not yet scanning
    Schedule(kLater, kStart + kHour / 2, 3);
    wakeGate.Open();

    ASSERT_TRUE(Subscriber(kListed).WaitForCount(1, kWait));
    EXPECT_EQ(StoredTasks(),
              (std::vector<Stored>{{kFar, 1, kStart + kHour}, {kLater, 3, kStart + kHour / 2}}));
    EXPECT_EQ(Subscriber(kFar).Count(), 0u);
    EXPECT_EQ(Subscriber(kLater).Count(), 0u);

    // The timer was re-armed to the earliest remaining due time.
    platform::testing::AdvanceManualClock(kHour / 2);
    ASSERT_TRUE(Subscriber(kLater).WaitForCount(1, kWait));
    EXPECT_EQ(StoredTasks(), (std::vector<Stored>{{kFar, 1, kStart + kHour}}));
    EXPECT_EQ(Subscriber(kFar).Count(), 0u);
}

TEST_F(SchedulerThreadTest, ScanThatCannotBuildAJobKeepsTheTasksAndTriesAgain) {
    constexpr uint32_t kTask = 550, kListed = 551;
    Subscriber(kTask);
    Subscriber(kListed);
    Schedule(kTask, kStart + kSecond, 1);
    Schedule(kTask, kStart + kSecond, 2);
    Schedule(kTask, kStart + kHour, 3);

    // The first job of the scan cannot be had: nothing runs, and the scheduler
    // thread lives on with all three tasks in their order.
    pool::testing::FailNextTaskJobBuilds(1);
    platform::testing::AdvanceManualClock(kSecond);
    ASSERT_TRUE(WaitUntil([] { return pool::testing::PendingTaskJobBuildFailures() == 0; }));
    EXPECT_EQ(StoredTasks(), (std::vector<Stored>{{kTask, 1, kStart + kSecond},
                                                  {kTask, 2, kStart + kSecond},
                                                  {kTask, 3, kStart + kHour}}));
    EXPECT_EQ(Subscriber(kTask).Count(), 0u);

    // The retry runs both due tasks.
    platform::testing::AdvanceManualClock(kTaskJobRetryDelay);
    ASSERT_TRUE(Subscriber(kTask).WaitForCount(2, kWait));
    EXPECT_EQ(SortedTags(kTask), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(StoredTasks(), (std::vector<Stored>{{kTask, 3, kStart + kHour}}));

    // A run-now request whose job fails stays pending for the retry.
    Schedule(kListed, kStart + 2 * kHour, 4);
    pool::testing::FailNextTaskJobBuilds(1);
    core->RunTasksNow({kListed});
    ASSERT_TRUE(WaitUntil([] { return pool::testing::PendingTaskJobBuildFailures() == 0; }));
    EXPECT_EQ(StoredTasks().size(), 2u);
    platform::testing::AdvanceManualClock(kTaskJobRetryDelay);
    ASSERT_TRUE(Subscriber(kListed).WaitForCount(1, kWait));
    EXPECT_EQ(StoredTasks(), (std::vector<Stored>{{kTask, 3, kStart + kHour}}));
}

TEST_F(SchedulerThreadTest, StopAndTimerSignalledTogetherEndWithoutAScan) {
    constexpr uint32_t kTask = 560;
    Subscriber(kTask);
    Schedule(kTask, kStart + kSecond, 1);

    // A run-now wake-up held before its scan while the clock passes the
    // stored task's due time; the scan (a run-now one) leaves the task and
    // re-arms the timer to that past time.
    HoldWakeUps();
    core->RunTasksNow({});
    ASSERT_TRUE(wakeGate.WaitArrived(1));
    platform::testing::AdvanceManualClock(2 * kSecond);

    // Destruction sets the stop event and waits for the thread; only then is
    // the held scan let go, so that stop and timer are both signalled when
    // the thread next waits.
    std::thread destroying([this] { core.reset(); });
    ASSERT_TRUE(WaitUntil([] { return platform::testing::WaitingThreads() == 1; }));
    wakeGate.Open();
    destroying.join();

    EXPECT_EQ(wakeGate.Arrived(), 1);
    EXPECT_EQ(Subscriber(kTask).Count(), 0u);
}

TEST_F(SchedulerThreadTest, EnumerationVisitsInOrderAndStopsAtFalse) {
    struct Visit {
        static bool First(KIVO_TaskEntry* entry, uintptr_t context) {
            reinterpret_cast<std::vector<uintptr_t>*>(context)->push_back(entry->runArgument);
            return false;
        }
    };
    std::vector<uintptr_t> visited;
    core->EnumerateTasks(&Visit::First, reinterpret_cast<uintptr_t>(&visited));
    EXPECT_TRUE(visited.empty());  // empty table: never called
    core->EnumerateTasks(nullptr, 0);

    for (uintptr_t argument = 1; argument <= 3; ++argument) {
        KIVO_Task task;
        task.commandId = 570;
        task.dueTime = kStart + kHour;
        core->ScheduleTask(&task, argument);
    }
    core->EnumerateTasks(&Visit::First, reinterpret_cast<uintptr_t>(&visited));
    EXPECT_EQ(visited, (std::vector<uintptr_t>{1}));
    EXPECT_EQ(StoredTasks().size(), 3u);
}

TEST_F(SchedulerThreadTest, ScanWithoutACoreArgumentEndsAtOnce) {
    EXPECT_EQ(TaskManagerImp::SchedulerThreadProc(nullptr), 0u);
}

}  // namespace
}  // namespace broker
