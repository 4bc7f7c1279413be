// The fixture of the task tests: a broker core on the platform's manual
// clock (timers fire only when a test moves the clock), the reference host
// as the module's host, recording subscribers per command ID, and gates to
// hold the scheduler thread after a wake-up or the workers inside a run.
// Every test ends with the message leak check. Test code only.
#ifndef TESTS_SUPPORT_TASK_CORE_TEST_FIXTURE_H_
#define TESTS_SUPPORT_TASK_CORE_TEST_FIXTURE_H_

#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "broker/records.h"
#include "framework/core/broker/core/task_manager_imp.h"
#include "framework/core/broker/core/test_hooks.h"
#include "framework/core/broker/entry/module_state.h"
#include "framework/core/broker/pool/test_hooks.h"
#include "platform/platform_testing.h"
#include "refhost/recording_subscriber.h"
#include "refhost/reference_host.h"
#include "tests/support/message_leak_check.h"
#include "tests/support/sync.h"

namespace broker {
namespace test_support {

constexpr int64_t kStart = 133000000000000000;  // a file time in 2022
constexpr int64_t kSecond = 10000000;
constexpr int64_t kHour = 3600 * kSecond;
constexpr uint32_t kSubscriberModule = 7;
constexpr std::chrono::milliseconds kWait = kGenerousWait;

// A stored task as the enumeration shows it.
struct Stored {
    uint32_t commandId;
    uint8_t tag;  // body[0]
    int64_t dueTime;
    bool operator==(const Stored& other) const {
        return commandId == other.commandId && tag == other.tag && dueTime == other.dueTime;
    }
};

inline uint8_t CollectStored(KIVO_TaskEntry* entry, uintptr_t context) {
    reinterpret_cast<std::vector<Stored>*>(context)->push_back(
        {entry->task.commandId, entry->task.body[0], entry->task.dueTime});
    return 1;
}

// The gate the scheduler thread passes after each wake-up, while a test
// holds wake-ups (TaskCoreTest::HoldWakeUps).
inline std::atomic<Gate*> g_wakeGate{nullptr};
inline void PassWakeGate() {
    if (Gate* gate = g_wakeGate.load()) gate->Pass();
}

// Wake-ups held one at a time (TaskCoreTest::HoldEachWakeUp): the n-th
// wake-up from then on waits at the n-th gate; later ones pass.
constexpr int kHeldWakeUps = 8;
inline std::atomic<Gate*> g_wakeGates{nullptr};
inline std::atomic<int> g_wakeUps{0};
inline void PassNextWakeGate() {
    const int n = g_wakeUps.fetch_add(1);
    Gate* gates = g_wakeGates.load();
    if (gates != nullptr && n < kHeldWakeUps) gates[n].Pass();
}

// The gate the scheduler thread passes after each scan, while a test holds
// it there (TaskCoreTest::HoldAfterScans).
inline std::atomic<Gate*> g_scannedGate{nullptr};
inline void PassScannedGate() {
    if (Gate* gate = g_scannedGate.load()) gate->Pass();
}

// The scheduler thread is blocked in its wait with nothing signalled: every
// wake-up asked for so far has been served. (No other thread of a task core
// test waits on the platform's objects.)
inline bool SchedulerIdle() {
    return platform::testing::WaitingThreads() == 1;
}

class TaskCoreTest : public kivo_msg::testing::MessageLeakCheck {
  protected:
    void SetUp() override {
        platform::testing::UseManualClock(kStart);
        g_module.hostTable.store(host.Table());
        core.reset(new TaskManagerImp(g_module.hostPort));
    }

    void TearDown() override {
        wakeGate.Open();
        for (Gate& gate : wakeGates) gate.Open();
        scannedGate.Open();
        workersGate.Open();
        core.reset();
        test_hooks::schedulerWakeHook.store(nullptr);
        test_hooks::schedulerScannedHook.store(nullptr);
        pool::test_hooks::scheduleAllRefusals.store(0);
        g_wakeGate.store(nullptr);
        g_wakeGates.store(nullptr);
        g_scannedGate.store(nullptr);
        g_module.hostTable.store(nullptr);
        platform::testing::UseSystemClock();
        MessageLeakCheck::TearDown();
    }

