// Task registration on a broker core: tasks due at once, timed tasks and the
// arming of the timer, due-time conversion, and the attached message's
// ownership. The platform's manual clock drives every timer.
#include <gtest/gtest.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <new>
#include <vector>

#include "broker/records.h"
#include "framework/core/broker/core/task_job.h"
#include "framework/core/broker/core/task_manager_imp.h"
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

// Taking the handle by value copies its bytes and adds no share, so looking does not change the
// count: a fresh handle copied into a local still reads 1 in the tests below.
uint32_t SharesOf(KIVO_DataHandle handle) {
    return kivo_msg::Inspect(handle).shares;
}

class TaskRegistrationTest : public TaskCoreTest {};

// The record's dueTime is left at its default, and ScheduleTask posts a task whose dueTime is 0
// straight to the pool without touching the table.
TEST_F(TaskRegistrationTest, TaskDueAtOnceRunsOnceAndIsNeverStored) {
    constexpr uint32_t kTask = 600;
    // Set up before the task is scheduled, because a task without subscribers sends no command and
    // nothing would be delivered.
    Subscriber(kTask);
    int output = 0;
    KIVO_Task task;
    task.commandId = kTask;
    task.body[0] = 9;
    core->ScheduleTask(&task, reinterpret_cast<uintptr_t>(&output));
    EXPECT_TRUE(StoredTags().empty());
    ASSERT_TRUE(Subscriber(kTask).WaitForCount(1, kWait));
    // A run-now request cannot reach it either.
    core->RunTasksNow({kTask});
    // WaitForCount(1) returns at the first delivery, so a second one could still be on its way.
    // Destroying the core first makes the exact count below conclusive.
    core.reset();  // the scheduler and the pool have finished

    const auto deliveries = Subscriber(kTask).Deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].command, kTask);
    EXPECT_EQ(deliveries[0].output, &output);
    EXPECT_EQ(deliveries[0].inputCopy.at(0), 9);
    // The subscriber saw the job's own copy, not the caller's record.
    EXPECT_NE(deliveries[0].input, &task);
    EXPECT_TRUE(host.IsBalanced());
}

TEST_F(TaskRegistrationTest, NullRecordIsIgnored) {
    core->ScheduleTask(nullptr, 0);
    EXPECT_TRUE(StoredTags().empty());
}

// A command ID is not a unique key: a second registration neither replaces the first nor is merged
// with it. The last argument of Schedule is the tag by which the two are told apart.
TEST_F(TaskRegistrationTest, TwoRegistrationsOfOneCommandIdAreStoredAndBothRun) {
    constexpr uint32_t kTask = 610;
    Subscriber(kTask);
    Schedule(kTask, kStart + kSecond, 1);
    Schedule(kTask, kStart + 2 * kSecond, 2);
    EXPECT_EQ(StoredTags(), (std::vector<uint8_t>{1, 2}));
    platform::testing::AdvanceManualClock(2 * kSecond);
    ASSERT_TRUE(Subscriber(kTask).WaitForCount(2, kWait));
    // Both tasks are due by now and may run on different workers, so the order of delivery is not
    // fixed and the tags are compared sorted.
    EXPECT_EQ(SortedTags(kTask), (std::vector<uint8_t>{1, 2}));
    EXPECT_TRUE(StoredTags().empty());
}

