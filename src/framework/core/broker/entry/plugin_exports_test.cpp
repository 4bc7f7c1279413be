// The exports in process: lifecycle and its edge cases, interface lookup,
// identity, CallFunc routing and notifications put by put.
#include "broker/plugin_exports.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "broker/data_handle_wrapper.h"
#include "broker/ids.h"
#include "framework/core/broker/core/task_manager_imp.h"
#include "framework/core/broker/entry/module_state.h"
#include "framework/core/broker/interfaces/task_manager.h"
#include "kivo_msg/kivo_msg_inspect.h"
#include "platform/platform_testing.h"
#include "refhost/reference_host.h"
#include "tests/support/in_process_module_test_fixture.h"
#include "tests/support/message_leak_check.h"
#include "tests/support/module_messages_testing.h"
#include "tests/support/sync.h"

namespace broker {
namespace {

using testing::InfoListReplyPuts;
using testing::InspectPayload;
using testing::PeerSubscribePuts;
using testing::PeerUnsubscribePuts;
using testing::PutsAre;
using testing::VersionReplyPuts;

class PluginExportsTest : public test_support::InProcessModuleTest {};

// Walks one process through a first start, a table change, two shutdowns and a new start. The
// identity exports come first because they must answer before Initialize.
TEST_F(PluginExportsTest, IdentityAndInterfacesAcrossTheLifecycle) {
    EXPECT_EQ(Plugin_Interface_GetModuleID(), 4u);
    EXPECT_EQ(Plugin_Interface_GetModuleVersion(nullptr), nullptr);
    // Sevens rather than zeros, so that the expected revision of 0 proves the field was written.
    ModuleVersion version = {7, 7, 7, 7};
    EXPECT_EQ(Plugin_Interface_GetModuleVersion(&version), &version);
    EXPECT_EQ(version.major, 3u);
    EXPECT_EQ(version.minor, 9u);
    EXPECT_EQ(version.build, 1152u);
    EXPECT_EQ(version.revision, 0u);

    ExpectNoObjects();  // before initialisation
    ASSERT_EQ(Plugin_Interface_Initialize(host.Table()), RC_SUCCESS);
    EXPECT_EQ(CurrentHostTable(), host.Table());

    ICommonPluginInterface* manager = Plugin_Interface_QueryInterface(41);
    ICommonPluginInterface* translator = Plugin_Interface_QueryInterface(42);
    ASSERT_NE(manager, nullptr);
    ASSERT_NE(translator, nullptr);
    EXPECT_NE(manager, translator);
    EXPECT_EQ(Plugin_Interface_QueryInterface(41), manager);
    EXPECT_EQ(Plugin_Interface_QueryInterface(42), translator);
    // Neighbours of 41 and 42, the peer's interface ID 21 and both ends of the value range must
    // all take the default branch of the lookup and give null.
    for (uint32_t id : {0u, 40u, 43u, 21u, 0xFFFFFFFFu}) {
        EXPECT_EQ(Plugin_Interface_QueryInterface(id), nullptr) << id;
    }
    Plugin_Interface_Release(manager);  // counts nothing
    EXPECT_EQ(Plugin_Interface_QueryInterface(41), manager);

    struct Case {
        ICommonPluginInterface* object;
        uint32_t interfaceId;
    };
    for (const Case& c : {Case{manager, 41}, Case{translator, 42}}) {
        EXPECT_EQ(c.object->GetModuleID(), 4u);
        EXPECT_EQ(c.object->GetInterfaceID(), c.interfaceId);
        EXPECT_EQ(c.object->GetModuleVersion(nullptr), nullptr);
        ModuleVersion v = {0, 0, 0, 0};
        ASSERT_EQ(c.object->GetModuleVersion(&v), &v);
        EXPECT_EQ(v.major, 3u);
        EXPECT_EQ(v.minor, 9u);
        EXPECT_EQ(v.build, 1152u);
        EXPECT_EQ(v.revision, 0u);
    }

    // A second Initialize only replaces the table.
    refhost::ReferenceHost other;
    // Initialize stores the table first and then returns early because a task manager exists, so
    // both pointers stay the same. The new table belongs to a local host and must leave g_module
    // before this test ends.
    EXPECT_EQ(Plugin_Interface_Initialize(other.Table()), RC_SUCCESS);
    EXPECT_EQ(CurrentHostTable(), other.Table());
    EXPECT_EQ(Plugin_Interface_QueryInterface(41), manager);
    EXPECT_EQ(Plugin_Interface_QueryInterface(42), translator);

    // Deletes both objects, so `manager` and `translator` dangle from here on and are neither
    // called nor compared again.
    EXPECT_EQ(Plugin_Interface_Uninitialize(), RC_SUCCESS);
    ExpectNoObjects();
    EXPECT_EQ(CurrentHostTable(), nullptr);
    ExpectNoPlatformObjects();
    EXPECT_EQ(Plugin_Interface_Uninitialize(), RC_SUCCESS);  // twice does nothing
    // Initialize and Uninitialize make no host call themselves; the peer messages come from
    // PostInitialize and PreUninitialize, which this test does not run.
    EXPECT_EQ(host.CallCount(), 0u);
    EXPECT_EQ(other.CallCount(), 0u);

    // A later Initialize builds fresh objects.
    ASSERT_EQ(Plugin_Interface_Initialize(host.Table()), RC_SUCCESS);
    // Checked against null only: the allocator may reuse the old addresses, so a comparison with
    // the earlier pointers would prove nothing.
    EXPECT_NE(Plugin_Interface_QueryInterface(41), nullptr);
    EXPECT_NE(Plugin_Interface_QueryInterface(42), nullptr);
}

TEST_F(PluginExportsTest, UninitializeBeforeInitializeDoesNothing) {
    EXPECT_EQ(Plugin_Interface_Uninitialize(), RC_SUCCESS);
    ExpectNoObjects();
    EXPECT_EQ(CurrentHostTable(), nullptr);
}

// A target that records what reaches it.
class RecordingInterface : public ICommonPluginInterface {
  public:
    uint32_t GetModuleID() override { return 77; }
    uint32_t GetInterfaceID() override { return 7; }
    ModuleVersion* GetModuleVersion(ModuleVersion* out) override { return out; }
    uint32_t CallFunc(uint32_t command, void* payload, uintptr_t extra) override {
        calls.push_back({command, payload, extra});
        // Thrown after the call is recorded, so a failing call still counts in `calls`.
        if (command == 666) throw std::runtime_error("operation failed");
        return 0x12345678u;
    }
    struct Call {
        uint32_t command;
        void* payload;
        uintptr_t extra;
    };
    std::vector<Call> calls;
};

// The module stays uninitialised until the last part: neither the null check nor the routing to a
// foreign target needs its objects.
TEST_F(PluginExportsTest, CallFuncPassesItsArgumentsOnAndRefusesANullTarget) {
    EXPECT_EQ(Plugin_Interface_CallFunc(nullptr, 34097, nullptr, 0), RC_NULL_INTERFACE);
    EXPECT_EQ(Plugin_Interface_CallFunc(nullptr, 34097, nullptr, 0), 0xE0FF0001u);

    RecordingInterface target;  // not one of the module's own objects
    int payload = 0;
    EXPECT_EQ(Plugin_Interface_CallFunc(&target, 34101, &payload, 0xABCDu), 0x12345678u);
    ASSERT_EQ(target.calls.size(), 1u);
    EXPECT_EQ(target.calls[0].command, 34101u);
    EXPECT_EQ(target.calls[0].payload, &payload);
    EXPECT_EQ(target.calls[0].extra, 0xABCDu);

    // An exception out of a foreign interface stops at the export and is
    // reported with a failure code of the module's facility.
    EXPECT_EQ(Plugin_Interface_CallFunc(&target, 666, nullptr, 0), RC_CALL_FAILED);
    // With the module uninitialised both pointers in g_module are null, so the address comparison
    // in the export finds the target foreign and gives this code instead of RC_SUCCESS.
    EXPECT_EQ(RC_CALL_FAILED, 0xE0FF0005u);
    EXPECT_EQ(target.calls.size(), 2u);

    // The module's own interfaces answer every command with success.
    ASSERT_EQ(Plugin_Interface_Initialize(host.Table()), RC_SUCCESS);
    for (uint32_t id : {41u, 42u}) {
        EXPECT_EQ(Plugin_Interface_CallFunc(Plugin_Interface_QueryInterface(id), 34096, nullptr, 0),
                  RC_SUCCESS);
    }
}

// The peer messages: sent on the calling thread, one balanced sequence each.
TEST_F(PluginExportsTest, PeerHearsOfStartAndShutdown) {
    std::vector<kivo_msg::MessageSnapshot> seen;
    std::vector<void*> outputs;
    host.RegisterInterface(2, 21, [&](uint32_t, void* input, void* output) {
        // The snapshot is taken inside the call because NotifyPeer's message is a local: once the
        // export returns, `input` points at nothing that can still be read.
        seen.push_back(InspectPayload(input));
        outputs.push_back(output);
        return refhost::kHostSuccess;
    });
    ASSERT_EQ(Plugin_Interface_Initialize(host.Table()), RC_SUCCESS);
    EXPECT_EQ(Plugin_Interface_PostInitialize(), RC_SUCCESS);
    EXPECT_EQ(Plugin_Interface_PreUninitialize(), RC_SUCCESS);

    const std::vector<refhost::CallRecord> sends = host.CallsOf(refhost::Slot::SendCommand);
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].command, 14099u);
    EXPECT_EQ(sends[1].command, 14100u);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].type, 0u);
    EXPECT_TRUE(PutsAre(seen[0], PeerSubscribePuts()));
    EXPECT_EQ(seen[1].type, 0u);
    // The shutdown message carries TAG_ID_LIST alone, one put against the three of the
    // subscription, because NotifyPeer names the translator only when asked to.
    EXPECT_TRUE(PutsAre(seen[1], PeerUnsubscribePuts()));
    EXPECT_EQ(outputs, (std::vector<void*>{nullptr, nullptr}));
    // Each message looks the peer up afresh and gives the handle back before the export returns,
    // so two messages make two lookups and nothing is cached between them.
    EXPECT_EQ(host.CallsOf(refhost::Slot::GetInterface).size(), 2u);
    EXPECT_TRUE(host.IsBalanced({true, true})) << host.BalanceReport({true, true});
    EXPECT_EQ(KIVO_MsgInspect_LiveMessages(), 0u);  // both messages released on return
}

