// The broker core's life with its threads: construction that the platform
// refuses part way, destruction while an asynchronous delivery or the
// scheduler thread is still running, and many threads subscribing,
// unsubscribing and delivering at once before the core goes.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "broker/data_handle_wrapper.h"
#include "broker/ids.h"
#include "broker/records.h"
#include "framework/core/broker/core/command_delivery.h"
#include "framework/core/broker/core/delivery_tracker.h"
#include "framework/core/broker/core/task_manager_imp.h"
#include "framework/core/broker/core/test_hooks.h"
#include "framework/core/broker/entry/module_state.h"
#include "framework/core/broker/interfaces/task_manager.h"
#include "kivo_msg/kivo_msg_inspect.h"
#include "platform/platform_testing.h"
#include "refhost/recording_subscriber.h"
#include "refhost/reference_host.h"
#include "tests/support/allocation_refusal_testing.h"
#include "tests/support/message_leak_check.h"
#include "tests/support/one_shot_hold.h"
#include "tests/support/process_threads.h"
#include "tests/support/sync.h"

namespace broker {
namespace {

using refhost::RecordingSubscriber;

constexpr std::chrono::milliseconds kWait(10000);
// A destructor wait short enough for a test to outlast it.
constexpr uint32_t kShortShutdownWaitMs = 50;

using test_support::Gate;
using test_support::OneShotHold;

// Polls `condition` until it holds or `timeout` passes.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kWait) {
    return test_support::WaitUntil(condition, timeout);
}

KIVO_CommandRecord Record(uint32_t commandId, uint32_t mode, KIVO_DataHandle handle) {
    KIVO_CommandRecord record;
    memset(&record, 0, sizeof(record));
    record.commandId = commandId;
    record.deliveryMode = mode;
    record.dataHandle = handle;
    return record;
}

class BrokerCoreLifeTest : public kivo_msg::testing::MessageLeakCheck {
  protected:
    void SetUp() override { g_module.hostTable.store(host.Table()); }

    void TearDown() override {
        test_hooks::schedulerWakeHook.store(nullptr);
        test_hooks::deliveryThreadStartedHook.store(nullptr);
        test_hooks::deliveryThreadTimedOutHook.store(nullptr);
        test_hooks::deliveryThreadIdleMsOverride.store(0);
        test_hooks::deliverySignalHook.store(nullptr);
        test_hooks::deliveryThreadIdlingHook.store(nullptr);
        test_hooks::deliveryThreadIdledHook.store(nullptr);
        test_hooks::stopDrainedHook.store(nullptr);
        test_hooks::deliveryWaitBlockedHook.store(nullptr);
        platform::testing::CancelRefusals();
        EXPECT_TRUE(Eventually([] {
            return platform::testing::LiveThreads() == 0 && platform::testing::LiveHandles() == 0;
        })) << platform::testing::LiveThreads()
            << " threads, " << platform::testing::LiveHandles() << " handles";
        g_module.hostTable.store(nullptr);
        EXPECT_TRUE(host.IsBalanced()) << host.BalanceReport();
        MessageLeakCheck::TearDown();
    }

    RecordingSubscriber& Listen(uint32_t moduleId, uint32_t interfaceId) {
        subscribers.push_back(std::make_shared<RecordingSubscriber>());
        host.RegisterInterface(moduleId, interfaceId, subscribers.back()->AsHandler());
        return *subscribers.back();
    }

    // Interface (20, 1): opens `entered` when a delivery reaches it, then
    // holds that delivery until `release` opens.
    RecordingSubscriber& HeldSubscriber(Gate& entered, Gate& release) {
        RecordingSubscriber& subscriber = Listen(20, 1);
        subscriber.SetAction([&entered, &release](uint32_t, void*, void*) {
            entered.Open();
            release.WaitOpen(std::chrono::hours(1));
        });
        return subscriber;
    }

    // Subscribes (20, 1) to command 600 and delivers 600 asynchronously.
    static void StartAsynchronousDelivery(TaskManagerImp& core) {
        const InterfacePair pair(20, 1);
        core.Subscribe(600, 1, &pair);
        KIVO_DataHandleWrapper message(0u);
        const KIVO_CommandRecord record = Record(600, 0, message.handle);
        core.DeliverCommand(&record, nullptr);
    }

    // Delivers command 600 asynchronously, with a message of its own.
    static void DeliverAsynchronously(TaskManagerImp& core) {
        KIVO_DataHandleWrapper message(0u);
        const KIVO_CommandRecord record = Record(600, 0, message.handle);
        core.DeliverCommand(&record, nullptr);
    }

