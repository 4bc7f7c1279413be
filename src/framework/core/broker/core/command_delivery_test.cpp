// Command delivery through the reference host: synchronous deliveries with
// and without a reply area, the reply area's content, asynchronous modes,
// the message share that each delivery takes, skipped subscribers, changes
// and calls back into interface 41 from inside a delivery, a delivery thread
// that cannot be started, and task runs.
#include "framework/core/broker/core/command_delivery.h"

#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "broker/data_handle_wrapper.h"
#include "broker/ids.h"
#include "broker/records.h"
#include "framework/core/broker/core/task_manager_imp.h"
#include "framework/core/broker/core/test_hooks.h"
#include "framework/core/broker/entry/module_state.h"
#include "framework/core/broker/interfaces/task_manager.h"
#include "framework/core/broker/trace/trace.h"
#include "kivo_msg/kivo_msg_inspect.h"
#include "refhost/recording_subscriber.h"
#include "refhost/reference_host.h"
#include "tests/support/message_leak_check.h"
#include "tests/support/sync.h"
#include "tests/support/trace_check.h"

namespace broker {
namespace {

using refhost::RecordingSubscriber;

// Default command ID for Subscribe and most records here. Tests that need a second command use
// another number (601, 700, 701), so that its subscribers stay apart from these.
constexpr uint32_t kCommand = 600;
// Upper bound for waits on another thread, 10 seconds. It keeps a lost delivery from hanging the
// run, and isn't a delay that a passing test has to sit through.
constexpr std::chrono::milliseconds kWait(10000);

// Sets each field, padding text and reserved bytes included, to a known pattern, so that a
// whole-record memcmp is meaningful. The handle is copied as plain words and takes no share: the
// caller's message must stay alive until DeliverCommand has taken the delivery's own share.
KIVO_CommandRecord Record(uint32_t commandId, uint32_t mode, KIVO_DataHandle handle = {}) {
    KIVO_CommandRecord record;
    // The cast keeps the low byte, so the pattern wraps: index 36 gives 252, index 37 gives 259 -
    // 256 = 3.
    for (size_t i = 0; i < sizeof(record.body); ++i) record.body[i] = static_cast<uint8_t>(i * 7);
    record.commandId = commandId;
    record.deliveryMode = mode;
    memset(record.text, 'x', sizeof(record.text));
    record.dataHandle = handle;
    memset(record.reserved, 0x5A, sizeof(record.reserved));
    return record;
}

// A 72-byte area filled with `fill`.
std::vector<uint8_t> Area(uint8_t fill) {
    // The parentheses matter: braces would build a vector of two elements, 72 and `fill`.
    return std::vector<uint8_t>(kReplyAreaSize, fill);
}

class CommandDeliveryTest : public kivo_msg::testing::MessageLeakCheck {
  protected:
    void SetUp() override {
        g_module.hostTable.store(host.Table());
        manager.reset(new TaskManager(g_module.hostPort));
        core = manager->Imp();
    }

    // The order matters. Asynchronous deliveries may still be calling the host or holding message
    // shares, so the manager goes first; only then can the table be cleared and the host's balance
    // and the message shares be judged. Resetting is harmless when a test has already done it.
    void TearDown() override {
        manager.reset();  // waits for the delivery threads
        core = nullptr;
        g_module.hostTable.store(nullptr);
        EXPECT_TRUE(host.IsBalanced(refhost::BalanceOptions{true, true})) << host.BalanceReport();
        // Called explicitly because this override hides the base's check, and last so that shares
        // held by deliveries are already back.
        MessageLeakCheck::TearDown();
    }

    // Makes an interface known to the host but subscribes it to nothing. The returned reference
    // stays good when later calls grow the vector, since the vector holds shared pointers and the
    // recorder itself doesn't move.
    RecordingSubscriber& Listen(uint32_t moduleId, uint32_t interfaceId) {
        subscribers.push_back(std::make_shared<RecordingSubscriber>(sizeof(KIVO_CommandRecord)));
        host.RegisterInterface(moduleId, interfaceId, subscribers.back()->AsHandler());
        return *subscribers.back();
    }

    // Adds one registry entry. The same module and interface may be entered again under another
    // order key and is then called once per entry.
    void Subscribe(uint32_t order, uint32_t moduleId, uint32_t interfaceId,
                   uint32_t commandId = kCommand) {
        const InterfacePair pair(moduleId, interfaceId);
        core->Subscribe(commandId, order, &pair);
    }

