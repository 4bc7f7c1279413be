// The delivery threads' hand-off, on a tracker of the test's own: deliveries
// queued for a thread on its way to the queue, the idle threads that the
// queue's deliveries need woken by the thread that takes the first (so that
// none waits for another's call), the stop that leaves no queued delivery
// behind; and random sequences of deliveries, held and released, against a
// thread per delivery, the straightforward hand-off, whose observable
// behaviour the tracker's must keep.
#include "framework/core/broker/core/delivery_tracker.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "broker/data_handle_wrapper.h"
#include "broker/records.h"
#include "framework/core/broker/core/subscription_registry.h"
#include "framework/core/broker/core/test_hooks.h"
#include "framework/core/broker/entry/module_state.h"
#include "refhost/recording_subscriber.h"
#include "refhost/reference_host.h"
#include "tests/support/message_leak_check.h"
#include "tests/support/one_shot_hold.h"
#include "tests/support/sync.h"

namespace broker {
namespace {

using refhost::RecordingSubscriber;
using test_support::Gate;
using test_support::OneShotHold;

constexpr std::chrono::milliseconds kWait(10000);
constexpr uint32_t kCommand = 600;

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = kWait) {
    return test_support::WaitUntil(condition, bound);
}

// A delivery's number travels in the first bytes of its record's body.
uint32_t NumberOf(const void* record) {
    uint32_t number = 0;
    memcpy(&number, static_cast<const KIVO_CommandRecord*>(record)->body, sizeof(number));
    return number;
}

// A tracker of its own over the reference host, whose interface (20, 1) is
// the one subscriber of kCommand and runs `action` with each delivery's
// number.
class TrackerTest : public kivo_msg::testing::MessageLeakCheck {
  protected:
    void SetUp() override {
        g_module.hostTable.store(host.Table());
        // Idle threads stay for the whole test.
        test_hooks::deliveryThreadIdleMsOverride.store(3600 * 1000);
        subscriber = std::make_shared<RecordingSubscriber>();
        subscriber->SetAction([this](uint32_t, void* input, void*) { action(NumberOf(input)); });
        host.RegisterInterface(20, 1, subscriber->AsHandler());
        registry.Subscribe(kCommand, 1, 20, 1);
        tracker = std::make_shared<DeliveryTracker>(g_module.hostPort);
    }

    void TearDown() override {
        if (tracker) tracker->JoinOrDetachAll();
        test_hooks::deliveryThreadIdleMsOverride.store(0);
        test_hooks::deliveryThreadTakenHook.store(nullptr);
        test_hooks::deliverySignalHook.store(nullptr);
        test_hooks::deliveryThreadIdledHook.store(nullptr);
        // Detached threads hold the tracker until their deliveries end.
        tracker.reset();
        ASSERT_TRUE(kivo_msg::testing::WaitForNoLiveMessages(10000, nullptr, nullptr));
        g_module.hostTable.store(nullptr);
        MessageLeakCheck::TearDown();
    }

    // Delivers number `number`, with a message of its own.
    bool Deliver(uint32_t number) {
        KIVO_DataHandleWrapper message(0u);
        KIVO_CommandRecord record;
        memset(&record, 0, sizeof(record));
        record.commandId = kCommand;
        record.dataHandle = message.handle;
        memcpy(record.body, &number, sizeof(number));
        std::shared_ptr<const SubscriberSnapshot> subscribers = registry.Snapshot(kCommand);
        return tracker->Dispatch(record, subscribers);
    }

