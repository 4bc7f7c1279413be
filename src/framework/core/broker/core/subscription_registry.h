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
// Readers do not serialise: a pin takes the current version through a row of
// reader slots, usually with no lock and no shared write; only a pin whose
// slot is stale or busy takes writeLock_ (subscription_registry.cpp explains).
//
// Ownership: the registry owns the current version, each reader slot up to one
// old version; versions own their snapshots; pins and asynchronous deliveries
// share them (std::shared_ptr), so a snapshot lives while anyone uses it.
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
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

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
    void Subscribe(uint32_t commandId, uint32_t order, uint32_t moduleId, uint32_t interfaceId)
        BROKER_EXCLUDES(writeLock_);
    // Drops one reference of the matching entry; an entry whose count reaches
    // 0 goes, and with the last entry the command ID. Anything else changes
    // nothing. Throws std::bad_alloc with nothing changed.
    void Unsubscribe(uint32_t commandId, uint32_t order, uint32_t moduleId, uint32_t interfaceId)
        BROKER_EXCLUDES(writeLock_);

    // The current snapshot of `commandId`, shared; null without subscribers.
    std::shared_ptr<const SubscriberSnapshot> Snapshot(uint32_t commandId) const
        BROKER_EXCLUDES(writeLock_);
    // A copy of the current subscribers of `commandId` (empty: none).
    void CopyTo(uint32_t commandId, SubscriberList& out) const;
    // How many command IDs have subscribers.
    size_t CommandIdCount() const BROKER_EXCLUDES(writeLock_);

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
        ReaderSlot* slot_;  // held by this pin; null when it copied instead
        const RegistryVersion* version_;
        std::shared_ptr<const RegistryVersion> own_;  // set when no slot was free
    };

  private:
    // Publishes `next` as the current version. Caller holds writeLock_.
    void PublishLocked(std::shared_ptr<RegistryVersion> next) BROKER_REQUIRES(writeLock_);

    mutable platform::Mutex writeLock_;
    std::shared_ptr<const RegistryVersion> current_ BROKER_GUARDED_BY(writeLock_);  // never null
    // current_->number, readable without the lock; written under writeLock_.
    std::atomic<uint64_t> published_{0};
};

namespace testing {
// Pins made on the calling thread that took writeLock (a stale slot, or a
// slot in use), since the thread's first pin.
uint32_t SlowPathPinsOnThisThread();
}  // namespace testing

}  // namespace broker

#endif  // BROKER_CORE_SUBSCRIPTION_REGISTRY_H_