    // Records the module's trace into a scratch folder of the test's.
    void StartTrace() {
        traceDir = std::filesystem::temp_directory_path() /
                   ("broker_delivery_trace_" + std::to_string(std::random_device()()));
        std::filesystem::create_directories(traceDir);
        trace::TraceSettings settings;
        settings.path = (traceDir / "trace.json").string();
        std::string error;
        ASSERT_TRUE(trace::StartWith(settings, &error)) << error;
    }
    // Stops the recording and reads its file into `check`, which must keep
    // to the format; the folder goes.
    void StopAndLoadTrace(test_support::TraceCheck* check) {
        std::string error;
        const bool written = trace::StopAndWrite(&error);
        const bool loaded = check->Load((traceDir / "trace.json").string());
        std::error_code ignored;
        std::filesystem::remove_all(traceDir, ignored);
        ASSERT_TRUE(written) << error;
        ASSERT_TRUE(loaded);
        EXPECT_EQ(check->problems(), std::vector<std::string>()) << check->text();
    }

    refhost::ReferenceHost host;
    std::vector<std::shared_ptr<RecordingSubscriber>> subscribers;
    std::unique_ptr<TaskManager> manager;
    TaskManagerImp* core = nullptr;
    std::filesystem::path traceDir;  // StartTrace's
};

// Traces the shared reply area through two subscribers: the first leaves 8 'A', the second
// overwrites bytes 4 to 7, and the caller gets 4 'A', 4 'B' and 64 zeros.
TEST_F(CommandDeliveryTest, SynchronousDeliveryHandsTheCallerTheReplyAsTheLastSubscriberLeftIt) {
    RecordingSubscriber& first = Listen(20, 1);
    RecordingSubscriber& second = Listen(21, 1);
    Subscribe(5, 20, 1);
    Subscribe(10, 21, 1);
    first.SetAction([](uint32_t, void*, void* output) { memset(output, 'A', 8); });
    std::vector<uint8_t> seenBySecond;
    second.SetAction([&](uint32_t, void*, void* output) {
        const uint8_t* area = static_cast<const uint8_t*>(output);
        seenBySecond.assign(area, area + kReplyAreaSize);
        memset(static_cast<uint8_t*>(output) + 4, 'B', 4);
    });

    const KIVO_CommandRecord record = Record(kCommand, 1);
    // Filled with a value that nobody writes, so a byte that the copy back missed would show up as
    // 0xEE instead of zero.
    std::vector<uint8_t> reply = Area(0xEE);
    core->DeliverCommand(&record, reply.data());

    // Both ran before DeliverCommand returned, on this thread, with the same
    // record copy as input and the same reply area as output.
    ASSERT_EQ(first.Count(), 1u);
    ASSERT_EQ(second.Count(), 1u);
    const RecordingSubscriber::Delivery a = first.Deliveries()[0];
    const RecordingSubscriber::Delivery b = second.Deliveries()[0];
    EXPECT_EQ(a.command, kCommand);
    EXPECT_EQ(a.thread, std::this_thread::get_id());
    EXPECT_EQ(b.thread, std::this_thread::get_id());
    EXPECT_EQ(a.input, b.input);
    EXPECT_EQ(a.output, b.output);
    // The subscribers work on the handler's own record and reply area. The caller's area is
    // written once, by the memcpy after the fan-out.
    EXPECT_NE(a.input, static_cast<const void*>(&record));
    EXPECT_NE(a.output, static_cast<void*>(reply.data()));
    // The full comparison holds because this record's data handle is empty. With a real message
    // the copy carries a handle of its own, whose words differ from the caller's.
    EXPECT_EQ(memcmp(a.inputCopy.data(), &record, sizeof(record)), 0);

    // The second found what the first wrote; nothing reset the area between.
    std::vector<uint8_t> expectedSeen = Area(0);
    memset(expectedSeen.data(), 'A', 8);
    EXPECT_EQ(seenBySecond, expectedSeen);

    std::vector<uint8_t> expectedReply = Area(0);
    memset(expectedReply.data(), 'A', 4);
    memset(expectedReply.data() + 4, 'B', 4);
    EXPECT_EQ(reply, expectedReply);
}

// Subscribers are still given a full 72-byte area when the caller passes none, because it belongs
// to the handler. The first one writes all of it to show that this is allowed.
TEST_F(CommandDeliveryTest, SynchronousDeliveryWithoutReplyAreaCallsEverySubscriber) {
    RecordingSubscriber& first = Listen(20, 1);
    RecordingSubscriber& second = Listen(21, 1);
    Subscribe(1, 20, 1);
    Subscribe(2, 21, 1);
    first.SetAction([](uint32_t, void*, void* output) { memset(output, 1, kReplyAreaSize); });

    const KIVO_CommandRecord record = Record(kCommand, 1);
    core->DeliverCommand(&record, nullptr);
    EXPECT_EQ(first.Count(), 1u);
    EXPECT_EQ(second.Count(), 1u);
}

TEST_F(CommandDeliveryTest, ReplyAreaThatNobodyWritesComesBackZeroed) {
    RecordingSubscriber& silent = Listen(20, 1);
    struct Case {
        const char* what;
        bool subscribed;
    };
    // The case without a subscriber has to come first: the subscription made for the second case
    // stays in the registry.
    for (const Case& c :
         {Case{"no subscriber", false}, Case{"a subscriber that writes nothing", true}}) {
        SCOPED_TRACE(c.what);
        if (c.subscribed) Subscribe(1, 20, 1);
        const KIVO_CommandRecord record = Record(kCommand, 1);
        std::vector<uint8_t> reply = Area(0xEE);
        core->DeliverCommand(&record, reply.data());
        EXPECT_EQ(reply, Area(0));
    }
    // One call over both cases: the first reached nobody, so its zeros come from the handler's
    // cleared area and not from a subscriber.
    EXPECT_EQ(silent.Count(), 1u);
}

TEST_F(CommandDeliveryTest, EveryModeButOneIsAsynchronousAndLeavesTheReplyAreaAlone) {
    RecordingSubscriber& subscriber = Listen(20, 1);
    Subscribe(1, 20, 1);
    subscriber.SetAction(
        [](uint32_t, void*, void* output) { memset(output, 'R', kReplyAreaSize); });

    size_t delivered = 0;
    // 65537 is 0x10001, whose low 16 bits are 1. It would pass for synchronous if the mode were
    // compared as a 16-bit value.
    for (uint32_t mode : {0u, 2u, 65537u}) {
        SCOPED_TRACE(mode);
        KIVO_DataHandleWrapper message(0u);
        const KIVO_CommandRecord record = Record(kCommand, mode, message.handle);
        std::vector<uint8_t> reply = Area(0xEE);
        core->DeliverCommand(&record, reply.data());
        // Waits for 1, 2 and then 3 deliveries. It is an ASSERT because back() on the next line
        // needs at least one recorded delivery.
        ASSERT_TRUE(subscriber.WaitForCount(++delivered, kWait));
        EXPECT_NE(subscriber.Deliveries().back().thread, std::this_thread::get_id());
        // By now the subscriber has filled its output with 'R', so an untouched area shows that
        // asynchronous output stays in the delivery's own handler.
        EXPECT_EQ(reply, Area(0xEE));
    }
}

// Asynchronous deliveries one after the other (each on an idle delivery
// thread that an earlier one left, or on a new one): each subscriber sees its
// own delivery's record with a share of its caller's message, and a reply
// area that no earlier delivery wrote.
TEST_F(CommandDeliveryTest, EachAsynchronousDeliverySeesItsOwnRecordAndAFreshReplyArea) {
    RecordingSubscriber& subscriber = Listen(20, 1);
    Subscribe(1, 20, 1);
    struct Seen {
        KIVO_DataHandle callers = {};  // set before each delivery
        uint8_t first = 0;
        bool sameMessage = false;
        uint32_t shares = 0;
        std::vector<uint8_t> reply;
    };
    // Shared with the action, which stays installed after the test body ends. If an ASSERT leaves
    // early, a late delivery still writes to live memory.
    auto seen = std::make_shared<Seen>();
    subscriber.SetAction([seen](uint32_t, void* input, void* output) {
        const KIVO_CommandRecord* copy = static_cast<const KIVO_CommandRecord*>(input);
        seen->first = copy->body[0];
        seen->sameMessage = kivo_msg::SameMessage(copy->dataHandle, seen->callers);
        // Counted inside the action, while the delivery still holds its share; after the fan-out
        // that share is released.
        seen->shares = kivo_msg::Inspect(seen->callers).shares;
        const uint8_t* area = static_cast<const uint8_t*>(output);
        seen->reply.assign(area, area + kReplyAreaSize);
        // Dirties the area after it has been recorded. If a reused handler kept its old reply
        // bytes, the next round would see 'R' instead of zeros.
        memset(output, 'R', kReplyAreaSize);
    });
    for (uint8_t i = 0; i < 20; ++i) {
        SCOPED_TRACE(static_cast<int>(i));
        KIVO_DataHandleWrapper message(0u);
        KIVO_Msg_PutUInt32(message.handle, 1, i);
        // Set before DeliverCommand, since the action reads it on another thread as soon as the
        // delivery starts.
        seen->callers = message.handle;
        KIVO_CommandRecord record = Record(kCommand, 0, message.handle);
        // Record() gives each body the same bytes, so the first one is replaced by the round
        // number to tell one delivery's record from another's.
        record.body[0] = i;
        core->DeliverCommand(&record, nullptr);
        // The fields of `seen` are read without a lock, which relies on the count rising only
        // after the action has returned.
        ASSERT_TRUE(subscriber.WaitForCount(i + 1u, kWait));
        EXPECT_EQ(seen->first, i);
        EXPECT_TRUE(seen->sameMessage);
        EXPECT_EQ(seen->shares, 2u);  // the caller's and the delivery's
        EXPECT_EQ(seen->reply, Area(0));
    }
}

TEST_F(CommandDeliveryTest, SubscribersSeeAFurtherShareOfTheCallersMessage) {
    RecordingSubscriber& subscriber = Listen(20, 1);
    Subscribe(1, 20, 1);
    KIVO_DataHandleWrapper message(0u);
    KIVO_Msg_PutUInt32(message.handle, 1, 42);

    struct Seen {
        KIVO_DataHandle handle = {};
        bool sameMessage = false;
        uint32_t shares = 0;
    };
    auto seen = std::make_shared<Seen>();
    // A plain copy of the words that takes no share, so it doesn't disturb the counts checked
    // below. It is valid as long as `message` lives.
    const KIVO_DataHandle callers = message.handle;
    subscriber.SetAction([seen, callers](uint32_t, void* input, void*) {
        const KIVO_CommandRecord* copy = static_cast<const KIVO_CommandRecord*>(input);
        seen->handle = copy->dataHandle;
        seen->sameMessage = kivo_msg::SameMessage(copy->dataHandle, callers);
        seen->shares = kivo_msg::Inspect(callers).shares;
    });

    // Synchronous first, then asynchronous. The first delivery gives its share back before
    // DeliverCommand returns, so the second also sees 2 shares and not 3.
    for (uint32_t mode : {1u, 0u}) {
        SCOPED_TRACE(mode);
        *seen = Seen();
        const KIVO_CommandRecord record = Record(kCommand, mode, message.handle);
        core->DeliverCommand(&record, nullptr);
        ASSERT_TRUE(subscriber.WaitForCount(mode == 1 ? 1 : 2, kWait));
        // The words differ although the message is the same: sharing yields a new handle, which
        // the delivery can release without touching the caller's.
        EXPECT_NE(memcmp(&seen->handle, &callers, sizeof(callers)), 0);
        EXPECT_TRUE(seen->sameMessage);
        EXPECT_EQ(seen->shares, 2u);  // the caller's and the delivery's
        EXPECT_EQ(memcmp(&record.dataHandle, &callers, sizeof(callers)), 0);
    }
    // Each delivery released its share once it was over.
    manager.reset();  // no delivery thread is left
    // Only the wrapper's share is left. Without the reset above, the asynchronous delivery might
    // not have released its share yet, as it does so after the subscriber has returned.
    EXPECT_EQ(kivo_msg::Inspect(callers).shares, 1u);
}

TEST_F(CommandDeliveryTest, RecordWithAnEmptyDataHandleIsDeliveredLikeAnyOther) {
    RecordingSubscriber& subscriber = Listen(20, 1);
    Subscribe(1, 20, 1);
    const uint32_t sharesBefore = KIVO_MsgInspect_LiveShares();
    const KIVO_CommandRecord record = Record(kCommand, 1);
    std::vector<uint8_t> reply = Area(0xEE);
    core->DeliverCommand(&record, reply.data());
    ASSERT_EQ(subscriber.Count(), 1u);
    KIVO_CommandRecord received;
    memcpy(&received, subscriber.Deliveries()[0].inputCopy.data(), sizeof(received));
    // A zero third word is what the release code takes as an empty handle, so nothing is destroyed
    // for this delivery and the live share count stays level.
    EXPECT_EQ(received.dataHandle.words[2], 0u);
    EXPECT_EQ(received.commandId, kCommand);
    EXPECT_EQ(KIVO_MsgInspect_LiveShares(), sharesBefore);
    EXPECT_EQ(reply, Area(0));
}

TEST_F(CommandDeliveryTest, InterfaceThatTheHostDoesNotKnowIsSkippedAndTheFanOutGoesOn) {
    RecordingSubscriber& known = Listen(21, 1);
    Subscribe(1, 20, 1);  // nothing registered as 20/1
    Subscribe(2, 21, 1);
    const KIVO_CommandRecord record = Record(kCommand, 1);
    core->DeliverCommand(&record, nullptr);

    EXPECT_EQ(known.Count(), 1u);
    // Both subscribers are looked up, in order-key order. The lookup of 20/1 yields 0, so no
    // command is sent for it, which leaves one send for two lookups.
    const std::vector<refhost::CallRecord> gets = host.CallsOf(refhost::Slot::GetInterface);
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].moduleId, 20u);
    EXPECT_EQ(gets[0].result, 0u);
    EXPECT_EQ(host.SendsOf(kCommand).size(), 1u);
    // Released with 0 as well; the registry keeps the entry.
    EXPECT_EQ(host.CallsOf(refhost::Slot::ReleaseInterface).size(), 2u);
    SubscriberList list;
    core->CopySubscribers(kCommand, list);
    EXPECT_EQ(list.size(), 2u);
}

