#include "kivo_msg/kivo_msg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kivo_msg/kivo_msg_inspect.h"
#include "tests/support/allocation_refusal_testing.h"
#include "tests/support/message_leak_check.h"

namespace {

using kivo_msg::Inspect;
using kivo_msg::MessageSnapshot;
using kivo_msg::PutKind;

// Destroys its handle at scope exit, so that a failed assertion leaks nothing.
struct Owned {
    Owned() = default;
    explicit Owned(uint32_t type) { EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_CreateDataHandle(type, &h)); }
    ~Owned() { KIVO_Msg_DestroyDataHandle(&h); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    KIVO_DataHandle h = {};
};

bool IsEmpty(const KIVO_DataHandle& h) {
    return h.words[0] == 0 && h.words[1] == 0 && h.words[2] == 0;
}

uint32_t ValueAt(KIVO_DataHandle h, uint32_t tag, uint32_t index) {
    uint32_t value = 9999;
    EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_GetUInt32At(h, tag, index, &value));
    return value;
}

// Lets a group of threads start their work at the same moment.
class StartSignal {
  public:
    void Open() { open_.store(true, std::memory_order_release); }
    void Wait() const {
        while (!open_.load(std::memory_order_acquire)) std::this_thread::yield();
    }

  private:
    std::atomic<bool> open_{false};
};

class KivoMsgTest : public kivo_msg::testing::MessageLeakCheck {};

TEST_F(KivoMsgTest, CreateFillsHandleAndDestroyReleasesIt) {
    KIVO_DataHandle h = {};
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_CreateDataHandle(7, &h));
    EXPECT_NE(0u, h.words[2]);
    EXPECT_EQ(1u, KIVO_MsgInspect_LiveMessages());
    EXPECT_EQ(1u, KIVO_MsgInspect_LiveShares());
    const MessageSnapshot snap = Inspect(h);
    EXPECT_TRUE(snap.valid);
    EXPECT_EQ(7u, snap.type);
    EXPECT_EQ(1u, snap.shares);
    EXPECT_TRUE(snap.puts.empty());

    EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&h));
    EXPECT_TRUE(IsEmpty(h));
    EXPECT_EQ(0u, KIVO_MsgInspect_LiveMessages());
    EXPECT_EQ(0u, KIVO_MsgInspect_LiveShares());

    // An empty handle, and any handle whose third word is 0, holds no message.
    EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&h));
    KIVO_DataHandle noMessage = {{5, 6, 0}};
    EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&noMessage));
    EXPECT_TRUE(IsEmpty(noMessage));
}

TEST_F(KivoMsgTest, MessageLivesUntilItsLastShareIsDestroyed) {
    KIVO_DataHandle a = {};
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_CreateDataHandle(0, &a));
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_PutUInt32(a, 1, 42));
    KIVO_DataHandle b = {};
    KIVO_DataHandle c = {};
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_ShareDataHandle(a, &b));
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_ShareDataHandle(b, &c));
    EXPECT_TRUE(kivo_msg::SameMessage(a, c));
    EXPECT_EQ(3u, Inspect(a).shares);
    EXPECT_EQ(3u, KIVO_MsgInspect_LiveShares());

    // The creating share is not special.
    EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&a));
    EXPECT_EQ(1u, KIVO_MsgInspect_LiveMessages());
    EXPECT_EQ(42u, ValueAt(c, 1, 0));
    EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&c));
    EXPECT_EQ(1u, KIVO_MsgInspect_LiveMessages());
    EXPECT_EQ(1u, Inspect(b).shares);
    EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&b));
    EXPECT_EQ(0u, KIVO_MsgInspect_LiveMessages());
    EXPECT_EQ(0u, KIVO_MsgInspect_LiveShares());
}

TEST_F(KivoMsgTest, SharesOfOneMessageAreUsedFromManyThreads) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    constexpr int kPutEvery = 100;
    KIVO_DataHandle root = {};
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_CreateDataHandle(3, &root));
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_PutUInt32(root, 1, 42));

    std::vector<KIVO_DataHandle> own(kThreads);
    for (KIVO_DataHandle& h : own) {
        h = KIVO_DataHandle();
        ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_ShareDataHandle(root, &h));
    }
    std::atomic<int> failures{0};
    StartSignal start;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.Wait();
            for (int i = 0; i < kRounds; ++i) {
                KIVO_DataHandle first = {};
                KIVO_DataHandle second = {};
                uint32_t value = 0;
                if (KIVO_Msg_ShareDataHandle(own[t], &first) != KIVO_MSG_OK) ++failures;
                if (KIVO_Msg_ShareDataHandle(first, &second) != KIVO_MSG_OK) ++failures;
                if (KIVO_Msg_GetUInt32At(second, 1, 0, &value) != KIVO_MSG_OK || value != 42) {
                    ++failures;
                }
                if (i % kPutEvery == 0 && KIVO_Msg_PutUInt32(first, 2, t) != KIVO_MSG_OK) {
                    ++failures;
                }
                if (KIVO_Msg_DestroyDataHandle(&first) != KIVO_MSG_OK) ++failures;
                if (KIVO_Msg_DestroyDataHandle(&second) != KIVO_MSG_OK) ++failures;
            }
            if (KIVO_Msg_DestroyDataHandle(&own[t]) != KIVO_MSG_OK) ++failures;
        });
    }
    start.Open();
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(1u, KIVO_MsgInspect_LiveMessages());
    EXPECT_EQ(1u, KIVO_MsgInspect_LiveShares());
    uint32_t puts = 0;
    EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_GetSizeOf(root, 2, &puts));
    EXPECT_EQ(static_cast<uint32_t>(kThreads * (kRounds / kPutEvery)), puts);
    EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&root));
    EXPECT_EQ(0u, KIVO_MsgInspect_LiveMessages());
}