    // A subscriber of `command` (order key 10) that keeps a copy of every
    // task record it gets.
    refhost::RecordingSubscriber& Subscriber(uint32_t command) {
        auto found = subscribers.find(command);
        if (found != subscribers.end()) return found->second;
        refhost::RecordingSubscriber& added =
            subscribers.emplace(command, refhost::RecordingSubscriber(sizeof(KIVO_Task)))
                .first->second;
        const uint32_t interfaceId = 100 + command;
        host.RegisterInterface(kSubscriberModule, interfaceId, added.AsHandler());
        const InterfacePair pair(kSubscriberModule, interfaceId);
        core->Subscribe(command, 10, &pair);
        return added;
    }

    // Tags (body[0]) of the records that `command`'s subscriber received, in
    // the order of arrival.
    std::vector<uint8_t> Tags(uint32_t command) {
        std::vector<uint8_t> tags;
        for (const auto& delivery : Subscriber(command).Deliveries()) {
            tags.push_back(delivery.inputCopy.at(0));
        }
        return tags;
    }

    // The same, sorted: tasks of one wake-up run side by side on the workers.
    std::vector<uint8_t> SortedTags(uint32_t command) {
        std::vector<uint8_t> tags = Tags(command);
        std::sort(tags.begin(), tags.end());
        return tags;
    }

    // Ten immediate runs of `blockingId` hold all ten workers in workersGate
    // until the test opens it; `returned` counts the runs that got through.
    // Returns once all ten are inside.
    void OccupyEveryWorker(uint32_t blockingId, std::atomic<int>& returned) {
        host.RegisterInterface(kSubscriberModule, 1, [&](uint32_t, void*, void*) -> uint32_t {
            workersGate.Pass();
            ++returned;
            return 0;
        });
        const InterfacePair blocker(kSubscriberModule, 1);
        core->Subscribe(blockingId, 10, &blocker);
        for (int i = 0; i < 10; ++i) Schedule(blockingId, 0, static_cast<uint8_t>(i));
        ASSERT_TRUE(workersGate.WaitArrived(10));
    }

    void Schedule(uint32_t command, int64_t dueTime, uint8_t tag = 0) {
        KIVO_Task task;
        task.commandId = command;
        task.dueTime = dueTime;
        task.body[0] = tag;
        core->ScheduleTask(&task, 0);
    }

    // The table as the enumeration shows it; waits for a scan under way.
    std::vector<Stored> StoredTasks() {
        std::vector<Stored> stored;
        core->EnumerateTasks(&CollectStored, reinterpret_cast<uintptr_t>(&stored));
        return stored;
    }

    // Tags of the stored tasks in table order.
    std::vector<uint8_t> StoredTags() {
        std::vector<uint8_t> tags;
        for (const Stored& stored : StoredTasks()) tags.push_back(stored.tag);
        return tags;
    }

    // From now on the scheduler thread stops at wakeGate after each wake-up.
    void HoldWakeUps() {
        g_wakeGate.store(&wakeGate);
        test_hooks::schedulerWakeHook.store(&PassWakeGate);
    }

    // From now on the n-th wake-up stops at wakeGates[n] (before its scan).
    void HoldEachWakeUp() {
        g_wakeUps.store(0);
        g_wakeGates.store(wakeGates);
        test_hooks::schedulerWakeHook.store(&PassNextWakeGate);
    }

    // From now on wake-ups are not held any more.
    void LetWakeUpsPass() { g_wakeGates.store(nullptr); }

    // From now on the scheduler thread stops at scannedGate after each scan.
    void HoldAfterScans() {
        g_scannedGate.store(&scannedGate);
        test_hooks::schedulerScannedHook.store(&PassScannedGate);
    }

    refhost::ReferenceHost host;
    std::map<uint32_t, refhost::RecordingSubscriber> subscribers;
    Gate wakeGate;
    Gate wakeGates[kHeldWakeUps];
    Gate scannedGate;
    // Subscribers that hold their worker wait here; opened before the core goes.
    Gate workersGate;
    std::unique_ptr<TaskManagerImp> core;
};

}  // namespace test_support
}  // namespace broker

#endif  // TESTS_SUPPORT_TASK_CORE_TEST_FIXTURE_H_