TEST_F(CommandDeliveryTest, WithoutHostTableEverySubscriberIsSkipped) {
    RecordingSubscriber& subscriber = Listen(20, 1);
    Subscribe(1, 20, 1);
    Subscribe(2, 20, 1);
    // Cleared after subscribing, so the registry does hold two entries and it's the missing table
    // alone that skips them.
    g_module.hostTable.store(nullptr);
    KIVO_DataHandleWrapper message(0u);
    const KIVO_CommandRecord record = Record(kCommand, 1, message.handle);
    std::vector<uint8_t> reply = Area(0xEE);
    core->DeliverCommand(&record, reply.data());
    g_module.hostTable.store(host.Table());

    EXPECT_EQ(subscriber.Count(), 0u);
    // Zero for the whole test: subscribing makes no host call either, as interfaces are looked up
    // at delivery time.
    EXPECT_EQ(host.CallCount(), 0u);
    EXPECT_EQ(reply, Area(0));
    // The delivery took its share before the fan-out and released it afterwards, although nobody
    // was called.
    EXPECT_EQ(kivo_msg::Inspect(message.handle).shares, 1u);
}

TEST_F(CommandDeliveryTest, SubscriberThatUnsubscribesItselfStillLetsTheDeliveryFinish) {
    RecordingSubscriber& leaving = Listen(20, 1);
    RecordingSubscriber& staying = Listen(21, 1);
    Subscribe(1, 20, 1);
    Subscribe(2, 21, 1);
    leaving.SetAction([this](uint32_t, void*, void*) {
        const InterfacePair pair(20, 1);
        // Order key and pair are those used to subscribe. The change goes into the registry while
        // the running fan-out keeps walking its pinned snapshot, so the subscriber at order 2 is
        // still called.
        core->Unsubscribe(kCommand, 1, &pair);
    });

    const KIVO_CommandRecord record = Record(kCommand, 1);
    core->DeliverCommand(&record, nullptr);
    EXPECT_EQ(leaving.Count(), 1u);
    EXPECT_EQ(staying.Count(), 1u);

    // This delivery pins the changed list: the count of the one that left stays at 1 and the
    // other's goes to 2.
    core->DeliverCommand(&record, nullptr);
    EXPECT_EQ(leaving.Count(), 1u);
    EXPECT_EQ(staying.Count(), 2u);
}

