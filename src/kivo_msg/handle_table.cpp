#include "kivo_msg/handle_table.h"

#include <atomic>
#include <chrono>
#include <new>
#include <random>

#include "kivo_msg/message.h"
#include "platform/mutex.h"

namespace kivo_msg {
namespace detail {
namespace {

uint64_t Mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

uint64_t MakeSecret() {
    uint64_t seed = 0;
    try {
        std::random_device device;
        seed = (static_cast<uint64_t>(device()) << 32) ^ device();
    } catch (...) {
        // No entropy source: fall back to the clock and the address space.
    }
    static int anchor;
    seed ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    seed ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&anchor)) << 16;
    return Mix64(seed);
}

}  // namespace

namespace {
// The table, made on first use; freed only by ReleaseIfIdle.
std::atomic<HandleTable*> g_table{nullptr};
platform::Mutex g_tableMakeLock;  // serialises making the table

struct TableReaper {
    ~TableReaper() { HandleTable::ReleaseIfIdle(); }
};
TableReaper g_tableReaper;
}  // namespace

HandleTable& HandleTable::Instance() {
    HandleTable* table = g_table.load(std::memory_order_acquire);
    if (table != nullptr) return *table;
    platform::MutexLock guard(g_tableMakeLock);
    table = g_table.load(std::memory_order_acquire);
    if (table == nullptr) {
        table = new HandleTable;
        g_table.store(table, std::memory_order_release);
    }
    return *table;
}

namespace {
// Set when the thread's cache is destroyed, among the thread's last
// destructors; the cache is not touched again. Trivial, so it lasts as long
// as the thread does.
thread_local bool t_cacheEnded = false;
}  // namespace

struct HandleTable::ThreadCache {
    ThreadCache() = default;
    ThreadCache(const ThreadCache&) = delete;
    ThreadCache& operator=(const ThreadCache&) = delete;
    ~ThreadCache() {
        if (Count() != 0) table->GiveBack(*this, Count());
        if (listed) Unlist(*this);
        t_cacheEnded = true;
    }

    uint32_t Count() const { return count.load(std::memory_order_relaxed); }
    // Written only by the cache's own thread, so a plain store will do.
    void SetCount(uint32_t value) { count.store(value, std::memory_order_relaxed); }

    // The table the cached slots belong to; set whenever the count is not 0
    // (a table with cached slots is never freed, so it stays valid).
    HandleTable* table = nullptr;
    uint32_t head = kNoSlot;  // the first free slot, a global index
    // Slots in the list; atomic for LiveShares, written by this thread only.
    std::atomic<uint32_t> count{0};
    uint32_t shard = kNoShard;
    bool listed = false;  // in the list of caches; this thread only
    // The list of caches, under cachesLock_ (the analysis cannot name a
    // static member's lock from here).
    ThreadCache* previous = nullptr;
    ThreadCache* next = nullptr;
};

// Both constant-initialised with trivial destructors, so that threads ending
// after the library's static objects are gone may still use them.
platform::WordMutex HandleTable::cachesLock_;
HandleTable::ThreadCache* HandleTable::caches_ = nullptr;

HandleTable::ThreadCache& HandleTable::OwnCache() noexcept {
    static thread_local ThreadCache cache;
    return cache;
}

template <typename Body>
auto HandleTable::WithCache(Body&& body) noexcept {
    if (kThreadCaches && !t_cacheEnded) return body(OwnCache());
    // A destructor that runs after the cache's (one of a thread-local object
    // made before the thread's first share) gets a stand-in, which gives its
    // slots back as it goes.
    ThreadCache spare;
    return body(spare);
}

void HandleTable::Enlist(ThreadCache& cache) noexcept {
    // Without thread caches a stand-in holds no slot beyond the shard lock
    // that gave it one, or past the give-back of the one it freed, so
    // LiveShares need not see it.
    if (!kThreadCaches || cache.listed) return;
    ShardOf(cache);  // set before LiveShares can read it, and never changed
    platform::MutexLock guard(cachesLock_);
    cache.next = caches_;
    if (caches_ != nullptr) caches_->previous = &cache;
    caches_ = &cache;
    cache.listed = true;
}

void HandleTable::Unlist(ThreadCache& cache) noexcept {
    platform::MutexLock guard(cachesLock_);
    if (cache.previous != nullptr)
        cache.previous->next = cache.next;
    else
        caches_ = cache.next;
    if (cache.next != nullptr) cache.next->previous = cache.previous;
    cache.listed = false;
}

void HandleTable::ReleaseIfIdle() noexcept {
    HandleTable* table = g_table.load(std::memory_order_acquire);
    if (table == nullptr || LiveMessages() != 0) return;
    // Lent slots are filled or wait in some thread's cache, which would give
    // them back to this table when its thread ends.
    int64_t lent = 0;
    for (Shard& shard : table->shards_) {
        platform::MutexLock guard(shard.freeLock);
        lent += shard.lent;
    }
    if (lent != 0) return;
    g_table.store(nullptr, std::memory_order_release);
    delete table;
}

