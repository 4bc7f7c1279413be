// The scheduler thread, run-now requests and enumeration, driven on a broker
// core with the platform's manual clock: timers fire only when a test moves
// the clock, so nothing here waits on real time.
#include <gtest/gtest.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "broker/records.h"
#include "framework/core/broker/core/task_job.h"
#include "framework/core/broker/core/task_manager_imp.h"
#include "framework/core/broker/core/test_hooks.h"
#include "framework/core/broker/entry/module_state.h"
#include "framework/core/broker/pool/test_hooks.h"
#include "kivo_msg/kivo_msg_inspect.h"
#include "platform/platform_testing.h"
#include "refhost/reference_host.h"
#include "tests/support/allocation_refusal_testing.h"
#include "tests/support/task_core_test_fixture.h"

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

// Ten tasks due together are posted as one batch, which one wake-up of one
// worker starts: each worker that takes a job and leaves more behind wakes
// the next. Their subscribers wait for each other, so all ten pass only if
// all ten run at once.
TEST_F(SchedulerThreadTest, TenTasksDueTogetherAllStartAtOnce) {
    constexpr uint32_t kTask = 507;
    std::mutex mutex;
    std::condition_variable allArrived;
    int arrived = 0;  // guarded by mutex
    std::atomic<int> passed{0};
    Subscriber(kTask).SetAction([&](uint32_t, void*, void*) {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        allArrived.notify_all();
        if (allArrived.wait_for(lock, kWait, [&] { return arrived == 10; })) ++passed;
    });
    for (int i = 0; i < 10; ++i) Schedule(kTask, kStart + kSecond, static_cast<uint8_t>(i));
    platform::testing::AdvanceManualClock(kSecond);
    ASSERT_TRUE(Subscriber(kTask).WaitForCount(10, kWait));
    EXPECT_EQ(passed.load(), 10);
}

// A job that runs a taken table entry is copied with a record of its own:
// the original and the table let go of the entry (freed once), and the copy
// runs on its own record and releases its own payload share.
TEST_F(SchedulerThreadTest, CopyOfAJobOfATakenEntryRunsOnItsOwnRecord) {
    constexpr uint32_t kTask = 508;
    Subscriber(kTask);
    TaskTable table;
    KIVO_Task task;
    task.commandId = kTask;
    task.dueTime = 10;
    task.body[0] = 7;
    table.Add(task, 0);
    std::vector<TaskTable::Node*> taken;
    table.TakeDue(true, 10, nullptr, taken);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(kivo_msg::Inspect(task.payload.handle).shares, 2u);  // ours and the entry's

    pool::job_type original = MakeTaskJob(core.get(), table.Store(), taken[0]);
    pool::job_type copy = original;
    EXPECT_EQ(kivo_msg::Inspect(task.payload.handle).shares, 3u);  // the copy's own
    original = pool::job_type();
    table.Detach(taken[0]);
    table.Store()->LetGo(taken[0]);  // the second owner: the entry is freed
    EXPECT_EQ(kivo_msg::Inspect(task.payload.handle).shares, 2u);

    copy();
    EXPECT_EQ(Tags(kTask), (std::vector<uint8_t>{7}));
    copy = pool::job_type();
    EXPECT_EQ(kivo_msg::Inspect(task.payload.handle).shares, 1u);
}