// A delivery that is under way when another thread unsubscribes a later
// subscriber still reaches it; the next delivery does not.
TEST_F(CommandDeliveryTest, DeliveryUnderWayStillReachesASubscriberThatLeavesMeanwhile) {
    RecordingSubscriber& first = Listen(20, 1);
    RecordingSubscriber& leaving = Listen(21, 1);
    Subscribe(1, 20, 1);
    Subscribe(2, 21, 1);
    test_support::Gate entered, release;
    // Holds the delivery thread inside the first subscriber, so that the unsubscribe falls between
    // the calls for order 1 and order 2.
    first.SetAction([&](uint32_t, void*, void*) {
        entered.Open();
        release.WaitOpen(kWait);
    });

    KIVO_DataHandleWrapper message(0u);
    const KIVO_CommandRecord record = Record(kCommand, 0, message.handle);
    core->DeliverCommand(&record, nullptr);
    ASSERT_TRUE(entered.WaitOpen(kWait));
    const InterfacePair pair(21, 1);
    core->Unsubscribe(kCommand, 2, &pair);
    release.Open();
    ASSERT_TRUE(leaving.WaitForCount(1, kWait));

    // Removes the action, which refers to gates on this test's stack. The first subscriber has
    // returned by now, since the second was reached after it.
    first.SetAction(nullptr);
    const KIVO_CommandRecord sync = Record(kCommand, 1, message.handle);
    core->DeliverCommand(&sync, nullptr);
    // One asynchronous and one synchronous call, whereas the one that left keeps its single call
    // from the delivery that was under way.
    EXPECT_EQ(first.Count(), 2u);
    EXPECT_EQ(leaving.Count(), 1u);
}

