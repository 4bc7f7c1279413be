// The fixture of the tests that drive the module's exports in process (the
// module's code linked into the test): a reference host for the table, and
// at the end an uninitialised module, a balanced host, no platform object
// and no message left. Test code only.
#ifndef TESTS_SUPPORT_IN_PROCESS_MODULE_TEST_FIXTURE_H_
#define TESTS_SUPPORT_IN_PROCESS_MODULE_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include "broker/ids.h"
#include "broker/plugin_exports.h"
#include "framework/core/broker/entry/module_state.h"
#include "platform/platform_testing.h"
#include "refhost/reference_host.h"
#include "tests/support/message_leak_check.h"

namespace broker {
namespace test_support {

class InProcessModuleTest : public kivo_msg::testing::MessageLeakCheck {
  protected:
    void SetUp() override {
        ASSERT_EQ(g_module.taskManager, nullptr);
        ASSERT_EQ(CurrentHostTable(), nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(Plugin_Interface_Uninitialize(), RC_SUCCESS);
        EXPECT_TRUE(host.IsBalanced()) << host.BalanceReport();
        ExpectNoPlatformObjects();
        MessageLeakCheck::TearDown();
    }

    // The broker core has closed its handles and ended its scheduler thread.
    static void ExpectNoPlatformObjects() {
        EXPECT_EQ(platform::testing::LiveHandles(), 0u);
        EXPECT_EQ(platform::testing::LiveThreads(), 0u);
    }

    static void ExpectNoObjects() {
        EXPECT_EQ(Plugin_Interface_QueryInterface(41), nullptr);
        EXPECT_EQ(Plugin_Interface_QueryInterface(42), nullptr);
        EXPECT_EQ(g_module.taskManager, nullptr);
        EXPECT_EQ(g_module.translator, nullptr);
    }

    refhost::ReferenceHost host;
};

}  // namespace test_support
}  // namespace broker

#endif  // TESTS_SUPPORT_IN_PROCESS_MODULE_TEST_FIXTURE_H_
