// ForeignCall: the result and the module's own exceptions pass through it
// unchanged; on 32-bit Windows a foreign C++ exception (raised here as the
// platform's runtime raises one) ends the call as ForeignCallFailed, and the
// thread's exception registration chain is as it was after every way out.
#include "platform/foreign_call.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include <stdexcept>

#if defined(_WIN32) && defined(__i386__)
#include <windows.h>
#define FOREIGN_CALL_GUARDED 1
#endif

namespace {

using platform::ForeignCall;
using platform::ForeignCallFailed;

#if FOREIGN_CALL_GUARDED
void* ChainHead() {
    void* head;
    asm volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

// As _CxxThrowException raises it: magic number, object, throw information.
[[noreturn]] void RaiseForeignCppException() {
    static int object = 7;
    const ULONG_PTR arguments[3] = {0x19930520u, reinterpret_cast<ULONG_PTR>(&object), 0};
    RaiseException(0xE06D7363u, EXCEPTION_NONCONTINUABLE, 3, arguments);
    abort();
}
#endif

TEST(ForeignCallTest, ResultsAndTheModulesOwnExceptionsPassThrough) {
#if FOREIGN_CALL_GUARDED
    void* const head = ChainHead();
#endif
    EXPECT_EQ(ForeignCall::Run([] { return 41u + 1u; }), 42u);
    int calls = 0;
    ForeignCall::Run([&calls] { ++calls; });
    EXPECT_TRUE(ForeignCall::Attempt([&calls] { return ++calls; }));
    EXPECT_EQ(calls, 2);
    EXPECT_THROW(ForeignCall::Run([]() -> int { throw std::runtime_error("own"); }),
                 std::runtime_error);
#if FOREIGN_CALL_GUARDED
    EXPECT_EQ(ChainHead(), head);
#endif
}

#if FOREIGN_CALL_GUARDED
TEST(ForeignCallTest, AForeignCppExceptionEndsTheCallAsForeignCallFailed) {
    void* const head = ChainHead();
    EXPECT_THROW(ForeignCall::Run([]() -> uint32_t { RaiseForeignCppException(); }),
                 ForeignCallFailed);
    EXPECT_EQ(ChainHead(), head);
    EXPECT_FALSE(ForeignCall::Attempt([] { RaiseForeignCppException(); }));
    EXPECT_EQ(ChainHead(), head);

    // Nested: the inner guard takes it; the outer call goes on and returns.
    int afterInner = 0;
    EXPECT_EQ(ForeignCall::Run([&afterInner] {
                  const bool inner = ForeignCall::Attempt([] { RaiseForeignCppException(); });
                  afterInner = inner ? 1 : 2;
                  return 5;
              }),
              5);
    EXPECT_EQ(afterInner, 2);
    EXPECT_EQ(ChainHead(), head);
    // And the next call is a plain one again.
    EXPECT_EQ(ForeignCall::Run([] { return 3; }), 3);
}
#else
TEST(ForeignCallTest, AForeignCppExceptionEndsTheCallAsForeignCallFailed) {
    GTEST_SKIP() << "no structured exceptions here: the guard is a plain call";
}
#endif

}  // namespace
