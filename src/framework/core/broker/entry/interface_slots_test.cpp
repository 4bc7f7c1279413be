// The interfaces of broker.dll as a module built by the platform's usual
// compiler uses them: no C++ declarations, only a table of plain function
// pointers read from the object's first word and called by slot index, with
// the thiscall convention (this in ECX, the callee pops the arguments). Slot
// 0 destroys (flags bit 0: free the memory) and returns the object; slots 1
// to 4 are GetModuleID, GetInterfaceID, GetModuleVersion and CallFunc.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "broker/common_plugin_interface.h"
#include "broker/data_handle_wrapper.h"
#include "broker/ids.h"
#include "broker/records.h"
#include "refhost/reference_host.h"
#include "tests/support/message_leak_check.h"

namespace broker {
namespace {

#define FOREIGN_THISCALL __attribute__((thiscall))

// The foreign module's view of one interface object.
struct ForeignTable {
    void*(FOREIGN_THISCALL* destroy)(void* self, unsigned int flags);
    uint32_t(FOREIGN_THISCALL* getModuleId)(void* self);
    uint32_t(FOREIGN_THISCALL* getInterfaceId)(void* self);
    ModuleVersion*(FOREIGN_THISCALL* getModuleVersion)(void* self, ModuleVersion* out);
    uint32_t(FOREIGN_THISCALL* callFunc)(void* self, uint32_t command, void* payload,
                                         uintptr_t extra);
};

const ForeignTable& TableOf(void* object) {
    return **static_cast<const ForeignTable* const*>(object);
}

class InterfaceSlotsTest : public kivo_msg::testing::MessageLeakCheck {};

TEST_F(InterfaceSlotsTest, EverySlotOfBothInterfacesAnswersByIndex) {
    refhost::ReferenceHost host;
    std::vector<uint32_t> delivered;  // written on the calling thread (synchronous delivery)
    host.RegisterInterface(7, 1, [&delivered](uint32_t command, void*, void*) {
        delivered.push_back(command);
        return refhost::kHostSuccess;
    });
    std::string error;
    std::shared_ptr<refhost::LoadedModule> module = host.LoadModule(BROKER_MODULE_PATH, &error);
    ASSERT_NE(module, nullptr) << error;
    ASSERT_EQ(module->Initialize(host.Table()), RC_SUCCESS);

    for (uint32_t interfaceId : {41u, 42u}) {
        SCOPED_TRACE(interfaceId);
        void* object = module->QueryInterface(interfaceId);
        ASSERT_NE(object, nullptr);
        const ForeignTable& slots = TableOf(object);
        EXPECT_EQ(slots.getModuleId(object), 4u);
        EXPECT_EQ(slots.getInterfaceId(object), interfaceId);
        ModuleVersion version = {0, 0, 0, 0};
        EXPECT_EQ(slots.getModuleVersion(object, &version), &version);
        EXPECT_EQ(version.major, 3u);
        EXPECT_EQ(version.minor, 9u);
        EXPECT_EQ(version.build, 1152u);
        EXPECT_EQ(version.revision, 0u);
        EXPECT_EQ(slots.getModuleVersion(object, nullptr), nullptr);
        // A command outside both interfaces does nothing.
        EXPECT_EQ(slots.callFunc(object, 34096, nullptr, 0), RC_SUCCESS);
    }

    // CallFunc's three arguments arrive whole: subscribe module 7 /
    // interface 1 to command 500, deliver a record synchronously, unsubscribe.
    void* manager = module->QueryInterface(41);
    const ForeignTable& slots = TableOf(manager);
    {
        KIVO_DataHandleWrapper subscription(0u);
        KIVO_Msg_PutInt32(subscription.handle, TAG_ID_LIST, 500);
        KIVO_Msg_PutInt32(subscription.handle, TAG_MODULE_ID, 7);
        KIVO_Msg_PutInt32(subscription.handle, TAG_INTERFACE_ID, 1);
        EXPECT_EQ(slots.callFunc(manager, CMD_SUBSCRIBE, &subscription, 0), RC_SUCCESS);
        KIVO_CommandRecord record;
        memset(&record, 0, sizeof(record));
        record.commandId = 500;
        record.deliveryMode = 1;
        EXPECT_EQ(slots.callFunc(manager, CMD_DELIVER_COMMAND, &record, 0), RC_SUCCESS);
        EXPECT_EQ(delivered, std::vector<uint32_t>{500u});
        EXPECT_EQ(slots.callFunc(manager, CMD_UNSUBSCRIBE, &subscription, 0), RC_SUCCESS);
    }
    ASSERT_EQ(module->Uninitialize(), RC_SUCCESS);
}

// An interface object of its own, to watch what slot 0 does.
class Probe final : public ICommonPluginInterface {
  public:
    explicit Probe(int* destroyed) : destroyed_(destroyed) {}
    ~Probe() override { ++*destroyed_; }
    uint32_t GetModuleID() override { return 4; }
    uint32_t GetInterfaceID() override { return 99; }
    ModuleVersion* GetModuleVersion(ModuleVersion* out) override { return out; }
    uint32_t CallFunc(uint32_t, void*, uintptr_t) override { return RC_SUCCESS; }

    static void operator delete(void* memory) {
        ++freed;
        ::operator delete(memory);
    }
    static int freed;

  private:
    int* destroyed_;
};
int Probe::freed = 0;

TEST_F(InterfaceSlotsTest, SlotZeroDestroysAndFreesOnlyWhenAsked) {
    int destroyed = 0;
    Probe::freed = 0;

    // Flags 0: destroy in place, keep the memory.
    alignas(Probe) unsigned char storage[sizeof(Probe)];
    void* inPlace = new (storage) Probe(&destroyed);
    EXPECT_EQ(TableOf(inPlace).getInterfaceId(inPlace), 99u);
    EXPECT_EQ(TableOf(inPlace).destroy(inPlace, 0), inPlace);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(Probe::freed, 0);

    // Flags 1: destroy and free, through the class's own deallocation.
    void* onHeap = static_cast<ICommonPluginInterface*>(new Probe(&destroyed));
    TableOf(onHeap).destroy(onHeap, 1);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(Probe::freed, 1);
}

}  // namespace
}  // namespace broker