TEST_F(TaskRegistrationTest, TimerFollowsTheEarliestDueTime) {
    // Two timed registrations, then the clock moves to `firstWakeUp`: the
    // tasks that run there, the ones left, and then the rest at `secondDue`.
    struct Case {
        const char* name;
        int64_t firstDue, secondDue;
        std::vector<uint8_t> runFirst, left;
    };
    // The due times are seconds after the case's base. StoreTimedTask re-arms when the new due
    // time is below the armed one: 2 after 1 and 1 after 1 leave the timer alone, 1 after 2 moves
    // it forward.
    const Case cases[] = {
        {"later one does not re-arm", 1, 2, {1}, {2}},
        {"equal one runs at the same wake-up", 1, 1, {1, 2}, {}},
        {"earlier one re-arms", 2, 1, {2}, {1}},
    };
    uint32_t command = 620;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++command;
        Subscriber(command);
        // The command is incremented before use, so the cases start 10, 20 and 30 seconds after
        // kStart. Each ends 2 seconds after its base, hence the clock never goes back between
        // cases.
        const int64_t base = kStart + 10 * (command - 620) * kSecond;
        platform::testing::UseManualClock(base);
        Schedule(command, base + c.firstDue * kSecond, 1);
        Schedule(command, base + c.secondDue * kSecond, 2);

        platform::testing::AdvanceManualClock(kSecond);
        ASSERT_TRUE(Subscriber(command).WaitForCount(c.runFirst.size(), kWait));
        EXPECT_EQ(StoredTags(), c.left);
        EXPECT_EQ(SortedTags(command), c.runFirst);

        // The clock is now at base + 2 s. In the first and third cases this passes only if the
        // timer was armed again for the task left over; in the second both have already run.
        platform::testing::AdvanceManualClock(kSecond);
        ASSERT_TRUE(Subscriber(command).WaitForCount(2, kWait));
        EXPECT_TRUE(StoredTags().empty());
    }
}

TEST_F(TaskRegistrationTest, PastAbsoluteDueTimeRunsAtOnce) {
    constexpr uint32_t kTask = 630;
    Subscriber(kTask);
    Schedule(kTask, kStart + kSecond, 1);
    Schedule(kTask, kStart - kSecond, 2);  // earliest, and already past
    // The clock is not moved here: the second task's due time is below the armed one, so the timer
    // is set to a moment already past and fires at once.
    ASSERT_TRUE(Subscriber(kTask).WaitForCount(1, kWait));
    EXPECT_EQ(SortedTags(kTask), (std::vector<uint8_t>{2}));
    EXPECT_EQ(StoredTags(), (std::vector<uint8_t>{1}));
}

TEST_F(TaskRegistrationTest, NegativeDueTimeComesBackAbsolute) {
    constexpr uint32_t kTask = 640;
    Subscriber(kTask);
    KIVO_Task task;
    task.commandId = kTask;
    task.dueTime = -kSecond;  // one second from now
    core->ScheduleTask(&task, 0);
    // The clock stands at kStart, so the delay of -kSecond becomes kStart + kSecond. ScheduleTask
    // writes it into the caller's record before copying that record into the table, so both must
    // show the same value.
    EXPECT_EQ(task.dueTime, kStart + kSecond);

    std::vector<int64_t> stored;
    core->EnumerateTasks(
        [](KIVO_TaskEntry* entry, uintptr_t context) -> uint8_t {
            reinterpret_cast<std::vector<int64_t>*>(context)->push_back(entry->task.dueTime);
            return 1;
        },
        reinterpret_cast<uintptr_t>(&stored));
    EXPECT_EQ(stored, (std::vector<int64_t>{kStart + kSecond}));
    platform::testing::AdvanceManualClock(kSecond);
    ASSERT_TRUE(Subscriber(kTask).WaitForCount(1, kWait));
}

