// HandleTable: the process-wide table of shares behind every KIVO_DataHandle.
//
// A handle never holds a pointer. Its three words are a slot index, the
// slot's generation and a check word derived from both and a per-process
// secret (never 0, so the third word of a filled handle is never 0). A slot
// is looked up by index in chunks that are never freed, then compared under
// the slot's own lock, so a stale, forged or destroyed handle is rejected
// without touching freed memory. Freeing a slot bumps its generation.
//
// Each slot holds one reference to its message. Slots are spread over shards,
// each with its own free list and lock; a thread takes new slots from the
// shard it was assigned, so neither lookup nor sharing has a global lock.
//
// Threads: every member may be called from any thread. Locks: a shard's
// freeLock and a slot's lock are never held together; a message's lock may be
// taken under a slot's lock (WithMessage), never the other way round, and no
// table lock is taken under a message lock.
#ifndef KIVO_MSG_HANDLE_TABLE_H_
#define KIVO_MSG_HANDLE_TABLE_H_

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "kivo_msg/kivo_msg.h"
#include "kivo_msg/message.h"

namespace kivo_msg {
namespace detail {

// Destroys of a filled handle that named no live share, since the process
// started; never reset.
void CountRefusedRelease() noexcept;
uint32_t RefusedReleases() noexcept;

class HandleTable {
  public:
    // The one table of the process; never destroyed.
    static HandleTable& Instance();

    // A new share of `message`, taking over one reference that the caller
    // holds. On success `*out` names the share; on failure (KIVO_MSG_E_NO_MEMORY)
    // the reference stays with the caller and `*out` is untouched. Never throws.
    KIVO_MsgStatus Insert(Message* message, KIVO_DataHandle* out) noexcept;

    // The message that `handle` names, with one new reference for the caller,
    // or null when the handle is not a live share.
    Message* Acquire(const KIVO_DataHandle& handle) noexcept;

    // Runs `body(message)` on the message that `handle` names, under the
    // share's slot lock (which keeps the share, and so the message, alive)
    // and without taking a reference. Returns KIVO_MSG_E_BAD_HANDLE when the
    // handle is not a live share, else what `body` returns. `body` may take
    // the message's lock and may throw; it must not call into the table.
    template <typename Body>
    KIVO_MsgStatus WithMessage(const KIVO_DataHandle& handle, Body&& body) {
        Slot* slot = handle.words[2] == 0 ? nullptr : Find(handle.words[0]);
        if (slot == nullptr) return KIVO_MSG_E_BAD_HANDLE;
        std::lock_guard<std::mutex> guard(slot->lock);
        if (!Names(*slot, handle)) return KIVO_MSG_E_BAD_HANDLE;
        return body(*slot->message);
    }

    // Ends the share `handle` names and returns its message with the share's
    // reference, which the caller releases; null when it is not a live share.
    Message* Remove(const KIVO_DataHandle& handle) noexcept;

    // Filled slots, summed over the shards.
    uint32_t LiveShares() noexcept;

    // Frees the table when no share and no message is alive; called as the
    // library is unloaded or the process ends. Otherwise the table is kept
    // for whoever may still release a share.
    static void ReleaseIfIdle() noexcept;

  private:
    static constexpr uint32_t kShards = 16;
    static constexpr uint32_t kChunkSlots = 1024;
    static constexpr uint32_t kChunksPerShard = 4096;
    static constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

    struct Slot {
        std::mutex lock;              // this slot's lock
        uint32_t generation = 1;      // guarded by lock
        uint32_t check = 0;           // guarded by lock; 0 while the slot is free
        Message* message = nullptr;   // guarded by lock; null while free
        uint32_t nextFree = kNoSlot;  // guarded by the owning shard's freeLock
    };

    struct alignas(64) Shard {
        std::mutex freeLock;
        uint32_t freeHead = kNoSlot;  // guarded by freeLock: local index
        uint32_t used = 0;            // guarded by freeLock: slots handed out from chunks
        uint32_t live = 0;            // guarded by freeLock: slots taken and not yet freed
        // Written once each under freeLock; read without lock (acquire).
        std::atomic<Slot*> chunks[kChunksPerShard];
    };

    HandleTable();
    ~HandleTable();
    // Caller holds slot.lock. True when `handle` names the share in `slot`.
    static bool Names(const Slot& slot, const KIVO_DataHandle& handle) noexcept {
        return slot.message != nullptr && slot.generation == handle.words[1] &&
               slot.check == handle.words[2];
    }
    Slot* Find(uint32_t index) const noexcept;
    uint32_t CheckWord(uint32_t index, uint32_t generation) const noexcept;
    uint32_t TakeSlot(uint32_t shard) noexcept;  // a global index, or kNoSlot
    void FreeSlot(uint32_t index, Slot* slot) noexcept;

    const uint64_t secret_;            // set once at construction
    std::atomic<uint32_t> nextShard_;  // atomic, no lock: hands threads their shard
    Shard shards_[kShards];
};

}  // namespace detail
}  // namespace kivo_msg

#endif  // KIVO_MSG_HANDLE_TABLE_H_