TEST_F(CommandDeliveryTest, SubscriberMayCallBackIntoInterface41DuringASynchronousDelivery) {
    constexpr uint32_t kInner = kCommand + 1;
    RecordingSubscriber& caller = Listen(20, 1);
    RecordingSubscriber& inner = Listen(21, 1);
    RecordingSubscriber& late = Listen(22, 1);
    // Called after the one that changes the registry and delivers again: the
    // outer fan-out still goes over the snapshot it started with.
    RecordingSubscriber& after = Listen(23, 1);
    // Orders 1 and 3 leave a gap at 2, where the action inserts 22/1. A walk over the live list
    // would meet the newcomer right after the current entry.
    Subscribe(1, 20, 1);
    Subscribe(3, 23, 1);
    Subscribe(1, 21, 1, kInner);
    inner.SetAction([](uint32_t, void*, void* output) { memset(output, 'I', kReplyAreaSize); });

    std::vector<uint8_t> innerReply = Area(0xEE);
    caller.SetAction([&](uint32_t, void*, void*) {
        // Subscribes 22/1 to this very command ID, then delivers another
        // command synchronously, all on this thread.
        KIVO_DataHandleWrapper subscription(0u);
        KIVO_Msg_PutUInt32(subscription.handle, TAG_ORDER, 2);
        KIVO_Msg_PutUInt32(subscription.handle, TAG_MODULE_ID, 22);
        KIVO_Msg_PutUInt32(subscription.handle, TAG_INTERFACE_ID, 1);
        KIVO_Msg_PutUInt32(subscription.handle, TAG_ID_LIST, kCommand);
        manager->CallFunc(CMD_SUBSCRIBE, &subscription, 0);
        const KIVO_CommandRecord nested = Record(kInner, 1);
        // The cast only satisfies CallFunc's parameter type: delivery copies the record and leaves
        // the original as it was. The last argument carries the reply area's address as an
        // integer, and 0 means no area.
        manager->CallFunc(CMD_DELIVER_COMMAND, const_cast<KIVO_CommandRecord*>(&nested),
                          reinterpret_cast<uintptr_t>(innerReply.data()));
    });

    const KIVO_CommandRecord record = Record(kCommand, 1);
    EXPECT_EQ(manager->CallFunc(CMD_DELIVER_COMMAND, const_cast<KIVO_CommandRecord*>(&record), 0),
              RC_SUCCESS);
    // No recursion, because the nested delivery uses command 601 and this subscriber listens to
    // 600.
    EXPECT_EQ(caller.Count(), 1u);
    ASSERT_EQ(inner.Count(), 1u);
    EXPECT_EQ(inner.Deliveries()[0].thread, std::this_thread::get_id());
    EXPECT_EQ(innerReply, Area('I'));
    EXPECT_EQ(late.Count(), 0u);  // the snapshot was taken before
    EXPECT_EQ(after.Count(), 1u);

    // Otherwise the next delivery would subscribe 22/1 and deliver the inner command a second
    // time.
    caller.SetAction(nullptr);
    manager->CallFunc(CMD_DELIVER_COMMAND, const_cast<KIVO_CommandRecord*>(&record), 0);
    // The subscription made inside the first delivery takes effect with the next snapshot.
    EXPECT_EQ(late.Count(), 1u);
}