    refhost::ReferenceHost host;
    SubscriptionRegistry registry;
    std::shared_ptr<RecordingSubscriber> subscriber;
    std::function<void(uint32_t)> action = [](uint32_t) {};
    std::shared_ptr<DeliveryTracker> tracker;
};

// The first thread taken off the idle stack while armed is held before it
// looks at the queue, so that it stays on its way there. Its bound is well
// past the tests' own, so that a test whose thread never comes fails at its
// own bound instead of being rescued by the held thread going on.
OneShotHold heldTaker(3 * kWait);
void HoldTaker() {
    heldTaker.Pass();
}

// Wake-ups (signals to a sleeping delivery thread) issued on the test's
// thread.
namespace caller_wakes {
std::thread::id caller;
std::atomic<int> count{0};
void Count() {
    if (std::this_thread::get_id() == caller) count.fetch_add(1);
}
}  // namespace caller_wakes

// kIdle delivery threads idle; the first that the burst takes off the stack
// is held on its way to the queue while the other deliveries of the burst
// are made, so that they are queued for it; then it is let go (or the
// tracker stops first). Each delivery holds its thread until all of them
// have started: one that waited for another's call would never start.
enum class Then { kLetGo, kStopFirst };
void PrintTo(Then then, std::ostream* out) {
    *out << (then == Then::kLetGo ? "let go" : "stopped first");
}

class HeldBurstTest : public TrackerTest, public ::testing::WithParamInterface<Then> {};

TEST_P(HeldBurstTest, EveryQueuedDeliveryStartsWithoutWaitingForAnotherCall) {
    constexpr uint32_t kIdle = 4;
    // Each round's deliveries wait, each in its call, until all kIdle of
    // the round have started.
    Gate warmUp, burst;
    std::atomic<Gate*> round{&warmUp};
    std::atomic<uint32_t> entered{0};
    action = [&](uint32_t) {
        Gate& all = *round.load();
        if (entered.fetch_add(1) + 1 == kIdle) all.Open();
        all.WaitOpen(kWait);
    };
    // kIdle threads, each in a delivery at once, then idle.
    const uint32_t idled = test_hooks::DeliveryThreadsIdled();
    for (uint32_t i = 0; i < kIdle; ++i) ASSERT_TRUE(Deliver(i));
    ASSERT_TRUE(warmUp.WaitOpen(kWait));
    ASSERT_TRUE(Eventually([&] { return test_hooks::DeliveryThreadsIdled() - idled == kIdle; }));
    const size_t threads = test_hooks::UnjoinedDeliveryThreads();
    // Gives the idle threads the time to fall asleep, so that a wake-up the
    // caller should not issue shows (correct code passes either way).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    entered.store(0);
    round.store(&burst);
    heldTaker.Arm();
    test_hooks::deliveryThreadTakenHook.store(&HoldTaker);
    caller_wakes::caller = std::this_thread::get_id();
    caller_wakes::count.store(0);
    test_hooks::deliverySignalHook.store(&caller_wakes::Count);
    for (uint32_t i = 0; i < kIdle; ++i) ASSERT_TRUE(Deliver(100 + i));
    test_hooks::deliverySignalHook.store(nullptr);
    EXPECT_LE(caller_wakes::count.load(), 1) << "the caller woke a thread for a queued delivery";
    EXPECT_EQ(test_hooks::UnjoinedDeliveryThreads(), threads) << "a thread was started";
    ASSERT_TRUE(heldTaker.WaitReached(kWait));
    EXPECT_EQ(entered.load(), 0u) << "a delivery was taken by a thread not on its way";

    if (GetParam() == Then::kStopFirst) {
        // Returns with the held thread on its way: it is left to the
        // deliveries, as are the idle threads the stop hands the queue to.
        tracker->JoinOrDetachAll();
    }
    heldTaker.Release();
    EXPECT_TRUE(burst.WaitOpen(kWait)) << entered.load() << " of " << kIdle << " started";
    EXPECT_TRUE(subscriber->WaitForCount(2 * kIdle, kWait));
    if (GetParam() == Then::kStopFirst) {
        EXPECT_FALSE(Deliver(200)) << "the stopped tracker took one";
    }
}

INSTANTIATE_TEST_SUITE_P(Then, HeldBurstTest, ::testing::Values(Then::kLetGo, Then::kStopFirst),
                         [](const ::testing::TestParamInfo<Then>& info) {
                             return info.param == Then::kLetGo ? "LetGo" : "StopFirst";
                         });

// A thread taken off the idle stack for a delivery that another thread took
// first is on its way to an empty queue when the tracker stops: it will run
// nothing more, so the stop joins it (it returns once the thread has looked)
// instead of leaving it detached.
TEST_F(TrackerTest, StopJoinsAThreadOnItsWayToAnEmptyQueue) {
    const size_t before = test_hooks::UnjoinedDeliveryThreads();
    Gate held0, held1;
    action = [&](uint32_t number) {
        if (number == 0) held0.WaitOpen(kWait);
        if (number == 1) held1.WaitOpen(kWait);
    };
    ASSERT_TRUE(Deliver(0));
    ASSERT_TRUE(Deliver(1));
    const uint32_t idled = test_hooks::DeliveryThreadsIdled();
    held1.Open();  // its thread goes idle; delivery 0's stays in its call
    ASSERT_TRUE(Eventually([&] { return test_hooks::DeliveryThreadsIdled() != idled; }));

    heldTaker.Arm();
    test_hooks::deliveryThreadTakenHook.store(&HoldTaker);
    ASSERT_TRUE(Deliver(2));  // takes the idle thread, which is held on its way
    ASSERT_TRUE(heldTaker.WaitReached(kWait));
    const uint32_t idledBeforeTwo = test_hooks::DeliveryThreadsIdled();
    held0.Open();  // delivery 0's thread takes delivery 2 and runs it
    ASSERT_TRUE(subscriber->WaitForCount(3, kWait));
    // ... and goes idle: a thread still inside a delivery when the stop
    // comes is detached by design, which is not what this test is about.
    ASSERT_TRUE(Eventually([&] { return test_hooks::DeliveryThreadsIdled() != idledBeforeTwo; }));

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        tracker->JoinOrDetachAll();
        stopped.store(true);
    });
    // The held thread is joined: the stop cannot return before it is let go.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(stopped.load());
    heldTaker.Release();
    stopper.join();
    EXPECT_EQ(test_hooks::UnjoinedDeliveryThreads(), before) << "a thread was left detached";
}

