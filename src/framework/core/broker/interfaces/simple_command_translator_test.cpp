// The legacy command translator over a real task manager: the three legacy
// schedule commands register a task built field by field from the legacy
// record, every other command ID is delivered as a command record.
#include "framework/core/broker/interfaces/simple_command_translator.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <chrono>
#include <mutex>
#include <string>

#include "broker/ids.h"
#include "broker/records.h"
#include "framework/core/broker/core/task_manager_imp.h"
#include "framework/core/broker/entry/module_state.h"
#include "framework/core/broker/interfaces/task_manager.h"
#include "kivo_msg/kivo_msg_inspect.h"
#include "refhost/recording_subscriber.h"
#include "refhost/reference_host.h"
#include "tests/support/message_leak_check.h"
#include "tests/support/sync.h"

namespace broker {
namespace {

// SetUp registers the handler under this pair and Subscribe names the same pair; if they differed,
// deliveries would not reach the recording subscriber.
constexpr uint32_t kSubscriberModule = 7;
constexpr uint32_t kSubscriberInterface = 70;
constexpr std::chrono::milliseconds kWait(20000);
// The first 36 characters end at 'z', which is the translator's text limit, so a copy that ran one
// character too far would show an 'A'.
const char kFortyCharacters[] = "0123456789abcdefghijklmnopqrstuvwxyzABCD";

using test_support::WaitUntil;

// What a subscriber saw of the task record it received.
struct SeenTask {
    bool bodyMatches = false;
    uint32_t commandId = 0;
    // Starts at a value no test expects, as do lastTextByte and output, so a field that the action
    // never fills fails its check instead of passing as zero.
    uint16_t auxWord = 0xFFFF;
    uint16_t modeWord = 0;
    std::string text;
    std::string textBytes;  // all 37 bytes of the text field
    uint8_t lastTextByte = 0xFF;
    bool sharesRecordMessage = false;
    kivo_msg::MessageSnapshot payload;
    bool restIsZero = false;
    void* output = reinterpret_cast<void*>(1);
};

class SimpleCommandTranslatorTest : public kivo_msg::testing::MessageLeakCheck {
  protected:
    void SetUp() override {
        g_module.hostTable.store(host.Table());
        manager.reset(new TaskManager(g_module.hostPort));
        translator.reset(new SimpleCommandTranslator(manager.get()));
        host.RegisterInterface(kSubscriberModule, kSubscriberInterface, subscriber.AsHandler());

        memset(&record, 0, sizeof(record));
        for (size_t i = 0; i < sizeof(record.body); ++i) record.body[i] = static_cast<uint8_t>(i);
        record.commandId = 700;
        memcpy(record.text, kFortyCharacters, sizeof(record.text));
        KIVO_Msg_CreateDataHandle(3, &record.dataHandle);
        KIVO_Msg_PutUInt32(record.dataHandle, 1, 42);
    }

    void TearDown() override {
        // The translator only borrows the manager, so it goes first. The manager's destruction
        // then stops the scheduler and the workers before the host table is cleared.
        translator.reset();
        manager.reset();
        g_module.hostTable.store(nullptr);
        // Must come before the base TearDown, or the record's own message would still be alive at
        // the leak check. In the test that has already destroyed it, the handle is empty here.
        KIVO_Msg_DestroyDataHandle(&record.dataHandle);
        MessageLeakCheck::TearDown();
    }

    void Subscribe(uint32_t command) {
        const InterfacePair pair(kSubscriberModule, kSubscriberInterface);
        manager->Imp()->Subscribe(command, 10, &pair);
    }

    // Records what the subscriber sees of each task record it receives.
    void WatchTasks() {
        // Everything is copied out during the run, because the task and its share of the message
        // are released afterwards. The action also reads `record`, so a test must not change the
        // body or the handle while a run is pending.
        subscriber.SetAction([this](uint32_t, void* input, void* output) {
            const KIVO_Task& task = *static_cast<const KIVO_Task*>(input);
            SeenTask result;
            result.bodyMatches = memcmp(task.body, record.body, sizeof(task.body)) == 0;
            result.commandId = task.commandId;
            result.auxWord = task.auxWord;
            result.modeWord = task.modeWord;
            // The length is bounded by the field size, so a text without a terminator is not read
            // past its 37 bytes.
            result.text.assign(task.text, strnlen(task.text, sizeof(task.text)));
            result.textBytes.assign(task.text, sizeof(task.text));
            result.lastTextByte = static_cast<uint8_t>(task.text[36]);
            result.payload = kivo_msg::Inspect(task.payload.handle);
            result.sharesRecordMessage =
                kivo_msg::SameMessage(task.payload.handle, record.dataHandle);
            // Covers fields the translator leaves as value-initialisation made them; a dueTime of
            // 0 is what makes the task due at once.
            const KIVO_TaskExtension zero = {};
            result.restIsZero = memcmp(&task.extension, &zero, sizeof(zero)) == 0 &&
                                task.dueTime == 0 && task.flag == 0;
            result.output = output;
            std::lock_guard<std::mutex> hold(seenLock);
            seen = result;
        });
    }

    SeenTask Seen() {
        std::lock_guard<std::mutex> hold(seenLock);
        return seen;
    }

