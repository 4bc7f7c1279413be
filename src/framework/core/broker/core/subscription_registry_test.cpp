// The subscription registry of the broker core: order keys and the calling
// order, reference counts, the overwrite of another interface under the same
// key, unsubscriptions that do not match, and copies of unknown command IDs.
// Deliveries go through the reference host, so the calling order is the one
// the host saw.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "broker/records.h"
#include "framework/core/broker/core/task_manager_imp.h"
#include "framework/core/broker/core/test_hooks.h"
#include "framework/core/broker/entry/module_state.h"
#include "refhost/recording_subscriber.h"
#include "refhost/reference_host.h"
#include "tests/support/allocation_refusal_testing.h"
#include "tests/support/message_leak_check.h"

namespace broker {
namespace {

constexpr uint32_t kCommand = 500;

struct Expected {
    uint32_t order;
    uint32_t moduleId;
    uint32_t interfaceId;
    uint32_t refCount;
};

class SubscriptionRegistryTest : public kivo_msg::testing::MessageLeakCheck {
  protected:
    void SetUp() override {
        g_module.hostTable.store(host.Table());
        core.reset(new TaskManagerImp(g_module.hostPort));
    }

    void TearDown() override {
        core.reset();
        g_module.hostTable.store(nullptr);
        EXPECT_TRUE(host.IsBalanced()) << host.BalanceReport();
        MessageLeakCheck::TearDown();
    }

    void Subscribe(uint32_t order, uint32_t moduleId, uint32_t interfaceId,
                   uint32_t commandId = kCommand) {
        const InterfacePair pair(moduleId, interfaceId);
        core->Subscribe(commandId, order, &pair);
    }

    void Unsubscribe(uint32_t order, uint32_t moduleId, uint32_t interfaceId,
                     uint32_t commandId = kCommand) {
        const InterfacePair pair(moduleId, interfaceId);
        core->Unsubscribe(commandId, order, &pair);
    }

    // The command ID's subscribers as the registry holds them, ascending.
    std::vector<Expected> Snapshot(uint32_t commandId = kCommand) {
        SubscriberList list;
        core->CopySubscribers(commandId, list);
        std::vector<Expected> result;
        for (const SubscriberList::value_type& item : list) {
            result.push_back(
                {item.first, item.second.moduleId, item.second.interfaceId, item.second.refCount});
        }
        return result;
    }

    // A registered interface that records what it receives.
    refhost::RecordingSubscriber& Listen(uint32_t moduleId, uint32_t interfaceId) {
        subscribers.push_back(std::make_shared<refhost::RecordingSubscriber>());
        host.RegisterInterface(moduleId, interfaceId, subscribers.back()->AsHandler());
        return *subscribers.back();
    }

    // One synchronous delivery of kCommand; returns the (module, interface)
    // of every SendCommand in the order they were made.
    std::vector<InterfacePair> DeliverOnce() {
        host.ClearCalls();
        KIVO_CommandRecord record;
        memset(&record, 0, sizeof(record));
        record.commandId = kCommand;
        record.deliveryMode = 1;
        core->DeliverCommand(&record, nullptr);
        std::vector<InterfacePair> sends;
        for (const refhost::CallRecord& call : host.SendsOf(kCommand)) {
            sends.emplace_back(call.moduleId, call.interfaceId);
        }
        return sends;
    }