    refhost::ReferenceHost host;
    std::vector<std::shared_ptr<RecordingSubscriber>> subscribers;
};

// The first delivery thread whose idle time runs out while armed stops
// between the time-out and its leaving of the idle stack until released.
OneShotHold heldTimeOut(kWait);
void HoldTimeOut() {
    heldTimeOut.Pass();
}

// A dispatch that takes an idle thread whose time-out has just run out (it
// is still on the idle stack) hands it the delivery, and the thread runs it
// instead of ending: every delivery made at the time-out arrives, once.
TEST_F(BrokerCoreLifeTest, DeliveryThatTakesAThreadAtItsIdleTimeOutIsDeliveredOnce) {
    RecordingSubscriber& subscriber = Listen(20, 1);
    test_hooks::deliveryThreadIdleMsOverride.store(20);
    heldTimeOut.Arm();
    test_hooks::deliveryThreadTimedOutHook.store(&HoldTimeOut);
    std::unique_ptr<TaskManagerImp> core(
        new TaskManagerImp(g_module.hostPort, kShortShutdownWaitMs));
    StartAsynchronousDelivery(*core);
    ASSERT_TRUE(subscriber.WaitForCount(1, kWait));
    ASSERT_TRUE(heldTimeOut.WaitReached(kWait));
    const size_t threads = test_hooks::UnjoinedDeliveryThreads();

    DeliverAsynchronously(*core);
    EXPECT_EQ(test_hooks::UnjoinedDeliveryThreads(), threads) << "the timed-out thread was taken";
    heldTimeOut.Release();
    ASSERT_TRUE(subscriber.WaitForCount(2, kWait));
    core.reset();
    EXPECT_EQ(subscriber.Count(), 2u);
}

// A dispatch that reuses an idle thread marks it busy: the destruction
// detaches the thread that is still in that delivery instead of joining it,
// and returns within its bound; the delivery then finishes on its own.
TEST_F(BrokerCoreLifeTest, DestructionLeavesAReusedThreadInItsDeliveryAndReturnsWithinItsBound) {
    // Idle threads do not time out during the test.
    test_hooks::deliveryThreadIdleMsOverride.store(3600 * 1000);
    Gate entered, release;
    std::atomic<int> calls{0};
    std::atomic<bool> heldReturned{false};
    RecordingSubscriber& subscriber = Listen(20, 1);
    subscriber.SetAction([&](uint32_t, void*, void*) {
        if (++calls != 2) return;
        entered.Open();
        release.WaitOpen(kWait);
        heldReturned.store(true);
    });
    std::unique_ptr<TaskManagerImp> core(
        new TaskManagerImp(g_module.hostPort, kShortShutdownWaitMs));
    const uint32_t idled = test_hooks::DeliveryThreadsIdled();
    StartAsynchronousDelivery(*core);
    ASSERT_TRUE(Eventually([&] { return test_hooks::DeliveryThreadsIdled() != idled; }));
    const size_t threads = test_hooks::UnjoinedDeliveryThreads();
    DeliverAsynchronously(*core);
    ASSERT_TRUE(entered.WaitOpen(kWait));
    EXPECT_EQ(test_hooks::UnjoinedDeliveryThreads(), threads) << "the idle thread was reused";

    core.reset();
    EXPECT_FALSE(heldReturned.load()) << "the destruction waited for the held delivery to end";
    release.Open();
    ASSERT_TRUE(subscriber.WaitForCount(2, kWait));
    EXPECT_TRUE(Eventually([&] { return heldReturned.load(); }));
    ASSERT_TRUE(kivo_msg::testing::WaitForNoLiveMessages(10000, nullptr, nullptr));
}

// The end of the last delivery wakes the destruction that waits for it: the
// wait returns as the delivery ends, not at its bound.
TEST_F(BrokerCoreLifeTest, DestructionIsWokenByTheEndOfTheLastDelivery) {
    Gate entered, release;
    HeldSubscriber(entered, release);
    std::unique_ptr<TaskManagerImp> core(new TaskManagerImp(g_module.hostPort, 10000));
    StartAsynchronousDelivery(*core);
    ASSERT_TRUE(entered.WaitOpen(kWait));

    test_hooks::DestructionWaits waits;
    test_hooks::destructionWaitsProbe.store(&waits);
    const uint32_t blocked = test_hooks::BlockedDeliveryWaits();
    std::thread destroyer([&] { core.reset(); });
    // The destruction sleeps in its wait for the delivery.
    EXPECT_TRUE(Eventually([&] { return test_hooks::BlockedDeliveryWaits() != blocked; }));
    release.Open();
    destroyer.join();
    test_hooks::destructionWaitsProbe.store(nullptr);
    EXPECT_TRUE(waits.deliveriesEnded);
    EXPECT_LT(waits.deliveryWaitReturned, waits.deliveryDeadline)
        << "the wait ended by its bound, not by the delivery's end";
}

// The wait is held where it has found the delivery running and is about to
// sleep, while the delivery ends: the end's wake-up must come after that
// sleep (it takes the tracker's lock, held here by the wait), else the wait
// sleeps to its bound. The hold lasts until the ended thread has gone on to
// idle, or a while when the end waits for the lock, as it should.
namespace held_wait {
std::atomic<bool> armed{false};
Gate* release = nullptr;
uint32_t idled = 0;
void Hold() {
    if (!armed.exchange(false)) return;
    release->Open();
    test_support::WaitUntil([] { return test_hooks::DeliveryThreadsIdled() != idled; },
                            std::chrono::milliseconds(500));
}
}  // namespace held_wait

TEST_F(BrokerCoreLifeTest, EndOfTheLastDeliveryWakesTheDestructionAsItGoesToSleep) {
    Gate entered, release;
    HeldSubscriber(entered, release);
    std::unique_ptr<TaskManagerImp> core(new TaskManagerImp(g_module.hostPort, 2000));
    StartAsynchronousDelivery(*core);
    ASSERT_TRUE(entered.WaitOpen(kWait));

    held_wait::release = &release;
    held_wait::idled = test_hooks::DeliveryThreadsIdled();
    held_wait::armed.store(true);
    test_hooks::deliveryWaitBlockedHook.store(&held_wait::Hold);
    test_hooks::DestructionWaits waits;
    test_hooks::destructionWaitsProbe.store(&waits);
    core.reset();
    test_hooks::destructionWaitsProbe.store(nullptr);
    EXPECT_TRUE(release.WaitOpen(std::chrono::milliseconds(0))) << "the wait was not held";
    EXPECT_TRUE(waits.deliveriesEnded);
    EXPECT_LT(waits.deliveryWaitReturned, waits.deliveryDeadline)
        << "the end of the delivery did not wake the wait";
}

// A dispatch held between its change of a sleeping thread's signal and the
// wake-up, while the thread's idle wait times out, finds the delivery, runs
// it, idles out, ends and is joined: the dispatch's wake-up still reaches a
// live thread record. The hold waits for the join, then a while for the
// record to go, which it must not while the dispatch is inside its signal.
namespace held_signal {
std::atomic<bool> armed{false};
std::atomic<bool> held{false};
RecordingSubscriber* subscriber = nullptr;
size_t count = 0;     // deliveries the subscriber has once the thread has run the held one
size_t unjoined = 0;  // delivery threads not joined, once the thread is joined
void Hold() {
    if (!armed.exchange(false)) return;
    held.store(true);
    const uint32_t freed = test_hooks::DeliveryThreadRecordsFreed();
    EXPECT_TRUE(test_support::WaitUntil(
        [] {
            return subscriber->Count() == count &&
                   test_hooks::UnjoinedDeliveryThreads() == unjoined;
        },
        kWait))
        << "the signalled thread did not end meanwhile";
    EXPECT_FALSE(test_support::WaitUntil(
        [freed] { return test_hooks::DeliveryThreadRecordsFreed() != freed; },
        std::chrono::milliseconds(500)))
        << "the thread's record was freed while a dispatch still signalled it";
}
// A new thread's first signal is not the one to hold.
void Disarm() {
    armed.store(false);
}
}  // namespace held_signal

TEST_F(BrokerCoreLifeTest, ThreadThatEndsWhileADispatchStillSignalsItOutlivesTheSignal) {
    RecordingSubscriber& subscriber = Listen(20, 1);
    test_hooks::deliveryThreadIdleMsOverride.store(200);
    held_signal::subscriber = &subscriber;
    held_signal::unjoined = test_hooks::UnjoinedDeliveryThreads();
    held_signal::held.store(false);
    test_hooks::deliveryThreadStartedHook.store(&held_signal::Disarm);
    test_hooks::deliverySignalHook.store(&held_signal::Hold);
    std::unique_ptr<TaskManagerImp> core(new TaskManagerImp(g_module.hostPort));
    const InterfacePair pair(20, 1);
    core->Subscribe(600, 1, &pair);
    // The hold needs the idle thread asleep when the dispatch comes; a
    // dispatch that finds it still on its way to sleep is tried again.
    for (int attempt = 0; attempt < 50 && !held_signal::held.load(); ++attempt) {
        const uint32_t idled = test_hooks::DeliveryThreadsIdled();
        DeliverAsynchronously(*core);
        ASSERT_TRUE(subscriber.WaitForCount(2 * attempt + 1, kWait));
        ASSERT_TRUE(Eventually([&] { return test_hooks::DeliveryThreadsIdled() != idled; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        held_signal::count = 2 * attempt + 2;
        held_signal::armed.store(true);
        DeliverAsynchronously(*core);
        held_signal::armed.store(false);
        ASSERT_TRUE(subscriber.WaitForCount(2 * attempt + 2, kWait));
    }
    EXPECT_TRUE(held_signal::held.load()) << "no dispatch met a sleeping thread";
    core.reset();
}

// A thread that finishes a delivery as the stop begins and looks at the
// queue just after the stop has emptied the idle stack still sees the stop,
// so that it leaves at once instead of idling out while the stop joins it.
namespace idle_at_stop {
OneShotHold idling(kWait);  // released once the stop has emptied the idle stack
std::atomic<int> sawStop{-1};
void Idling() {
    idling.Pass();
}
void Idled(bool stopping) {
    int unseen = -1;
    sawStop.compare_exchange_strong(unseen, stopping ? 1 : 0);
}
void Drained() {
    idling.Release();
    test_support::WaitUntil([] { return sawStop.load() != -1; }, kWait);
}
}  // namespace idle_at_stop

TEST_F(BrokerCoreLifeTest, ThreadThatIdlesJustAfterTheStopEmptiedTheIdleStackSeesTheStop) {
    Listen(20, 1);
    test_hooks::deliveryThreadIdleMsOverride.store(50);
    idle_at_stop::sawStop.store(-1);
    idle_at_stop::idling.Arm();
    test_hooks::deliveryThreadIdlingHook.store(&idle_at_stop::Idling);
    test_hooks::deliveryThreadIdledHook.store(&idle_at_stop::Idled);
    test_hooks::stopDrainedHook.store(&idle_at_stop::Drained);
    std::unique_ptr<TaskManagerImp> core(new TaskManagerImp(g_module.hostPort));
    StartAsynchronousDelivery(*core);
    ASSERT_TRUE(idle_at_stop::idling.WaitReached(kWait));
    core.reset();
    EXPECT_EQ(idle_at_stop::sawStop.load(), 1);
}

// A delivery whose thread cannot be started leaves nothing counted: a wait
// for the deliveries finds none at once.
TEST(DeliveryTrackerTest, DeliveryWhoseThreadCannotStartIsNotCountedAsRunning) {
    const std::shared_ptr<DeliveryTracker> tracker =
        std::make_shared<DeliveryTracker>(g_module.hostPort);
    const KIVO_CommandRecord record = Record(600, 0, KIVO_DataHandle{});
    std::shared_ptr<const SubscriberSnapshot> subscribers;
    test_hooks::FailNextDeliveryThreadStart();
    EXPECT_FALSE(tracker->Dispatch(record, subscribers));
    EXPECT_TRUE(tracker->WaitUntilNone(DeliveryTracker::Clock::now()));
    tracker->JoinOrDetachAll();
}

TEST_F(BrokerCoreLifeTest, ConstructionThatThePlatformRefusesThrowsAndLeavesNothing) {
    struct Case {
        const char* what;
        void (*refuse)();
    };
    const Case cases[] = {
        {"scheduler thread", &platform::testing::RefuseNextThreadCreation},
        {"stop event", &platform::testing::RefuseNextEventCreation},
        {"timer", &platform::testing::RefuseNextTimerCreation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.refuse();
        EXPECT_THROW(TaskManagerImp core(g_module.hostPort), std::runtime_error);
        // The suspended thread was let go without its scan loop and every
        // handle is closed.
        EXPECT_EQ(platform::testing::LiveThreads(), 0u);
        EXPECT_EQ(platform::testing::LiveHandles(), 0u);
    }
    // Nothing of it is left for the next core.
    {
        TaskManagerImp core(g_module.hostPort);
        EXPECT_EQ(platform::testing::LiveThreads(), 1u);
        // thread, event, timer
        EXPECT_EQ(platform::testing::LiveHandles(), 3u);
    }
    EXPECT_EQ(platform::testing::LiveThreads(), 0u);
    EXPECT_EQ(platform::testing::LiveHandles(), 0u);
}

// The threads of this process, as the system lists them; 0 when the list
// cannot be read.
size_t ProcessThreadCount() {
    return test_support::ProcessThreadIds().size();
}

// Once the core is destroyed, no thread of it is left, not even one on its
// way out of the module's code (the host may unload the module right after):
// the workers, the scheduler thread and the delivery threads are all joined.
TEST_F(BrokerCoreLifeTest, DestructionLeavesNoThreadOfTheCoreRunning) {
    RecordingSubscriber& subscriber = Listen(21, 1);
    // A delivery thread that an earlier test's core left in its delivery was
    // detached, and stays counted as never joined.
    const size_t unjoinedBefore = test_hooks::UnjoinedDeliveryThreads();
    // Counted after the first round: a sanitizer may start a thread of its
    // own when the process makes its first threads.
    size_t before = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        std::unique_ptr<TaskManagerImp> core(new TaskManagerImp(g_module.hostPort));
        const InterfacePair pair(21, 1);
        core->Subscribe(610, 1, &pair);
        KIVO_DataHandleWrapper message(0u);
        const KIVO_CommandRecord record = Record(610, 0, message.handle);
        for (int i = 0; i < 8; ++i) core->DeliverCommand(&record, nullptr);
        KIVO_Task task;
        task.commandId = 610;
        core->ScheduleTask(&task, 0);
        ASSERT_TRUE(subscriber.WaitForCount(9u * (round + 1), kWait));
        core.reset();
        // Joined, all of them: the scheduler thread (the platform's count)
        // and the delivery threads (the tracker's); the pool's shutdown
        // joins its workers.
        EXPECT_EQ(platform::testing::LiveThreads(), 0u);
        EXPECT_EQ(test_hooks::UnjoinedDeliveryThreads(), unjoinedBefore);
        // The system lists a joined thread until the kernel has finished its
        // exit, a moment after the join returned; a thread of the core that
        // never ends keeps the count up, one more each round.
        if (round == 0) {
            before = ProcessThreadCount();
            ASSERT_GT(before, 0u) << "the system's list of threads cannot be read";
        } else {
            EXPECT_TRUE(Eventually([&] { return ProcessThreadCount() <= before; }))
                << ProcessThreadCount() << " threads, " << before << " after the first round";
        }
    }
}

TEST_F(BrokerCoreLifeTest, DestructionWaitsForARunningAsynchronousDelivery) {
    Gate entered, release;
    RecordingSubscriber& subscriber = HeldSubscriber(entered, release);
    std::unique_ptr<TaskManagerImp> core(new TaskManagerImp(g_module.hostPort));
    StartAsynchronousDelivery(*core);
    ASSERT_TRUE(entered.WaitOpen(kWait));

    std::atomic<bool> destroyed{false};
    size_t deliveredWhenDestroyed = 0;
    std::thread destroyer([&] {
        core.reset();
        deliveredWhenDestroyed = subscriber.Count();
        destroyed.store(true);
    });
    // While the subscriber is held, the destruction does not finish.
    EXPECT_FALSE(Eventually([&] { return destroyed.load(); }, std::chrono::milliseconds(200)));
    release.Open();
    destroyer.join();
    EXPECT_EQ(deliveredWhenDestroyed, 1u);
}

TEST_F(BrokerCoreLifeTest, DeliveryThatOutlastsTheWaitFinishesSafelyAfterTheCoreIsGone) {
    Gate entered, release;
    RecordingSubscriber& subscriber = HeldSubscriber(entered, release);
    std::unique_ptr<TaskManagerImp> core(
        new TaskManagerImp(g_module.hostPort, kShortShutdownWaitMs));
    StartAsynchronousDelivery(*core);
    ASSERT_TRUE(entered.WaitOpen(kWait));

    core.reset();  // gives up on the delivery after its bound
    EXPECT_EQ(subscriber.Count(), 0u);
    release.Open();
    // The thread finishes its fan-out and releases its share, after the
    // host calls; then it leaves the delivery count, which it shares.
    ASSERT_TRUE(kivo_msg::testing::WaitForNoLiveMessages(10000, nullptr, nullptr));
    EXPECT_EQ(subscriber.Count(), 1u);
}

// The scheduler thread's wake-up seam: the first call once armed blocks
// until released.
OneShotHold heldWake(std::chrono::hours(1));
void HoldFirstWake() {
    heldWake.Pass();
}

TEST_F(BrokerCoreLifeTest, SchedulerThreadThatOutlastsTheWaitKeepsItsStateUntilItEnds) {
    RecordingSubscriber& subscriber = Listen(20, 1);
    heldWake.Arm();
    std::unique_ptr<TaskManagerImp> core(
        new TaskManagerImp(g_module.hostPort, kShortShutdownWaitMs));
    const InterfacePair pair(20, 1);
    core->Subscribe(900, 1, &pair);
    test_hooks::schedulerWakeHook.store(&HoldFirstWake);
    {
        KIVO_Task task;
        task.commandId = 900;
        task.dueTime = 1;  // long past: the timer fires at once
        core->ScheduleTask(&task, 0);
    }
    ASSERT_TRUE(heldWake.WaitReached(kWait));

    core.reset();
    // The thread is still running; its stop event and timer are still
    // open, the thread's own handle is closed.
    EXPECT_EQ(platform::testing::LiveThreads(), 1u);
    EXPECT_EQ(platform::testing::LiveHandles(), 2u);

    heldWake.Release();
    // Its scan finds the pool gone and runs nothing; then it sees the stop
    // event, ends, and frees its block with the stored task.
    EXPECT_TRUE(Eventually([] {
        return platform::testing::LiveThreads() == 0 && platform::testing::LiveHandles() == 0;
    }));
    EXPECT_EQ(subscriber.Count(), 0u);
    test_hooks::schedulerWakeHook.store(nullptr);
}

// A finished delivery thread is joined soon after it ends, also when no
// further delivery comes: an idle module keeps no finished thread (and its
// stack) around.
TEST_F(BrokerCoreLifeTest, FinishedDeliveryThreadsAreJoinedWhileTheModuleIsIdle) {
    RecordingSubscriber& subscriber = Listen(20, 1);
    const size_t before = test_hooks::UnjoinedDeliveryThreads();
    std::unique_ptr<TaskManagerImp> core(new TaskManagerImp(g_module.hostPort));
    for (int i = 0; i < 5; ++i) StartAsynchronousDelivery(*core);
    ASSERT_TRUE(subscriber.WaitForCount(5, kWait));
    EXPECT_TRUE(Eventually([&] { return test_hooks::UnjoinedDeliveryThreads() == before; }))
        << test_hooks::UnjoinedDeliveryThreads() - before << " finished threads kept";
}

// The started thread does not begin its work before the tracker keeps it, so
// that its leave always finds it and it is joined.
RecordingSubscriber* startedHookSubscriber = nullptr;
std::atomic<size_t> countSeenByStartedHook{0};
void WaitForTheDeliveryBeforeItIsKept() {
    // Gives a thread that would not wait the time to run its delivery.
    startedHookSubscriber->WaitForCount(1, std::chrono::milliseconds(200));
    countSeenByStartedHook.store(startedHookSubscriber->Count());
}

TEST_F(BrokerCoreLifeTest, DeliveryThreadStartsItsWorkOnlyOnceItIsKept) {
    RecordingSubscriber& subscriber = Listen(20, 1);
    startedHookSubscriber = &subscriber;
    const size_t before = test_hooks::UnjoinedDeliveryThreads();
    std::unique_ptr<TaskManagerImp> core(new TaskManagerImp(g_module.hostPort));
    test_hooks::deliveryThreadStartedHook.store(&WaitForTheDeliveryBeforeItIsKept);
    StartAsynchronousDelivery(*core);
    test_hooks::deliveryThreadStartedHook.store(nullptr);
    ASSERT_TRUE(subscriber.WaitForCount(1, kWait));
    EXPECT_EQ(countSeenByStartedHook.load(), 0u);
    EXPECT_TRUE(Eventually([&] { return test_hooks::UnjoinedDeliveryThreads() == before; }));
}

// A delivery thread that finishes while the destruction waits for it is
// joined by the destruction (the pool is gone by then, no reap job runs).
TEST_F(BrokerCoreLifeTest, DeliveryThreadThatFinishesDuringDestructionIsJoined) {
    Gate entered, release;
    HeldSubscriber(entered, release);
    const size_t before = test_hooks::UnjoinedDeliveryThreads();
    std::unique_ptr<TaskManagerImp> core(new TaskManagerImp(g_module.hostPort));
    StartAsynchronousDelivery(*core);
    ASSERT_TRUE(entered.WaitOpen(kWait));
    std::thread destroyer([&] { core.reset(); });
    // The scheduler thread has ended: the destruction waits for the delivery.
    ASSERT_TRUE(Eventually([] { return platform::testing::LiveThreads() == 0; }));
    release.Open();
    destroyer.join();
    EXPECT_EQ(test_hooks::UnjoinedDeliveryThreads(), before);
}

// Every allocation of an asynchronous delivery refused in turn: whatever
// fails leaves no delivery counted, so the destruction does not wait.
TEST_F(BrokerCoreLifeTest, RefusedAllocationsOfAnAsynchronousDeliveryLeaveNoCountBehind) {
    RecordingSubscriber& subscriber = Listen(20, 1);
    std::unique_ptr<TaskManagerImp> core(new TaskManagerImp(g_module.hostPort));
    const InterfacePair pair(20, 1);
    core->Subscribe(600, 1, &pair);
    KIVO_DataHandleWrapper message(0u);
    const KIVO_CommandRecord record = Record(600, 0, message.handle);
    // A finished delivery that no reap has joined yet.
    core->DeliverCommand(&record, nullptr);
    ASSERT_TRUE(subscriber.WaitForCount(1, kWait));
    for (long n = 1;; ++n) {
        SCOPED_TRACE(n);
        testing::RefuseAllocation(n);
        try {
            core->DeliverCommand(&record, nullptr);
        } catch (const std::bad_alloc&) {
        }
        if (!testing::StopRefusingAllocations()) break;
    }
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        core.reset();
        destroyed.store(true);
    });
    EXPECT_TRUE(Eventually([&] { return destroyed.load(); }));
    destroyer.join();
}

// Teardown stops the scheduler thread and the pool before it waits for a
// delivery thread; the delivery's calls back into the core stay safe: a task
// it registers then never runs and is dropped with the table, a synchronous
// delivery still reaches its subscriber, an asynchronous one that can get
// neither a thread nor the pool is dropped with its share released.
TEST_F(BrokerCoreLifeTest, DestructionStopsTheSchedulerBeforeItWaitsForADeliveryThread) {
    Gate entered, release;
    RecordingSubscriber& held = Listen(20, 1);
    RecordingSubscriber& late = Listen(22, 1);
    RecordingSubscriber& tasks = Listen(23, 1);
    std::unique_ptr<TaskManagerImp> core(new TaskManagerImp(g_module.hostPort));
    TaskManagerImp* const raw = core.get();
    const InterfacePair latePair(22, 1), taskPair(23, 1);
    core->Subscribe(602, 1, &latePair);
    core->Subscribe(901, 1, &taskPair);
    held.SetAction([&](uint32_t, void*, void*) {
        entered.Open();
        release.WaitOpen(std::chrono::hours(1));
        KIVO_Task timed;
        timed.commandId = 901;
        timed.dueTime = 1;  // long past
        KIVO_Msg_PutUInt32(timed.payload.handle, TAG_ORDER, 1);
        raw->ScheduleTask(&timed, 0);
        KIVO_Task atOnce;
        atOnce.commandId = 901;
        raw->ScheduleTask(&atOnce, 0);
        KIVO_DataHandleWrapper message(0u);
        const KIVO_CommandRecord sync = Record(602, 1, message.handle);
        raw->DeliverCommand(&sync, nullptr);
        const KIVO_CommandRecord async = Record(602, 0, message.handle);
        test_hooks::FailNextDeliveryThreadStart();
        raw->DeliverCommand(&async, nullptr);
    });
    StartAsynchronousDelivery(*core);
    ASSERT_TRUE(entered.WaitOpen(kWait));

    // The scheduler thread and the ten workers end while the delivery holds
    // the destruction.
    const size_t threadsBefore = ProcessThreadCount();
    // The ten workers at least, or the wait below would not wait for them.
    ASSERT_GT(threadsBefore, 10u);
    std::thread destroyer([&] { core.reset(); });
    EXPECT_TRUE(Eventually([&] {
        return platform::testing::LiveThreads() == 0 && ProcessThreadCount() <= threadsBefore - 10;
    }));
    release.Open();
    destroyer.join();
    EXPECT_EQ(held.Count(), 1u);
    EXPECT_EQ(late.Count(), 1u);
    EXPECT_EQ(tasks.Count(), 0u);
}

// The waits of a destruction share one deadline: with the scheduler thread,
// a job and a delivery all held, the scheduler wait gets one bound, the
// pool's shutdown (its own bound) ends before the deadline, and the wait for
// the delivery thread ends at the deadline, twice the bound from the start,
// so that the whole destruction waits twice the bound, not four times.
TEST_F(BrokerCoreLifeTest, DestructionWaitsAtMostTwiceTheBoundInAll) {
    constexpr uint32_t kBoundMs = 1000;
    Gate deliveryEntered, taskEntered, release;
    HeldSubscriber(deliveryEntered, release);
    RecordingSubscriber& task = Listen(23, 1);
    task.SetAction([&](uint32_t, void*, void*) {
        taskEntered.Open();
        release.WaitOpen(std::chrono::hours(1));
    });
    heldWake.Arm();
    std::unique_ptr<TaskManagerImp> core(new TaskManagerImp(g_module.hostPort, kBoundMs));
    const InterfacePair taskPair(23, 1);
    core->Subscribe(901, 1, &taskPair);
    {
        KIVO_Task atOnce;
        atOnce.commandId = 901;
        core->ScheduleTask(&atOnce, 0);
    }
    ASSERT_TRUE(taskEntered.WaitOpen(kWait));
    test_hooks::schedulerWakeHook.store(&HoldFirstWake);
    {
        KIVO_Task timed;
        timed.commandId = 902;
        timed.dueTime = 1;
        core->ScheduleTask(&timed, 0);
    }
    ASSERT_TRUE(heldWake.WaitReached(kWait));
    StartAsynchronousDelivery(*core);
    ASSERT_TRUE(deliveryEntered.WaitOpen(kWait));

    test_hooks::DestructionWaits waits;
    test_hooks::destructionWaitsProbe.store(&waits);
    core.reset();
    test_hooks::destructionWaitsProbe.store(nullptr);
    const std::chrono::milliseconds bound(kBoundMs);
    EXPECT_EQ(waits.deadline - waits.start, 2 * bound);
    EXPECT_EQ(waits.schedulerWaitMs, kBoundMs);
    EXPECT_FALSE(waits.schedulerEnded);  // held: the wait took its bound
    EXPECT_LE(waits.poolDeadline, waits.deadline);
    EXPECT_GT(waits.poolDeadline, waits.start);
    EXPECT_EQ(waits.deliveryDeadline, waits.deadline);
    EXPECT_FALSE(waits.deliveriesEnded);  // held: the wait ran to the deadline
    release.Open();
    heldWake.Release();
    ASSERT_TRUE(kivo_msg::testing::WaitForNoLiveMessages(10000, nullptr, nullptr));
    test_hooks::schedulerWakeHook.store(nullptr);
}

TEST_F(BrokerCoreLifeTest, ManyThreadsSubscribeUnsubscribeAndDeliverAtOnce) {
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kRounds = 60;
    constexpr uint32_t kCommands[] = {900, 901};

    std::unique_ptr<TaskManager> manager(new TaskManager(g_module.hostPort));
    TaskManagerImp* core = manager->Imp();
    for (uint32_t t = 0; t < kThreads; ++t) {
        RecordingSubscriber& subscriber = Listen(100 + t, 1);
        // Every delivery also changes the registry from inside the fan-out.
        subscriber.SetAction([core, t](uint32_t command, void*, void*) {
            const InterfacePair self(100 + t, 1);
            core->Subscribe(command + 100, t, &self);
            core->Unsubscribe(command + 100, t, &self);
        });
    }

    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const InterfacePair self(100 + t, 1);
            for (uint32_t round = 0; round < kRounds; ++round) {
                const uint32_t command = kCommands[round % 2];
                // Shared key 9999 makes the threads overwrite each other.
                const uint32_t order = round % 3 == 0 ? 9999 : t;
                if (t == 0) {
                    KIVO_DataHandleWrapper subscription(0u);
                    KIVO_Msg_PutUInt32(subscription.handle, TAG_ORDER, order);
                    KIVO_Msg_PutUInt32(subscription.handle, TAG_MODULE_ID, 100 + t);
                    KIVO_Msg_PutUInt32(subscription.handle, TAG_INTERFACE_ID, 1);
                    KIVO_Msg_PutUInt32(subscription.handle, TAG_ID_LIST, command);
                    manager->CallFunc(CMD_SUBSCRIBE, &subscription, 0);
                } else {
                    core->Subscribe(command, order, &self);
                }
                KIVO_DataHandleWrapper message(0u);
                uint8_t reply[72];
                const KIVO_CommandRecord sync = Record(command, 1, message.handle);
                manager->CallFunc(CMD_DELIVER_COMMAND, const_cast<KIVO_CommandRecord*>(&sync),
                                  reinterpret_cast<uintptr_t>(reply));
                const KIVO_CommandRecord async = Record(command, round, message.handle);
                core->DeliverCommand(&async, nullptr);
                core->Unsubscribe(command, order, &self);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    manager.reset();  // with asynchronous deliveries still under way

    // Every share of every delivery is released (checked by the fixture);
    // every handle went back to the host exactly once.
    EXPECT_EQ(host.OpenHandleCount(), 0u);
    size_t received = 0;
    for (const auto& subscriber : subscribers) received += subscriber->Count();
    EXPECT_EQ(received, host.CallsOf(refhost::Slot::SendCommand).size());
}

}  // namespace
}  // namespace broker