// With no interface (2, 21) registered the lookup yields 0, so the holder's Send does nothing
// while its destructor still releases the 0.
TEST_F(PluginExportsTest, WithoutAPeerNothingIsSentAndTheZeroHandleIsReleased) {
    ASSERT_EQ(Plugin_Interface_Initialize(host.Table()), RC_SUCCESS);
    EXPECT_EQ(Plugin_Interface_PostInitialize(), RC_SUCCESS);
    EXPECT_EQ(Plugin_Interface_PreUninitialize(), RC_SUCCESS);

    const std::vector<refhost::CallRecord> calls = host.Calls();
    // Two messages of one lookup and one release each make 2 * 2 = 4 calls. Stopping on another
    // count also keeps the `i + 1` index below in range.
    ASSERT_EQ(calls.size(), 4u);
    for (size_t i = 0; i < calls.size(); i += 2) {
        EXPECT_EQ(calls[i].slot, refhost::Slot::GetInterface);
        EXPECT_EQ(calls[i].moduleId, 2u);
        EXPECT_EQ(calls[i].interfaceId, 21u);
        EXPECT_EQ(calls[i].result, 0u);
        EXPECT_EQ(calls[i + 1].slot, refhost::Slot::ReleaseInterface);
        EXPECT_EQ(calls[i + 1].handle, 0u);
    }
}

