// Interface 41's command decoder: the command range, the subscription
// messages with their defaults, the delivery command, and the decoding of the
// three task commands (registration, run-now, enumeration).
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "broker/data_handle_wrapper.h"
#include "broker/ids.h"
#include "broker/records.h"
#include "framework/core/broker/core/task_manager_imp.h"
#include "framework/core/broker/core/test_hooks.h"
#include "framework/core/broker/entry/module_state.h"
#include "framework/core/broker/interfaces/task_manager.h"
#include "platform/platform_testing.h"
#include "refhost/recording_subscriber.h"
#include "refhost/reference_host.h"
#include "tests/support/message_leak_check.h"
#include "tests/support/sync.h"

// The enumeration callback written in C (task_callback_from_c.c).
extern "C" {
// Must keep the same members in the same order as the C definition, since the callback reaches
// this object through a plain integer context.
struct EnumerationProbe {
    uint32_t calls;
    uint8_t answer;
};
// C linkage lets this declaration bind to the function compiled as C; with C++ linkage the mangled
// name would not be found.
uint8_t CountAndAnswer(KIVO_TaskEntry* entry, uintptr_t context);
}

namespace broker {
namespace {

using refhost::RecordingSubscriber;

constexpr std::chrono::milliseconds kWait(10000);
// 100-ns units: one hour from registration.
constexpr int64_t kOneHourAhead = -36000000000LL;

// A flat copy of one subscriber list item: `order` is the item's key in the list, and the rest
// comes from its value.
struct Entry {
    uint32_t order;
    uint32_t moduleId;
    uint32_t interfaceId;
    uint32_t refCount;
};

bool operator==(const Entry& a, const Entry& b) {
    return a.order == b.order && a.moduleId == b.moduleId && a.interfaceId == b.interfaceId &&
           a.refCount == b.refCount;
}

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, which would
// otherwise show the raw bytes of the entry.
void PrintTo(const Entry& e, std::ostream* out) {
    *out << "{order " << e.order << ", " << e.moduleId << "/" << e.interfaceId << ", count "
         << e.refCount << "}";
}

// The puts of one message, in order; each value put unsigned unless `asSigned`.
struct Put {
    uint32_t tag;
    uint32_t value;
    bool asSigned = false;
};

// The returned wrapper owns the message, so it must outlive the calls that are given its pointer.
// Putting the same tag several times builds a list: two TAG_ID_LIST puts make a list of two
// command IDs.
std::unique_ptr<KIVO_DataHandleWrapper> Message(const std::vector<Put>& puts) {
    std::unique_ptr<KIVO_DataHandleWrapper> message(new KIVO_DataHandleWrapper(0u));
    for (const Put& put : puts) {
        if (put.asSigned) {
            KIVO_Msg_PutInt32(message->handle, put.tag, static_cast<int32_t>(put.value));
        } else {
            KIVO_Msg_PutUInt32(message->handle, put.tag, put.value);
        }
    }
    return message;
}

// Counts the scheduler thread's wake-ups through its test seam.
struct WakeCounter {
    std::mutex lock;
    std::condition_variable changed;
    uint32_t wakes = 0;  // guarded by lock
};
// Global because the hook is a plain function pointer without a context argument, so CountWake has
// no other way to reach the counter.
WakeCounter wakeCounter;

void CountWake() {
    std::lock_guard<std::mutex> hold(wakeCounter.lock);
    ++wakeCounter.wakes;
    wakeCounter.changed.notify_all();
}

// Returns once at least `count` wake-ups have been seen, or false after kWait. It cannot show that
// there were no more, so tests that need an exact number let the scheduler go idle and read the
// counter again.
bool WaitForWakes(uint32_t count) {
    std::unique_lock<std::mutex> hold(wakeCounter.lock);
    return wakeCounter.changed.wait_for(hold, kWait, [&] { return wakeCounter.wakes >= count; });
}

// Enumeration callback: collects (command ID, run argument) pairs and stops
// after `limit` entries.
struct Collected {
    std::vector<std::pair<uint32_t, uintptr_t>> entries;
    // The default is never reached, so an enumeration visits every stored task unless a test
    // lowers it.
    size_t limit = SIZE_MAX;
};

// The new entry is added before the comparison. With a limit of 1, the first call makes the size
// 1, 1 < 1 is false, and the answer 0 ends the enumeration after one entry.
uint8_t Collect(KIVO_TaskEntry* entry, uintptr_t context) {
    Collected* collected = reinterpret_cast<Collected*>(context);
    collected->entries.emplace_back(entry->task.commandId, entry->runArgument);
    return collected->entries.size() < collected->limit ? 1 : 0;
}

class TaskCommandsTest : public kivo_msg::testing::MessageLeakCheck {
  protected:
    void SetUp() override {
        g_module.hostTable.store(host.Table());
        manager.reset(new TaskManager(g_module.hostPort));
    }