HandleTable::~HandleTable() {
    for (Shard& shard : shards_) {
        for (std::atomic<Slot*>& chunk : shard.chunks)
            delete[] chunk.load(std::memory_order_relaxed);
    }
}

HandleTable::HandleTable() : secret_(MakeSecret()), nextShard_(0) {
    for (Shard& shard : shards_) {
        for (std::atomic<Slot*>& chunk : shard.chunks)
            chunk.store(nullptr, std::memory_order_relaxed);
    }
}

uint32_t HandleTable::CheckWord(uint32_t index, uint32_t generation) const noexcept {
    const uint64_t mixed = Mix64(((static_cast<uint64_t>(index) << 32) | generation) ^ secret_);
    const uint32_t check = static_cast<uint32_t>(mixed ^ (mixed >> 32));
    return check != 0 ? check : 0x9E3779B9u;
}

HandleTable::Slot* HandleTable::Find(uint32_t index) const noexcept {
    const uint32_t local = index / kShards;
    const uint32_t chunk = local / kChunkSlots;
    if (chunk >= kChunksPerShard) return nullptr;
    Slot* slots = shards_[index % kShards].chunks[chunk].load(std::memory_order_acquire);
    return slots == nullptr ? nullptr : &slots[local % kChunkSlots];
}

uint32_t HandleTable::ShardOf(ThreadCache& cache) noexcept {
    if (cache.shard == kNoShard) {
        cache.shard = nextShard_.fetch_add(1, std::memory_order_relaxed) % kShards;
    }
    return cache.shard;
}

uint32_t HandleTable::TakeSlot(ThreadCache& cache) noexcept {
    if (cache.Count() == 0 && !Refill(cache)) return kNoSlot;
    const uint32_t index = cache.head;
    Slot* slot = Find(index);
    cache.head = slot->nextFree;
    slot->nextFree = kNoSlot;
    cache.SetCount(cache.Count() - 1);
    return index;
}

uint32_t HandleTable::TakeFreeLocked(Shard& shard, ThreadCache& cache) noexcept {
    uint32_t taken = 0;
    while (taken < kBatch && shard.freeHead != kNoSlot) {
        const uint32_t index = shard.freeHead;
        Slot* slot = Find(index);
        shard.freeHead = slot->nextFree;
        slot->nextFree = cache.head;
        cache.head = index;
        ++taken;
    }
    return taken;
}

bool HandleTable::Refill(ThreadCache& cache) noexcept {
    Enlist(cache);
    const uint32_t shardIndex = ShardOf(cache);
    Shard& shard = shards_[shardIndex];
    platform::MutexLock guard(shard.freeLock);
    uint32_t taken = TakeFreeLocked(shard, cache);
    // Slots freed by other threads wait on their shards' lists: a thread
    // that only takes (one that makes messages for others to release) takes
    // those before it carves new ones, so that the table grows only with the
    // shares alive at once. try_lock, since two shard locks have no order: a
    // busy shard is passed over.
    for (uint32_t step = 1; step < kShards && taken == 0; ++step) {
        Shard& other = shards_[(shardIndex + step) % kShards];
        if (!other.freeLock.try_lock()) continue;
        taken = TakeFreeLocked(other, cache);
        other.freeLock.unlock();
    }
    while (taken < kBatch && shard.used < kChunkSlots * kChunksPerShard) {
        const uint32_t local = shard.used;
        std::atomic<Slot*>& chunk = shard.chunks[local / kChunkSlots];
        if (chunk.load(std::memory_order_relaxed) == nullptr) {
            Slot* slots = new (std::nothrow) Slot[kChunkSlots];
            if (slots == nullptr) break;  // what was taken so far is kept
            chunk.store(slots, std::memory_order_release);
        }
        ++shard.used;
        const uint32_t index = local * kShards + shardIndex;
        Find(index)->nextFree = cache.head;
        cache.head = index;
        ++taken;
    }
    // Under this shard's lock, as in GiveBack: LiveShares sees both or neither.
    cache.SetCount(cache.Count() + taken);
    shard.lent += static_cast<int32_t>(taken);
    cache.table = this;
    return taken != 0;
}

void HandleTable::FreeSlot(ThreadCache& cache, uint32_t index, Slot* slot) noexcept {
    Enlist(cache);
    slot->nextFree = cache.head;
    cache.head = index;
    cache.table = this;
    cache.SetCount(cache.Count() + 1);
    if (cache.Count() > kCacheMost) GiveBack(cache, kBatch);
}

void HandleTable::GiveBack(ThreadCache& cache, uint32_t count) noexcept {
    // The last `count` slots of the list, the longest free and so the
    // coldest, are cut off and put in front of the shard's list with one hold
    // of its lock.
    const uint32_t keep = cache.Count() - count;
    Slot* lastKept = nullptr;
    uint32_t first = cache.head;
    if (keep != 0) {
        lastKept = Find(cache.head);
        for (uint32_t i = 1; i < keep; ++i) lastKept = Find(lastKept->nextFree);
        first = lastKept->nextFree;
    }
    Slot* last = Find(first);
    for (uint32_t i = 1; i < count; ++i) last = Find(last->nextFree);
    if (lastKept != nullptr) {
        lastKept->nextFree = last->nextFree;
    } else {
        cache.head = last->nextFree;
    }
    Shard& shard = shards_[ShardOf(cache)];
    platform::MutexLock guard(shard.freeLock);
    last->nextFree = shard.freeHead;
    shard.freeHead = first;
    shard.lent -= static_cast<int32_t>(count);
    cache.SetCount(cache.Count() - count);
}