TEST_F(KivoMsgTest, LastSharesReleasedConcurrentlyFreeTheMessageOnce) {
    constexpr int kThreads = 4;
    constexpr int kMessages = 500;
    // Each thread holds one share of every message; all release at once.
    std::vector<std::vector<KIVO_DataHandle>> shares(kThreads,
                                                     std::vector<KIVO_DataHandle>(kMessages));
    for (int m = 0; m < kMessages; ++m) {
        KIVO_DataHandle h = {};
        ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_CreateDataHandle(0, &h));
        Owned child(1);
        ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_PutData(h, child.h));
        for (int t = 0; t < kThreads; ++t) {
            shares[t][m] = KIVO_DataHandle();
            ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_ShareDataHandle(h, &shares[t][m]));
        }
        ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&h));
    }
    EXPECT_EQ(static_cast<uint32_t>(2 * kMessages), KIVO_MsgInspect_LiveMessages());

    std::atomic<int> failures{0};
    StartSignal start;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.Wait();
            for (KIVO_DataHandle& h : shares[t]) {
                if (KIVO_Msg_DestroyDataHandle(&h) != KIVO_MSG_OK) ++failures;
            }
        });
    }
    start.Open();
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0u, KIVO_MsgInspect_LiveMessages());
    EXPECT_EQ(0u, KIVO_MsgInspect_LiveShares());
}

TEST_F(KivoMsgTest, NestedChildrenKeepTheirTypeAndLiveWithTheirParent) {
    KIVO_DataHandle parent = {};
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_CreateDataHandle(65559, &parent));
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_PutUInt32(parent, 131073, 0));
    uint64_t childId = 0;
    {
        Owned child(65560);
        Owned grandchild(9);
        ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_PutUInt32(child.h, 1, 4));
        ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_PutInt32(grandchild.h, 6, -3));
        ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_PutData(child.h, grandchild.h));
        ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_PutData(parent, child.h));
        Owned second(65559);
        ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_PutData(parent, second.h));
        childId = Inspect(child.h).id;
        // Nesting shares the child: a later put shows through the parent.
        ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_PutUInt32(child.h, 2, 3));
    }
    // Only the parent's handle is left, yet all four messages live.
    EXPECT_EQ(4u, KIVO_MsgInspect_LiveMessages());
    EXPECT_EQ(1u, KIVO_MsgInspect_LiveShares());

    const MessageSnapshot snap = Inspect(parent);
    ASSERT_TRUE(snap.valid);
    EXPECT_EQ(65559u, snap.type);
    ASSERT_EQ(2u, snap.children.size());
    const MessageSnapshot& child = snap.children[0];
    EXPECT_EQ(childId, child.id);
    EXPECT_EQ(65560u, child.type);
    EXPECT_EQ(0u, child.shares);
    ASSERT_EQ(2u, child.puts.size());
    EXPECT_EQ(1u, child.puts[0].tag);
    EXPECT_EQ(4u, child.puts[0].value);
    EXPECT_EQ(2u, child.puts[1].tag);
    ASSERT_EQ(1u, child.children.size());
    EXPECT_EQ(9u, child.children[0].type);
    ASSERT_EQ(1u, child.children[0].puts.size());
    EXPECT_EQ(PutKind::Int32, child.children[0].puts[0].kind);
    EXPECT_EQ(-3, child.children[0].puts[0].AsInt32());
    EXPECT_EQ(65559u, snap.children[1].type);
    EXPECT_TRUE(snap.children[1].children.empty());

    EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&parent));
    EXPECT_EQ(0u, KIVO_MsgInspect_LiveMessages());
}

TEST_F(KivoMsgTest, ChildNestedInTwoParentsOutlivesTheFirst) {
    KIVO_DataHandle first = {};
    KIVO_DataHandle second = {};
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_CreateDataHandle(1, &first));
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_CreateDataHandle(2, &second));
    {
        Owned child(3);
        ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_PutData(first, child.h));
        ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_PutData(second, child.h));
        // Twice into one parent is allowed too: two entries, one message.
        ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_PutData(second, child.h));
    }
    EXPECT_EQ(3u, KIVO_MsgInspect_LiveMessages());
    EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&first));
    EXPECT_EQ(2u, KIVO_MsgInspect_LiveMessages());
    const MessageSnapshot snap = Inspect(second);
    ASSERT_EQ(2u, snap.children.size());
    EXPECT_EQ(snap.children[0].id, snap.children[1].id);
    EXPECT_EQ(3u, snap.children[0].type);
    EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&second));
    EXPECT_EQ(0u, KIVO_MsgInspect_LiveMessages());
}

TEST_F(KivoMsgTest, DeepNestingIsFreedWithoutRecursion) {
    constexpr int kDepth = 100000;
    KIVO_DataHandle top = {};
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_CreateDataHandle(0, &top));
    KIVO_DataHandle bottom = {};
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_ShareDataHandle(top, &bottom));
    for (int i = 1; i < kDepth; ++i) {
        KIVO_DataHandle next = {};
        ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_CreateDataHandle(0, &next));
        ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_PutData(bottom, next));
        ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&bottom));
        bottom = next;
    }
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&bottom));
    EXPECT_EQ(static_cast<uint32_t>(kDepth), KIVO_MsgInspect_LiveMessages());
    EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&top));
    EXPECT_EQ(0u, KIVO_MsgInspect_LiveMessages());
}

