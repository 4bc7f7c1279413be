// The core's way out to the host: every subscriber call of a delivery or a
// task run goes through the HostPort that the core was handed, to the table
// that the port's source holds at that moment, in order-key order, one
// handle each; the reply area and the run argument travel through it. The
// test links the core alone: the module's state (entry/) is not there at all.
#include "framework/core/broker/core/host_port.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "broker/records.h"
#include "framework/core/broker/core/command_delivery.h"
#include "framework/core/broker/core/task_manager_imp.h"
#include "tests/support/message_leak_check.h"
#include "tests/support/sync.h"

namespace broker {
namespace {

constexpr uint32_t kCommand = 500;
constexpr uint8_t kWritten = 0x5A;  // what the port writes into an output area

struct Call {
    uint32_t moduleId;
    uint32_t interfaceId;
    uint32_t commandId;
    uint32_t inputCommandId;  // the command ID in the record passed as input
    void* output;
};

// A host services table of the test's own: every interface exists (its
// handle is module * 1000 + interface), every command is recorded, and a
// synchronous delivery's reply area gets kWritten in its first byte. Counts
// the handles given and given back.
class RecordingTable {
  public:
    RecordingTable() {
        face_.table.GetInterface = &GetInterface;
        face_.table.ReleaseInterface = &ReleaseInterface;
        face_.table.SendCommand = &SendCommand;
        face_.self = this;
    }
    RecordingTable(const RecordingTable&) = delete;
    RecordingTable& operator=(const RecordingTable&) = delete;
    HostServicesTable* Table() { return &face_.table; }

    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> hold(lock_);
        return calls_;
    }
    int HeldHandles() {
        std::lock_guard<std::mutex> hold(lock_);
        return held_;
    }

    bool writeReplies = false;  // set before the core's threads see the table

  private:
    // The table the host's functions get, with the way back to its owner.
    struct Face {
        HostServicesTable table;  // first: a Face's address is its table's
        RecordingTable* self;
    };
    static RecordingTable& Of(HostServicesTable* table) {
        return *reinterpret_cast<Face*>(table)->self;
    }
    static uint32_t GetInterface(HostServicesTable* table, uint32_t moduleId,
                                 uint32_t interfaceId) {
        RecordingTable& self = Of(table);
        std::lock_guard<std::mutex> hold(self.lock_);
        ++self.held_;
        return moduleId * 1000 + interfaceId;
    }
    static uint32_t ReleaseInterface(HostServicesTable* table, uint32_t) {
        RecordingTable& self = Of(table);
        std::lock_guard<std::mutex> hold(self.lock_);
        --self.held_;
        return 0;
    }
    static uint32_t SendCommand(HostServicesTable* table, uint32_t handle, uint32_t command,
                                void* input, void* output) {
        RecordingTable& self = Of(table);
        // Both records carry the command ID at the same offset.
        const uint32_t inputCommandId =
            input != nullptr ? static_cast<const KIVO_CommandRecord*>(input)->commandId : 0;
        std::lock_guard<std::mutex> hold(self.lock_);
        self.calls_.push_back({handle / 1000, handle % 1000, command, inputCommandId, output});
        if (self.writeReplies && output != nullptr) *static_cast<uint8_t*>(output) = kWritten;
        return 0;
    }

    Face face_;
    std::mutex lock_;
    std::vector<Call> calls_;
    int held_ = 0;
};

class HostPortTest : public kivo_msg::testing::MessageLeakCheck {
  protected:
    void SetUp() override {
        source.store(host.Table());
        core.reset(new TaskManagerImp(port));
        // Subscribed against the order of their keys: (21, 1) first, (20, 1) last.
        const InterfacePair last(20, 1), first(21, 1), middle(22, 1);
        core->Subscribe(kCommand, 30, &last);
        core->Subscribe(kCommand, 10, &first);
        core->Subscribe(kCommand, 20, &middle);
    }
    void TearDown() override {
        core.reset();
        EXPECT_EQ(host.HeldHandles(), 0);
        MessageLeakCheck::TearDown();
    }

    static std::vector<uint32_t> Modules(const std::vector<Call>& calls) {
        std::vector<uint32_t> modules;
        for (const Call& call : calls) modules.push_back(call.moduleId);
        return modules;
    }

    RecordingTable host;
    std::atomic<HostServicesTable*> source{nullptr};
    HostPort port{source};
    std::unique_ptr<TaskManagerImp> core;
};

TEST_F(HostPortTest, SynchronousDeliveryGoesOutThroughThePortAndItsReplyComesBack) {
    host.writeReplies = true;
    KIVO_CommandRecord record;
    memset(&record, 0, sizeof(record));
    record.commandId = kCommand;
    record.deliveryMode = 1;
    uint8_t reply[kReplyAreaSize] = {};

    core->DeliverCommand(&record, reply);

    const std::vector<Call> calls = host.Calls();
    EXPECT_EQ(Modules(calls), (std::vector<uint32_t>{21, 22, 20}));
    for (const Call& call : calls) {
        EXPECT_EQ(call.interfaceId, 1u);
        EXPECT_EQ(call.commandId, kCommand);
        EXPECT_EQ(call.inputCommandId, kCommand);
        EXPECT_NE(call.output, nullptr);
    }
    EXPECT_EQ(reply[0], kWritten);
}

TEST_F(HostPortTest, AsynchronousDeliveryAndTaskRunGoOutThroughThePort) {
    KIVO_CommandRecord record;
    memset(&record, 0, sizeof(record));
    record.commandId = kCommand;
    record.deliveryMode = 0;
    core->DeliverCommand(&record, nullptr);
    ASSERT_TRUE(test_support::WaitUntil([&] { return host.Calls().size() == 3; }));
    EXPECT_EQ(Modules(host.Calls()), (std::vector<uint32_t>{21, 22, 20}));

    const uintptr_t runArgument = 0x1234;
    {
        KIVO_Task task;
        task.commandId = kCommand;
        core->ScheduleTask(&task, runArgument);
    }
    ASSERT_TRUE(test_support::WaitUntil([&] { return host.Calls().size() == 6; }));
    const std::vector<Call> calls = host.Calls();
    const std::vector<Call> run(calls.begin() + 3, calls.end());
    EXPECT_EQ(Modules(run), (std::vector<uint32_t>{21, 22, 20}));
    for (const Call& call : run) {
        EXPECT_EQ(call.commandId, kCommand);
        EXPECT_EQ(call.inputCommandId, kCommand);
        EXPECT_EQ(call.output, reinterpret_cast<void*>(runArgument));
    }
}

TEST_F(HostPortTest, WithoutATableNothingGoesOutAndTheTableOfTheMomentIsUsed) {
    KIVO_CommandRecord record;
    memset(&record, 0, sizeof(record));
    record.commandId = kCommand;
    record.deliveryMode = 1;
    source.store(nullptr);
    core->DeliverCommand(&record, nullptr);
    EXPECT_TRUE(host.Calls().empty());

    RecordingTable other;
    source.store(other.Table());
    core->DeliverCommand(&record, nullptr);
    EXPECT_TRUE(host.Calls().empty());
    EXPECT_EQ(Modules(other.Calls()), (std::vector<uint32_t>{21, 22, 20}));
    EXPECT_EQ(other.HeldHandles(), 0);
}

}  // namespace
}  // namespace broker