// The peer is registered, so its absence cannot explain the silence. PostInitialize stops at the
// missing translator, PreUninitialize at the null table inside NotifyPeer, and both do so again
// once Uninitialize has cleared the state.
TEST_F(PluginExportsTest, WithoutATableThePeerMessagesMakeNoHostCall) {
    host.RegisterInterface(2, 21, [](uint32_t, void*, void*) { return refhost::kHostSuccess; });
    EXPECT_EQ(Plugin_Interface_PostInitialize(), RC_SUCCESS);  // before initialisation
    EXPECT_EQ(Plugin_Interface_PreUninitialize(), RC_SUCCESS);
    ASSERT_EQ(Plugin_Interface_Initialize(host.Table()), RC_SUCCESS);
    ASSERT_EQ(Plugin_Interface_Uninitialize(), RC_SUCCESS);
    EXPECT_EQ(Plugin_Interface_PostInitialize(), RC_SUCCESS);  // after uninitialisation
    EXPECT_EQ(Plugin_Interface_PreUninitialize(), RC_SUCCESS);
    EXPECT_EQ(host.CallCount(), 0u);
}

// --- Notifications ---------------------------------------------------------

TEST_F(PluginExportsTest, VersionNotificationNestsTheVersionRecord) {
    KIVO_DataHandleWrapper reply(0u);
    EXPECT_EQ(Plugin_Interface_OnNotify(4109, nullptr, &reply), RC_SUCCESS);
    const kivo_msg::MessageSnapshot message = kivo_msg::Inspect(reply.handle);
    ASSERT_TRUE(message.valid);
    EXPECT_TRUE(message.puts.empty());
    ASSERT_EQ(message.children.size(), 1u);
    EXPECT_EQ(message.children[0].type, 65560u);
    EXPECT_TRUE(PutsAre(message.children[0], VersionReplyPuts()));
    EXPECT_TRUE(message.children[0].children.empty());
    // Only the reply holds the child: the module kept no share.
    EXPECT_EQ(KIVO_MsgInspect_LiveShares(), 1u);
    EXPECT_EQ(KIVO_MsgInspect_LiveMessages(), 2u);
}