TEST_F(KivoMsgTest, WideStringsKeepTheirExactLength) {
    const char16_t buffer[] = {u'a', u'b', u'c', u'd', u'e', u'f'};  // no terminator
    const char16_t withNul[] = {u'a', 0, u'b'};
    struct Case {
        const char16_t* text;
        uint32_t length;
        std::u16string expected;
    };
    const Case cases[] = {
        {u".\\", 2, u".\\"},    {buffer, 2, u"ab"},  // only the first two characters are read
        {buffer, 6, u"abcdef"}, {withNul, 3, std::u16string(withNul, 3)},
        {u"", 0, u""},          {nullptr, 0, u""},
    };
    Owned msg(0);
    for (const Case& c : cases) {
        ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_PutWString(msg.h, 45, c.text, c.length));
    }
    EXPECT_EQ(KIVO_MSG_E_NULL_ARGUMENT, KIVO_Msg_PutWString(msg.h, 45, nullptr, 3));

    const std::vector<kivo_msg::PutSnapshot> puts = Inspect(msg.h).PutsUnder(45);
    ASSERT_EQ(std::size(cases), puts.size());
    for (size_t i = 0; i < puts.size(); ++i) {
        EXPECT_EQ(PutKind::WString, puts[i].kind) << i;
        EXPECT_EQ(cases[i].expected, puts[i].text) << i;
        EXPECT_EQ(cases[i].expected.size(), puts[i].text.size()) << i;
    }
    uint32_t size = 0;
    EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_GetSizeOf(msg.h, 45, &size));
    EXPECT_EQ(std::size(cases), size);
}

TEST_F(KivoMsgTest, ValuesUnderOneTagAreReadByIndex) {
    Owned msg(0);
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_PutUInt32(msg.h, 5, 10));
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_PutUInt32(msg.h, 6, 7));
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_PutInt32(msg.h, 5, -1));
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_PutWString(msg.h, 5, u"x", 1));
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_PutUInt32(msg.h, 5, 30));

    struct Case {
        uint32_t tag;
        uint32_t index;
        KIVO_MsgStatus status;
        uint32_t value;  // 9999: the output is left untouched
    };
    const Case cases[] = {
        {5, 0, KIVO_MSG_OK, 10},
        {5, 1, KIVO_MSG_OK, 0xFFFFFFFFu},  // a signed value reads as its bits
        {5, 2, KIVO_MSG_E_WRONG_KIND, 9999},
        {5, 3, KIVO_MSG_OK, 30},
        {5, 4, KIVO_MSG_E_NOT_FOUND, 9999},
        {5, 0xFFFFFFFFu, KIVO_MSG_E_NOT_FOUND, 9999},
        {6, 0, KIVO_MSG_OK, 7},
        {6, 1, KIVO_MSG_E_NOT_FOUND, 9999},
        {99, 0, KIVO_MSG_E_NOT_FOUND, 9999},
    };
    for (const Case& c : cases) {
        uint32_t value = 9999;
        EXPECT_EQ(c.status, KIVO_Msg_GetUInt32At(msg.h, c.tag, c.index, &value))
            << c.tag << "[" << c.index << "]";
        EXPECT_EQ(c.value, value) << c.tag << "[" << c.index << "]";
    }

    uint32_t size = 9999;
    EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_GetSizeOf(msg.h, 5, &size));
    EXPECT_EQ(4u, size);
    EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_GetSizeOf(msg.h, 6, &size));
    EXPECT_EQ(1u, size);
    size = 9999;
    EXPECT_EQ(KIVO_MSG_E_NOT_FOUND, KIVO_Msg_GetSizeOf(msg.h, 99, &size));
    EXPECT_EQ(9999u, size);

    // The snapshot keeps the order of putting across tags and kinds.
    const MessageSnapshot snap = Inspect(msg.h);
    ASSERT_EQ(5u, snap.puts.size());
    const uint32_t tags[] = {5, 6, 5, 5, 5};
    const PutKind kinds[] = {PutKind::UInt32, PutKind::UInt32, PutKind::Int32, PutKind::WString,
                             PutKind::UInt32};
    for (size_t i = 0; i < snap.puts.size(); ++i) {
        EXPECT_EQ(tags[i], snap.puts[i].tag) << i;
        EXPECT_EQ(kinds[i], snap.puts[i].kind) << i;
    }
}

TEST_F(KivoMsgTest, NullArgumentsAreRefused) {
    Owned msg(0);
    EXPECT_EQ(KIVO_MSG_E_NULL_ARGUMENT, KIVO_Msg_CreateDataHandle(0, nullptr));
    EXPECT_EQ(KIVO_MSG_E_NULL_ARGUMENT, KIVO_Msg_DestroyDataHandle(nullptr));
    EXPECT_EQ(KIVO_MSG_E_NULL_ARGUMENT, KIVO_Msg_ShareDataHandle(msg.h, nullptr));
    EXPECT_EQ(KIVO_MSG_E_NULL_ARGUMENT, KIVO_Msg_GetUInt32At(msg.h, 1, 0, nullptr));
    EXPECT_EQ(KIVO_MSG_E_NULL_ARGUMENT, KIVO_Msg_GetSizeOf(msg.h, 1, nullptr));
    EXPECT_EQ(KIVO_MSG_E_NULL_ARGUMENT, KIVO_Msg_PutWString(msg.h, 1, nullptr, 1));
    EXPECT_EQ(1u, KIVO_MsgInspect_LiveMessages());
    EXPECT_EQ(1u, KIVO_MsgInspect_LiveShares());
    EXPECT_TRUE(Inspect(msg.h).puts.empty());
}

