// The fault matrix: for every operation of the exports, every point where
// it asks for memory on the calling thread is refused in turn, and so is
// every thread, event and timer it asks the platform for. Each delivery
// also meets a host that answers GetInterface with 0 (a subscriber of a
// module the host does not know), and one test clears the host table while
// deliveries are running. After each refusal nothing may have crashed or
// leaked (shares, handles, threads), and nothing may look done that was
// not: a subscription, task or reply is either there in full or not at
// all, a stored task is either listed or runs, never neither or both.
//
// The matrix prints how many refusal points each operation has; every one
// of them is tried.
//
// This executable replaces the global allocation functions
// (allocation_refusal_testing.cpp).
#include <gtest/gtest.h>
#include <string.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker/data_handle_wrapper.h"
#include "broker/ids.h"
#include "broker/plugin_exports.h"
#include "broker/records.h"
#include "broker/task_callback.h"
#include "kivo_msg/kivo_msg_inspect.h"
#include "platform/platform.h"
#include "platform/platform_testing.h"
#include "refhost/recording_subscriber.h"
#include "refhost/reference_host.h"
#include "tests/support/allocation_refusal_testing.h"
#include "tests/support/in_process_module_test_fixture.h"
#include "tests/support/message_leak_check.h"
#include "tests/support/sync.h"

namespace broker {
namespace {

using testing::RefuseAllocation;
using testing::StopRefusingAllocations;

constexpr int64_t kStart = 133000000000000000;
constexpr int64_t kSecond = 10000000;
constexpr uint32_t kCommand = 800;
constexpr uint32_t kSecondCommand = 801;
constexpr uint32_t kSentinel = 802;
constexpr uint32_t kSubscriber = 100;
constexpr uint32_t kUnknownModule = 555;  // the host answers GetInterface with 0
constexpr auto kWait = test_support::kGenerousWait;

enum class Refusal { Allocation, Thread, Event, Timer };

// One operation: `prepare` runs unrefused, `run` under the refusal,
// `check` after it, while the module lives; `afterUninitialize` once the
// module has been uninitialised (the barrier for work in flight).
struct Operation {
    const char* name;
    std::function<void()> prepare;
    std::function<void()> run;
    std::function<void(bool refused)> check;
    std::function<void(bool refused)> afterUninitialize;
    bool initializes = false;    // `run` is Initialize itself
    bool uninitializes = false;  // `run` is Uninitialize itself
};

uint8_t CollectTags(KIVO_TaskEntry* entry, uintptr_t context) {
    reinterpret_cast<std::vector<uint8_t>*>(context)->push_back(entry->task.body[0]);
    return true;
}

class FaultMatrixTest : public test_support::InProcessModuleTest {
  protected:
    void TearDown() override {
        platform::testing::CancelRefusals();
        StopRefusingAllocations();
        InProcessModuleTest::TearDown();
        platform::testing::UseSystemClock();
    }

    // A module with the subscriber (and the unknown module) subscribed to
    // both command IDs, on the manual clock.
    void Start() {
        platform::testing::UseManualClock(kStart);
        subscriber.reset(new refhost::RecordingSubscriber(16));
        host.RegisterInterface(kSubscriber, 1, subscriber->AsHandler());
        host.RegisterInterface(kPeerModuleId, kPeerInterfaceId, peer.AsHandler());
        ASSERT_EQ(Plugin_Interface_Initialize(host.Table()), RC_SUCCESS);
        Bind();
        Subscribe(CMD_SUBSCRIBE, kSubscriber, kCommand, 5);
        Subscribe(CMD_SUBSCRIBE, kUnknownModule, kCommand, 7);
        Subscribe(CMD_SUBSCRIBE, kSubscriber, kSentinel, 5);
    }
    void Bind() {
        manager = Plugin_Interface_QueryInterface(41);
        translator = Plugin_Interface_QueryInterface(42);
    }

    void Stop() {
        EXPECT_EQ(Plugin_Interface_Uninitialize(), RC_SUCCESS);
        ReleaseRecord();
        task.reset();
        message.reset();
        ExpectNoPlatformObjects();
        uint32_t messages = 0;
        uint32_t shares = 0;
        EXPECT_TRUE(kivo_msg::testing::WaitForNoLiveMessages(10000, &messages, &shares))
            << messages << " messages, " << shares << " shares left";
        kivo_msg::testing::ExpectRefusedReleases(0);
        EXPECT_TRUE(host.IsBalanced()) << host.BalanceReport();
        peer.Clear();
    }