    refhost::ReferenceHost host;
    std::vector<std::shared_ptr<refhost::RecordingSubscriber>> subscribers;
    std::unique_ptr<TaskManagerImp> core;
};

bool operator==(const Expected& a, const Expected& b) {
    return a.order == b.order && a.moduleId == b.moduleId && a.interfaceId == b.interfaceId &&
           a.refCount == b.refCount;
}

void PrintTo(const Expected& e, std::ostream* out) {
    *out << "{order " << e.order << ", " << e.moduleId << "/" << e.interfaceId << ", count "
         << e.refCount << "}";
}

TEST_F(SubscriptionRegistryTest, SubscribersAreCalledInAscendingUnsignedOrderKeyOrder) {
    for (uint32_t module : {10u, 11u, 12u, 13u, 14u}) Listen(module, 1);
    Subscribe(10, 10, 1);
    Subscribe(9999, 11, 1);
    Subscribe(5, 12, 1);
    Subscribe(4294967295u, 13, 1);
    Subscribe(0, 14, 1);

    const std::vector<InterfacePair> expected = {{14, 1}, {12, 1}, {10, 1}, {11, 1}, {13, 1}};
    EXPECT_EQ(DeliverOnce(), expected);
    EXPECT_EQ(Snapshot().back(), (Expected{4294967295u, 13, 1, 1}));
}

TEST_F(SubscriptionRegistryTest, ReferenceCountsAddUpAndEachEntryIsCalledOnce) {
    Listen(7, 1);
    Subscribe(9999, 7, 1);
    Subscribe(9999, 7, 1);
    Subscribe(9999, 7, 1);
    EXPECT_EQ(Snapshot(), (std::vector<Expected>{{9999, 7, 1, 3}}));
    EXPECT_EQ(DeliverOnce().size(), 1u);

    Unsubscribe(9999, 7, 1);
    Unsubscribe(9999, 7, 1);
    EXPECT_EQ(Snapshot(), (std::vector<Expected>{{9999, 7, 1, 1}}));
    EXPECT_EQ(DeliverOnce().size(), 1u);

    Unsubscribe(9999, 7, 1);
    EXPECT_TRUE(Snapshot().empty());
    EXPECT_TRUE(DeliverOnce().empty());
}

TEST_F(SubscriptionRegistryTest, OneInterfaceUnderTwoOrderKeysIsTwoSubscribers) {
    Listen(7, 1);
    Subscribe(5, 7, 1);
    Subscribe(9999, 7, 1);
    EXPECT_EQ(DeliverOnce(), (std::vector<InterfacePair>{{7, 1}, {7, 1}}));

    Unsubscribe(9999, 7, 1);
    EXPECT_EQ(Snapshot(), (std::vector<Expected>{{5, 7, 1, 1}}));
    EXPECT_EQ(DeliverOnce().size(), 1u);
}

TEST_F(SubscriptionRegistryTest, AnotherInterfaceUnderTheSameKeyReplacesTheSubscriber) {
    Listen(7, 1);
    Listen(8, 2);
    Subscribe(9999, 7, 1);
    Subscribe(9999, 7, 1);  // count 2, dropped all the same
    Subscribe(9999, 8, 2);
    EXPECT_EQ(Snapshot(), (std::vector<Expected>{{9999, 8, 2, 1}}));
    EXPECT_EQ(DeliverOnce(), (std::vector<InterfacePair>{{8, 2}}));

    Unsubscribe(9999, 7, 1);
    EXPECT_EQ(Snapshot(), (std::vector<Expected>{{9999, 8, 2, 1}}));

    // The same module with another interface replaces it too.
    Listen(8, 3);
    Subscribe(9999, 8, 3);
    EXPECT_EQ(Snapshot(), (std::vector<Expected>{{9999, 8, 3, 1}}));
    EXPECT_EQ(DeliverOnce(), (std::vector<InterfacePair>{{8, 3}}));
    Unsubscribe(9999, 8, 2);
    EXPECT_EQ(Snapshot(), (std::vector<Expected>{{9999, 8, 3, 1}}));
    Unsubscribe(9999, 8, 3);
    EXPECT_TRUE(Snapshot().empty());
}

// A subscribe whose allocation is refused throws and may leave the command
// ID's list empty; an unsubscribe of that command ID then removes the list.
TEST_F(SubscriptionRegistryTest, UnsubscribeRemovesTheEmptyListThatAFailedSubscribeLeft) {
    for (long n = 1;; ++n) {
        SCOPED_TRACE(n);
        testing::RefuseAllocation(n);
        bool threw = false;
        try {
            Subscribe(10, 7, 1);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const bool refused = testing::StopRefusingAllocations();
        EXPECT_EQ(threw, refused);
        Unsubscribe(10, 7, 1);
        EXPECT_TRUE(Snapshot().empty());
        EXPECT_EQ(core->CommandIdCount(), 0u);
        if (!refused) break;
    }
}

TEST_F(SubscriptionRegistryTest, UnsubscribeThatDoesNotMatchChangesNothing) {
    Subscribe(10, 7, 1);
    Subscribe(20, 7, 1, kCommand + 1);
    const std::vector<Expected> before = Snapshot();

    struct Case {
        const char* what;
        uint32_t commandId, order, moduleId, interfaceId;
    };
    const Case cases[] = {
        {"another order key", kCommand, 9999, 7, 1},
        {"another module", kCommand, 10, 8, 1},
        {"another interface", kCommand, 10, 7, 2},
        {"a command ID never subscribed", kCommand + 2, 10, 7, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Unsubscribe(c.order, c.moduleId, c.interfaceId, c.commandId);
        EXPECT_EQ(Snapshot(), before);
        EXPECT_EQ(Snapshot(kCommand + 1), (std::vector<Expected>{{20, 7, 1, 1}}));
        EXPECT_TRUE(Snapshot(kCommand + 2).empty());
    }
}

TEST_F(SubscriptionRegistryTest, CopiesAreSnapshotsAndAnUnknownCommandIdCopiesEmpty) {
    EXPECT_TRUE(Snapshot(777).empty());
    EXPECT_TRUE(DeliverOnce().empty());

    // The copy belongs to the caller: later changes do not reach it.
    Subscribe(1, 7, 1);
    SubscriberList copy;
    core->CopySubscribers(kCommand, copy);
    Subscribe(2, 8, 1);
    Unsubscribe(1, 7, 1);
    ASSERT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy.begin()->first, 1u);
    EXPECT_EQ(copy.begin()->second.moduleId, 7u);
}

// The straightforward registry: an ordered map of ordered maps, changed in
// place. The registry must behave exactly like it.
class ModelRegistry {
  public:
    void Subscribe(uint32_t commandId, uint32_t order, uint32_t moduleId, uint32_t interfaceId) {
        auto command = registry.find(commandId);
        if (command != registry.end()) {
            auto entry = command->second.find(order);
            if (entry != command->second.end() && entry->second.moduleId == moduleId &&
                entry->second.interfaceId == interfaceId) {
                ++entry->second.refCount;
                return;
            }
        }
        registry[commandId][order] = SubscriberEntry{moduleId, interfaceId, 1};
    }
    void Unsubscribe(uint32_t commandId, uint32_t order, uint32_t moduleId, uint32_t interfaceId) {
        auto command = registry.find(commandId);
        if (command == registry.end()) return;
        auto entry = command->second.find(order);
        if (entry != command->second.end() && entry->second.moduleId == moduleId &&
            entry->second.interfaceId == interfaceId) {
            if (--entry->second.refCount == 0) command->second.erase(entry);
        }
        if (command->second.empty()) registry.erase(command);
    }
    std::vector<Expected> Snapshot(uint32_t commandId) const {
        std::vector<Expected> result;
        auto command = registry.find(commandId);
        if (command == registry.end()) return result;
        for (const auto& item : command->second) {
            result.push_back(
                {item.first, item.second.moduleId, item.second.interfaceId, item.second.refCount});
        }
        return result;
    }
    size_t CommandIdCount() const { return registry.size(); }

  private:
    std::map<uint32_t, std::map<uint32_t, SubscriberEntry>> registry;
};

// The same random sequences of subscriptions and unsubscriptions against the
// registry and the model: after every step both hold the same subscribers,
// counts and command IDs, and a delivery calls them in the model's order.
// A pin whose reader slot keeps the current version takes it without the
// lock: only a pin after a change, or one nested in another on the same
// thread (its slot is in use), takes the slow path.
TEST(SubscriptionRegistryPinTest, RepeatedPinWithNoChangeInBetweenTakesNoSlowPath) {
    SubscriptionRegistry registry;
    registry.Subscribe(kCommand, 10, 7, 1);
    const uint32_t before = test_hooks::SlowPathPinsOnThisThread();
    auto slowPins = [&] { return test_hooks::SlowPathPinsOnThisThread() - before; };
    {
        SubscriptionRegistry::Pin first(registry);
        EXPECT_NE(first.Find(kCommand), nullptr);
    }
    EXPECT_EQ(slowPins(), 1u);  // the version was new to the slot
    for (int i = 0; i < 3; ++i) {
        SubscriptionRegistry::Pin again(registry);
        ASSERT_NE(again.Find(kCommand), nullptr);
        EXPECT_EQ(again.Find(kCommand)->size(), 1u);
    }
    EXPECT_EQ(slowPins(), 1u);
    {
        SubscriptionRegistry::Pin outer(registry);
        SubscriptionRegistry::Pin nested(registry);
        EXPECT_NE(nested.Find(kCommand), nullptr);
    }
    EXPECT_EQ(slowPins(), 2u);  // the nested one only

    registry.Subscribe(kCommand, 20, 7, 2);
    for (int i = 0; i < 3; ++i) {
        SubscriptionRegistry::Pin after(registry);
        ASSERT_NE(after.Find(kCommand), nullptr);
        EXPECT_EQ(after.Find(kCommand)->size(), 2u);
    }
    EXPECT_EQ(slowPins(), 3u);  // the first pin after the change only
}

TEST_F(SubscriptionRegistryTest, RandomSequencesMatchTheStraightforwardModel) {
    for (uint32_t module = 1; module <= 3; ++module) {
        for (uint32_t interface = 1; interface <= 2; ++interface) Listen(module, interface);
    }
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        ModelRegistry model;
        core.reset(new TaskManagerImp(g_module.hostPort));
        auto pick = [&random](uint32_t n) { return static_cast<uint32_t>(random() % n); };
        for (int step = 0; step < 300; ++step) {
            const uint32_t commandId = kCommand + pick(3);
            const uint32_t order = pick(2) == 0 ? pick(4) : 0xFFFFFFFFu - pick(2);
            const uint32_t module = 1 + pick(3);
            const uint32_t interface = 1 + pick(2);
            if (pick(5) < 3) {
                model.Subscribe(commandId, order, module, interface);
                Subscribe(order, module, interface, commandId);
            } else {
                model.Unsubscribe(commandId, order, module, interface);
                Unsubscribe(order, module, interface, commandId);
            }
            for (uint32_t c = kCommand; c < kCommand + 3; ++c) {
                ASSERT_EQ(Snapshot(c), model.Snapshot(c)) << "step " << step << ", command " << c;
            }
            ASSERT_EQ(core->CommandIdCount(), model.CommandIdCount()) << "step " << step;
            if (step % 25 == 0) {
                std::vector<InterfacePair> expected;
                for (const Expected& e : model.Snapshot(kCommand)) {
                    expected.emplace_back(e.moduleId, e.interfaceId);
                }
                ASSERT_EQ(DeliverOnce(), expected) << "step " << step;
            }
        }
    }
}

}  // namespace
}  // namespace broker