// Every operation on a handle that names no live share is refused, and the
// live message it resembles is left as it was.
void ExpectRejected(KIVO_DataHandle bad, KIVO_DataHandle live, const char* what) {
    SCOPED_TRACE(what);
    const MessageSnapshot before = Inspect(live);
    ASSERT_TRUE(before.valid);
    uint32_t value = 9999;
    EXPECT_EQ(KIVO_MSG_E_BAD_HANDLE, KIVO_Msg_PutUInt32(bad, 1, 1));
    EXPECT_EQ(KIVO_MSG_E_BAD_HANDLE, KIVO_Msg_PutInt32(bad, 1, 1));
    EXPECT_EQ(KIVO_MSG_E_BAD_HANDLE, KIVO_Msg_PutWString(bad, 1, u"x", 1));
    EXPECT_EQ(KIVO_MSG_E_BAD_HANDLE, KIVO_Msg_GetUInt32At(bad, 1, 0, &value));
    EXPECT_EQ(KIVO_MSG_E_BAD_HANDLE, KIVO_Msg_GetSizeOf(bad, 1, &value));
    EXPECT_EQ(9999u, value);
    EXPECT_EQ(KIVO_MSG_E_BAD_HANDLE, KIVO_Msg_PutData(bad, live));
    EXPECT_EQ(KIVO_MSG_E_BAD_HANDLE, KIVO_Msg_PutData(live, bad));
    KIVO_DataHandle destination = {{1, 2, 3}};
    EXPECT_EQ(KIVO_MSG_E_BAD_HANDLE, KIVO_Msg_ShareDataHandle(bad, &destination));
    EXPECT_EQ(1u, destination.words[0]);
    EXPECT_EQ(3u, destination.words[2]);
    // Destroying a handle that holds no message (third word 0) is harmless.
    KIVO_DataHandle copy = bad;
    EXPECT_EQ(bad.words[2] == 0 ? KIVO_MSG_OK : KIVO_MSG_E_BAD_HANDLE,
              KIVO_Msg_DestroyDataHandle(&copy));
    // A refused destroy is counted, so that the end-of-test check sees it.
    kivo_msg::testing::ExpectRefusedReleases(bad.words[2] == 0 ? 0 : 1);
    EXPECT_FALSE(Inspect(bad).valid);

    const MessageSnapshot after = Inspect(live);
    ASSERT_TRUE(after.valid);
    EXPECT_EQ(before.shares, after.shares);
    EXPECT_EQ(before.puts.size(), after.puts.size());
    EXPECT_EQ(before.children.size(), after.children.size());
}

TEST_F(KivoMsgTest, BadHandlesAreRejectedWithoutTouchingMessages) {
    Owned live(0);
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_PutUInt32(live.h, 1, 5));
    const KIVO_DataHandle h = live.h;

    ExpectRejected(KIVO_DataHandle(), live.h, "empty handle");
    ExpectRejected({{h.words[0], h.words[1] + 1, h.words[2]}}, live.h, "wrong generation");
    ExpectRejected({{h.words[0], h.words[1] - 1, h.words[2]}}, live.h, "older generation");
    ExpectRejected({{h.words[0], h.words[1], h.words[2] ^ 1u}}, live.h, "wrong check word");
    ExpectRejected({{h.words[0] + 1, h.words[1], h.words[2]}}, live.h, "neighbouring slot");
    ExpectRejected({{0xFFFFFFFFu, 1, 1}}, live.h, "index beyond the table");
    ExpectRejected({{0x00100000u, 1, 0xDEADBEEFu}}, live.h, "slot never handed out");
    ExpectRejected({{0xDEADBEEFu, 0xCAFEBABEu, 0x8BADF00Du}}, live.h, "random words");

    // Stale after destroy, also once the slot serves a new message.
    KIVO_DataHandle doomed = {};
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_CreateDataHandle(0, &doomed));
    const KIVO_DataHandle stale = doomed;
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&doomed));
    ExpectRejected(stale, live.h, "destroyed handle");
    Owned successor(0);
    EXPECT_EQ(stale.words[0], successor.h.words[0]) << "the freed slot is taken again first";
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_PutUInt32(successor.h, 1, 5));
    ExpectRejected(stale, successor.h, "stale handle on a reused slot");
    EXPECT_EQ(2u, KIVO_MsgInspect_LiveMessages());
}

TEST_F(KivoMsgTest, DoubleDestroyThroughACopyIsRejected) {
    Owned other(0);
    KIVO_DataHandle h = {};
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_CreateDataHandle(0, &h));
    KIVO_DataHandle copy = h;  // copying the bytes takes no share
    EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&h));
    EXPECT_EQ(KIVO_MSG_E_BAD_HANDLE, KIVO_Msg_DestroyDataHandle(&copy));
    EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&h));  // zeroed: now empty
    kivo_msg::testing::ExpectRefusedReleases(1);
    EXPECT_EQ(1u, KIVO_MsgInspect_LiveMessages());
    EXPECT_EQ(1u, KIVO_MsgInspect_LiveShares());
}