// The caller of an asynchronous delivery may hold a lock of its own (an
// enumeration callback holds the task lock): without a delivery thread the
// delivery runs as a job of the worker pool, never on the caller's thread,
// and the caller returns at once.
TEST_F(CommandDeliveryTest, DeliveryThreadThatCannotStartDeliversOnAWorkerAndReturnsAtOnce) {
    RecordingSubscriber& subscriber = Listen(20, 1);
    Subscribe(1, 20, 1);
    test_support::Gate release;
    subscriber.SetAction([&release](uint32_t, void*, void* output) {
        release.WaitOpen(kWait);
        memset(output, 'R', kReplyAreaSize);
    });
    KIVO_DataHandleWrapper message(0u);
    const KIVO_CommandRecord record = Record(kCommand, 0, message.handle);
    std::vector<uint8_t> reply = Area(0xEE);

    // Makes Dispatch refuse the next delivery, which sends DeliverCommand down its fallback to the
    // worker pool.
    test_hooks::FailNextDeliveryThreadStart();
    core->DeliverCommand(&record, reply.data());
    EXPECT_EQ(subscriber.Count(), 0u);  // returned while the subscriber is held
    release.Open();
    ASSERT_TRUE(subscriber.WaitForCount(1, kWait));
    EXPECT_NE(subscriber.Deliveries()[0].thread, std::this_thread::get_id());
    EXPECT_EQ(reply, Area(0xEE));
    // Polled, because the job releases its share after the fan-out, hence possibly a little after
    // the subscriber's call has been counted.
    EXPECT_TRUE(test_support::WaitUntil(
        [&] { return kivo_msg::Inspect(message.handle).shares == 1u; }, kWait));

    // The refusal was one-shot: the next one gets its thread.
    core->DeliverCommand(&record, reply.data());
    // The gate is still open, so the action doesn't hold this second delivery.
    ASSERT_TRUE(subscriber.WaitForCount(2, kWait));
    EXPECT_NE(subscriber.Deliveries()[1].thread, std::this_thread::get_id());
}