    void TearDown() override {
        // Destroying the manager first ends the scheduler thread, which may call the wake hook,
        // and the workers. Only then can the hook and the host table be cleared and the host's
        // balance be judged.
        manager.reset();
        test_hooks::schedulerWakeHook.store(nullptr);
        g_module.hostTable.store(nullptr);
        EXPECT_TRUE(host.IsBalanced()) << host.BalanceReport();
        MessageLeakCheck::TearDown();
    }

    uint32_t Call(uint32_t command, void* payload, uintptr_t extra = 0) {
        return manager->CallFunc(command, payload, extra);
    }

    // Asks the core and not a command, so the subscription tests do not depend on the decoder they
    // check. An empty result means that nobody is subscribed to the ID.
    std::vector<Entry> Subscribers(uint32_t commandId) {
        SubscriberList list;
        manager->Imp()->CopySubscribers(commandId, list);
        std::vector<Entry> result;
        for (const SubscriberList::value_type& item : list) {
            result.push_back(
                {item.first, item.second.moduleId, item.second.interfaceId, item.second.refCount});
        }
        return result;
    }

    // Keeps the first `inputBytes` of every input.
    RecordingSubscriber& Listen(uint32_t commandId, size_t inputBytes = 0) {
        subscribers.push_back(std::make_shared<RecordingSubscriber>(inputBytes));
        host.RegisterInterface(30, commandId, subscribers.back()->AsHandler());
        const InterfacePair pair(30, commandId);
        manager->Imp()->Subscribe(commandId, 1, &pair);
        return *subscribers.back();
    }

    // Due in an hour, the task stays in the table for the whole test unless a run-now command
    // takes it out. The local record may end with this function because the registered task holds
    // message shares of its own.
    void ScheduleTimed(uint32_t commandId, uintptr_t runArgument) {
        KIVO_Task task;
        task.commandId = commandId;
        task.dueTime = kOneHourAhead;
        EXPECT_EQ(Call(CMD_SCHEDULE_TASK, &task, runArgument), RC_SUCCESS);
    }

    std::vector<std::pair<uint32_t, uintptr_t>> StoredTasks() {
        // The callback runs during the call, so a local collector is enough. The function pointer
        // travels as the payload and the collector's address as the extra argument.
        Collected collected;
        Call(CMD_ENUMERATE_TASKS, reinterpret_cast<void*>(&Collect),
             reinterpret_cast<uintptr_t>(&collected));
        return collected.entries;
    }