TEST_F(KivoMsgTest, SharingIntoAFullHandleReleasesWhatItHeld) {
    Owned a(1);
    KIVO_DataHandle destination = {};
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_CreateDataHandle(2, &destination));
    EXPECT_EQ(2u, KIVO_MsgInspect_LiveMessages());

    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_ShareDataHandle(a.h, &destination));
    EXPECT_EQ(1u, KIVO_MsgInspect_LiveMessages());  // message 2 lost its only share
    EXPECT_EQ(2u, KIVO_MsgInspect_LiveShares());
    EXPECT_TRUE(kivo_msg::SameMessage(a.h, destination));

    // Sharing into a handle that already holds the same message keeps one share there.
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_ShareDataHandle(a.h, &destination));
    EXPECT_EQ(2u, Inspect(a.h).shares);
    EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&destination));
    EXPECT_EQ(1u, Inspect(a.h).shares);
}

TEST_F(KivoMsgTest, SharingAHandleIntoItselfIsHarmless) {
    KIVO_DataHandle h = {};
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_CreateDataHandle(4, &h));
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_PutUInt32(h, 1, 8));
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_ShareDataHandle(h, &h));
    const MessageSnapshot snap = Inspect(h);
    ASSERT_TRUE(snap.valid);
    EXPECT_EQ(4u, snap.type);
    EXPECT_EQ(1u, snap.shares);
    EXPECT_EQ(8u, ValueAt(h, 1, 0));
    EXPECT_EQ(1u, KIVO_MsgInspect_LiveShares());
    EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&h));
}

TEST_F(KivoMsgTest, SharingIntoStaleOrGarbageWordsOverwritesThem) {
    Owned a(1);
    Owned bystander(2);
    KIVO_DataHandle stale = {};
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_CreateDataHandle(3, &stale));
    KIVO_DataHandle staleCopy = stale;
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&stale));

    KIVO_DataHandle destinations[] = {staleCopy, {{0xDEADBEEFu, 7, 0x12345678u}}};
    for (KIVO_DataHandle& destination : destinations) {
        ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_ShareDataHandle(a.h, &destination));
        EXPECT_TRUE(kivo_msg::SameMessage(a.h, destination));
        EXPECT_EQ(2u, KIVO_MsgInspect_LiveMessages());
        EXPECT_EQ(1u, Inspect(bystander.h).shares);
        EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&destination));
    }
}

TEST_F(KivoMsgTest, NestingThatWouldFormACycleIsRefused) {
    Owned a(1);
    Owned b(2);
    Owned c(3);
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_PutData(a.h, b.h));  // a > b
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_PutData(b.h, c.h));  // a > b > c
    KIVO_DataHandle aShare = {};
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_ShareDataHandle(a.h, &aShare));

    struct Case {
        KIVO_DataHandle destination;
        KIVO_DataHandle child;
        const char* what;
    };
    const Case refused[] = {
        {a.h, a.h, "into itself"},
        {a.h, aShare, "into itself through another share"},
        {b.h, a.h, "into its child"},
        {c.h, a.h, "into its grandchild"},
        {c.h, b.h, "into its child, one level down"},
    };
    for (const Case& r : refused) {
        EXPECT_EQ(KIVO_MSG_E_CYCLE, KIVO_Msg_PutData(r.destination, r.child)) << r.what;
    }
    // Sharing a descendant more than once is no cycle.
    EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_PutData(a.h, c.h));
    EXPECT_EQ(2u, Inspect(a.h).children.size());
    EXPECT_EQ(0u, Inspect(c.h).children.size());
    EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&aShare));
}

TEST_F(KivoMsgTest, OppositeNestingsAtOnceNeverFormACycle) {
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        Owned a(1);
        Owned b(2);
        StartSignal start;
        KIVO_MsgStatus intoA = 0;
        KIVO_MsgStatus intoB = 0;
        std::thread first([&] {
            start.Wait();
            intoA = KIVO_Msg_PutData(a.h, b.h);
        });
        std::thread second([&] {
            start.Wait();
            intoB = KIVO_Msg_PutData(b.h, a.h);
        });
        start.Open();
        first.join();
        second.join();
        // Exactly one wins; the other would have closed a loop.
        ASSERT_EQ(1, (intoA == KIVO_MSG_OK) + (intoB == KIVO_MSG_OK)) << "round " << round;
        ASSERT_EQ(1, (intoA == KIVO_MSG_E_CYCLE) + (intoB == KIVO_MSG_E_CYCLE)) << round;
    }
}

TEST_F(KivoMsgTest, HandlesDestroyedWhileOtherThreadsUseThemAreRejectedSafely) {
    constexpr int kReaders = 3;
    constexpr int kRounds = 3000;
    // The writer publishes each handle's words here and destroys the handle
    // soon after; readers use whatever they read, possibly a torn mix.
    std::atomic<uint32_t> words[3] = {{0}, {0}, {0}};
    std::atomic<bool> done{false};
    std::atomic<int> unexpected{0};
    std::atomic<int> hits{0};
    auto expected = [&](KIVO_MsgStatus s) {
        if (s != KIVO_MSG_OK && s != KIVO_MSG_E_BAD_HANDLE) ++unexpected;
        if (s == KIVO_MSG_OK) ++hits;
    };

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            while (!done.load(std::memory_order_acquire)) {
                KIVO_DataHandle seen = {{words[0].load(), words[1].load(), words[2].load()}};
                expected(KIVO_Msg_PutUInt32(seen, 1, 1));
                uint32_t value = 0;
                const KIVO_MsgStatus got = KIVO_Msg_GetUInt32At(seen, 1, 0, &value);
                if (got != KIVO_MSG_OK && got != KIVO_MSG_E_BAD_HANDLE) ++unexpected;
                KIVO_DataHandle mine = {};
                expected(KIVO_Msg_ShareDataHandle(seen, &mine));
                expected(KIVO_Msg_DestroyDataHandle(&mine));
            }
        });
    }
    int writerFailures = 0;
    for (int i = 0; i < kRounds && writerFailures == 0; ++i) {
        KIVO_DataHandle h = {};
        if (KIVO_Msg_CreateDataHandle(0, &h) != KIVO_MSG_OK) ++writerFailures;
        if (KIVO_Msg_PutUInt32(h, 1, 0) != KIVO_MSG_OK) ++writerFailures;
        for (int w = 0; w < 3; ++w) words[w].store(h.words[w]);
        if (i % 16 == 0) {
            // Give the readers a chance to catch a live handle now and then.
            const int before = hits.load();
            for (int spin = 0; spin < 100000 && hits.load() == before; ++spin) {
                std::this_thread::yield();
            }
        }
        if (KIVO_Msg_DestroyDataHandle(&h) != KIVO_MSG_OK) ++writerFailures;
    }
    done.store(true, std::memory_order_release);
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(0, writerFailures);
    EXPECT_EQ(0, unexpected.load());
    EXPECT_LT(0, hits.load());
}

