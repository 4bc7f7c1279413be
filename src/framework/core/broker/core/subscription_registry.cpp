// The subscription registry: copy-on-write snapshots of each command ID's
// subscribers, and the pins through which deliveries read them.
#include "framework/core/broker/core/subscription_registry.h"

#include <algorithm>

#include "framework/core/broker/core/test_hooks.h"

namespace broker {

// Readers do not serialise: the module has a row of reader slots, and a
// thread uses the slot of its own index (given once per thread). A slot
// keeps the version its last user pinned; as long as no change has been
// published since, a pin takes it again by comparing one version number,
// with no lock and no write to memory that other threads use. Version
// numbers are unique across every registry of the process, so one row
// serves them all. Only a pin whose slot holds a stale version takes
// writeLock_, for the copy of one pointer; a pin whose slot is in use (a
// nested fan-out on this thread, or another thread of the same slot) copies
// the current version under writeLock_ instead. The slots live as long as the
// module, not the registry, because a pin may outlive its registry (a
// delivery that outlasts the bounded wait at destruction), and they belong
// to no thread: a thread-local cache that owned a version would need a
// destructor at thread exit, and the C runtime keeps a library loaded while
// thread-local destructors of it are pending, so the module would never be
// unloaded.
//
// A reader slot: the version that its last user pinned, of any registry.
// Only the pin that holds `busy` touches `number` and `version`.
struct alignas(64) ReaderSlot {
    std::atomic<bool> busy{false};
    uint64_t number = 0;  // version->number, 0 when empty
    std::shared_ptr<const RegistryVersion> version;
};

namespace {

// Numbers of versions, unique across every registry of the process, so that
// a slot's kept version can never be taken for another registry's.
std::atomic<uint64_t> nextVersionNumber{1};

// Each thread's index into the reader slots, given at its first pin. Plain
// data: a thread-local with a destructor would keep the module loaded.
std::atomic<uint32_t> nextReaderIndex{0};
thread_local const uint32_t readerIndex = nextReaderIndex.fetch_add(1, std::memory_order_relaxed);
// This thread's pins that took writeLock (plain data, as above).
thread_local uint32_t slowPathPins = 0;

constexpr size_t kReaderSlots = 64;
ReaderSlot readerSlots[kReaderSlots];  // live as long as the module

bool CommandLess(const std::pair<uint32_t, std::shared_ptr<const SubscriberSnapshot>>& item,
                 uint32_t commandId) {
    return item.first < commandId;
}

bool OrderLess(const SnapshotEntry& item, uint32_t order) {
    return item.order < order;
}

}  // namespace

const std::shared_ptr<const SubscriberSnapshot>* RegistryVersion::Find(uint32_t commandId) const {
    auto found = std::lower_bound(commands.begin(), commands.end(), commandId, CommandLess);
    if (found == commands.end() || found->first != commandId) return nullptr;
    return &found->second;
}

SubscriptionRegistry::SubscriptionRegistry() {
    std::shared_ptr<RegistryVersion> empty = std::make_shared<RegistryVersion>();
    std::lock_guard<std::mutex> hold(writeLock_);
    PublishLocked(std::move(empty));
}

void SubscriptionRegistry::PublishLocked(std::shared_ptr<RegistryVersion> next) {
    next->number = nextVersionNumber.fetch_add(1, std::memory_order_relaxed);
    const uint64_t number = next->number;
    current_ = std::move(next);
    published_.store(number, std::memory_order_release);
}

void SubscriptionRegistry::Subscribe(uint32_t commandId, uint32_t order, uint32_t moduleId,
                                     uint32_t interfaceId) {
    std::shared_ptr<const RegistryVersion> retired;  // freed after the lock
    std::lock_guard<std::mutex> hold(writeLock_);
    const std::shared_ptr<const SubscriberSnapshot>* old = current_->Find(commandId);

    std::shared_ptr<SubscriberSnapshot> list = old != nullptr
                                                   ? std::make_shared<SubscriberSnapshot>(**old)
                                                   : std::make_shared<SubscriberSnapshot>();
    auto at = std::lower_bound(list->begin(), list->end(), order, OrderLess);
    if (at != list->end() && at->order == order) {
        if (at->entry.moduleId == moduleId && at->entry.interfaceId == interfaceId) {
            ++at->entry.refCount;
        } else {
            // Another module or interface under the same order key is
            // dropped, whatever its count.
            at->entry = SubscriberEntry{moduleId, interfaceId, 1};
        }
    } else {
        list->insert(at, SnapshotEntry{order, SubscriberEntry{moduleId, interfaceId, 1}});
    }

    std::shared_ptr<RegistryVersion> next = std::make_shared<RegistryVersion>();
    next->commands = current_->commands;
    auto slot =
        std::lower_bound(next->commands.begin(), next->commands.end(), commandId, CommandLess);
    if (slot != next->commands.end() && slot->first == commandId) {
        slot->second = std::move(list);
    } else {
        next->commands.emplace(slot, commandId, std::move(list));
    }
    retired = current_;
    PublishLocked(std::move(next));
}

void SubscriptionRegistry::Unsubscribe(uint32_t commandId, uint32_t order, uint32_t moduleId,
                                       uint32_t interfaceId) {
    std::shared_ptr<const RegistryVersion> retired;  // freed after the lock
    std::lock_guard<std::mutex> hold(writeLock_);
    const std::shared_ptr<const SubscriberSnapshot>* old = current_->Find(commandId);
    if (old == nullptr) return;
    const SubscriberSnapshot& before = **old;
    auto match = std::lower_bound(before.begin(), before.end(), order, OrderLess);
    if (match == before.end() || match->order != order || match->entry.moduleId != moduleId ||
        match->entry.interfaceId != interfaceId) {
        return;  // nothing matches: nothing changes
    }

    std::shared_ptr<RegistryVersion> next = std::make_shared<RegistryVersion>();
    next->commands = current_->commands;
    auto slot =
        std::lower_bound(next->commands.begin(), next->commands.end(), commandId, CommandLess);
    if (match->entry.refCount > 1) {
        std::shared_ptr<SubscriberSnapshot> list = std::make_shared<SubscriberSnapshot>(before);
        --(*list)[static_cast<size_t>(match - before.begin())].entry.refCount;
        slot->second = std::move(list);
    } else if (before.size() > 1) {
        std::shared_ptr<SubscriberSnapshot> list = std::make_shared<SubscriberSnapshot>(before);
        list->erase(list->begin() + (match - before.begin()));
        slot->second = std::move(list);
    } else {
        next->commands.erase(slot);  // the last entry: the command ID goes with it
    }
    retired = current_;
    PublishLocked(std::move(next));
}

std::shared_ptr<const SubscriberSnapshot> SubscriptionRegistry::Snapshot(uint32_t commandId) const {
    std::lock_guard<std::mutex> hold(writeLock_);
    const std::shared_ptr<const SubscriberSnapshot>* found = current_->Find(commandId);
    return found != nullptr ? *found : nullptr;
}

void SubscriptionRegistry::CopyTo(uint32_t commandId, SubscriberList& out) const {
    out.clear();
    const std::shared_ptr<const SubscriberSnapshot> list = Snapshot(commandId);
    if (!list) return;
    for (const SnapshotEntry& item : *list) out.emplace_hint(out.end(), item.order, item.entry);
}

size_t SubscriptionRegistry::CommandIdCount() const {
    std::lock_guard<std::mutex> hold(writeLock_);
    return current_->commands.size();
}

SubscriptionRegistry::Pin::Pin(const SubscriptionRegistry& registry)
    : slot_(nullptr), version_(nullptr) {
    ReaderSlot& mine = readerSlots[readerIndex % kReaderSlots];
    if (!mine.busy.exchange(true, std::memory_order_acquire)) {
        slot_ = &mine;
        const uint64_t number = registry.published_.load(std::memory_order_acquire);
        if (mine.version && mine.number == number) {
            version_ = mine.version.get();
            return;
        }
        std::shared_ptr<const RegistryVersion> fresh;
        ++slowPathPins;
        {
            std::lock_guard<std::mutex> hold(registry.writeLock_);
            fresh = registry.current_;
        }
        // The kept version goes (outside the lock) and this one is kept.
        std::shared_ptr<const RegistryVersion> stale = std::move(mine.version);
        mine.number = fresh->number;
        mine.version = std::move(fresh);
        version_ = mine.version.get();
        return;
    }
    ++slowPathPins;
    std::lock_guard<std::mutex> hold(registry.writeLock_);
    own_ = registry.current_;
    version_ = own_.get();
}

SubscriptionRegistry::Pin::~Pin() {
    if (slot_ != nullptr) slot_->busy.store(false, std::memory_order_release);
}

const SubscriberSnapshot* SubscriptionRegistry::Pin::Find(uint32_t commandId) const {
    const std::shared_ptr<const SubscriberSnapshot>* found = version_->Find(commandId);
    return found != nullptr ? found->get() : nullptr;
}

std::shared_ptr<const SubscriberSnapshot> SubscriptionRegistry::Pin::Share(
    uint32_t commandId) const {
    const std::shared_ptr<const SubscriberSnapshot>* found = version_->Find(commandId);
    return found != nullptr ? *found : nullptr;
}

uint32_t test_hooks::SlowPathPinsOnThisThread() {
    return slowPathPins;
}

}  // namespace broker
