// The core's way out to the host: every subscriber call of a delivery or a
// task run goes through the HostPort that the core was handed, in order-key
// order, and the reply area and the run argument travel through it. The test
// links the core alone: the module's state (entry/) is not there at all.
#include "framework/core/broker/core/host_port.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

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

// Records every call; writes kWritten into the first byte of a synchronous
// delivery's reply area.
class RecordingPort final : public HostPort {
  public:
    void Send(uint32_t moduleId, uint32_t interfaceId, uint32_t commandId, void* input,
              void* output) override {
        // Both records carry the command ID at the same offset.
        const uint32_t inputCommandId =
            input != nullptr ? static_cast<const KIVO_CommandRecord*>(input)->commandId : 0;
        std::lock_guard<std::mutex> hold(lock_);
        calls_.push_back({moduleId, interfaceId, commandId, inputCommandId, output});
        if (writeReplies && output != nullptr) *static_cast<uint8_t*>(output) = kWritten;
    }

    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> hold(lock_);
        return calls_;
    }

    bool writeReplies = false;  // set before the core's threads see the port

  private:
    std::mutex lock_;
    std::vector<Call> calls_;
};

class HostPortTest : public kivo_msg::testing::MessageLeakCheck {
  protected:
    void SetUp() override {
        core.reset(new TaskManagerImp(port));
        // Subscribed against the order of their keys: (21, 1) first, (20, 1) last.
        const InterfacePair last(20, 1), first(21, 1), middle(22, 1);
        core->Subscribe(kCommand, 30, &last);
        core->Subscribe(kCommand, 10, &first);
        core->Subscribe(kCommand, 20, &middle);
    }
    void TearDown() override {
        core.reset();
        MessageLeakCheck::TearDown();
    }

    static std::vector<uint32_t> Modules(const std::vector<Call>& calls) {
        std::vector<uint32_t> modules;
        for (const Call& call : calls) modules.push_back(call.moduleId);
        return modules;
    }

    RecordingPort port;
    std::unique_ptr<TaskManagerImp> core;
};

TEST_F(HostPortTest, SynchronousDeliveryGoesOutThroughThePortAndItsReplyComesBack) {
    port.writeReplies = true;
    KIVO_CommandRecord record;
    memset(&record, 0, sizeof(record));
    record.commandId = kCommand;
    record.deliveryMode = 1;
    uint8_t reply[kReplyAreaSize] = {};

    core->DeliverCommand(&record, reply);

    const std::vector<Call> calls = port.Calls();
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
    ASSERT_TRUE(test_support::WaitUntil([&] { return port.Calls().size() == 3; }));
    EXPECT_EQ(Modules(port.Calls()), (std::vector<uint32_t>{21, 22, 20}));

    const uintptr_t runArgument = 0x1234;
    {
        KIVO_Task task;
        task.commandId = kCommand;
        core->ScheduleTask(&task, runArgument);
    }
    ASSERT_TRUE(test_support::WaitUntil([&] { return port.Calls().size() == 6; }));
    const std::vector<Call> calls = port.Calls();
    const std::vector<Call> run(calls.begin() + 3, calls.end());
    EXPECT_EQ(Modules(run), (std::vector<uint32_t>{21, 22, 20}));
    for (const Call& call : run) {
        EXPECT_EQ(call.commandId, kCommand);
        EXPECT_EQ(call.inputCommandId, kCommand);
        EXPECT_EQ(call.output, reinterpret_cast<void*>(runArgument));
    }
}

}  // namespace
}  // namespace broker