// Threads share from one handle while others destroy copies of it: every
// share either names the message or is refused, exactly one destroy wins, and
// the counts add up exactly once the threads are done. Run a number of times,
// since each run has one moment of destruction.
void RaceSharesAgainstDestroys() {
    constexpr int kSharers = 4;
    constexpr int kDestroyers = 3;
    constexpr int kRounds = 500;
    KIVO_DataHandle root = {};
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_CreateDataHandle(5, &root));
    KIVO_DataHandle keeper = {};  // keeps the message alive after root goes
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_ShareDataHandle(root, &keeper));

    std::vector<std::vector<KIVO_DataHandle>> kept(kSharers);
    std::atomic<int> unexpected{0};
    std::atomic<int> destroyed{0};
    StartSignal start;
    std::vector<std::thread> threads;
    for (int t = 0; t < kSharers; ++t) {
        threads.emplace_back([&, t] {
            start.Wait();
            for (int i = 0; i < kRounds; ++i) {
                KIVO_DataHandle share = {};
                const KIVO_MsgStatus status = KIVO_Msg_ShareDataHandle(root, &share);
                if (status == KIVO_MSG_E_BAD_HANDLE) break;  // root is gone
                if (status != KIVO_MSG_OK) {
                    ++unexpected;
                } else if (i % 2 == 0) {
                    kept[t].push_back(share);
                } else if (KIVO_Msg_DestroyDataHandle(&share) != KIVO_MSG_OK) {
                    ++unexpected;
                }
            }
        });
    }
    for (int t = 0; t < kDestroyers; ++t) {
        threads.emplace_back([&, t] {
            KIVO_DataHandle copy = root;  // the same words, not a share
            start.Wait();
            for (int i = 0; i < t * 50; ++i) std::this_thread::yield();
            const KIVO_MsgStatus status = KIVO_Msg_DestroyDataHandle(&copy);
            if (status == KIVO_MSG_OK) {
                ++destroyed;
            } else if (status != KIVO_MSG_E_BAD_HANDLE) {
                ++unexpected;
            }
        });
    }
    start.Open();
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(0, unexpected.load());
    EXPECT_EQ(1, destroyed.load());
    kivo_msg::testing::ExpectRefusedReleases(kDestroyers - destroyed.load());
    uint32_t keptShares = 0;
    for (const std::vector<KIVO_DataHandle>& shares : kept) {
        keptShares += static_cast<uint32_t>(shares.size());
    }
    EXPECT_EQ(keptShares + 1, KIVO_MsgInspect_LiveShares());
    EXPECT_EQ(keptShares + 1, Inspect(keeper).shares);
    EXPECT_EQ(1u, KIVO_MsgInspect_LiveMessages());
    for (std::vector<KIVO_DataHandle>& shares : kept) {
        for (KIVO_DataHandle& share : shares) {
            EXPECT_TRUE(kivo_msg::SameMessage(keeper, share));
            EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&share));
        }
    }
    EXPECT_EQ(1u, KIVO_MsgInspect_LiveShares());
    EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&keeper));
}

TEST_F(KivoMsgTest, SharesAndDestroysRacingOnOneHandleKeepExactCounts) {
    for (int run = 0; run < 20 && !HasFailure(); ++run) {
        SCOPED_TRACE(run);
        RaceSharesAgainstDestroys();
    }
}