    static std::unique_ptr<KIVO_DataHandleWrapper> SubscriptionMessage(uint32_t module, uint32_t id,
                                                                       uint32_t order) {
        std::unique_ptr<KIVO_DataHandleWrapper> m(new KIVO_DataHandleWrapper(0u));
        KIVO_Msg_PutUInt32(m->handle, TAG_ORDER, order);
        KIVO_Msg_PutUInt32(m->handle, TAG_MODULE_ID, module);
        KIVO_Msg_PutUInt32(m->handle, TAG_INTERFACE_ID, 1);
        KIVO_Msg_PutUInt32(m->handle, TAG_ID_LIST, id);
        return m;
    }
    void Subscribe(uint32_t command, uint32_t module, uint32_t id, uint32_t order) {
        Plugin_Interface_CallFunc(manager, command, SubscriptionMessage(module, id, order).get(),
                                  0);
    }
    // A command record with a message of its own, for `run`.
    void PrepareRecord(uint32_t mode) {
        record.reset(new KIVO_CommandRecord());
        memset(record.get(), 0, sizeof(*record));
        record->commandId = kCommand;
        record->deliveryMode = mode;
        KIVO_Msg_CreateDataHandle(4, &record->dataHandle);
    }
    // The caller lets go of its record's message after the call.
    void ReleaseRecord() {
        if (record) KIVO_Msg_DestroyDataHandle(&record->dataHandle);
        record.reset();
    }
    void PrepareTask(uint8_t tag, int64_t dueTime, bool attached) {
        task.reset(new KIVO_Task());
        task->body[0] = tag;
        task->commandId = kCommand;
        task->dueTime = dueTime;
        if (attached) KIVO_Msg_CreateDataHandle(5, &task->attachedHandle());
    }

    size_t Received(uint32_t command) {
        size_t n = 0;
        for (uint32_t c : subscriber->Commands()) n += c == command;
        return n;
    }

    // Delivers a command record synchronously; returns the subscriber's
    // receipts of `id` it added.
    size_t ProbeDelivery(uint32_t id) {
        const size_t before = Received(id);
        KIVO_CommandRecord record = {};
        record.commandId = id;
        record.deliveryMode = 1;
        Plugin_Interface_CallFunc(manager, CMD_DELIVER_COMMAND, &record, 0);
        return Received(id) - before;
    }

    std::vector<uint8_t> Stored() {
        std::vector<uint8_t> tags;
        using Callback = KIVO_TaskCallback;
        Callback collect = &CollectTags;
        Plugin_Interface_CallFunc(manager, CMD_ENUMERATE_TASKS, reinterpret_cast<void*>(collect),
                                  reinterpret_cast<uintptr_t>(&tags));
        return tags;
    }

    // A sentinel task due now: once it has run, the scan that ran it has
    // looked at every stored task and served any pending run-now.
    void Settle() {
        const size_t before = Received(kSentinel);
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        KIVO_Task task;
        task.commandId = kSentinel;
        task.dueTime = static_cast<int64_t>(static_cast<uint64_t>(now.dwHighDateTime) << 32 |
                                            now.dwLowDateTime);
        Plugin_Interface_CallFunc(manager, CMD_SCHEDULE_TASK, &task, 0);
        ASSERT_TRUE(test_support::WaitUntil([&] { return Received(kSentinel) > before; }));
    }

    // One try of `op` with one refusal armed; returns whether it was
    // consumed.
    bool Try(const Operation& op, Refusal refusal, long n) {
        if (!op.initializes) Start();
        if (::testing::Test::HasFatalFailure()) return false;
        if (op.prepare) op.prepare();
        bool refused = false;
        switch (refusal) {
            case Refusal::Allocation:
                RefuseAllocation(n);
                op.run();
                refused = StopRefusingAllocations();
                break;
            case Refusal::Thread:
                platform::testing::RefuseNthThreadCreation(static_cast<int>(n));
                break;
            case Refusal::Event:
                platform::testing::RefuseNthEventCreation(static_cast<int>(n));
                break;
            case Refusal::Timer:
                platform::testing::RefuseNthTimerCreation(static_cast<int>(n));
                break;
        }
        if (refusal != Refusal::Allocation) {
            op.run();
            refused = !platform::testing::RefusalsPending();
            platform::testing::CancelRefusals();
        }
        if (op.initializes) Bind();
        if (op.check && (!op.initializes || manager != nullptr)) op.check(refused);
        if (!op.uninitializes) Stop();
        if (op.afterUninitialize) op.afterUninitialize(refused);
        ExpectNoPlatformObjects();
        return refused;
    }

