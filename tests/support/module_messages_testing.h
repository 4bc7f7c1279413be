// Test support: the messages the module boundary sends and answers with, put
// by put, as literal tables, and a matcher that compares a message snapshot
// with one. Used by the in-process export tests and by the lifecycle test
// that loads the module.
//
// Header-only, no state; any thread.
#ifndef TESTS_SUPPORT_MODULE_MESSAGES_TESTING_H_
#define TESTS_SUPPORT_MODULE_MESSAGES_TESTING_H_

#include <gtest/gtest.h>
#include <stdint.h>

#include <sstream>
#include <string>
#include <vector>

#include "broker/data_handle_wrapper.h"
#include "kivo_msg/kivo_msg_inspect.h"

namespace broker {
namespace testing {

struct ExpectedPut {
    uint32_t tag;
    kivo_msg::PutKind kind;
    uint32_t value;
    std::u16string text;
};

inline ExpectedPut Signed(uint32_t tag, int32_t value) {
    return {tag, kivo_msg::PutKind::Int32, static_cast<uint32_t>(value), u""};
}
inline ExpectedPut Unsigned(uint32_t tag, uint32_t value) {
    return {tag, kivo_msg::PutKind::UInt32, value, u""};
}
inline ExpectedPut Wide(uint32_t tag, const std::u16string& text) {
    return {tag, kivo_msg::PutKind::WString, 0, text};
}

// Command 14099 to the peer: ID list [0], module 4, interface 42, all signed.
inline std::vector<ExpectedPut> PeerSubscribePuts() {
    return {Signed(131372, 0), Signed(133073, 4), Signed(133074, 42)};
}
// Command 14100 to the peer: ID list [0], signed.
inline std::vector<ExpectedPut> PeerUnsubscribePuts() {
    return {Signed(131372, 0)};
}

constexpr uint32_t kVersionReplyType = 65560;
constexpr uint32_t kInfoListReplyType = 65559;

// The child of notification 4109.
inline std::vector<ExpectedPut> VersionReplyPuts() {
    return {Unsigned(131073, 0), Unsigned(1, 4),    Unsigned(2, 3), Unsigned(3, 9),
            Unsigned(4, 0),      Unsigned(5, 1152), Signed(6, 3),   Signed(7, 1)};
}

// The child of notification 4108: one entry, no triples (tags 39 to 44).
inline std::vector<ExpectedPut> InfoListReplyPuts() {
    return {Unsigned(131073, 0), Unsigned(1, 1), Signed(31, 9),    Signed(32, 2745),
            Signed(33, 0),       Signed(34, 0),  Signed(35, 0),    Signed(36, 0),
            Unsigned(37, 4),     Signed(38, 3),  Wide(45, u".\\"), Unsigned(46, 1)};
}

inline const char* KindName(kivo_msg::PutKind kind) {
    switch (kind) {
        case kivo_msg::PutKind::Int32:
            return "signed";
        case kivo_msg::PutKind::UInt32:
            return "unsigned";
        case kivo_msg::PutKind::WString:
            return "wide string";
    }
    return "?";
}

inline std::string Describe(uint32_t tag, kivo_msg::PutKind kind, uint32_t value,
                            const std::u16string& text) {
    std::ostringstream out;
    out << tag << " = " << KindName(kind) << " ";
    if (kind == kivo_msg::PutKind::WString) {
        out << "\"";
        for (char16_t c : text) out << (c < 128 ? static_cast<char>(c) : '?');
        out << "\" (length " << text.size() << ")";
    } else {
        out << value;
    }
    return out.str();
}

// The message's puts are exactly `expected`, in order, kind and value.
inline ::testing::AssertionResult PutsAre(const kivo_msg::MessageSnapshot& message,
                                          const std::vector<ExpectedPut>& expected) {
    if (!message.valid) return ::testing::AssertionFailure() << "no such message";
    std::ostringstream diff;
    bool same = message.puts.size() == expected.size();
    for (size_t i = 0; i < message.puts.size() || i < expected.size(); ++i) {
        const kivo_msg::PutSnapshot* got = i < message.puts.size() ? &message.puts[i] : nullptr;
        const ExpectedPut* want = i < expected.size() ? &expected[i] : nullptr;
        bool match = got != nullptr && want != nullptr && got->tag == want->tag &&
                     got->kind == want->kind &&
                     (got->kind == kivo_msg::PutKind::WString ? got->text == want->text
                                                              : got->value == want->value);
        same = same && match;
        diff << "  #" << i << ": "
             << (got ? Describe(got->tag, got->kind, got->value, got->text) : "(none)")
             << (match ? "" : "   expected ")
             << (match  ? ""
                 : want ? Describe(want->tag, want->kind, want->value, want->text)
                        : "(none)")
             << "\n";
    }
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "puts differ:\n" << diff.str();
}

// The message that a payload or reply pointer carries (a wrapper's address).
inline kivo_msg::MessageSnapshot InspectPayload(const void* payload) {
    if (payload == nullptr) return kivo_msg::MessageSnapshot();
    return kivo_msg::Inspect(static_cast<const KIVO_DataHandleWrapper*>(payload)->handle);
}

}  // namespace testing
}  // namespace broker

#endif  // TESTS_SUPPORT_MODULE_MESSAGES_TESTING_H_
