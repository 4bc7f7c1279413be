// Plugin_Interface_Initialize when the broker core or the translator cannot
// be built: refused platform objects, and each allocation of the call refused
// in turn. The module reports RC_INITIALIZE_FAILED, keeps no half-built
// object, leaks nothing and succeeds on a later call.
//
// This executable replaces the global allocation functions
// (allocation_refusal_testing.cpp).
#include <gtest/gtest.h>

#include <vector>

#include "broker/ids.h"
#include "broker/plugin_exports.h"
#include "framework/core/broker/entry/module_state.h"
#include "platform/platform_testing.h"
#include "refhost/reference_host.h"
#include "tests/support/allocation_refusal_testing.h"
#include "tests/support/in_process_module_test_fixture.h"
#include "tests/support/message_leak_check.h"

namespace broker {
namespace {

using testing::RefuseAllocation;
using testing::StopRefusingAllocations;

class InitializeFailureTest : public test_support::InProcessModuleTest {
  protected:
    void TearDown() override {
        platform::testing::CancelRefusals();
        StopRefusingAllocations();
        InProcessModuleTest::TearDown();
    }
};

TEST_F(InitializeFailureTest, RefusedPlatformObjectsFailInitializeAndLeaveNothingBehind) {
    struct Case {
        const char* what;
        void (*refuse)();
    };
    const Case cases[] = {
        {"thread", platform::testing::RefuseNextThreadCreation},
        {"event", platform::testing::RefuseNextEventCreation},
        {"timer", platform::testing::RefuseNextTimerCreation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.refuse();
        EXPECT_EQ(Plugin_Interface_Initialize(host.Table()), RC_INITIALIZE_FAILED);
        ExpectNoObjects();
        EXPECT_EQ(CurrentHostTable(), host.Table());  // stored first, in every case
        ExpectNoPlatformObjects();

        // The refusal was one-shot: the next attempt builds everything.
        ASSERT_EQ(Plugin_Interface_Initialize(host.Table()), RC_SUCCESS);
        EXPECT_NE(Plugin_Interface_QueryInterface(41), nullptr);
        EXPECT_NE(Plugin_Interface_QueryInterface(42), nullptr);
        ASSERT_EQ(Plugin_Interface_Uninitialize(), RC_SUCCESS);
        ExpectNoPlatformObjects();
    }
}

// Refuses each allocation that Initialize makes on the calling thread in
// turn, from the task manager itself to the translator, the last one.
// After a failed Initialize, interface 42 does not exist: PostInitialize
// announces nothing to the peer. The next successful start announces it.
TEST_F(InitializeFailureTest, PostInitializeAfterAFailedInitializeAnnouncesNoTranslator) {
    host.RegisterInterface(2, 21, [](uint32_t, void*, void*) { return refhost::kHostSuccess; });
    platform::testing::RefuseNextThreadCreation();
    ASSERT_EQ(Plugin_Interface_Initialize(host.Table()), RC_INITIALIZE_FAILED);
    ASSERT_EQ(Plugin_Interface_QueryInterface(42), nullptr);
    EXPECT_EQ(Plugin_Interface_PostInitialize(), RC_SUCCESS);
    EXPECT_TRUE(host.CallsOf(refhost::Slot::SendCommand).empty());

    ASSERT_EQ(Plugin_Interface_Initialize(host.Table()), RC_SUCCESS);
    EXPECT_EQ(Plugin_Interface_PostInitialize(), RC_SUCCESS);
    const std::vector<refhost::CallRecord> sends = host.CallsOf(refhost::Slot::SendCommand);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].command, 14099u);
}

TEST_F(InitializeFailureTest, EveryRefusedAllocationFailsInitializeAndLeavesNothingBehind) {
    bool lastRefusalFailed = false;
    long refusals = 0;
    for (long n = 1;; ++n) {
        ASSERT_LT(n, 100000) << "Initialize never completed";
        RefuseAllocation(n);
        const uint32_t result = Plugin_Interface_Initialize(host.Table());
        const bool refused = StopRefusingAllocations();
        if (!refused) {  // fewer than n allocations: everything was built
            EXPECT_EQ(result, RC_SUCCESS);
            break;
        }
        ++refusals;
        lastRefusalFailed = result == RC_INITIALIZE_FAILED;
        if (result == RC_SUCCESS) {
            // The core absorbed the refusal (a worker fewer, for instance).
            EXPECT_NE(Plugin_Interface_QueryInterface(41), nullptr) << n;
            EXPECT_NE(Plugin_Interface_QueryInterface(42), nullptr) << n;
            ASSERT_EQ(Plugin_Interface_Uninitialize(), RC_SUCCESS);
        } else {
            ASSERT_EQ(result, RC_INITIALIZE_FAILED) << n;
            ExpectNoObjects();
        }
        ExpectNoPlatformObjects();
        if (HasFailure()) break;
    }
    EXPECT_GE(refusals, 2) << "at least the task manager and the translator are allocated";
    EXPECT_TRUE(lastRefusalFailed) << "a refused translator must fail Initialize";
    EXPECT_NE(Plugin_Interface_QueryInterface(41), nullptr);
    EXPECT_NE(Plugin_Interface_QueryInterface(42), nullptr);
}

}  // namespace
}  // namespace broker