// Slots freed on one thread in numbers beyond what a thread keeps for
// itself go back to the shared lists and serve another thread's messages
// (which takes every free slot before the table grows): every old handle
// stays refused, and the new ones and the counts are right.
TEST_F(KivoMsgTest, StaleHandlesStayRefusedAfterTheirSlotsServeAnotherThread) {
    constexpr int kHandles = 1000;
    constexpr int kFresh = 8 * kHandles;  // beyond the free slots earlier tests left
    std::vector<KIVO_DataHandle> stale(kHandles);
    for (KIVO_DataHandle& h : stale) {
        h = KIVO_DataHandle();
        ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_CreateDataHandle(1, &h));
    }
    for (KIVO_DataHandle h : stale) ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&h));

    std::vector<KIVO_DataHandle> fresh(kFresh);
    std::thread([&] {
        for (KIVO_DataHandle& h : fresh) {
            h = KIVO_DataHandle();
            if (KIVO_Msg_CreateDataHandle(2, &h) == KIVO_MSG_OK) KIVO_Msg_PutUInt32(h, 1, 7);
        }
    }).join();
    EXPECT_EQ(static_cast<uint32_t>(kFresh), KIVO_MsgInspect_LiveShares());
    EXPECT_EQ(static_cast<uint32_t>(kFresh), KIVO_MsgInspect_LiveMessages());

    std::vector<uint32_t> freshSlots;
    for (const KIVO_DataHandle& h : fresh) freshSlots.push_back(h.words[0]);
    std::sort(freshSlots.begin(), freshSlots.end());
    int reused = 0;
    for (KIVO_DataHandle h : stale) {
        if (std::binary_search(freshSlots.begin(), freshSlots.end(), h.words[0])) ++reused;
        uint32_t value = 9999;
        EXPECT_EQ(KIVO_MSG_E_BAD_HANDLE, KIVO_Msg_GetUInt32At(h, 1, 0, &value));
        KIVO_DataHandle destination = {};
        EXPECT_EQ(KIVO_MSG_E_BAD_HANDLE, KIVO_Msg_ShareDataHandle(h, &destination));
        EXPECT_EQ(KIVO_MSG_E_BAD_HANDLE, KIVO_Msg_DestroyDataHandle(&h));
    }
    kivo_msg::testing::ExpectRefusedReleases(kHandles);
    EXPECT_LT(kHandles / 2, reused) << "the other thread took the freed slots";
    for (KIVO_DataHandle& h : fresh) {
        EXPECT_EQ(7u, ValueAt(h, 1, 0));
        EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&h));
    }
}

// When no slot can be had (the next chunk of slots is refused), a share
// fails with KIVO_MSG_E_NO_MEMORY and changes nothing: not the destination,
// not the counts. The allocations of the library's own DLL are out of the
// seam's reach on Windows.
TEST_F(KivoMsgTest, ShareWithoutMemoryChangesNothing) {
#ifdef _WIN32
    GTEST_SKIP() << "the seam does not reach the library's DLL";
#endif
    constexpr int kMostShares = 20000;  // beyond a chunk, whatever is cached
    Owned root(1);
    Owned other(2);
    std::vector<KIVO_DataHandle> shares;
    shares.reserve(kMostShares);
    KIVO_DataHandle destination = {};
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_ShareDataHandle(other.h, &destination));
    const KIVO_DataHandle before = destination;

    // Armed before each share: a share that needs no allocation leaves it
    // armed, and one whose batch of slots ends where a chunk is missing keeps
    // the slots it got, so the share after it meets the refusal.
    KIVO_MsgStatus status = KIVO_MSG_OK;
    while (shares.size() < kMostShares) {
        KIVO_DataHandle share = {};
        broker::testing::RefuseAllocation(1);
        status = KIVO_Msg_ShareDataHandle(root.h, &share);
        if (status != KIVO_MSG_OK) break;
        shares.push_back(share);
    }
    const bool refused = broker::testing::StopRefusingAllocations();
    ASSERT_TRUE(refused) << "no share needed a new chunk";
    const uint32_t sharesOfRoot = Inspect(root.h).shares;
    const uint32_t liveShares = KIVO_MsgInspect_LiveShares();
    // The chunk is still missing: refused once more, a share into a full
    // destination fails too and leaves the share it holds.
    broker::testing::RefuseAllocation(1);
    const KIVO_MsgStatus intoFull = KIVO_Msg_ShareDataHandle(root.h, &destination);
    EXPECT_TRUE(broker::testing::StopRefusingAllocations());

    EXPECT_EQ(KIVO_MSG_E_NO_MEMORY, status);
    EXPECT_EQ(shares.size() + 1, sharesOfRoot);
    EXPECT_EQ(shares.size() + 3, liveShares);  // root, other, destination
    EXPECT_EQ(KIVO_MSG_E_NO_MEMORY, intoFull);
    EXPECT_EQ(before.words[0], destination.words[0]);
    EXPECT_EQ(before.words[2], destination.words[2]);
    EXPECT_TRUE(kivo_msg::SameMessage(other.h, destination));
    EXPECT_EQ(2u, Inspect(other.h).shares);
    EXPECT_EQ(sharesOfRoot, Inspect(root.h).shares);

    // With memory again, the same share succeeds and releases what the
    // destination held.
    ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_ShareDataHandle(root.h, &destination));
    EXPECT_EQ(1u, Inspect(other.h).shares);
    EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&destination));
    for (KIVO_DataHandle& share : shares) {
        EXPECT_EQ(KIVO_MSG_OK, KIVO_Msg_DestroyDataHandle(&share));
    }
}

// A handle that a thread-local object releases as its thread ends.
struct ReleasedAtThreadEnd {
    ~ReleasedAtThreadEnd() { KIVO_Msg_DestroyDataHandle(&h); }
    KIVO_DataHandle h = {};
};

// Thread-local objects are destroyed in the reverse order of their making:
// one made before the thread first used the library is destroyed after the
// library's own per-thread state, and its release must still be counted.
TEST_F(KivoMsgTest, ShareReleasedByAThreadsLastDestructorIsCounted) {
    Owned root(1);
    std::thread([&] {
        static thread_local ReleasedAtThreadEnd late;  // made before any library call
        KIVO_Msg_ShareDataHandle(root.h, &late.h);
        KIVO_DataHandle early = {};
        KIVO_Msg_ShareDataHandle(root.h, &early);
        KIVO_Msg_DestroyDataHandle(&early);
    }).join();
    EXPECT_EQ(1u, KIVO_MsgInspect_LiveShares());
    EXPECT_EQ(1u, Inspect(root.h).shares);
    // The ended thread left nothing behind that a later one (which likely
    // gets the same thread-local storage) could disturb.
    for (int i = 0; i < 3; ++i) {
        std::thread([&] {
            KIVO_DataHandle share = {};
            KIVO_Msg_ShareDataHandle(root.h, &share);
            KIVO_Msg_DestroyDataHandle(&share);
        }).join();
        EXPECT_EQ(1u, KIVO_MsgInspect_LiveShares());
    }
}

