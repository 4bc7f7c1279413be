#include "kivo_msg/handle_table.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <random>

#include "kivo_msg/message.h"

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
std::mutex g_tableMakeLock;  // serialises making the table

struct TableReaper {
    ~TableReaper() { HandleTable::ReleaseIfIdle(); }
};
TableReaper g_tableReaper;
}  // namespace

HandleTable& HandleTable::Instance() {
    HandleTable* table = g_table.load(std::memory_order_acquire);
    if (table != nullptr) return *table;
    std::lock_guard<std::mutex> guard(g_tableMakeLock);
    table = g_table.load(std::memory_order_acquire);
    if (table == nullptr) {
        table = new HandleTable;
        g_table.store(table, std::memory_order_release);
    }
    return *table;
}

void HandleTable::ReleaseIfIdle() noexcept {
    HandleTable* table = g_table.load(std::memory_order_acquire);
    if (table == nullptr || table->LiveShares() != 0 || LiveMessages() != 0) return;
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

uint32_t HandleTable::TakeSlot(uint32_t shardIndex) noexcept {
    Shard& shard = shards_[shardIndex];
    std::lock_guard<std::mutex> guard(shard.freeLock);
    uint32_t local = shard.freeHead;
    if (local != kNoSlot) {
        Slot* slot = Find(local * kShards + shardIndex);
        shard.freeHead = slot->nextFree;
        slot->nextFree = kNoSlot;
    } else {
        if (shard.used >= kChunkSlots * kChunksPerShard) return kNoSlot;
        local = shard.used;
        const uint32_t chunk = local / kChunkSlots;
        if (shard.chunks[chunk].load(std::memory_order_relaxed) == nullptr) {
            Slot* slots = new (std::nothrow) Slot[kChunkSlots];
            if (slots == nullptr) return kNoSlot;
            shard.chunks[chunk].store(slots, std::memory_order_release);
        }
        ++shard.used;
    }
    ++shard.live;
    return local * kShards + shardIndex;
}

void HandleTable::FreeSlot(uint32_t index, Slot* slot) noexcept {
    Shard& shard = shards_[index % kShards];
    std::lock_guard<std::mutex> guard(shard.freeLock);
    slot->nextFree = shard.freeHead;
    shard.freeHead = index / kShards;
    --shard.live;
}

uint32_t HandleTable::LiveShares() noexcept {
    uint32_t total = 0;
    for (Shard& shard : shards_) {
        std::lock_guard<std::mutex> guard(shard.freeLock);
        total += shard.live;
    }
    return total;
}

KIVO_MsgStatus HandleTable::Insert(Message* message, KIVO_DataHandle* out) noexcept {
    static thread_local const uint32_t myShard =
        nextShard_.fetch_add(1, std::memory_order_relaxed) % kShards;
    const uint32_t index = TakeSlot(myShard);
    if (index == kNoSlot) return KIVO_MSG_E_NO_MEMORY;
    Slot* slot = Find(index);
    // Counted before the share can be named, so that the count never dips
    // below the true number.
    message->ShareAdded();
    uint32_t generation;
    uint32_t check;
    {
        std::lock_guard<std::mutex> guard(slot->lock);
        generation = slot->generation;
        check = CheckWord(index, generation);
        slot->check = check;
        slot->message = message;
    }
    out->words[0] = index;
    out->words[1] = generation;
    out->words[2] = check;
    return KIVO_MSG_OK;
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
    std::lock_guard<std::mutex> guard(slot->lock);
    if (!Names(*slot, handle)) return nullptr;
    slot->message->AddRef();
    return slot->message;
}

Message* HandleTable::Remove(const KIVO_DataHandle& handle) noexcept {
    if (handle.words[2] == 0) return nullptr;
    Slot* slot = Find(handle.words[0]);
    if (slot == nullptr) return nullptr;
    Message* message;
    {
        std::lock_guard<std::mutex> guard(slot->lock);
        if (!Names(*slot, handle)) return nullptr;
        message = slot->message;
        slot->message = nullptr;
        slot->check = 0;
        if (++slot->generation == 0) slot->generation = 1;
    }
    message->ShareRemoved();
    FreeSlot(handle.words[0], slot);
    return message;
}

}  // namespace detail
}  // namespace kivo_msg
