// The task record and task entry: every copy holds and releases exactly one
// share of the payload message, the attached message is never shared or
// released by a copy, and every carried field survives copying.
#include "broker/records.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <new>

#include "kivo_msg/kivo_msg_inspect.h"
#include "tests/support/message_leak_check.h"

namespace {

using kivo_msg::Inspect;
using kivo_msg::SameMessage;

// Checks construction, copying, assignment and destruction of task records and of the entries that
// wrap them. Fill gives a record recognisable bytes, ExpectSameFields compares a copy with its
// source, and ExpectZeroPadding checks the bytes that must not be carried over. DirtyMemory
// supplies storage full of 0xEE, so that a field left unwritten by a constructor cannot pass as
// zero. Ownership is followed through the live message and share counters, mostly as differences
// from a baseline taken inside the test, so where that baseline is read matters.
class RecordsTest : public kivo_msg::testing::MessageLeakCheck {
  protected:
    static uint32_t Messages() { return KIVO_MsgInspect_LiveMessages(); }
    static uint32_t Shares() { return KIVO_MsgInspect_LiveShares(); }

    // A record whose every carried field holds a recognisable value, its
    // padding set as well (copies must leave theirs zero), and its payload
    // a message of type 77.
    static void Fill(KIVO_Task& task) {
        // Neighbouring bytes differ, as in 0, 7, 14, so a shifted or partly copied body fails the
        // comparison.
        for (size_t i = 0; i < sizeof(task.body); ++i) task.body[i] = static_cast<uint8_t>(i * 7);
        task.commandId = 0xC0FFEE01u;
        task.auxWord = 0xA1B2;
        task.modeWord = 0xC3D4;
        // Fills the text to its last byte without a terminator, so a copy that stops early or
        // forces a final NUL shows up as a difference.
        for (size_t i = 0; i < sizeof(task.text); ++i)
            task.text[i] = static_cast<char>('a' + i % 26);
        memset(task.padding0, 0xEE, sizeof(task.padding0));
        // The assignment drops the record's former message and takes a share of the new one. The
        // temporary then releases its own share, leaving the record as the only holder.
        task.payload = KIVO_DataHandleWrapper(77u);
        for (size_t i = 0; i < sizeof(task.extension.lead); ++i) task.extension.lead[i] = 0x40 + i;
        for (size_t i = 0; i < sizeof(task.extension.tail); ++i) task.extension.tail[i] = 0x80 + i;
        // An invented value that belongs to no message created here. This works because records
        // carry the attached handle as plain bytes and do not release it.
        task.attachedHandle() = KIVO_DataHandle{{0x11111111u, 0x22222222u, 0x33333333u}};
        memset(task.padding1, 0xEE, sizeof(task.padding1));
        task.dueTime = -123456789012345LL;
        task.flag = 0x5A;
        memset(task.padding2, 0xEE, sizeof(task.padding2));
    }

    static void ExpectSameFields(const KIVO_Task& copy, const KIVO_Task& source) {
        EXPECT_EQ(0, memcmp(copy.body, source.body, sizeof(copy.body)));
        EXPECT_EQ(copy.commandId, source.commandId);
        EXPECT_EQ(copy.auxWord, source.auxWord);
        EXPECT_EQ(copy.modeWord, source.modeWord);
        EXPECT_EQ(0, memcmp(copy.text, source.text, sizeof(copy.text)));
        EXPECT_EQ(0, memcmp(&copy.extension, &source.extension, sizeof(copy.extension)));
        EXPECT_EQ(copy.dueTime, source.dueTime);
        EXPECT_EQ(copy.flag, source.flag);
        EXPECT_TRUE(SameMessage(copy.payload.handle, source.payload.handle));
        EXPECT_NE(0, memcmp(&copy.payload.handle, &source.payload.handle, sizeof(KIVO_DataHandle)))
            << "a copy holds a share of its own, not the source's handle value";
    }

    // Memory for a record, every byte 0xEE before the record is built in
    // it, so that a field that a constructor leaves unwritten shows. The
    // stores are volatile: the compiler may drop plain stores into memory
    // that a constructor is about to take over.
    struct DirtyMemory {
        DirtyMemory() {
            volatile unsigned char* byte = bytes;
            for (size_t i = 0; i < sizeof(bytes); ++i) byte[i] = 0xEE;
        }
        // Aligned so that a record can be built in place. The array is raw bytes, so whoever
        // builds a record here must also run its destructor.
        alignas(KIVO_Task) unsigned char bytes[sizeof(KIVO_Task)];
    };