// The first thread that goes idle while armed is held just after it has put
// itself on the idle stack, before its idle wait begins.
OneShotHold heldIdler(kWait);
void HoldIdler(bool) {
    heldIdler.Pass();
}

// Two idle threads: the latest taken off the stack by a delivery and held on
// its way to the queue, a second delivery queued behind it on the strength
// of the other idle thread, whose idle time then runs out. That thread is
// needed: it stays and takes a delivery, and the two run at once.
TEST_F(TrackerTest, IdleThreadWhoseTimeRunsOutWhileTheQueueNeedsItTakesADelivery) {
    Gate first, second, both;
    std::atomic<uint32_t> entered{0};
    action = [&](uint32_t number) {
        if (number == 0) first.WaitOpen(kWait);
        if (number == 1) second.WaitOpen(kWait);
        if (number >= 100 && entered.fetch_add(1) + 1 == 2) both.Open();
        if (number >= 100) both.WaitOpen(kWait);
    };
    // Two threads; the one of delivery 0 goes idle first and is held before
    // its idle wait, so that it waits with the short idle time set below.
    heldIdler.Arm();
    test_hooks::deliveryThreadIdledHook.store(&HoldIdler);
    ASSERT_TRUE(Deliver(0));
    ASSERT_TRUE(Deliver(1));
    first.Open();
    ASSERT_TRUE(heldIdler.WaitReached(kWait));
    const uint32_t idled = test_hooks::DeliveryThreadsIdled();
    second.Open();
    ASSERT_TRUE(Eventually([&] { return test_hooks::DeliveryThreadsIdled() != idled; }));

    heldTaker.Arm();
    test_hooks::deliveryThreadTakenHook.store(&HoldTaker);
    ASSERT_TRUE(Deliver(100));  // takes the latest idle thread, held on its way
    ASSERT_TRUE(Deliver(101));  // queued: the held one's, and one idle thread left
    ASSERT_TRUE(heldTaker.WaitReached(kWait));

    test_hooks::deliveryThreadIdleMsOverride.store(20);
    heldIdler.Release();
    EXPECT_TRUE(Eventually([&] { return entered.load() == 1; }))
        << "the thread whose idle time ran out left the queue's delivery behind";
    heldTaker.Release();
    EXPECT_TRUE(both.WaitOpen(kWait));
    EXPECT_TRUE(subscriber->WaitForCount(4, kWait));
    test_hooks::deliveryThreadIdledHook.store(nullptr);
}