// Run-now requests from one thread while another registers timed tasks and
// the scheduler thread serves the requests: the run-now state is touched
// under the task lock only (the sanitised build reports any access that is
// not), and every registration runs once, at a request or at its time.
TEST_F(SchedulerThreadTest, RunNowRequestsMeetRegistrationsAndScansUnderTheTaskLock) {
    constexpr uint32_t kTask = 509;
    constexpr int kRounds = 200;
    Subscriber(kTask);
    std::thread requester([this] {
        for (int i = 0; i < kRounds; ++i) core->RunTasksNow({kTask});
    });
    std::thread registrar([this] {
        for (int i = 0; i < kRounds; ++i) Schedule(kTask, kStart + kHour, 1);
    });
    requester.join();
    registrar.join();
    core->RunTasksNow({kTask});
    ASSERT_TRUE(Subscriber(kTask).WaitForCount(kRounds, kWait));
    ASSERT_TRUE(WaitUntil([this] { return StoredTasks().empty(); }));
    EXPECT_EQ(Subscriber(kTask).Count(), static_cast<size_t>(kRounds));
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

// A served request leaves nothing behind: a task registered later under an
// ID that an earlier request named keeps its due time through later
// requests that do not name it.
TEST_F(SchedulerThreadTest, IdsOfAServedRunNowRequestAreNotServedAgain) {
    constexpr uint32_t kNamed = 522, kProbe = 523;
    Subscriber(kNamed);
    Subscriber(kProbe);
    Schedule(kProbe, kStart + kHour, 1);
    core->RunTasksNow({kNamed, kProbe});
    ASSERT_TRUE(Subscriber(kProbe).WaitForCount(1, kWait));

    Schedule(kNamed, kStart + kHour, 2);
    Schedule(kProbe, kStart + kHour, 3);
    core->RunTasksNow({kProbe});
    ASSERT_TRUE(Subscriber(kProbe).WaitForCount(2, kWait));
    EXPECT_EQ(Subscriber(kNamed).Count(), 0u);
    EXPECT_EQ(StoredTasks(), (std::vector<Stored>{{kNamed, 2, kStart + kHour}}));
}

// A scan that the requesting thread never synchronised with (it only saw a
// relaxed count go up) and a run-now request after it: the task lock alone
// orders the request's writes after the scan's reads, which
// ThreadSanitizer checks.
std::atomic<int> scans_seen{0};
void CountScan() {
    scans_seen.fetch_add(1, std::memory_order_relaxed);
}

TEST_F(SchedulerThreadTest, RunNowAfterAScanTheCallerDidNotSeeIsOrderedByTheTaskLock) {
    constexpr uint32_t kSoon = 540, kListed = 541;
    Subscriber(kSoon);
    Subscriber(kListed);
    Schedule(kListed, kStart + kHour, 1);
    Schedule(kSoon, kStart + kHour / 2, 2);
    scans_seen.store(0, std::memory_order_relaxed);
    test_hooks::schedulerScannedHook.store(&CountScan);
    platform::testing::AdvanceManualClock(kHour / 2);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (scans_seen.load(std::memory_order_relaxed) == 0 &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(scans_seen.load(std::memory_order_relaxed), 0);
    core->RunTasksNow({kListed});
    ASSERT_TRUE(Subscriber(kListed).WaitForCount(1, kWait));
    EXPECT_TRUE(Subscriber(kSoon).WaitForCount(1, kWait));
    test_hooks::schedulerScannedHook.store(nullptr);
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
    test_hooks::FailNextTaskJobBuilds(1);
    platform::testing::AdvanceManualClock(kSecond);
    ASSERT_TRUE(WaitUntil([] { return test_hooks::PendingTaskJobBuildFailures() == 0; }));
    // The scan has put the entries back once the thread waits again.
    ASSERT_TRUE(WaitUntil(SchedulerIdle));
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
    test_hooks::FailNextTaskJobBuilds(1);
    core->RunTasksNow({kListed});
    ASSERT_TRUE(WaitUntil([] { return test_hooks::PendingTaskJobBuildFailures() == 0; }));
    ASSERT_TRUE(WaitUntil(SchedulerIdle));
    EXPECT_EQ(StoredTasks().size(), 2u);
    platform::testing::AdvanceManualClock(kTaskJobRetryDelay);
    ASSERT_TRUE(Subscriber(kListed).WaitForCount(1, kWait));
    EXPECT_EQ(StoredTasks(), (std::vector<Stored>{{kTask, 3, kStart + kHour}}));
}

// The queue refuses the scan's jobs (they were built): the jobs let go of
// their entries, which stay the table's with their attached messages, and
// the retry runs each once and releases its attached message once.
TEST_F(SchedulerThreadTest, ScanWhoseJobsTheQueueRefusesKeepsTheTasksAndRunsThemOnceAtTheRetry) {
    constexpr uint32_t kTask = 552;
    Subscriber(kTask);
    KIVO_Task task;
    task.commandId = kTask;
    task.dueTime = kStart + kSecond;
    task.body[0] = 1;
    KIVO_Msg_CreateDataHandle(5, &task.attachedHandle());
    KIVO_DataHandle mine = {};
    KIVO_Msg_ShareDataHandle(task.attachedHandle(), &mine);
    core->ScheduleTask(&task, 0);
    Schedule(kTask, kStart + kSecond, 2);

    pool::test_hooks::scheduleAllRefusals.store(1);
    platform::testing::AdvanceManualClock(kSecond);
    ASSERT_TRUE(WaitUntil([] { return pool::test_hooks::scheduleAllRefusals.load() == 0; }));
    ASSERT_TRUE(WaitUntil(SchedulerIdle));
    EXPECT_EQ(StoredTags(), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(Subscriber(kTask).Count(), 0u);
    EXPECT_EQ(kivo_msg::Inspect(mine).shares, 2u);

    platform::testing::AdvanceManualClock(kTaskJobRetryDelay);
    ASSERT_TRUE(Subscriber(kTask).WaitForCount(2, kWait));
    EXPECT_EQ(SortedTags(kTask), (std::vector<uint8_t>{1, 2}));
    EXPECT_TRUE(StoredTasks().empty());
    ASSERT_TRUE(WaitUntil([&] { return kivo_msg::Inspect(mine).shares == 1; }));
    KIVO_Msg_DestroyDataHandle(&mine);
}

TEST_F(SchedulerThreadTest, RunNowRequestMadeJustAfterAScanSurvivesATimedRegistration) {
    // The request and the registration land after one scan and before the
    // thread waits again: the registration must not re-arm the timer over
    // the request's wake-up.
    constexpr uint32_t kListed = 533, kLater = 534;
    Subscriber(kListed);
    Subscriber(kLater);
    Schedule(kListed, kStart + 2 * kHour, 1);

    HoldAfterScans();
    core->RunTasksNow({});
    ASSERT_TRUE(scannedGate.WaitArrived(1));  // out of the scan, not yet waiting
    core->RunTasksNow({kListed});
    Schedule(kLater, kStart + kHour, 2);
    scannedGate.Open();

    ASSERT_TRUE(Subscriber(kListed).WaitForCount(1, kWait));
    EXPECT_EQ(StoredTasks(), (std::vector<Stored>{{kLater, 2, kStart + kHour}}));
    EXPECT_EQ(Subscriber(kLater).Count(), 0u);
}

TEST_F(SchedulerThreadTest, LeftoverRunNowSignalNeverRunsATaskBeforeItsDueTime) {
    constexpr uint32_t kTask = 535;
    Subscriber(kTask);
    HoldEachWakeUp();
    core->RunTasksNow({});
    ASSERT_TRUE(wakeGates[0].WaitArrived(1));
    // Signals the timer again; the held scan serves both requests, finds the
    // table empty and leaves the timer alone, so the signal is left over.
    core->RunTasksNow({});
    wakeGates[0].Open();
    ASSERT_TRUE(wakeGates[1].WaitArrived(1));
    // Registered while that leftover wake-up waits for its scan: the scan is
    // a timed one for this task's due time, which has not come yet.
    Schedule(kTask, kStart + kHour, 1);
    wakeGates[1].Open();
    ASSERT_TRUE(WaitUntil(SchedulerIdle));
    EXPECT_EQ(StoredTasks(), (std::vector<Stored>{{kTask, 1, kStart + kHour}}));
    EXPECT_EQ(Subscriber(kTask).Count(), 0u);

    LetWakeUpsPass();
    platform::testing::AdvanceManualClock(kHour);
    ASSERT_TRUE(Subscriber(kTask).WaitForCount(1, kWait));
}

TEST_F(SchedulerThreadTest, TaskThatFallsDueBetweenExpiryAndScanRunsAtTheNextWakeUp) {
    constexpr uint32_t kTask = 536;
    Subscriber(kTask);
    Schedule(kTask, kStart + kSecond, 1);
    Schedule(kTask, kStart + 2 * kSecond, 2);
    HoldEachWakeUp();
    platform::testing::AdvanceManualClock(kSecond);
    ASSERT_TRUE(wakeGates[0].WaitArrived(1));
    platform::testing::AdvanceManualClock(kSecond);  // task 2 falls due now
    wakeGates[0].Open();

    // The first scan ran only what the timer fired for and re-armed to
    // task 2's (past) due time: a second wake-up follows at once.
    ASSERT_TRUE(wakeGates[1].WaitArrived(1));
    EXPECT_EQ(StoredTags(), (std::vector<uint8_t>{2}));
    ASSERT_TRUE(Subscriber(kTask).WaitForCount(1, kWait));
    EXPECT_EQ(Tags(kTask), (std::vector<uint8_t>{1}));
    wakeGates[1].Open();
    ASSERT_TRUE(Subscriber(kTask).WaitForCount(2, kWait));
    EXPECT_TRUE(StoredTags().empty());
}

TEST_F(SchedulerThreadTest, RetryOfAFailedPostWaitsForTheDelayOrTheNextDueTime) {
    constexpr uint32_t kTask = 537;
    constexpr int64_t kTenMs = 100000;
    Subscriber(kTask);
    Schedule(kTask, kStart + kSecond, 1);
    Schedule(kTask, kStart + kSecond + kTenMs, 2);

    test_hooks::FailNextTaskJobBuilds(1);
    platform::testing::AdvanceManualClock(kSecond);
    ASSERT_TRUE(WaitUntil([] { return test_hooks::PendingTaskJobBuildFailures() == 0; }));
    // No retry while the clock stands still: the thread waits.
    ASSERT_TRUE(WaitUntil(SchedulerIdle));
    EXPECT_EQ(StoredTags(), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(Subscriber(kTask).Count(), 0u);

    // Task 2 falls due before the retry delay is over: the retry comes then.
    platform::testing::AdvanceManualClock(kTenMs);
    ASSERT_TRUE(Subscriber(kTask).WaitForCount(2, kWait));
    EXPECT_EQ(SortedTags(kTask), (std::vector<uint8_t>{1, 2}));
    EXPECT_TRUE(StoredTags().empty());
}

TEST_F(SchedulerThreadTest, RunNowRequestThatCannotBeBuiltLeavesNothingBehind) {
    constexpr uint32_t kFirst = 538, kSecondId = 539, kProbe = 540;
    Subscriber(kFirst);
    Subscriber(kSecondId);
    Subscriber(kProbe);
    Schedule(kFirst, kStart + kHour, 1);
    Schedule(kSecondId, kStart + kHour, 2);
    Schedule(kProbe, kStart + kHour, 3);

    const std::set<uint32_t> ids = {kFirst, kSecondId};
    testing::RefuseAllocation(2);  // the second ID of the request
    EXPECT_THROW(core->RunTasksNow(ids), std::bad_alloc);
    EXPECT_TRUE(testing::StopRefusingAllocations());

    // The next request runs what it lists, and nothing of the failed one.
    core->RunTasksNow({kProbe});
    ASSERT_TRUE(Subscriber(kProbe).WaitForCount(1, kWait));
    EXPECT_EQ(StoredTags(), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(Subscriber(kFirst).Count(), 0u);
}

TEST_F(SchedulerThreadTest, ScannedTaskWhosePostIsRefusedReleasesItsAttachedMessageOnce) {
    // The destruction has taken the pool away while a scan waits to start:
    // the post is refused, the entry keeps its attached message, and the
    // table releases it when the thread lets go of it.
    core.reset(new TaskManagerImp(g_module.hostPort, 200));
    KIVO_Task task;
    task.commandId = 541;
    task.dueTime = kStart + kSecond;
    KIVO_Msg_CreateDataHandle(5, &task.attachedHandle());
    KIVO_DataHandle mine = {};
    KIVO_Msg_ShareDataHandle(task.attachedHandle(), &mine);
    core->ScheduleTask(&task, 0);

    HoldEachWakeUp();
    HoldAfterScans();
    platform::testing::AdvanceManualClock(kSecond);
    ASSERT_TRUE(wakeGates[0].WaitArrived(1));
    core.reset();  // gives up on the held thread after 200 ms
    wakeGates[0].Open();
    ASSERT_TRUE(scannedGate.WaitArrived(1));
    EXPECT_EQ(kivo_msg::Inspect(mine).shares, 2u);  // still the entry's
    scannedGate.Open();
    ASSERT_TRUE(WaitUntil([&] { return kivo_msg::Inspect(mine).shares == 1; }));
    ASSERT_TRUE(WaitUntil([] { return platform::testing::LiveThreads() == 0; }));
    EXPECT_EQ(kivo_msg::Inspect(mine).shares, 1u);
    KIVO_Msg_DestroyDataHandle(&mine);
}

TEST_F(SchedulerThreadTest, ScannedTaskDroppedByThePoolShutdownReleasesItsAttachedMessageOnce) {
    constexpr uint32_t kBlocking = 542, kQueued = 543;
    core.reset(new TaskManagerImp(g_module.hostPort, 200));
    std::atomic<int> left{0};
    ASSERT_NO_FATAL_FAILURE(OccupyEveryWorker(kBlocking, left));
    Subscriber(kQueued);

    KIVO_Task task;
    task.commandId = kQueued;
    task.dueTime = kStart + kSecond;
    KIVO_Msg_CreateDataHandle(5, &task.attachedHandle());
    KIVO_DataHandle mine = {};
    KIVO_Msg_ShareDataHandle(task.attachedHandle(), &mine);
    core->ScheduleTask(&task, 0);
    platform::testing::AdvanceManualClock(kSecond);
    ASSERT_TRUE(WaitUntil([this] { return StoredTags().empty(); }));  // posted, queued

    core.reset();  // the queued job is dropped unrun
    EXPECT_EQ(kivo_msg::Inspect(mine).shares, 1u);
    EXPECT_EQ(Subscriber(kQueued).Count(), 0u);
    workersGate.Open();
    ASSERT_TRUE(WaitUntil([&] { return left == 10; }));
    KIVO_Msg_DestroyDataHandle(&mine);
}

namespace meeting {
// Two enumerations meet inside their callbacks: each counts itself in and
// waits for the other, which can come only if the first holds the task lock
// in shared mode.
struct Meeting {
    Gate gate;
    std::atomic<int> met{0};
};
uint8_t MeetTheOther(KIVO_TaskEntry*, uintptr_t context) {
    Meeting* meeting = reinterpret_cast<Meeting*>(context);
    meeting->gate.Pass(std::chrono::milliseconds(0));
    if (meeting->gate.WaitArrived(2)) ++meeting->met;
    return 0;
}
}  // namespace meeting

TEST_F(SchedulerThreadTest, TwoEnumerationsRunAtTheSameTime) {
    Schedule(544, kStart + kHour, 1);
    meeting::Meeting both;
    const auto enumerate = [&] {
        core->EnumerateTasks(&meeting::MeetTheOther, reinterpret_cast<uintptr_t>(&both));
    };
    std::thread first(enumerate), second(enumerate);
    first.join();
    second.join();
    EXPECT_EQ(both.met.load(), 2);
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
        static uint8_t First(KIVO_TaskEntry* entry, uintptr_t context) {
            reinterpret_cast<std::vector<uintptr_t>*>(context)->push_back(entry->runArgument);
            return 0;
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

// Runs `work` on a thread of its own; a run that does not end within the
// generous bound is a hang, which no later step could recover from.
void RunOrAbortOnHang(const std::function<void()>& work) {
    Gate done;
    std::thread runner([&] {
        work();
        done.Open();
    });
    if (!done.WaitOpen()) {
        ADD_FAILURE() << "hung";
        std::abort();
    }
    runner.join();
}

TEST_F(SchedulerThreadTest, CallbackMayRegisterATimedTaskOrAskForRunNow) {
    constexpr uint32_t kStoredId = 580, kAdded = 581;
    Subscriber(kStoredId);
    Subscriber(kAdded);
    Schedule(kStoredId, kStart + kHour, 1);

    struct Requests {
        TaskManagerImp* core = nullptr;
        int64_t dueTimeSeen = 0;
        std::vector<uint8_t> tableDuringCallback;
        static uint8_t Make(KIVO_TaskEntry* entry, uintptr_t context) {
            Requests& r = *reinterpret_cast<Requests*>(context);
            r.tableDuringCallback.push_back(entry->task.body[0]);
            KIVO_Task task;
            task.commandId = kAdded;
            task.body[0] = 2;
            task.dueTime = -kSecond;
            r.core->ScheduleTask(&task, 0);
            r.dueTimeSeen = task.dueTime;  // made absolute at once
            r.core->RunTasksNow({kStoredId});
            return 1;
        }
    };
    Requests requests;
    requests.core = core.get();
    HoldAfterScans();
    RunOrAbortOnHang(
        [&] { core->EnumerateTasks(&Requests::Make, reinterpret_cast<uintptr_t>(&requests)); });
    // The callback saw only the table from before; both requests were made
    // before the enumeration returned.
    EXPECT_EQ(requests.tableDuringCallback, (std::vector<uint8_t>{1}));
    EXPECT_EQ(requests.dueTimeSeen, kStart + kSecond);
    ASSERT_TRUE(scannedGate.WaitArrived(1));
    EXPECT_EQ(StoredTasks(), (std::vector<Stored>{{kAdded, 2, kStart + kSecond}}));
    scannedGate.Open();
    ASSERT_TRUE(Subscriber(kStoredId).WaitForCount(1, kWait));

    platform::testing::AdvanceManualClock(kSecond);
    ASSERT_TRUE(Subscriber(kAdded).WaitForCount(1, kWait));
    EXPECT_TRUE(StoredTasks().empty());
}

TEST_F(SchedulerThreadTest, NestedEnumerationDefersItsRequestsToTheOutermost) {
    constexpr uint32_t kStoredId = 582;
    Subscriber(kStoredId);
    Schedule(kStoredId, kStart + kHour, 1);
    struct Nested {
        TaskManagerImp* core = nullptr;
        int depth = 0;
        size_t innerSawAfterRequest = 0;
        static uint8_t Visit(KIVO_TaskEntry*, uintptr_t context) {
            Nested& n = *reinterpret_cast<Nested*>(context);
            if (n.depth++ == 0) {
                KIVO_Task task;
                task.commandId = kStoredId;
                task.body[0] = 2;
                task.dueTime = kStart + kHour;
                n.core->ScheduleTask(&task, 0);
                std::vector<Stored> inner;
                n.core->EnumerateTasks(&CollectStored, reinterpret_cast<uintptr_t>(&inner));
                n.innerSawAfterRequest = inner.size();
            }
            return 1;
        }
    };
    Nested nested;
    nested.core = core.get();
    RunOrAbortOnHang(
        [&] { core->EnumerateTasks(&Nested::Visit, reinterpret_cast<uintptr_t>(&nested)); });
    EXPECT_EQ(nested.innerSawAfterRequest, 1u);  // not yet stored inside
    EXPECT_EQ(StoredTags(), (std::vector<uint8_t>{1, 2}));
}

// A callback that enumerates again while another thread waits to register a
// timed task (a writer of the task lock): neither waits for the other. The
// callback also waits for that registration to finish, which it could not
// under a lock held for it.
TEST_F(SchedulerThreadTest, NestedEnumerationWhileAWriterWaitsForTheTaskLockDoesNotHang) {
    constexpr uint32_t kStoredId = 583, kAdded = 584;
    Schedule(kStoredId, kStart + kHour, 1);
    struct Outer {
        TaskManagerImp* core = nullptr;
        std::vector<Stored> inner;
        bool visited = false;
        static uint8_t Visit(KIVO_TaskEntry*, uintptr_t context) {
            Outer& o = *reinterpret_cast<Outer*>(context);
            if (o.visited) return 1;
            o.visited = true;
            std::thread writer([&o] {
                KIVO_Task task;
                task.commandId = kAdded;
                task.body[0] = 2;
                task.dueTime = kStart + 2 * kHour;
                o.core->ScheduleTask(&task, 0);
            });
            // Long enough for the writer to queue for the lock, if it must.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            o.core->EnumerateTasks(&CollectStored, reinterpret_cast<uintptr_t>(&o.inner));
            writer.join();
            return 1;
        }
    };
    Outer outer;
    outer.core = core.get();
    RunOrAbortOnHang(
        [&] { core->EnumerateTasks(&Outer::Visit, reinterpret_cast<uintptr_t>(&outer)); });
    ASSERT_FALSE(outer.inner.empty());
    EXPECT_EQ(outer.inner.front(), (Stored{kStoredId, 1, kStart + kHour}));
    EXPECT_EQ(StoredTags(), (std::vector<uint8_t>{1, 2}));
}

// A listed task falls due and runs while the callback looks at the entry
// before it, and its subscriber writes to the record it is given: the
// callback is still shown the task as it was listed (the run had a record of
// its own), and a registration from another thread meanwhile is stored at
// once but not listed.
TEST_F(SchedulerThreadTest, ListedTaskThatRunsWhileTheCallbackLooksIsShownAsListed) {
    constexpr uint32_t kStays = 585, kRuns = 586, kAdded = 587;
    Subscriber(kRuns).SetAction(
        [](uint32_t, void* input, void*) { static_cast<KIVO_Task*>(input)->body[0] = 99; });
    Schedule(kStays, kStart + kHour, 1);
    Schedule(kRuns, kStart + kSecond, 2);
    struct Look {
        TaskManagerImp* core = nullptr;
        refhost::RecordingSubscriber* runs = nullptr;
        std::vector<uint8_t> tags;
        bool ran = false;
        static uint8_t Visit(KIVO_TaskEntry* entry, uintptr_t context) {
            Look& l = *reinterpret_cast<Look*>(context);
            l.tags.push_back(entry->task.body[0]);
            if (l.tags.size() == 1) {
                platform::testing::AdvanceManualClock(2 * kSecond);
                l.ran = l.runs->WaitForCount(1, kWait);
                std::thread other([&l] {
                    KIVO_Task task;
                    task.commandId = kAdded;
                    task.body[0] = 3;
                    task.dueTime = kStart + kHour;
                    l.core->ScheduleTask(&task, 0);
                });
                other.join();
            }
            return 1;
        }
    };
    Look look;
    look.core = core.get();
    look.runs = &Subscriber(kRuns);
    RunOrAbortOnHang(
        [&] { core->EnumerateTasks(&Look::Visit, reinterpret_cast<uintptr_t>(&look)); });
    EXPECT_TRUE(look.ran);
    EXPECT_EQ(look.tags, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(Tags(kRuns), (std::vector<uint8_t>{2}));
    EXPECT_EQ(StoredTags(), (std::vector<uint8_t>{1, 3}));
}

TEST_F(SchedulerThreadTest, ScanWithoutACoreArgumentEndsAtOnce) {
    EXPECT_EQ(Scheduler::ThreadProc(nullptr), 0u);
}

}  // namespace
}  // namespace broker