    static void ExpectZeroPadding(const KIVO_Task& task) {
        // Each padding array may hold at most 8 bytes, otherwise memcmp would read past this
        // array.
        static const uint8_t zero[8] = {};
        EXPECT_EQ(0, memcmp(task.padding0, zero, sizeof(task.padding0)));
        EXPECT_EQ(0, memcmp(task.padding1, zero, sizeof(task.padding1)));
        EXPECT_EQ(0, memcmp(task.padding2, zero, sizeof(task.padding2)));
    }
};

TEST_F(RecordsTest, ValueInitialisationCreatesOneEmptyTypeZeroMessageThatDestructionReleases) {
    const uint32_t messages = Messages();
    const uint32_t shares = Shares();
    {
        DirtyMemory memory;
        // The storage belongs to DirtyMemory, so the deleter runs only the destructor and frees
        // nothing. It also runs when a failing ASSERT leaves the test early.
        struct Destroy {
            void operator()(KIVO_Task* record) const { record->~KIVO_Task(); }
        };
        // Declared after the memory and therefore destroyed before it. The zeros expected below
        // must have been written during construction, since the storage held 0xEE.
        std::unique_ptr<KIVO_Task, Destroy> task(new (memory.bytes) KIVO_Task());
        EXPECT_EQ(Messages(), messages + 1);
        EXPECT_EQ(Shares(), shares + 1);
        const kivo_msg::MessageSnapshot payload = Inspect(task->payload.handle);
        ASSERT_TRUE(payload.valid);
        EXPECT_EQ(payload.type, 0u);
        EXPECT_TRUE(payload.puts.empty());

        // Reused for the text and the extension below, so neither may be larger than the body.
        static const uint8_t zero[sizeof(task->body)] = {};
        EXPECT_EQ(0, memcmp(task->body, zero, sizeof(task->body)));
        EXPECT_EQ(task->commandId, 0u);
        EXPECT_EQ(task->auxWord, 0u);
        EXPECT_EQ(task->modeWord, 0u);
        EXPECT_EQ(0, memcmp(task->text, zero, sizeof(task->text)));
        EXPECT_EQ(0, memcmp(&task->extension, zero, sizeof(task->extension)));
        EXPECT_FALSE(task->HasAttachedMessage());
        EXPECT_EQ(task->dueTime, 0);
        EXPECT_EQ(task->flag, 0u);
        ExpectZeroPadding(*task);
    }
    EXPECT_EQ(Messages(), messages);
    EXPECT_EQ(Shares(), shares);
}

// Copy construction and copy assignment must agree on every carried field.
TEST_F(RecordsTest, CopiesCarryEveryFieldAllTextBytesAndNoPadding) {
    KIVO_Task source;
    Fill(source);
    // Confirms that Fill reached index 36, where 36 % 26 = 10 gives 'k', so the text comparisons
    // cover a non-zero byte there.
    ASSERT_NE(source.text[36], '\0');

    DirtyMemory memory;
    // Both the source's padding and this memory hold 0xEE, so zero padding in the copy can come
    // neither from copying nor from leaving the bytes alone.
    KIVO_Task& constructed = *new (memory.bytes) KIVO_Task(source);
    ExpectSameFields(constructed, source);
    ExpectZeroPadding(constructed);
    // Needed to release the payload share, because DirtyMemory does not know that it holds a
    // record.
    constructed.~KIVO_Task();

    KIVO_Task assigned;
    assigned = source;
    ExpectSameFields(assigned, source);
    ExpectZeroPadding(assigned);
}

TEST_F(RecordsTest, EachCopyHoldsAndReleasesItsOwnPayloadShare) {
    const uint32_t shares = Shares();
    std::unique_ptr<KIVO_Task> source(new KIVO_Task());
    // Read after the source exists, while the share baseline was read before it. Hence three
    // records mean shares + 3 with an unchanged message count, and the end state is messages - 1.
    const uint32_t messages = Messages();
    std::unique_ptr<KIVO_Task> first(new KIVO_Task(*source));
    std::unique_ptr<KIVO_Task> second(new KIVO_Task(*first));
    EXPECT_EQ(Messages(), messages) << "copies share the message, never copy it";
    EXPECT_EQ(Shares(), shares + 3);
    EXPECT_EQ(Inspect(source->payload.handle).shares, 3u);

    // The middle record goes first and the original second, so the last copy has to stand on its
    // own share.
    first.reset();
    EXPECT_EQ(Shares(), shares + 2);
    source.reset();
    EXPECT_EQ(Shares(), shares + 1);
    EXPECT_TRUE(Inspect(second->payload.handle).valid) << "the last copy keeps the message";
    second.reset();
    EXPECT_EQ(Shares(), shares);
    EXPECT_EQ(Messages(), messages - 1);
}

TEST_F(RecordsTest, CopyAssignmentReleasesTheTargetsOldMessage) {
    KIVO_Task source;
    source.payload = KIVO_DataHandleWrapper(9u);
    // Both baselines include the source's type-9 message. Its initial type-0 message is already
    // gone, released by the payload assignment.
    const uint32_t messages = Messages();
    const uint32_t shares = Shares();

    std::unique_ptr<KIVO_Task> target(new KIVO_Task());
    // A plain copy of the handle value that takes no share, so it does not keep the old message
    // alive and can be inspected after the assignment.
    const KIVO_DataHandle old = target->payload.handle;
    EXPECT_EQ(Messages(), messages + 1);

    *target = source;
    EXPECT_FALSE(Inspect(old).valid) << "the target's empty type-0 message is gone";
    EXPECT_EQ(Messages(), messages);
    EXPECT_EQ(Shares(), shares + 1);
    EXPECT_EQ(Inspect(target->payload.handle).type, 9u);

    *target = *target;
    EXPECT_EQ(Shares(), shares + 1) << "self-assignment keeps exactly one share";
    EXPECT_TRUE(SameMessage(target->payload.handle, source.payload.handle));

    target.reset();
    EXPECT_EQ(Shares(), shares);
}

TEST_F(RecordsTest, AttachedMessageIsCopiedAsBytesAndNeverReleasedByACopy) {
    KIVO_DataHandle attached = {};
    // The test itself owns this single share and gives it back with the destroy call at the end.
    ASSERT_EQ(KIVO_Msg_CreateDataHandle(31u, &attached), KIVO_MSG_OK);
    {
        KIVO_Task source;
        source.attachedHandle() = attached;
        ASSERT_TRUE(source.HasAttachedMessage());
        KIVO_Task constructed(source);
        KIVO_Task assigned;
        assigned = source;
        for (const KIVO_Task* copy : {&constructed, &assigned}) {
            EXPECT_EQ(0, memcmp(&copy->attachedHandle(), &attached, sizeof(attached)))
                << "the same handle value, no share of its own";
        }
        // Three records carry the handle at this point, yet the count remains 1. Payload copies
        // would have raised it to 3.
        EXPECT_EQ(Inspect(attached).shares, 1u);
    }
    const kivo_msg::MessageSnapshot after = Inspect(attached);
    EXPECT_TRUE(after.valid) << "destroying records never releases the attached message";
    EXPECT_EQ(after.shares, 1u);
    KIVO_Msg_DestroyDataHandle(&attached);
}

TEST_F(RecordsTest, EntriesCopyTheirTaskAndRunArgument) {
    KIVO_DataHandle attached = {};
    ASSERT_EQ(KIVO_Msg_CreateDataHandle(32u, &attached), KIVO_MSG_OK);
    KIVO_Task registered;
    Fill(registered);
    // Replaces the invented value from Fill with a live message, so that its share count can show
    // whether an entry took or released a share.
    registered.attachedHandle() = attached;
    const uint32_t shares = Shares();
    {
        KIVO_TaskEntry entry(registered, static_cast<uintptr_t>(0x1234u));
        EXPECT_EQ(entry.runArgument, 0x1234u);
        ExpectSameFields(entry.task, registered);
        EXPECT_EQ(Shares(), shares + 1);

        KIVO_TaskEntry copy(entry);
        EXPECT_EQ(copy.runArgument, 0x1234u);
        ExpectSameFields(copy.task, registered);
        EXPECT_EQ(Shares(), shares + 2);

        KIVO_Task other;
        KIVO_TaskEntry assigned(other, static_cast<uintptr_t>(7u));
        // This message has two holders, the task named other and the entry's own copy of it. After
        // the assignment the saved handle value is invalid although other still keeps the message,
        // because each share has a handle value of its own.
        const KIVO_DataHandle old = assigned.task.payload.handle;
        assigned = entry;
        EXPECT_FALSE(Inspect(old).valid);
        EXPECT_EQ(assigned.runArgument, 0x1234u);
        ExpectSameFields(assigned.task, registered);
        // The assignment swaps one share for another and adds none: entry and copy made 2, other
        // and the new entry raised that to 4.
        EXPECT_EQ(Shares(), shares + 4);  // entry, copy, assigned, and `other`
    }
    EXPECT_EQ(Shares(), shares);
    EXPECT_EQ(Inspect(attached).shares, 1u);
    KIVO_Msg_DestroyDataHandle(&attached);
}

}  // namespace
