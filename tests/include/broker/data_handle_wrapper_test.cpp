// KIVO_DataHandleWrapper: one share per wrapper, released exactly once, and
// copies and assignments that share instead of copying.
#include "broker/data_handle_wrapper.h"

#include <gtest/gtest.h>

#include "kivo_msg/kivo_msg_inspect.h"
#include "tests/support/message_leak_check.h"

namespace {

using kivo_msg::Inspect;

// Checks how wrappers create, share and release messages, by comparing the message library's live
// counters with snapshots of single handles. The message count tells whether a message was leaked
// or duplicated, and the share count tells how many holders remain. SetUp requires both counters
// to be zero, so the tests can expect absolute numbers instead of differences. Inner scopes and
// explicit deletes decide when a wrapper dies, and the counters are read again afterwards.
class DataHandleWrapperTest : public kivo_msg::testing::MessageLeakCheck {
  protected:
    void SetUp() override {
        baseMessages = KIVO_MsgInspect_LiveMessages();
        baseShares = KIVO_MsgInspect_LiveShares();
        // A message left over in this process stops the test here, before it can distort the
        // absolute counts below.
        ASSERT_EQ(baseMessages, 0u);
        ASSERT_EQ(baseShares, 0u);
    }

    static uint32_t Messages() { return KIVO_MsgInspect_LiveMessages(); }
    static uint32_t Shares() { return KIVO_MsgInspect_LiveShares(); }
    // Gives the share count of the whole message, so two wrappers on one message both report 2.
    static uint32_t SharesOf(const KIVO_DataHandleWrapper& w) { return Inspect(w.handle).shares; }