uint32_t HandleTable::LiveShares() noexcept {
    // A cache's batches change its count and its own shard's lent together,
    // under that shard's lock, so each shard with its caches is read as one. Lock order:
    // cachesLock_, then a shard's freeLock.
    int64_t total = 0;
    platform::MutexLock listGuard(cachesLock_);
    for (uint32_t s = 0; s < kShards; ++s) {
        platform::MutexLock guard(shards_[s].freeLock);
        total += shards_[s].lent;
        for (ThreadCache* cache = caches_; cache != nullptr; cache = cache->next) {
            if (cache->shard == s) total -= cache->Count();
        }
    }
    return total < 0 ? 0 : static_cast<uint32_t>(total);
}

void HandleTable::Fill(uint32_t index, Message* message, KIVO_DataHandle* out) noexcept {
    // Without the slot's lock: see Slot.
    Slot* slot = Find(index);
    const uint32_t generation = slot->generation.load(std::memory_order_relaxed);
    const uint32_t check = CheckWord(index, generation);
    slot->check.store(check, std::memory_order_relaxed);
    slot->message.store(message, std::memory_order_release);
    out->words[0] = index;
    out->words[1] = generation;
    out->words[2] = check;
}

KIVO_MsgStatus HandleTable::Insert(Message* message, KIVO_DataHandle* out) noexcept {
    return WithCache([&](ThreadCache& cache) {
        const uint32_t index = TakeSlot(cache);
        if (index == kNoSlot) return KIVO_MSG_E_NO_MEMORY;
        message->ShareAdded();
        Fill(index, message, out);
        return KIVO_MSG_OK;
    });
}

KIVO_MsgStatus HandleTable::Share(const KIVO_DataHandle& source, KIVO_DataHandle* out) noexcept {
    Slot* from = source.words[2] == 0 ? nullptr : Find(source.words[0]);
    if (from == nullptr) return KIVO_MSG_E_BAD_HANDLE;
    return WithCache([&](ThreadCache& cache) {
        // The new slot is taken first, so that the counts move only once the
        // share is sure to be made.
        const uint32_t index = TakeSlot(cache);
        Message* message = nullptr;
        {
            platform::MutexLock guard(from->lock);
            if (Names(*from, source)) {
                message = from->message.load(std::memory_order_relaxed);
                if (index != kNoSlot) message->AddShare();
            }
        }
        if (message == nullptr) {
            if (index != kNoSlot) FreeSlot(cache, index, Find(index));
            return KIVO_MSG_E_BAD_HANDLE;
        }
        if (index == kNoSlot) return KIVO_MSG_E_NO_MEMORY;
        Fill(index, message, out);
        return KIVO_MSG_OK;
    });
}

namespace {
std::atomic<uint32_t> g_refusedReleases{0};
}  // namespace

void CountRefusedRelease() noexcept {
    g_refusedReleases.fetch_add(1, std::memory_order_relaxed);
}

uint32_t RefusedReleases() noexcept {
    return g_refusedReleases.load(std::memory_order_relaxed);
}

Message* HandleTable::Acquire(const KIVO_DataHandle& handle) noexcept {
    if (handle.words[2] == 0) return nullptr;
    Slot* slot = Find(handle.words[0]);
    if (slot == nullptr) return nullptr;
    platform::MutexLock guard(slot->lock);
    if (!Names(*slot, handle)) return nullptr;
    Message* message = slot->message.load(std::memory_order_relaxed);
    message->AddRef();
    return message;
}

bool HandleTable::Remove(const KIVO_DataHandle& handle) noexcept {
    if (handle.words[2] == 0) return false;
    Slot* slot = Find(handle.words[0]);
    if (slot == nullptr) return false;
    Message* message;
    {
        platform::MutexLock guard(slot->lock);
        if (!Names(*slot, handle)) return false;
        message = slot->message.load(std::memory_order_relaxed);
        slot->message.store(nullptr, std::memory_order_relaxed);
        slot->check.store(0, std::memory_order_relaxed);
        const uint32_t next = slot->generation.load(std::memory_order_relaxed) + 1;
        slot->generation.store(next == 0 ? 1 : next, std::memory_order_relaxed);
    }
    // The share ends in the message first: whoever reads the live share
    // count and then a message's shares never finds the message ahead.
    Message::ReleaseShare(message);
    WithCache([&](ThreadCache& cache) {
        FreeSlot(cache, handle.words[0], slot);
        return 0;
    });
    return true;
}

}  // namespace detail
}  // namespace kivo_msg