// One reply serves both notifications, so the children add up to two with different message IDs:
// the second call appends a new entry rather than replacing or sharing the first.
TEST_F(PluginExportsTest, InformationListNotificationNestsOneEntryEachTime) {
    KIVO_DataHandleWrapper reply(0u);
    EXPECT_EQ(Plugin_Interface_OnNotify(4108, nullptr, &reply), RC_SUCCESS);
    ASSERT_EQ(Plugin_Interface_Initialize(host.Table()), RC_SUCCESS);  // the same after init
    EXPECT_EQ(Plugin_Interface_OnNotify(4108, nullptr, &reply), RC_SUCCESS);

    const kivo_msg::MessageSnapshot message = kivo_msg::Inspect(reply.handle);
    ASSERT_TRUE(message.valid);
    EXPECT_TRUE(message.puts.empty());
    ASSERT_EQ(message.children.size(), 2u);
    EXPECT_NE(message.children[0].id, message.children[1].id);
    for (const kivo_msg::MessageSnapshot& child : message.children) {
        EXPECT_EQ(child.type, 65559u);
        EXPECT_TRUE(PutsAre(child, InfoListReplyPuts()));
        for (uint32_t tag = 39; tag <= 44; ++tag) {
            EXPECT_TRUE(child.PutsUnder(tag).empty()) << tag;
        }
        const std::vector<kivo_msg::PutSnapshot> path = child.PutsUnder(45);
        ASSERT_EQ(path.size(), 1u);
        // The literal is a dot and one escaped backslash, two UTF-16 units; a stored terminator
        // would make it 3.
        EXPECT_EQ(path[0].text.size(), 2u);  // no terminator
        EXPECT_EQ(path[0].text, u".\\");
    }
    EXPECT_EQ(KIVO_MsgInspect_LiveShares(), 1u);
}

TEST_F(PluginExportsTest, OtherNotificationsAnswerWithACodeAndLeaveTheReplyAlone) {
    struct Case {
        uint32_t type;
        uint32_t result;
    };
    // Covers 4103 to 4117 except 4108 and 4109, which do write into the reply, plus both ends of
    // the value range. 4107 answers with a code of its own.
    const std::vector<Case> cases = {
        {4104, RC_SUCCESS},  {4105, RC_SUCCESS},  {4116, RC_SUCCESS},         {4107, 0x60FF0013u},
        {4106, 0xE0FF0002u}, {4103, 0xE0FF0002u}, {4117, 0xE0FF0002u},        {4110, 0xE0FF0002u},
        {4111, 0xE0FF0002u}, {4112, 0xE0FF0002u}, {4113, 0xE0FF0002u},        {4114, 0xE0FF0002u},
        {4115, 0xE0FF0002u}, {0, 0xE0FF0002u},    {0xFFFFFFFFu, 0xE0FF0002u},
    };
    KIVO_DataHandleWrapper reply(0u);
    int unused = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(Plugin_Interface_OnNotify(c.type, &unused, &reply), c.result) << c.type;
        // The same code is expected without a reply: unlike 4108 and 4109, these types do not
        // answer a null reply with RC_NULL_REPLY.
        EXPECT_EQ(Plugin_Interface_OnNotify(c.type, nullptr, nullptr), c.result) << c.type;
    }
    const kivo_msg::MessageSnapshot message = kivo_msg::Inspect(reply.handle);
    ASSERT_TRUE(message.valid);
    EXPECT_TRUE(message.puts.empty());
    EXPECT_TRUE(message.children.empty());
    // The one live message is the reply itself, so the 15 * 2 = 30 calls above left no child
    // behind.
    EXPECT_EQ(KIVO_MsgInspect_LiveMessages(), 1u);
}

TEST_F(PluginExportsTest, InformationNotificationsWithoutAReplyWriteNothing) {
    for (uint32_t type : {4108u, 4109u}) {
        EXPECT_EQ(Plugin_Interface_OnNotify(type, nullptr, nullptr), RC_NULL_REPLY) << type;
        EXPECT_EQ(KIVO_MsgInspect_LiveMessages(), 0u) << type;
    }
}