    refhost::ReferenceHost host;
    refhost::RecordingSubscriber subscriber;
    std::unique_ptr<TaskManager> manager;
    std::unique_ptr<SimpleCommandTranslator> translator;
    KIVO_CommandRecord record;
    std::mutex seenLock;
    SeenTask seen;  // guarded by seenLock
};

TEST_F(SimpleCommandTranslatorTest, LegacyScheduleCommandsRegisterATaskFromTheRecord) {
    struct Case {
        uint32_t command;
        uint32_t deliveryMode;
        uint16_t modeWord;
    };
    // Only the low 16 bits of the delivery mode survive: 65537 is 0x10001 and gives 1, and 0x2ABCD
    // gives 0xABCD.
    const Case cases[] = {{24106, 65537, 1}, {124097, 1, 1}, {124098, 0x2ABCD, 0xABCD}};
    Subscribe(record.commandId);
    WatchTasks();
    // The subscriber's count is not reset between cases, so the expected total grows by one with
    // each.
    size_t runs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        record.deliveryMode = c.deliveryMode;
        EXPECT_EQ(translator->CallFunc(c.command, &record, 0x1234), RC_SUCCESS);
        ASSERT_TRUE(subscriber.WaitForCount(++runs, kWait));
        const SeenTask task = Seen();
        EXPECT_TRUE(task.bodyMatches);
        EXPECT_EQ(task.commandId, 700u);
        EXPECT_EQ(task.auxWord, 0u);
        EXPECT_EQ(task.modeWord, c.modeWord);
        EXPECT_EQ(task.text, std::string(kFortyCharacters, 36));
        EXPECT_EQ(task.lastTextByte, 0u);
        EXPECT_TRUE(task.sharesRecordMessage);
        EXPECT_TRUE(task.restIsZero);
        // The extra argument is dropped: the runs get no output pointer.
        EXPECT_EQ(task.output, nullptr);
        EXPECT_EQ(subscriber.Commands().back(), 700u);
    }
}

// The copy takes indices 0 to 4 and stops at the NUL at index 5. The 37-byte field therefore holds
// 5 characters and 32 zeros, while a fixed-length copy would bring 'x' and 'y' along.
TEST_F(SimpleCommandTranslatorTest, ShortTextEndsAtItsTerminator) {
    Subscribe(record.commandId);
    WatchTasks();
    memset(record.text, 0, sizeof(record.text));
    memcpy(record.text, "short", 5);
    record.text[6] = 'x';  // after the terminator: not copied
    record.text[35] = 'y';
    translator->CallFunc(24106, &record, 0);
    ASSERT_TRUE(subscriber.WaitForCount(1, kWait));
    EXPECT_EQ(Seen().text, "short");
    // Every byte after the terminator is zero.
    EXPECT_EQ(Seen().textBytes, std::string("short") + std::string(32, '\0'));
}

// Sharing an empty handle fails, so the task keeps the message it was created with: valid, of type
// 0 and without puts.
TEST_F(SimpleCommandTranslatorTest, RecordWithoutAMessageGivesTheTaskAnEmptyOne) {
    Subscribe(record.commandId);
    WatchTasks();
    KIVO_Msg_DestroyDataHandle(&record.dataHandle);  // an empty handle
    translator->CallFunc(24106, &record, 0);
    ASSERT_TRUE(subscriber.WaitForCount(1, kWait));
    const kivo_msg::MessageSnapshot payload = Seen().payload;
    EXPECT_TRUE(payload.valid);
    EXPECT_EQ(payload.type, 0u);
    EXPECT_TRUE(payload.puts.empty());
}

TEST_F(SimpleCommandTranslatorTest, LegacyCommandsLeaveOnlyTheRecordsMessage) {
    // No task record's empty message and no share outlives the runs.
    Subscribe(record.commandId);
    for (int i = 0; i < 20; ++i) translator->CallFunc(24106, &record, 0);
    ASSERT_TRUE(subscriber.WaitForCount(20, kWait));
    // The count can reach 20 before the last run has released its task, so the totals are polled
    // until only the record's message and its single share remain.
    ASSERT_TRUE(WaitUntil(
        [] { return KIVO_MsgInspect_LiveMessages() == 1 && KIVO_MsgInspect_LiveShares() == 1; }));
    EXPECT_EQ(kivo_msg::Inspect(record.dataHandle).shares, 1u);
}

// 124096 lies directly below the legacy IDs 124097 and 124098, so treating it as a schedule
// command would show here.
TEST_F(SimpleCommandTranslatorTest, OtherCommandsAreDeliveredWithTheCallersReplyArea) {
    Subscribe(record.commandId);
    // The 26 bytes are the 25 characters and the terminator that EXPECT_STREQ needs.
    subscriber.SetAction(
        [](uint32_t, void*, void* output) { memcpy(output, "reply from the subscriber", 26); });
    record.deliveryMode = 1;  // synchronous
    char reply[72] = {};
    EXPECT_EQ(translator->CallFunc(124096, &record, reinterpret_cast<uintptr_t>(reply)),
              RC_SUCCESS);
    EXPECT_STREQ(reply, "reply from the subscriber");
    // Delivered under the record's own command ID, as a command record.
    ASSERT_EQ(subscriber.Count(), 1u);
    EXPECT_EQ(subscriber.Commands(), (std::vector<uint32_t>{700}));
    EXPECT_EQ(host.SendsOf(124096).size(), 0u);
}

TEST_F(SimpleCommandTranslatorTest, NullPayloadOrNoManagerDoesNothing) {
    Subscribe(record.commandId);
    EXPECT_EQ(translator->CallFunc(24106, nullptr, 0), RC_SUCCESS);
    // This null is not stopped in the translator; it travels on to the core's DeliverCommand,
    // which ignores it.
    EXPECT_EQ(translator->CallFunc(124096, nullptr, 0), RC_SUCCESS);

    SimpleCommandTranslator detached(nullptr);
    record.deliveryMode = 1;
    EXPECT_EQ(detached.CallFunc(24106, &record, 0), RC_SUCCESS);
    EXPECT_EQ(detached.CallFunc(124096, &record, 0), RC_SUCCESS);
    // The synchronous delivery would have been seen at once.
    EXPECT_EQ(subscriber.Count(), 0u);
}

}  // namespace
}  // namespace broker