// Traced, a delivery that no thread could take is on one arrow from its
// dispatch to the worker that delivers it, the arrow the dispatch began.
TEST_F(CommandDeliveryTest, DeliveryOnAWorkerForLackOfAThreadIsOnTheArrowOfItsDispatch) {
    ASSERT_NO_FATAL_FAILURE(StartTrace());

    RecordingSubscriber& subscriber = Listen(20, 1);
    Subscribe(1, 20, 1);
    KIVO_DataHandleWrapper message(0u);
    const KIVO_CommandRecord record = Record(kCommand, 0, message.handle);
    std::vector<uint8_t> reply = Area(0xEE);
    test_hooks::FailNextDeliveryThreadStart();
    core->DeliverCommand(&record, reply.data());
    ASSERT_TRUE(subscriber.WaitForCount(1, kWait));
    manager.reset();  // every delivery over before the trace is written
    core = nullptr;

    test_support::TraceCheck check;
    ASSERT_NO_FATAL_FAILURE(StopAndLoadTrace(&check));
    ASSERT_EQ(check.arrows().size(), 1u) << check.text();
    EXPECT_EQ(check.arrows()[0].name, "delivery");
}

// Traced, each subscriber call of a synchronous delivery is a slice of its
// own inside the delivery's, one after the other in the subscribers' order;
// a call that throws still has its slice, and the calls after it none.
TEST_F(CommandDeliveryTest, TracedSynchronousDeliveryHasACallSliceEachAlsoWhenOneThrows) {
    ASSERT_NO_FATAL_FAILURE(StartTrace());

    for (uint32_t module = 20; module < 23; ++module) {
        Listen(module, 1);
        Subscribe(module, module, 1);
    }
    // A host whose every call takes a millisecond, and whose second call of
    // all ends by an exception. Handles still come from the reference host.
    static HostServicesTable* real;
    static int sends;
    real = host.Table();
    sends = 0;
    HostServicesTable slow = *real;
    slow.GetInterface = [](HostServicesTable*, uint32_t module, uint32_t id) {
        return real->GetInterface(real, module, id);
    };
    slow.ReleaseInterface = [](HostServicesTable*, uint32_t handle) {
        return real->ReleaseInterface(real, handle);
    };
    slow.SendCommand = [](HostServicesTable*, uint32_t handle, uint32_t command, void* input,
                          void* output) -> uint32_t {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (++sends == 2) throw std::runtime_error("subscriber");
        return real->SendCommand(real, handle, command, input, output);
    };
    g_module.hostTable.store(&slow);
    KIVO_DataHandleWrapper message(0u);
    const KIVO_CommandRecord record = Record(kCommand, 1, message.handle);
    std::vector<uint8_t> reply = Area(0xEE);
    EXPECT_THROW(core->DeliverCommand(&record, reply.data()), std::runtime_error);
    core->DeliverCommand(&record, reply.data());
    g_module.hostTable.store(host.Table());

    test_support::TraceCheck check;
    ASSERT_NO_FATAL_FAILURE(StopAndLoadTrace(&check));
    const auto deliveries = check.SlicesNamed("deliver sync");
    const auto calls = check.SlicesNamed("call ");
    ASSERT_EQ(deliveries.size(), 2u) << check.text();
    const std::vector<std::string> names = {
        "call 20:1 (command 600)", "call 21:1 (command 600)",  // the second threw
        "call 20:1 (command 600)", "call 21:1 (command 600)", "call 22:1 (command 600)"};
    ASSERT_EQ(calls.size(), names.size()) << check.text();
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].name, names[i]);
        const auto& delivery = deliveries[i < 2 ? 0 : 1];
        EXPECT_GE(calls[i].ts, delivery.ts);
        EXPECT_LE(calls[i].ts + calls[i].dur, delivery.ts + delivery.dur);
        EXPECT_GE(calls[i].dur, 1000);  // each call's own millisecond
        if (i != 0 && i != 2) {
            EXPECT_GE(calls[i].ts, calls[i - 1].ts + calls[i - 1].dur);
        }
    }
}