TEST_F(TaskRegistrationTest, DelayWhoseEndOverflowsSaturates) {
    // INT64_MIN has magnitude 2^63, more than the room left above kStart, so it is clamped. The
    // second delay fills that room exactly and reaches INT64_MAX by plain addition; the third ends
    // one tick below, which shows that the clamp does not start too early.
    const std::pair<int64_t, int64_t> cases[] = {
        {INT64_MIN, INT64_MAX},
        {-(INT64_MAX - kStart), INT64_MAX},
        {-(INT64_MAX - kStart) + 1, INT64_MAX - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        KIVO_Task task;
        task.commandId = 641;
        task.dueTime = c.first;
        core->ScheduleTask(&task, 0);
        EXPECT_EQ(task.dueTime, c.second);
    }
    // The entries are listed in registration order: the last one is due a tick before the others
    // and still comes last.
    EXPECT_EQ(
        StoredTasks(),
        (std::vector<Stored>{{641, 0, INT64_MAX}, {641, 0, INT64_MAX}, {641, 0, INT64_MAX - 1}}));
}

TEST_F(TaskRegistrationTest, RunThatEndsByAnExceptionStillReleasesTheAttachedMessage) {
    constexpr uint32_t kTask = 645;
    Subscriber(kTask);
    KIVO_Task task;
    task.commandId = kTask;
    KIVO_Msg_CreateDataHandle(5, &task.attachedHandle());
    // A second share, held by the test, keeps the message alive so that its count can be read
    // after the run has released the task's share: 2 before the run, 1 after.
    KIVO_DataHandle mine = {};
    KIVO_Msg_ShareDataHandle(task.attachedHandle(), &mine);

    // A host whose SendCommand ends by an exception: the run ends with it.
    // Handles still come from the reference host.
    static HostServicesTable* real;
    real = host.Table();
    HostServicesTable throwing;
    throwing.GetInterface = [](HostServicesTable*, uint32_t module, uint32_t id) {
        return real->GetInterface(real, module, id);
    };
    throwing.ReleaseInterface = [](HostServicesTable*, uint32_t handle) {
        return real->ReleaseInterface(real, handle);
    };
    throwing.SendCommand = [](HostServicesTable*, uint32_t, uint32_t, void*, void*) -> uint32_t {
        throw std::bad_alloc();
    };
    // Swapped in after the handles were created. RunTask is called directly on this thread, not
    // through the pool, so the exception reaches EXPECT_THROW.
    g_module.hostTable.store(&throwing);
    EXPECT_THROW(core->RunTask(task, 0), std::bad_alloc);
    // Put back before `throwing` goes out of scope, since the module would otherwise keep a
    // pointer to a dead local.
    g_module.hostTable.store(host.Table());
    EXPECT_EQ(SharesOf(mine), 1u);
    EXPECT_EQ(Subscriber(kTask).Count(), 0u);
    EXPECT_TRUE(host.IsBalanced());
    KIVO_Msg_DestroyDataHandle(&mine);
}

TEST_F(TaskRegistrationTest, TaskDueAtOnceRunsWithItsOwnShareOfTheAttachedMessage) {
    constexpr uint32_t kTask = 650;
    KIVO_Task task;
    task.commandId = kTask;
    KIVO_Msg_CreateDataHandle(5, &task.attachedHandle());
    const KIVO_DataHandle callers = task.attachedHandle();

    bool sameMessage = false, ownHandle = false;
    Subscriber(kTask).SetAction([&](uint32_t, void* input, void*) {
        const KIVO_DataHandle seen = static_cast<KIVO_Task*>(input)->attachedHandle();
        sameMessage = kivo_msg::SameMessage(seen, callers);
        // A bytewise copy of the caller's handle would compare equal. A share made by
        // KIVO_Msg_ShareDataHandle names the same message through a handle with different bytes.
        ownHandle = memcmp(&seen, &callers, sizeof(seen)) != 0;
    });
    core->ScheduleTask(&task, 0);
    ASSERT_TRUE(Subscriber(kTask).WaitForCount(1, kWait));
    EXPECT_TRUE(sameMessage);
    EXPECT_TRUE(ownHandle);

    // The run released the module's share; the caller's is untouched.
    ASSERT_TRUE(WaitUntil([&] { return SharesOf(callers) == 1; }));
    EXPECT_EQ(memcmp(&task.attachedHandle(), &callers, sizeof(callers)), 0);
    KIVO_Msg_DestroyDataHandle(&task.attachedHandle());
}

TEST_F(TaskRegistrationTest, TimedTaskWithoutSubscribersReleasesTheAttachedMessage) {
    // For a timed task the caller's reference passes to the module.
    KIVO_Task task;
    task.commandId = 660;
    task.dueTime = kStart + kSecond;
    KIVO_Msg_CreateDataHandle(5, &task.attachedHandle());
    const KIVO_DataHandle attached = task.attachedHandle();
    core->ScheduleTask(&task, 0);
    // Still 1: storing a timed task adds no share. The caller's reference now belongs to the
    // stored task, so this test must not destroy the handle itself.
    EXPECT_EQ(SharesOf(attached), 1u);

    platform::testing::AdvanceManualClock(kSecond);
    ASSERT_TRUE(WaitUntil([&] { return !kivo_msg::Inspect(attached).valid; }));
    EXPECT_TRUE(StoredTags().empty());
    EXPECT_TRUE(host.CallsOf(refhost::Slot::SendCommand).empty());
}

TEST_F(TaskRegistrationTest, TaskDueAtOnceWhoseJobCannotBeBuiltLeavesNothingBehind) {
    KIVO_Task task;
    task.commandId = 670;
    KIVO_Msg_CreateDataHandle(5, &task.attachedHandle());
    const KIVO_DataHandle callers = task.attachedHandle();
    test_hooks::FailNextTaskJobBuilds(1);
    EXPECT_THROW(core->ScheduleTask(&task, 0), std::bad_alloc);
    EXPECT_EQ(SharesOf(callers), 1u);
    EXPECT_EQ(SharesOf(task.payload.handle), 1u);
    KIVO_Msg_DestroyDataHandle(&task.attachedHandle());
}

// A task that never runs still had its attached message handed to the module
// (a timed task's reference, an immediate task's own share): dropping the task
// releases it.
TEST_F(TaskRegistrationTest, StoredTaskDroppedAtDestructionReleasesItsAttachedMessage) {
    KIVO_Task task;
    task.commandId = 680;
    task.dueTime = kStart + 100 * kSecond;
    KIVO_Msg_CreateDataHandle(5, &task.attachedHandle());
    const KIVO_DataHandle attached = task.attachedHandle();
    core->ScheduleTask(&task, 0);
    // Confirms that the task is waiting in the table, so the release seen below comes from
    // destroying the core and not from a run. The clock stays far short of the due time.
    ASSERT_EQ(StoredTags().size(), 1u);

    core.reset();
    EXPECT_FALSE(kivo_msg::Inspect(attached).valid);
    EXPECT_TRUE(host.CallsOf(refhost::Slot::SendCommand).empty());
}

TEST_F(TaskRegistrationTest, QueuedTaskDroppedByThePoolShutdownReleasesItsAttachedMessage) {
    constexpr uint32_t kBlocking = 690;
    constexpr uint32_t kQueued = 691;
    core.reset(new TaskManagerImp(g_module.hostPort, 200));  // running jobs get 200 ms at shutdown

    // Ten runs hold all ten workers until the test lets them go.
    std::atomic<int> left{0};
    ASSERT_NO_FATAL_FAILURE(OccupyEveryWorker(kBlocking, left));
    Subscriber(kQueued);

    KIVO_Task task;
    task.commandId = kQueued;
    KIVO_Msg_CreateDataHandle(5, &task.attachedHandle());
    const KIVO_DataHandle callers = task.attachedHandle();
    core->ScheduleTask(&task, 0);
    EXPECT_EQ(SharesOf(callers), 2u);  // the caller's and the queued job's

    core.reset();  // the queued job is dropped unrun
    EXPECT_EQ(SharesOf(callers), 1u);
    EXPECT_EQ(Subscriber(kQueued).Count(), 0u);

    workersGate.Open();
    ASSERT_TRUE(WaitUntil([&] { return left == 10; }));
    KIVO_Msg_DestroyDataHandle(&task.attachedHandle());
}

}  // namespace
}  // namespace broker