    refhost::ReferenceHost host;
    std::vector<std::shared_ptr<RecordingSubscriber>> subscribers;
    std::unique_ptr<TaskManager> manager;
};

// The decoder subtracts 34097 without sign and accepts results up to 7. 34105 gives 8, while 34096
// and 0 wrap round to huge values, so one comparison rejects both sides. The message is a complete
// subscription, so an ID wrongly taken for subscribe would leave an entry under 500.
TEST_F(TaskCommandsTest, CommandIdsOutsideTheRangeChangeNothing) {
    auto message = Message({{TAG_MODULE_ID, 7}, {TAG_INTERFACE_ID, 1}, {TAG_ID_LIST, 500}});
    for (uint32_t command : {34096u, 34105u, 0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(Call(command, message.get()), RC_SUCCESS);
        EXPECT_TRUE(Subscribers(500).empty());
    }
}

TEST_F(TaskCommandsTest, BothSubscribeAndBothUnsubscribeCommandsActAlike) {
    auto message =
        Message({{TAG_ORDER, 3}, {TAG_MODULE_ID, 7}, {TAG_INTERFACE_ID, 1}, {TAG_ID_LIST, 500}});
    // The last two rows mix the numbering, which shows that either unsubscribe command removes
    // what either subscribe command added.
    const std::pair<uint32_t, uint32_t> pairs[] = {{CMD_SUBSCRIBE, CMD_UNSUBSCRIBE},
                                                   {CMD_SUBSCRIBE_2, CMD_UNSUBSCRIBE_2},
                                                   {CMD_SUBSCRIBE, CMD_UNSUBSCRIBE_2},
                                                   {CMD_SUBSCRIBE_2, CMD_UNSUBSCRIBE}};
    for (const auto& commands : pairs) {
        SCOPED_TRACE(commands.first);
        SCOPED_TRACE(commands.second);
        EXPECT_EQ(Call(commands.first, message.get()), RC_SUCCESS);
        // The count of 1 also shows that the previous row left nothing behind; a leftover entry
        // would have been counted up.
        EXPECT_EQ(Subscribers(500), (std::vector<Entry>{{3, 7, 1, 1}}));
        EXPECT_EQ(Call(commands.second, message.get()), RC_SUCCESS);
        EXPECT_TRUE(Subscribers(500).empty());
    }
}

TEST_F(TaskCommandsTest, MissingValuesReadTheirDefaults) {
    struct Case {
        const char* what;
        std::vector<Put> puts;
        Entry expected;
    };
    // Without an order key the decoder uses 9999, and without a module or interface ID it uses 0.
    // The last row puts -1 as a signed value, and the unsigned read gives 0xFFFFFFFF back rather
    // than the default.
    const Case cases[] = {
        {"no order key", {{TAG_MODULE_ID, 7}, {TAG_INTERFACE_ID, 1}}, {9999, 7, 1, 1}},
        {"no module ID", {{TAG_ORDER, 4}, {TAG_INTERFACE_ID, 1}}, {4, 0, 1, 1}},
        {"no interface ID", {{TAG_ORDER, 4}, {TAG_MODULE_ID, 7}}, {4, 7, 0, 1}},
        {"signed values",
         {{TAG_ORDER, 0xFFFFFFFFu, true}, {TAG_MODULE_ID, 7, true}},
         {0xFFFFFFFFu, 7, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Put> puts = c.puts;
        // Without a listed command ID nothing would be subscribed, so every case gets one.
        puts.push_back({TAG_ID_LIST, 500});
        auto message = Message(puts);
        Call(CMD_SUBSCRIBE, message.get());
        EXPECT_EQ(Subscribers(500), (std::vector<Entry>{c.expected}));
        // The same message yields the same defaults again, so it matches its own entry and the
        // next case starts from an empty table.
        Call(CMD_UNSUBSCRIBE, message.get());
        EXPECT_TRUE(Subscribers(500).empty());
    }
}

// The list entries are scattered among the other tags on purpose. The decoder reads order and
// interface once by tag before it walks the list, so 501 gets order 6 although it was put first.
TEST_F(TaskCommandsTest, EveryListedCommandIdGetsTheSameOrderAndInterface) {
    auto message = Message({{TAG_ID_LIST, 501},
                            {TAG_ORDER, 6},
                            {TAG_ID_LIST, 502},
                            {TAG_MODULE_ID, 7},
                            {TAG_INTERFACE_ID, 1},
                            {TAG_ID_LIST, 503}});
    Call(CMD_SUBSCRIBE, message.get());
    for (uint32_t commandId : {501u, 502u, 503u}) {
        EXPECT_EQ(Subscribers(commandId), (std::vector<Entry>{{6, 7, 1, 1}})) << commandId;
    }
    Call(CMD_UNSUBSCRIBE, message.get());
    for (uint32_t commandId : {501u, 502u, 503u}) EXPECT_TRUE(Subscribers(commandId).empty());
}

// One entry exists beforehand, so both kinds of mistake show: a subscription made by accident
// would change its count, and an accidental unsubscribe would remove it.
TEST_F(TaskCommandsTest, NoListOrNoPayloadSubscribesNothing) {
    auto listed = Message({{TAG_MODULE_ID, 7}, {TAG_INTERFACE_ID, 1}, {TAG_ID_LIST, 500}});
    Call(CMD_SUBSCRIBE, listed.get());

    auto unlisted = Message({{TAG_MODULE_ID, 7}, {TAG_INTERFACE_ID, 1}});
    for (uint32_t command : {CMD_SUBSCRIBE, CMD_UNSUBSCRIBE}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(Call(command, unlisted.get()), RC_SUCCESS);
        EXPECT_EQ(Call(command, nullptr), RC_SUCCESS);
        EXPECT_EQ(Subscribers(500), (std::vector<Entry>{{9999, 7, 1, 1}}));
    }
    Call(CMD_UNSUBSCRIBE, listed.get());
}

TEST_F(TaskCommandsTest, DeliverCommandPassesTheRecordAndTheReplyArea) {
    RecordingSubscriber& subscriber = Listen(600);
    subscriber.SetAction([](uint32_t, void*, void* output) { memset(output, 'R', 72); });
    KIVO_CommandRecord record;
    memset(&record, 0, sizeof(record));
    record.commandId = 600;
    // Mode 1 delivers synchronously, so the count and the reply can be checked as soon as the call
    // returns.
    record.deliveryMode = 1;
    uint8_t reply[72];
    // The fill differs from the 'R' that the subscriber writes, so any reply byte it did not reach
    // is noticed.
    memset(reply, 0xEE, sizeof(reply));

    EXPECT_EQ(Call(CMD_DELIVER_COMMAND, &record, reinterpret_cast<uintptr_t>(reply)), RC_SUCCESS);
    EXPECT_EQ(subscriber.Count(), 1u);
    for (uint8_t byte : reply) ASSERT_EQ(byte, 'R');
}

TEST_F(TaskCommandsTest, ScheduleTaskRegistersWithTheExtraArgumentAsRunArgument) {
    RecordingSubscriber& subscriber = Listen(800, sizeof(KIVO_Task));
    // A new task has dueTime 0 and therefore runs at once, without a run-now command.
    KIVO_Task task;
    task.commandId = 800;
    EXPECT_EQ(Call(CMD_SCHEDULE_TASK, &task, 0x77), RC_SUCCESS);
    ASSERT_TRUE(subscriber.WaitForCount(1, kWait));
    // The extra argument arrives unchanged as the output pointer of the run. 0x77 is no real
    // address, which is fine only because this subscriber has no action that writes to it.
    EXPECT_EQ(subscriber.Deliveries()[0].output, reinterpret_cast<void*>(0x77));
    const std::vector<uint8_t> input = subscriber.Deliveries()[0].inputCopy;
    uint32_t commandId = 0;
    // Reads the ID at its offset in a command record, which shows that a subscriber can find it
    // there in a task as well. memcpy avoids an unaligned read from the byte vector.
    memcpy(&commandId, input.data() + offsetof(KIVO_CommandRecord, commandId), sizeof(commandId));
    EXPECT_EQ(commandId, 800u);

    ScheduleTimed(801, 0x55);
    // Task 800 has already run and left the table, so only the timed task is listed.
    EXPECT_EQ(StoredTasks(), (std::vector<std::pair<uint32_t, uintptr_t>>{{801, 0x55}}));
}

TEST_F(TaskCommandsTest, RunNowRunsTheListedCommandIdsOnce) {
    RecordingSubscriber& listed = Listen(800);
    RecordingSubscriber& other = Listen(801);
    ScheduleTimed(800, 1);
    ScheduleTimed(801, 2);
    ScheduleTimed(800, 3);

    // The decoder collects the IDs in a set, so naming 800 twice counts once. The two runs
    // expected below come from the two registrations of 800, not from the two list entries.
    auto message = Message({{TAG_ID_LIST, 800}, {TAG_ID_LIST, 800}});
    EXPECT_EQ(Call(CMD_RUN_TASKS_NOW, message.get()), RC_SUCCESS);
    ASSERT_TRUE(listed.WaitForCount(2, kWait));
    // Only 801 remains, although it was registered between the two tasks for 800.
    EXPECT_EQ(StoredTasks(), (std::vector<std::pair<uint32_t, uintptr_t>>{{801, 2}}));
    EXPECT_EQ(other.Count(), 0u);
    // Each registration runs once: nothing is left to run for 800.
    EXPECT_EQ(listed.Count(), 2u);
}

TEST_F(TaskCommandsTest, RunNowWithAnEmptyOrMissingListWakesTheSchedulerOnce) {
    RecordingSubscriber& subscriber = Listen(800);
    ScheduleTimed(800, 1);
    // The scheduler thread is blocked in its wait with nothing signalled:
    // every wake-up asked for so far has been served. Each request below is
    // made only then, so that it gets a wake-up of its own.
    const auto idle = [] { return platform::testing::WaitingThreads() == 1; };
    ASSERT_TRUE(test_support::WaitUntil(idle));
    {
        std::lock_guard<std::mutex> hold(wakeCounter.lock);
        // The counter is global and keeps its value from earlier use, so it starts again from zero
        // here.
        wakeCounter.wakes = 0;
    }
    // Installed only after the scheduler has gone idle, so wake-ups caused by the registration
    // above are not counted.
    test_hooks::schedulerWakeHook.store(&CountWake);
    const auto wakes = [] {
        std::lock_guard<std::mutex> hold(wakeCounter.lock);
        return wakeCounter.wakes;
    };

    // Neither message has a TAG_ID_LIST entry, so the decoder reads a count of 0 and passes an
    // empty set to RunTasksNow, which still wakes the scheduler.
    auto missing = Message({{TAG_MODULE_ID, 7}});
    auto unlisted = Message({{TAG_ORDER, 1}});
    EXPECT_EQ(Call(CMD_RUN_TASKS_NOW, missing.get()), RC_SUCCESS);
    ASSERT_TRUE(WaitForWakes(1));
    // Waiting for idle before the exact check gives a surplus wake-up time to be counted. It also
    // keeps the next request from merging with this one.
    ASSERT_TRUE(test_support::WaitUntil(idle));
    EXPECT_EQ(wakes(), 1u);
    // A null payload asks for nothing.
    EXPECT_EQ(Call(CMD_RUN_TASKS_NOW, nullptr), RC_SUCCESS);
    EXPECT_EQ(Call(CMD_RUN_TASKS_NOW, unlisted.get()), RC_SUCCESS);
    ASSERT_TRUE(WaitForWakes(2));
    ASSERT_TRUE(test_support::WaitUntil(idle));
    EXPECT_EQ(wakes(), 2u);
    // Neither wake-up took the task out of the table.
    EXPECT_EQ(StoredTasks(), (std::vector<std::pair<uint32_t, uintptr_t>>{{800, 1}}));
    EXPECT_EQ(subscriber.Count(), 0u);
}

TEST_F(TaskCommandsTest, AnyNonZeroAnswerOfACallbackInCContinuesTheEnumeration) {
    ScheduleTimed(801, 1);
    ScheduleTimed(802, 2);
    ScheduleTimed(803, 3);
    const KIVO_TaskCallback callback = &CountAndAnswer;  // one declaration for C and C++
    // Each pair is an answer and the number of calls it leads to. With three stored tasks any
    // non-zero answer gives 3 calls, and 0 stops after the first. 2 has its lowest bit clear and
    // 0x80 is negative as a signed byte, so a test for bit 0 or for a positive value would fail.
    const std::pair<uint8_t, uint32_t> cases[] = {{1, 3}, {2, 3}, {0x80, 3}, {0xFF, 3}, {0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.first));
        // A fresh probe for every case keeps the calls from adding up across enumerations.
        EnumerationProbe probe = {0, c.first};
        EXPECT_EQ(Call(CMD_ENUMERATE_TASKS, reinterpret_cast<void*>(callback),
                       reinterpret_cast<uintptr_t>(&probe)),
                  RC_SUCCESS);
        EXPECT_EQ(probe.calls, c.second);
    }
}

TEST_F(TaskCommandsTest, EnumerationCallsTheCallbackWithTheContextUntilItStops) {
    ScheduleTimed(801, 10);
    ScheduleTimed(802, 20);
    EXPECT_EQ(StoredTasks(), (std::vector<std::pair<uint32_t, uintptr_t>>{{801, 10}, {802, 20}}));

    Collected first;
    first.limit = 1;
    EXPECT_EQ(Call(CMD_ENUMERATE_TASKS, reinterpret_cast<void*>(&Collect),
                   reinterpret_cast<uintptr_t>(&first)),
              RC_SUCCESS);
    EXPECT_EQ(first.entries.size(), 1u);

    // Null payloads of the task commands call no operation.
    EXPECT_EQ(Call(CMD_ENUMERATE_TASKS, nullptr, 0), RC_SUCCESS);
    EXPECT_EQ(Call(CMD_SCHEDULE_TASK, nullptr, 0), RC_SUCCESS);
    // Both timed tasks are still stored: enumerating does not take tasks out, and the null
    // registration added none.
    EXPECT_EQ(StoredTasks().size(), 2u);
}

}  // namespace
}  // namespace broker