    // Every refusal point of `op`; returns how many there were.
    struct Points {
        long allocations = 0;
        int platform = 0;
    };
    Points Matrix(const Operation& op) {
        SCOPED_TRACE(op.name);
        Points points;
        for (long n = 1;; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            if (n > 5000) {
                ADD_FAILURE() << "no end of allocations";
                break;
            }
            if (!Try(op, Refusal::Allocation, n)) break;
            ++points.allocations;
            if (HasFailure()) break;
        }
        for (Refusal r : {Refusal::Thread, Refusal::Event, Refusal::Timer}) {
            // The first, second, ... object of this kind, until none is left.
            for (long n = 1; n <= 16; ++n) {
                SCOPED_TRACE("platform refusal " + std::to_string(static_cast<int>(r)) +
                             ", object " + std::to_string(n));
                if (!Try(op, r, n)) break;
                ++points.platform;
                if (HasFailure()) break;
            }
        }
        return points;
    }

    // Built by `prepare`, so that `run` allocates nothing of its own.
    std::unique_ptr<KIVO_DataHandleWrapper> message;
    std::unique_ptr<KIVO_CommandRecord> record;
    std::unique_ptr<KIVO_Task> task;

    std::unique_ptr<refhost::RecordingSubscriber> subscriber;
    refhost::RecordingSubscriber peer;
    ICommonPluginInterface* manager = nullptr;
    ICommonPluginInterface* translator = nullptr;
};

TEST_F(FaultMatrixTest, EveryRefusalPointOfEveryOperation) {
    uint32_t answer = 0;
    std::vector<uint8_t> stored;

    const auto deliver = [this](uint32_t mode) { return [this, mode] { PrepareRecord(mode); }; };
    uint8_t area[72] = {};
    const auto deliverRun = [this, &area](bool legacy) {
        return [this, &area, legacy] {
            if (legacy) {
                Plugin_Interface_CallFunc(translator, kCommand, record.get(), 0);
            } else {
                Plugin_Interface_CallFunc(manager, CMD_DELIVER_COMMAND, record.get(),
                                          reinterpret_cast<uintptr_t>(area));
            }
        };
    };
    const auto ranAtMostOnce = [this](bool refused) {
        ReleaseRecord();
        if (!refused) {
            EXPECT_TRUE(subscriber->WaitForCount(1, kWait));
        }
    };
    const auto notRunTwice = [this](bool) { EXPECT_LE(Received(kCommand), 1u); };

    std::vector<Operation> operations;
    operations.push_back({"Initialize", nullptr,
                          [&] { answer = Plugin_Interface_Initialize(host.Table()); },
                          [&](bool) {
                              EXPECT_TRUE(answer == RC_SUCCESS || answer == RC_INITIALIZE_FAILED);
                              EXPECT_EQ(answer == RC_SUCCESS, manager != nullptr);
                              EXPECT_EQ(manager != nullptr, translator != nullptr);
                          },
                          nullptr, true});
    operations.push_back({"Uninitialize", nullptr,
                          [&] { answer = Plugin_Interface_Uninitialize(); }, nullptr,
                          [&](bool) {
                              EXPECT_EQ(answer, RC_SUCCESS);
                              EXPECT_EQ(Plugin_Interface_QueryInterface(41), nullptr);
                              EXPECT_TRUE(host.IsBalanced()) << host.BalanceReport();
                          },
                          false, true});
    operations.push_back({"PostInitialize (peer subscription)", nullptr,
                          [] { Plugin_Interface_PostInitialize(); },
                          [this](bool refused) {
                              EXPECT_LE(peer.Count(), 1u);
                              if (!refused) {
                                  EXPECT_EQ(peer.Count(), 1u);
                              }
                          },
                          nullptr});
    operations.push_back({"PreUninitialize (peer unsubscription)", nullptr,
                          [] { Plugin_Interface_PreUninitialize(); },
                          [this](bool refused) {
                              EXPECT_LE(peer.Count(), 1u);
                              if (!refused) {
                                  EXPECT_EQ(peer.Count(), 1u);
                              }
                          },
                          nullptr});
    for (uint32_t type : {NOTIFY_MODULE_INFO_LIST, NOTIFY_MODULE_VERSION}) {
        operations.push_back(
            {type == NOTIFY_MODULE_INFO_LIST ? "OnNotify 4108" : "OnNotify 4109",
             [this] { message.reset(new KIVO_DataHandleWrapper(0u)); },
             [&, type] { answer = Plugin_Interface_OnNotify(type, nullptr, message.get()); },
             [&](bool refused) {
                 // A reply is there in full or not at all, as the result says.
                 const size_t children = kivo_msg::Inspect(message->handle).children.size();
                 if (answer == RC_SUCCESS) {
                     EXPECT_EQ(children, 1u);
                 } else {
                     EXPECT_TRUE(refused);
                     EXPECT_EQ(answer, RC_UNKNOWN_NOTIFICATION);
                     EXPECT_EQ(children, 0u);
                 }
             },
             nullptr});
    }
    operations.push_back(
        {"subscribe", [this] { message = SubscriptionMessage(kSubscriber, kSecondCommand, 3); },
         [this] { Plugin_Interface_CallFunc(manager, CMD_SUBSCRIBE, message.get(), 0); },
         [this](bool refused) {
             const size_t reached = ProbeDelivery(kSecondCommand);
             EXPECT_LE(reached, 1u);
             if (!refused) {
                 EXPECT_EQ(reached, 1u);
             }
         },
         nullptr});
    operations.push_back(
        {"unsubscribe",
         [this] {
             Subscribe(CMD_SUBSCRIBE, kSubscriber, kSecondCommand, 3);
             message = SubscriptionMessage(kSubscriber, kSecondCommand, 3);
         },
         [this] { Plugin_Interface_CallFunc(manager, CMD_UNSUBSCRIBE, message.get(), 0); },
         [this](bool refused) {
             const size_t reached = ProbeDelivery(kSecondCommand);
             if (!refused) {
                 EXPECT_EQ(reached, 0u);
             }
             EXPECT_LE(reached, 1u);
         },
         nullptr});
    operations.push_back({"deliver synchronously", deliver(1), deliverRun(false),
                          [this](bool refused) {
                              EXPECT_LE(Received(kCommand), 1u);
                              if (!refused) {
                                  EXPECT_EQ(Received(kCommand), 1u);
                              }
                          },
                          nullptr});
    operations.push_back(
        {"deliver asynchronously", deliver(0), deliverRun(false), ranAtMostOnce, notRunTwice});
    operations.push_back({"legacy delivery through 42", deliver(1), deliverRun(true),
                          [this](bool refused) {
                              EXPECT_LE(Received(kCommand), 1u);
                              if (!refused) {
                                  EXPECT_EQ(Received(kCommand), 1u);
                              }
                          },
                          nullptr});
    operations.push_back(
        {"legacy schedule through 42", deliver(0),
         [this] { Plugin_Interface_CallFunc(translator, CMD_LEGACY_SCHEDULE_1, record.get(), 0); },
         ranAtMostOnce, notRunTwice});
    operations.push_back(
        {"schedule a task due at once", [this] { PrepareTask(0, 0, true); },
         [this] { Plugin_Interface_CallFunc(manager, CMD_SCHEDULE_TASK, task.get(), 0); },
         [&](bool refused) {
             // The caller keeps its reference of the attached
             // message: the module took a share of its own.
             KIVO_Msg_DestroyDataHandle(&task->attachedHandle());
             ranAtMostOnce(refused);
         },
         notRunTwice});
    operations.push_back(
        {"schedule a timed task", [this] { PrepareTask(1, -10 * kSecond, true); },
         [this] { Plugin_Interface_CallFunc(manager, CMD_SCHEDULE_TASK, task.get(), 0); },
         [&](bool refused) {
             stored = Stored();
             // The module took the caller's reference of the
             // attached message when it stored the task; if it
             // did not, the caller still holds it.
             if (stored.empty()) KIVO_Msg_DestroyDataHandle(&task->attachedHandle());
             if (!refused) {
                 EXPECT_EQ(stored, std::vector<uint8_t>{1});
             }
             platform::testing::AdvanceManualClock(20 * kSecond);
             Settle();
             // Stored means it runs when due (it may arrive after the
             // sentinel, on another worker); not stored, never.
             if (!stored.empty()) {
                 EXPECT_TRUE(test_support::WaitUntil([&] { return Received(kCommand) == 1; }));
             }
             EXPECT_EQ(Received(kCommand), stored.size());
             EXPECT_TRUE(Stored().empty());
         },
         [&](bool) { EXPECT_EQ(Received(kCommand), stored.size()); }});
    operations.push_back(
        {"run-now",
         [this] {
             PrepareTask(2, kStart + 3600 * kSecond, false);
             Plugin_Interface_CallFunc(manager, CMD_SCHEDULE_TASK, task.get(), 0);
             message.reset(new KIVO_DataHandleWrapper(0u));
             KIVO_Msg_PutUInt32(message->handle, TAG_ID_LIST, kCommand);
         },
         [this] { Plugin_Interface_CallFunc(manager, CMD_RUN_TASKS_NOW, message.get(), 0); },
         [&](bool refused) {
             Settle();
             stored = Stored();
             if (!refused) {
                 EXPECT_TRUE(stored.empty());
             }
             // Either still stored or run, never neither or both.
             if (stored.empty()) {
                 EXPECT_TRUE(test_support::WaitUntil([&] { return Received(kCommand) == 1; }));
             } else {
                 EXPECT_EQ(Received(kCommand), 0u);
             }
         },
         notRunTwice});
    operations.push_back({"enumerate",
                          [&] {
                              PrepareTask(3, kStart + 3600 * kSecond, false);
                              Plugin_Interface_CallFunc(manager, CMD_SCHEDULE_TASK, task.get(), 0);
                              stored.clear();
                              stored.reserve(16);
                          },
                          [&] {
                              using Callback = KIVO_TaskCallback;
                              Callback collect = &CollectTags;
                              Plugin_Interface_CallFunc(manager, CMD_ENUMERATE_TASKS,
                                                        reinterpret_cast<void*>(collect),
                                                        reinterpret_cast<uintptr_t>(&stored));
                          },
                          [&](bool refused) {
                              if (!refused) {
                                  EXPECT_EQ(stored, std::vector<uint8_t>{3});
                              }
                              EXPECT_EQ(Stored(), std::vector<uint8_t>{3});
                          },
                          nullptr});

    printf(
        "refusal points per operation (allocations on the calling thread + platform objects):\n");
    long total = 0;
    for (const Operation& op : operations) {
        const Points p = Matrix(op);
        printf("  %-40s %4ld allocations, %d platform objects\n", op.name, p.allocations,
               p.platform);
        total += p.allocations + p.platform;
        if (HasFailure()) break;
    }
    printf("  all %ld refusal points tried\n", total);
}

// The host table is cleared (Uninitialize) while an asynchronous delivery is
// inside a subscriber: the subscribers after it are skipped, nothing leaks
// and every handle goes back.
TEST_F(FaultMatrixTest, HostTableClearedWhileADeliveryRuns) {
    Start();
    test_support::Gate inside;
    test_support::Gate release;
    host.RegisterInterface(kSubscriber + 1, 1, [&](uint32_t, void*, void*) {
        inside.Pass(std::chrono::milliseconds(0));
        release.WaitOpen();
        return refhost::kHostSuccess;
    });
    Subscribe(CMD_SUBSCRIBE, kSubscriber + 1, kCommand, 1);  // before the recorder (5)
    KIVO_CommandRecord record = {};
    record.commandId = kCommand;
    KIVO_Msg_CreateDataHandle(4, &record.dataHandle);
    Plugin_Interface_CallFunc(manager, CMD_DELIVER_COMMAND, &record, 0);
    KIVO_Msg_DestroyDataHandle(&record.dataHandle);
    ASSERT_TRUE(inside.WaitArrived(1));

    std::thread uninitialize([] { EXPECT_EQ(Plugin_Interface_Uninitialize(), RC_SUCCESS); });
    // Whenever the subscriber is let go, before or after the table is
    // cleared, the outcome is clean.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.Open();
    uninitialize.join();
    EXPECT_LE(Received(kCommand), 1u);
    ExpectNoPlatformObjects();
}

}  // namespace
}  // namespace broker