// The straightforward hand-off: a thread for each delivery.
class ThreadPerDelivery {
  public:
    explicit ThreadPerDelivery(std::function<void(uint32_t)> action) : action_(std::move(action)) {}
    ~ThreadPerDelivery() {
        for (std::thread& thread : threads_) thread.join();
    }
    bool Deliver(uint32_t number) {
        threads_.emplace_back([this, number] { action_(number); });
        return true;
    }

  private:
    std::function<void(uint32_t)> action_;
    std::vector<std::thread> threads_;
};

// What one run of a sequence saw: the deliveries that had started and those
// that had ended at each check.
struct Observed {
    std::vector<std::set<uint32_t>> started, ended;
    bool operator==(const Observed& other) const {
        return started == other.started && ended == other.ended;
    }
};

// The deliveries' side of a run: delivery n starts, waits for its gate when
// held, and ends.
class Sequence {
  public:
    explicit Sequence(size_t deliveries) : gates_(deliveries) {}

    void Call(uint32_t number) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            started_.insert(number);
        }
        gates_[number].WaitOpen(kWait);
        std::lock_guard<std::mutex> hold(lock_);
        ended_.insert(number);
    }
    void Open(uint32_t number) { gates_[number].Open(); }

    // Waits until exactly `started` have started and `ended` have ended,
    // then records them.
    bool Check(const std::set<uint32_t>& started, const std::set<uint32_t>& ended) {
        const bool reached = Eventually([&] {
            std::lock_guard<std::mutex> hold(lock_);
            return started_ == started && ended_ == ended;
        });
        std::lock_guard<std::mutex> hold(lock_);
        seen.started.push_back(started_);
        seen.ended.push_back(ended_);
        return reached;
    }

    Observed seen;

  private:
    std::vector<Gate> gates_;
    std::mutex lock_;
    std::set<uint32_t> started_, ended_;  // guarded by lock_
};

// One random sequence: deliveries that end at once or are held, held ones
// let go at random, bursts of several back to back, a check after each
// step. `deliver` makes a delivery of the implementation under test.
template <typename Deliver>
Observed Play(uint32_t seed, Sequence& run, Deliver deliver) {
    std::mt19937 random(seed);
    std::set<uint32_t> started, ended, held;
    uint32_t next = 0;
    const uint32_t kDeliveries = 48;
    while (next < kDeliveries || !held.empty()) {
        const uint32_t pick = random() % 8;
        if (next < kDeliveries && pick < 5) {
            // A burst of one to six, each held with odds of one in three.
            const uint32_t burst = 1 + random() % 6;
            for (uint32_t i = 0; i < burst && next < kDeliveries; ++i, ++next) {
                const bool hold = random() % 3 == 0;
                if (hold) {
                    held.insert(next);
                } else {
                    run.Open(next);
                    ended.insert(next);
                }
                started.insert(next);
                EXPECT_TRUE(deliver(next));
            }
        } else if (!held.empty()) {
            auto it = held.begin();
            std::advance(it, random() % held.size());
            run.Open(*it);
            ended.insert(*it);
            held.erase(it);
        }
        EXPECT_TRUE(run.Check(started, ended)) << "seed " << seed << ", delivery " << next;
    }
    return run.seen;
}

TEST_F(TrackerTest, RandomSequencesSeeWhatAThreadPerDeliverySees) {
    // Threads that idle out and are needed again during the sequences.
    test_hooks::deliveryThreadIdleMsOverride.store(5);
    std::atomic<Sequence*> current{nullptr};
    action = [&current](uint32_t n) { current.load()->Call(n); };
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE(seed);
        Sequence reference(48);
        Observed expected;
        {
            ThreadPerDelivery straightforward([&reference](uint32_t n) { reference.Call(n); });
            expected =
                Play(seed, reference, [&](uint32_t n) { return straightforward.Deliver(n); });
        }
        Sequence ours(48);
        current.store(&ours);
        const Observed seen = Play(seed, ours, [this](uint32_t n) { return Deliver(n); });
        EXPECT_TRUE(seen == expected);
        EXPECT_TRUE(tracker->WaitUntilNone(DeliveryTracker::Clock::now() + kWait));
    }
}

