// The whole life of the loadable module in the reference host, twice in a
// row: load, initialise, tell the peer, look up the interfaces, call them
// through the exports and through the host, answer a notification, tell the
// peer of the shutdown, uninitialise. Every host handle is released once and
// no message outlives its use.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "broker/data_handle_wrapper.h"
#include "broker/ids.h"
#include "kivo_msg/kivo_msg_inspect.h"
#include "refhost/reference_host.h"
#include "tests/support/message_leak_check.h"
#include "tests/support/module_messages_testing.h"

namespace broker {
namespace {

using testing::InspectPayload;
using testing::PutsAre;

class ModuleLifecycleTest : public kivo_msg::testing::MessageLeakCheck {};

struct PeerMessage {
    uint32_t command;
    kivo_msg::MessageSnapshot payload;
    void* output;
};

TEST_F(ModuleLifecycleTest, TwoFullLifecyclesThroughTheReferenceHost) {
    refhost::ReferenceHost host;
    std::vector<PeerMessage> peer;  // written on the calling thread only
    host.RegisterInterface(2, 21, [&peer](uint32_t command, void* input, void* output) {
        peer.push_back({command, InspectPayload(input), output});
        return refhost::kHostSuccess;
    });

    std::string error;
    std::shared_ptr<refhost::LoadedModule> module = host.LoadModule(BROKER_MODULE_PATH, &error);
    ASSERT_NE(module, nullptr) << error;
    EXPECT_EQ(module->moduleId(), 4u);
    EXPECT_EQ(module->GetModuleID(), 4u);
    ModuleVersion version = {0, 0, 0, 0};
    ASSERT_EQ(module->GetModuleVersion(&version), &version);
    EXPECT_EQ(version.major, 3u);
    EXPECT_EQ(version.minor, 9u);
    EXPECT_EQ(version.build, 1152u);
    EXPECT_EQ(version.revision, 0u);
    EXPECT_EQ(module->QueryInterface(41), nullptr);  // not initialised yet

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        peer.clear();

        ASSERT_EQ(module->Initialize(host.Table()), RC_SUCCESS);
        ASSERT_EQ(module->PostInitialize(), RC_SUCCESS);
        ASSERT_EQ(peer.size(), 1u);
        EXPECT_EQ(peer[0].command, 14099u);
        EXPECT_EQ(peer[0].output, nullptr);
        EXPECT_EQ(peer[0].payload.type, 0u);
        EXPECT_TRUE(PutsAre(peer[0].payload, testing::PeerSubscribePuts()));

        ICommonPluginInterface* manager = module->QueryInterface(41);
        ICommonPluginInterface* translator = module->QueryInterface(42);
        ASSERT_NE(manager, nullptr);
        ASSERT_NE(translator, nullptr);
        EXPECT_EQ(module->QueryInterface(41), manager);
        EXPECT_EQ(module->QueryInterface(43), nullptr);
        EXPECT_EQ(manager->GetInterfaceID(), 41u);
        EXPECT_EQ(translator->GetInterfaceID(), 42u);

        // Calls through the export, and through the host as other modules
        // make them. Command 34096 is outside interface 41 and does nothing.
        EXPECT_EQ(module->CallFunc(manager, 34096, nullptr, 0), RC_SUCCESS);
        EXPECT_EQ(module->CallFunc(nullptr, 34096, nullptr, 0), RC_NULL_INTERFACE);
        HostServicesTable* table = host.Table();
        const uint32_t handle = table->GetInterface(table, 4, 41);
        ASSERT_NE(handle, 0u);
        EXPECT_EQ(table->SendCommand(table, handle, 34096, nullptr, nullptr), RC_SUCCESS);
        table->ReleaseInterface(table, handle);

        {
            KIVO_DataHandleWrapper reply(0u);
            ASSERT_EQ(module->OnNotify(4109, nullptr, &reply), RC_SUCCESS);
            const kivo_msg::MessageSnapshot message = kivo_msg::Inspect(reply.handle);
            ASSERT_EQ(message.children.size(), 1u);
            EXPECT_EQ(message.children[0].type, 65560u);
            EXPECT_TRUE(PutsAre(message.children[0], testing::VersionReplyPuts()));
        }
        EXPECT_EQ(module->OnNotify(4108, nullptr, nullptr), RC_NULL_REPLY);
        module->Release(manager);  // counts nothing
        EXPECT_EQ(module->QueryInterface(41), manager);

        ASSERT_EQ(module->PreUninitialize(), RC_SUCCESS);
        ASSERT_EQ(peer.size(), 2u);
        EXPECT_EQ(peer[1].command, 14100u);
        EXPECT_EQ(peer[1].output, nullptr);
        EXPECT_EQ(peer[1].payload.type, 0u);
        EXPECT_TRUE(PutsAre(peer[1].payload, testing::PeerUnsubscribePuts()));
        EXPECT_NE(peer[0].payload.id, peer[1].payload.id);

        ASSERT_EQ(module->Uninitialize(), RC_SUCCESS);
        EXPECT_EQ(module->QueryInterface(41), nullptr);
        EXPECT_EQ(module->QueryInterface(42), nullptr);
        EXPECT_EQ(host.OpenHandleCount(), 0u);
        EXPECT_TRUE(host.IsBalanced({true, true})) << host.BalanceReport({true, true});
        EXPECT_EQ(KIVO_MsgInspect_LiveMessages(), 0u);
        EXPECT_EQ(KIVO_MsgInspect_LiveShares(), 0u);
    }

    // Each round: the peer's two handles and the host's own call on (4, 41).
    EXPECT_EQ(host.SendsOf(14099).size(), 2u);
    EXPECT_EQ(host.SendsOf(14100).size(), 2u);
    EXPECT_EQ(host.CallsOf(refhost::Slot::GetInterface).size(), 6u);
    EXPECT_EQ(host.CallsOf(refhost::Slot::ReleaseInterface).size(), 6u);
    module.reset();
    EXPECT_TRUE(host.UnloadModule(4));
}

}  // namespace
}  // namespace broker