// The broker core of the initialised module.
TaskManagerImp& Core() {
    // Valid only between Initialize and Uninitialize: outside that span taskManager is null, and a
    // reference kept across Uninitialize would dangle.
    return *g_module.taskManager->Imp();
}

void SubscribeTo(uint32_t commandId, uint32_t order, uint32_t moduleId) {
    const InterfacePair pair(moduleId, 1);
    Core().Subscribe(commandId, order, &pair);
}

// Uninitialize called by a subscriber from inside an asynchronous delivery
// or a task run returns without waiting for the thread it runs on; the rest
// of the teardown still happens.
TEST_F(PluginExportsTest, UninitializeFromInsideADeliveryOrATaskRunDoesNotWaitForItself) {
    for (const bool fromTask : {false, true}) {
        SCOPED_TRACE(fromTask ? "task run on a worker" : "delivery thread");
        std::atomic<bool> returned{false};
        host.RegisterInterface(30, 1, [&](uint32_t, void*, void*) {
            // Runs on a thread the teardown would otherwise wait for; waiting here would never
            // end, `returned` would stay false and the poll below would time out.
            Plugin_Interface_Uninitialize();
            returned.store(true);
            return refhost::kHostSuccess;
        });
        ASSERT_EQ(Plugin_Interface_Initialize(host.Table()), RC_SUCCESS);
        SubscribeTo(650, 1, 30);
        if (fromTask) {
            KIVO_Task task;
            task.commandId = 650;
            Core().ScheduleTask(&task, 0);
        } else {
            KIVO_CommandRecord record;
            memset(&record, 0, sizeof(record));
            record.commandId = 650;
            // The asynchronous mode, needed so that the subscriber runs on a delivery thread and
            // not on this one.
            record.deliveryMode = 0;
            Core().DeliverCommand(&record, nullptr);
        }
        EXPECT_TRUE(test_support::WaitUntil([&] { return returned.load(); },
                                            std::chrono::milliseconds(10000)));
        // The object pointers in g_module are plain and were written on another thread; storing
        // and then loading `returned` makes those writes visible here.
        ExpectNoObjects();
        EXPECT_EQ(CurrentHostTable(), nullptr);
        // Polled rather than checked once: `returned` is set while the handler is still running,
        // and its caller gives the handle back only after the handler returns.
        EXPECT_TRUE(test_support::WaitUntil([&] { return host.IsBalanced(); },
                                            std::chrono::milliseconds(10000)))
            << host.BalanceReport();
    }
}

// Uninitialize clears the host table only once the task manager is gone: a
// task run that the pool's shutdown waits for still reaches the subscribers
// after the one that held it.
TEST_F(PluginExportsTest, TaskRunThatTheShutdownWaitsForStillReachesItsSubscribers) {
    // `entered` reports that the first subscriber is running, and `release` holds it there until
    // the shutdown has begun to wait.
    test_support::Gate entered, release;
    host.RegisterInterface(30, 1, [&](uint32_t, void*, void*) {
        entered.Open();
        release.WaitOpen();
        return refhost::kHostSuccess;
    });
    std::atomic<int> laterCalls{0};
    host.RegisterInterface(31, 1, [&](uint32_t, void*, void*) {
        ++laterCalls;
        return refhost::kHostSuccess;
    });
    ASSERT_EQ(Plugin_Interface_Initialize(host.Table()), RC_SUCCESS);
    SubscribeTo(651, 1, 30);
    SubscribeTo(651, 2, 31);
    KIVO_Task task;
    task.commandId = 651;
    Core().ScheduleTask(&task, 0);
    // Without this wait Uninitialize might begin before the run does, and the shutdown would have
    // no run to wait for.
    ASSERT_TRUE(entered.WaitOpen());

    // Needs its own thread: Uninitialize blocks until the held run ends, and the run ends only
    // when this thread opens `release`.
    std::thread uninitializer([] { Plugin_Interface_Uninitialize(); });
    // The scheduler thread has ended: the pool's shutdown waits for the run.
    ASSERT_TRUE(test_support::WaitUntil([] { return platform::testing::LiveThreads() == 0; },
                                        std::chrono::milliseconds(10000)));
    // Uninitialize is now inside the task manager's destruction with the table still set. Had it
    // cleared the table first, the run would find no host for module 31 and `laterCalls` would
    // stay 0.
    release.Open();
    uninitializer.join();
    EXPECT_EQ(laterCalls.load(), 1);
}

}  // namespace
}  // namespace broker