    uint32_t baseMessages = 0;
    uint32_t baseShares = 0;
};

TEST_F(DataHandleWrapperTest, NewWrapperHoldsOneShareOfATypedMessageAndReleasesItOnce) {
    {
        KIVO_DataHandleWrapper wrapper(65560u);
        ASSERT_TRUE(wrapper.HoldsMessage());
        const kivo_msg::MessageSnapshot snapshot = Inspect(wrapper.handle);
        ASSERT_TRUE(snapshot.valid);
        EXPECT_EQ(snapshot.type, 65560u);
        EXPECT_EQ(snapshot.shares, 1u);
        EXPECT_TRUE(snapshot.puts.empty());
        EXPECT_EQ(wrapper.map.head, nullptr);
        EXPECT_EQ(wrapper.map.count, 0u);
        EXPECT_EQ(Messages(), 1u);
        EXPECT_EQ(Shares(), 1u);
    }
    EXPECT_EQ(Messages(), 0u);
    EXPECT_EQ(Shares(), 0u);
}

TEST_F(DataHandleWrapperTest, DestroyingAnEmptyWrapperTouchesNoOtherShare) {
    KIVO_DataHandleWrapper other(0u);
    {
        // A null payload pointer yields a wrapper without a message. The one live share counted
        // below is the one held by the other wrapper.
        KIVO_DataHandleWrapper empty(static_cast<const KIVO_DataHandleWrapper*>(nullptr));
        EXPECT_FALSE(empty.HoldsMessage());
        EXPECT_EQ(Shares(), 1u);
    }
    EXPECT_EQ(Shares(), 1u);
    EXPECT_EQ(SharesOf(other), 1u);
}

TEST_F(DataHandleWrapperTest, CopyHoldsAFurtherShareAndEachReleasesItsOwn) {
    // Heap objects let the test choose the order of destruction: the copy goes first, the source
    // last.
    auto* source = new KIVO_DataHandleWrapper(0u);
    // This value is looked up again after the copy is deleted, to show that the message kept its
    // content.
    KIVO_Msg_PutUInt32(source->handle, 7, 70);
    auto* copy = new KIVO_DataHandleWrapper(*source);
    ASSERT_TRUE(kivo_msg::SameMessage(source->handle, copy->handle));
    EXPECT_EQ(SharesOf(*source), 2u);
    EXPECT_EQ(copy->map.head, nullptr);
    EXPECT_EQ(copy->map.count, 0u);

    delete copy;  // one share goes, the message stays with the source
    EXPECT_EQ(Messages(), 1u);
    EXPECT_EQ(SharesOf(*source), 1u);
    EXPECT_EQ(Inspect(source->handle).puts.size(), 1u);

    delete source;
    EXPECT_EQ(Messages(), 0u);
    EXPECT_EQ(Shares(), 0u);
}

TEST_F(DataHandleWrapperTest, MessageOutlivesTheWrapperThatCreatedIt) {
    auto* creator = new KIVO_DataHandleWrapper(0u);
    // The constructor takes a share of the message behind the pointer and does not keep relying on
    // the creator, which is deleted next.
    KIVO_DataHandleWrapper fromPayload(creator);  // the payload convention
    ASSERT_TRUE(kivo_msg::SameMessage(creator->handle, fromPayload.handle));
    delete creator;
    const kivo_msg::MessageSnapshot snapshot = Inspect(fromPayload.handle);
    ASSERT_TRUE(snapshot.valid);
    EXPECT_EQ(snapshot.shares, 1u);
}

TEST_F(DataHandleWrapperTest, CopyAssignmentReleasesTheTargetsOldMessage) {
    KIVO_DataHandleWrapper source(11u);
    KIVO_DataHandleWrapper target(22u);
    // Saved before the assignment, because afterwards the target's handle leads to the source's
    // message.
    const uint64_t oldId = Inspect(target.handle).id;
    EXPECT_EQ(Messages(), 2u);

    target = source;
    EXPECT_EQ(Messages(), 1u) << "the target's old message leaked";
    EXPECT_EQ(Shares(), 2u);
    const kivo_msg::MessageSnapshot snapshot = Inspect(target.handle);
    ASSERT_TRUE(snapshot.valid);
    EXPECT_NE(snapshot.id, oldId);
    EXPECT_EQ(snapshot.type, 11u);
    EXPECT_TRUE(kivo_msg::SameMessage(source.handle, target.handle));
    EXPECT_EQ(snapshot.shares, 2u);
}

TEST_F(DataHandleWrapperTest, AssignmentFromTheSameMessageOrItselfKeepsTheShare) {
    KIVO_DataHandleWrapper wrapper(0u);
    KIVO_DataHandleWrapper& alias = wrapper;
    // The wrapper holds the only share here. An assignment that released it before taking a new
    // one would destroy the message it is about to share.
    wrapper = alias;
    ASSERT_TRUE(Inspect(wrapper.handle).valid);
    EXPECT_EQ(SharesOf(wrapper), 1u);

    KIVO_DataHandleWrapper copy(wrapper);
    // Whether or not the assignment swaps shares internally, the total must stay at two, one for
    // each wrapper.
    wrapper = copy;  // both already share one message
    ASSERT_TRUE(kivo_msg::SameMessage(wrapper.handle, copy.handle));
    EXPECT_EQ(SharesOf(wrapper), 2u);
    EXPECT_EQ(Messages(), 1u);
}

TEST_F(DataHandleWrapperTest, AssignmentFromAnEmptyWrapperEmptiesTheTarget) {
    KIVO_DataHandleWrapper empty(static_cast<const KIVO_DataHandleWrapper*>(nullptr));
    KIVO_DataHandleWrapper target(0u);
    target = empty;
    EXPECT_FALSE(target.HoldsMessage());
    // The target held the only share of its message, so emptying it must end the message as well.
    EXPECT_EQ(Messages(), 0u);
    EXPECT_EQ(Shares(), 0u);
}

TEST_F(DataHandleWrapperTest, GetIdListSizeCountsOnlyTheIdListValues) {
    KIVO_DataHandleWrapper empty(static_cast<const KIVO_DataHandleWrapper*>(nullptr));
    EXPECT_EQ(empty.GetIdListSize(), 0u);

    KIVO_DataHandleWrapper message(0u);
    EXPECT_EQ(message.GetIdListSize(), 0u);
    KIVO_Msg_PutUInt32(message.handle, TAG_ORDER, 5);
    KIVO_Msg_PutUInt32(message.handle, TAG_ID_LIST, 100);
    // Values count by tag, whether stored signed or unsigned: 100, -1 and 300 make 3, and the
    // TAG_ORDER value adds nothing.
    KIVO_Msg_PutInt32(message.handle, TAG_ID_LIST, -1);
    KIVO_Msg_PutUInt32(message.handle, TAG_ID_LIST, 300);
    EXPECT_EQ(message.GetIdListSize(), 3u);

    // A wrapper on the payload reads the same message.
    KIVO_DataHandleWrapper reader(&message);
    EXPECT_EQ(reader.GetIdListSize(), 3u);
}

}  // namespace