// The plain model of shares: every share has its own record, live or ended,
// and names one message; a message lives while it has a live share. Random
// sequences of creates, shares (into empty, live and stale handles), byte
// copies and destroys run against the library and the model side by side,
// and every status and count must agree after every step.
class ShareModel {
  public:
    struct Var {
        KIVO_DataHandle h = {};
        int share = -1;  // the share whose words h holds, or -1 for empty words
    };

    bool Live(const Var& v) const { return v.share >= 0 && shares_[v.share].live; }
    int MessageOf(const Var& v) const { return shares_[v.share].message; }
    uint32_t SharesOf(int message) const { return messageShares_[message]; }
    uint32_t LiveShares() const { return liveShares_; }
    uint32_t LiveMessages() const {
        return static_cast<uint32_t>(std::count_if(messageShares_.begin(), messageShares_.end(),
                                                   [](uint32_t shares) { return shares != 0; }));
    }
    uint32_t Refused() const { return refused_; }

    int NewMessage() {
        messageShares_.push_back(0);
        return static_cast<int>(messageShares_.size()) - 1;
    }
    int NewShare(int message) {
        shares_.push_back(Share{message, true});
        ++messageShares_[message];
        ++liveShares_;
        return static_cast<int>(shares_.size()) - 1;
    }
    // What a destroy of `v` returns, applied to the model.
    KIVO_MsgStatus Destroy(Var& v) {
        if (v.share < 0) return KIVO_MSG_OK;
        if (!Live(v)) {
            ++refused_;
            return KIVO_MSG_E_BAD_HANDLE;
        }
        End(v.share);
        v.share = -1;
        return KIVO_MSG_OK;
    }
    void End(int share) {
        shares_[share].live = false;
        --messageShares_[shares_[share].message];
        --liveShares_;
    }

  private:
    struct Share {
        int message;
        bool live;
    };
    std::vector<Share> shares_;
    std::vector<uint32_t> messageShares_;
    uint32_t liveShares_ = 0;
    uint32_t refused_ = 0;
};

void RunAgainstModel(uint32_t seed, int steps) {
    constexpr int kVars = 12;
    std::mt19937 random(seed);
    ShareModel model;
    std::vector<ShareModel::Var> vars(kVars);
    std::vector<int> messageOfType;  // the model's message, by the type it was made with
    auto pick = [&] { return static_cast<int>(random() % kVars); };

    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE(step);
        ShareModel::Var& a = vars[pick()];
        ShareModel::Var& b = vars[pick()];
        switch (random() % 5) {
            case 0: {  // create, into words that hold no live share
                if (model.Live(a)) break;
                const uint32_t type = static_cast<uint32_t>(messageOfType.size());
                ASSERT_EQ(KIVO_MSG_OK, KIVO_Msg_CreateDataHandle(type, &a.h));
                messageOfType.push_back(model.NewMessage());
                a.share = model.NewShare(messageOfType.back());
                break;
            }
            case 1:
            case 2: {  // share a into b: b's live share, if any, is released
                const bool sourceLive = model.Live(a);
                const KIVO_MsgStatus expected = sourceLive ? KIVO_MSG_OK : KIVO_MSG_E_BAD_HANDLE;
                const KIVO_DataHandle before = b.h;
                ASSERT_EQ(expected, KIVO_Msg_ShareDataHandle(a.h, &b.h));
                if (!sourceLive) {
                    ASSERT_EQ(0, std::memcmp(&before, &b.h, sizeof before));
                    break;
                }
                const int fresh = model.NewShare(model.MessageOf(a));
                if (model.Live(b)) model.End(b.share);
                b.share = fresh;
                break;
            }
            case 3: {  // copy the bytes of a over b, which holds no live share
                if (model.Live(b) || &a == &b) break;
                b = a;
                break;
            }
            case 4:  // destroy
                ASSERT_EQ(model.Destroy(a), KIVO_Msg_DestroyDataHandle(&a.h));
                if (a.share < 0) a.h = KIVO_DataHandle();
                break;
        }
        ASSERT_EQ(model.LiveShares(), KIVO_MsgInspect_LiveShares());
        ASSERT_EQ(model.LiveMessages(), KIVO_MsgInspect_LiveMessages());
        for (const ShareModel::Var& v : vars) {
            const MessageSnapshot snap = Inspect(v.h);
            ASSERT_EQ(model.Live(v), snap.valid);
            if (!snap.valid) continue;
            ASSERT_EQ(model.MessageOf(v), messageOfType[snap.type]);
            ASSERT_EQ(model.SharesOf(model.MessageOf(v)), snap.shares);
        }
    }
    for (ShareModel::Var& v : vars) {
        if (model.Live(v)) {
            ASSERT_EQ(model.Destroy(v), KIVO_Msg_DestroyDataHandle(&v.h));
        }
    }
    kivo_msg::testing::ExpectRefusedReleases(model.Refused());
}

TEST_F(KivoMsgTest, RandomSequencesAgreeWithThePlainModel) {
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        RunAgainstModel(seed, 3000);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