// The host table is read afresh for each subscriber: once it is gone, the
// rest of the fan-out makes no host call.
TEST_F(CommandDeliveryTest, HostTableClearedDuringAFanOutStopsTheRemainingCalls) {
    RecordingSubscriber& first = Listen(20, 1);
    RecordingSubscriber& second = Listen(21, 1);
    Subscribe(1, 20, 1);
    Subscribe(2, 21, 1);
    // The first subscriber's own call still completes, including its release, with the table
    // pointer fetched before it. TearDown's balance check covers that.
    first.SetAction([](uint32_t, void*, void*) { g_module.hostTable.store(nullptr); });

    const KIVO_CommandRecord record = Record(kCommand, 1);
    core->DeliverCommand(&record, nullptr);
    EXPECT_EQ(first.Count(), 1u);
    EXPECT_EQ(second.Count(), 0u);
    // The second entry is skipped before its lookup, so the host sees a single GetInterface.
    EXPECT_EQ(host.CallsOf(refhost::Slot::GetInterface).size(), 1u);
}

TEST_F(CommandDeliveryTest, NullRecordDeliversNothing) {
    Listen(20, 1);
    Subscribe(1, 20, 1);
    std::vector<uint8_t> reply = Area(0xEE);
    core->DeliverCommand(nullptr, reply.data());
    EXPECT_EQ(
        manager->CallFunc(CMD_DELIVER_COMMAND, nullptr, reinterpret_cast<uintptr_t>(reply.data())),
        RC_SUCCESS);
    EXPECT_EQ(host.CallCount(), 0u);
    // A null record returns before anything is copied back, unlike a record without subscribers,
    // which zeroes the caller's area.
    EXPECT_EQ(reply, Area(0xEE));
}

TEST_F(CommandDeliveryTest,
       TaskRunDeliversTheRecordWithTheRunArgumentAndReleasesTheAttachedMessage) {
    constexpr uint32_t kTaskCommand = 700;
    RecordingSubscriber& subscriber = Listen(20, 1);
    // One interface entered under two order keys, so each run of this command calls it twice.
    Subscribe(1, 20, 1, kTaskCommand);
    Subscribe(2, 20, 1, kTaskCommand);

    struct Case {
        const char* what;
        uint32_t commandId;
        size_t calls;
    };
    size_t total = 0;
    for (const Case& c : {Case{"with subscribers", kTaskCommand, 2}, Case{"without", 701, 0}}) {
        SCOPED_TRACE(c.what);
        KIVO_Task task;
        task.commandId = c.commandId;
        KIVO_DataHandle attached = {};
        KIVO_Msg_CreateDataHandle(0, &attached);
        // `attached` keeps the same words, so the test can still inspect the message after the run
        // has released it.
        task.attachedHandle() = attached;  // the run consumes this reference
        const KIVO_DataHandle payload = task.payload.handle;

        // 0x1234 is just a recognisable value for the output pointer. No action is set on the
        // subscriber, so nothing is written through it.
        core->RunTask(task, 0x1234);
        total += c.calls;
        ASSERT_EQ(subscriber.Count(), total);
        // Covers this round's calls only: indexes 0 and 1 in the first case, and an empty range
        // from 2 to 2 in the second.
        for (size_t i = total - c.calls; i < total; ++i) {
            // The subscriber gets the task itself and not a copy, unlike a command record, which
            // is copied for each delivery.
            EXPECT_EQ(subscriber.Deliveries()[i].input, static_cast<void*>(&task));
            EXPECT_EQ(subscriber.Deliveries()[i].output, reinterpret_cast<void*>(0x1234));
        }
        // Holds in the case without subscribers too: RunTask releases the attached message whether
        // or not anybody was called.
        EXPECT_FALSE(kivo_msg::Inspect(attached).valid);
        EXPECT_EQ(kivo_msg::Inspect(payload).shares, 1u);  // the payload is the job's to release
    }
}

}  // namespace
}  // namespace broker