// The first thread that ends a delivery while armed is held there, its
// subscriber's call returned, before it looks at the queue.
namespace held_returner {
std::atomic<bool> armed{false};
Gate* reached = nullptr;
Gate* release = nullptr;
void Hold() {
    if (!armed.exchange(false)) return;
    reached->Open();
    release->WaitOpen(3 * kWait);
}
}  // namespace held_returner

// Idle threads that dispatches took off the stack.
namespace dispatch_takes {
std::atomic<int> count{0};
void Count() {
    count.fetch_add(1);
}
}  // namespace dispatch_takes

// Two idle threads; one runs a delivery and is held on its way back, its
// subscriber's call returned. A delivery made then is queued for it instead
// of taking the other idle thread off the stack: it runs on the same thread
// once that is let go, also when the tracker stops meanwhile (the stop
// detaches the held thread, which still takes what was queued for it).
class ReturningTest : public TrackerTest, public ::testing::WithParamInterface<Then> {};

TEST_P(ReturningTest, DeliveryMadeWhileAThreadComesBackIsQueuedForIt) {
    std::mutex lock;
    std::vector<std::thread::id> ranOn(4);
    Gate first, second;
    action = [&](uint32_t number) {
        if (number == 0) first.WaitOpen(kWait);
        if (number == 1) second.WaitOpen(kWait);
        std::lock_guard<std::mutex> hold(lock);
        ranOn[number] = std::this_thread::get_id();
    };
    const uint32_t idled = test_hooks::DeliveryThreadsIdled();
    ASSERT_TRUE(Deliver(0));
    ASSERT_TRUE(Deliver(1));  // a second thread: the first is in its call
    first.Open();
    second.Open();
    ASSERT_TRUE(Eventually([&] { return test_hooks::DeliveryThreadsIdled() == idled + 2; }));

    Gate reached, release;
    held_returner::reached = &reached;
    held_returner::release = &release;
    held_returner::armed.store(true);
    test_hooks::deliveryThreadIdlingHook.store(&held_returner::Hold);
    struct Unhook {
        ~Unhook() { test_hooks::deliveryThreadIdlingHook.store(nullptr); }
    } unhook;
    ASSERT_TRUE(Deliver(2));
    ASSERT_TRUE(reached.WaitOpen(kWait));
    dispatch_takes::count.store(0);
    test_hooks::deliveryDispatchTookIdleHook.store(&dispatch_takes::Count);
    ASSERT_TRUE(Deliver(3));
    test_hooks::deliveryDispatchTookIdleHook.store(nullptr);
    EXPECT_EQ(dispatch_takes::count.load(), 0) << "the delivery took the other idle thread";

    if (GetParam() == Then::kStopFirst) {
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            tracker->JoinOrDetachAll();
            stopped.store(true);
        });
        // Returns with the held thread detached: it may still deliver.
        EXPECT_TRUE(Eventually([&] { return stopped.load(); }));
        release.Open();
        stopper.join();
    } else {
        release.Open();
    }
    ASSERT_TRUE(subscriber->WaitForCount(4, kWait)) << "the queued delivery was left behind";
    EXPECT_TRUE(tracker->WaitUntilNone(DeliveryTracker::Clock::now() + kWait));
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(ranOn[3], ranOn[2]) << "the delivery woke another thread";
}

INSTANTIATE_TEST_SUITE_P(Then, ReturningTest, ::testing::Values(Then::kLetGo, Then::kStopFirst),
                         [](const ::testing::TestParamInfo<Then>& info) {
                             return info.param == Then::kLetGo ? "LetGo" : "StopFirst";
                         });

}  // namespace
}  // namespace broker
