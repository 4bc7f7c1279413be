// SubscriptionRegistry: which interface of which module receives which
// command IDs, under which order key, as immutable snapshots.
//
// Each command ID's subscribers form a snapshot in calling order (ascending
// order key) that is never changed once published; Subscribe and Unsubscribe
// build a new snapshot and a new registry version that holds it, and publish
// that version as a whole (copy on write). A delivery pins the version that
// is current when it starts and fans out over its snapshot: changes after
// that moment apply to the next delivery.
//
// Readers do not serialise: the module has a row of reader slots, and a
// thread uses the slot of its own index (given once per thread). A slot
// keeps the version its last user pinned; as long as no change has been
// published since, a pin takes it again by comparing one version number,
// with no lock and no write to memory that other threads use. Version
// numbers are unique across every registry of the process, so one row
// serves them all. Only a pin whose slot holds a stale version takes
// writeLock, for the copy of one pointer; a pin whose slot is in use (a
// nested fan-out on this thread, or another thread of the same slot) copies
// the current version under writeLock instead. The slots live as long as the
// module, not the registry, because a pin may outlive its registry (a
// delivery that outlasts the bounded wait at destruction), and they belong
// to no thread: a thread-local cache that owned a version would need a
// destructor at thread exit, and the C runtime keeps a library loaded while
// thread-local destructors of it are pending, so the module would never be
// unloaded.
//
// Ownership: the registry owns the current version, the reader slots what
// they keep (up to one old version each); a version owns its snapshots; pins and asynchronous
// deliveries share them (std::shared_ptr), so a snapshot lives while anyone still uses it.
//
// Threads: every operation may be called from any thread, also from inside
// a fan-out over one of its snapshots (a subscriber that subscribes or
// delivers again). Nothing here calls out of the module.
#ifndef BROKER_CORE_SUBSCRIPTION_REGISTRY_H_
#define BROKER_CORE_SUBSCRIPTION_REGISTRY_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace broker {

// One subscriber of one command ID under one order key.
struct SubscriberEntry {
    uint32_t moduleId;
    uint32_t interfaceId;
    uint32_t refCount;
};

// A command ID's subscribers by order key, ascending: the calling order.
using SubscriberList = std::map<uint32_t, SubscriberEntry>;

// One entry of a snapshot.
struct SnapshotEntry {
    uint32_t order;
    SubscriberEntry entry;
};

// A command ID's subscribers in calling order; immutable once published.
using SubscriberSnapshot = std::vector<SnapshotEntry>;

// One published state of the whole registry: the snapshot of every command
// ID that has subscribers, sorted by command ID. Immutable once published.
struct RegistryVersion {
    uint64_t number = 0;  // unique among every version of every registry
    std::vector<std::pair<uint32_t, std::shared_ptr<const SubscriberSnapshot>>> commands;

    // The snapshot of `commandId`, null when it has no subscribers.
    const std::shared_ptr<const SubscriberSnapshot>* Find(uint32_t commandId) const;
};

// A reader slot (subscription_registry.cpp).
struct ReaderSlot;

class SubscriptionRegistry {
  public:
    SubscriptionRegistry();
    SubscriptionRegistry(const SubscriptionRegistry&) = delete;
    SubscriptionRegistry& operator=(const SubscriptionRegistry&) = delete;

    // Adds one reference to the entry (moduleId, interfaceId) under `order`;
    // another module or interface under that key is replaced, whatever its
    // count. Throws std::bad_alloc with nothing changed.
    void Subscribe(uint32_t commandId, uint32_t order, uint32_t moduleId, uint32_t interfaceId);
    // Drops one reference of the matching entry; an entry whose count reaches
    // 0 goes, and with the last entry the command ID. Anything else changes
    // nothing. Throws std::bad_alloc with nothing changed.
    void Unsubscribe(uint32_t commandId, uint32_t order, uint32_t moduleId, uint32_t interfaceId);

    // The current snapshot of `commandId`, shared; null without subscribers.
    std::shared_ptr<const SubscriberSnapshot> Snapshot(uint32_t commandId) const;
    // A copy of the current subscribers of `commandId` (empty: none).
    void CopyTo(uint32_t commandId, SubscriberList& out) const;
    // How many command IDs have subscribers.
    size_t CommandIdCount() const;

    // Pins the version that is current at construction for the life of the
    // object, on this thread (see above). Never throws: the slow path copies
    // one pointer. A pin belongs to the thread that made it.
    class Pin {
      public:
        explicit Pin(const SubscriptionRegistry& registry);
        ~Pin();
        Pin(const Pin&) = delete;
        Pin& operator=(const Pin&) = delete;

        // The pinned snapshot of `commandId`, null without subscribers.
        const SubscriberSnapshot* Find(uint32_t commandId) const;
        // The same, shared, for a delivery that outlives the pin.
        std::shared_ptr<const SubscriberSnapshot> Share(uint32_t commandId) const;

      private:
        ReaderSlot* slot;  // held by this pin; null when it copied instead
        const RegistryVersion* version;
        std::shared_ptr<const RegistryVersion> own;  // set when no slot was free
    };

  private:
    // Publishes `next` as the current version. Caller holds writeLock.
    void PublishLocked(std::shared_ptr<RegistryVersion> next);

    mutable std::mutex writeLock;
    std::shared_ptr<const RegistryVersion> current;  // guarded by writeLock; never null
    // current->number, readable without the lock; written under writeLock.
    std::atomic<uint64_t> published{0};
};

namespace testing {
// Pins made on the calling thread that took writeLock (a stale slot, or a
// slot in use), since the thread's first pin.
uint32_t SlowPathPinsOnThisThread();
}  // namespace testing

}  // namespace broker

#endif  // BROKER_CORE_SUBSCRIPTION_REGISTRY_H_
