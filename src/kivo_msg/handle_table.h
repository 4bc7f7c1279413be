// HandleTable: the process-wide table of shares behind every KIVO_DataHandle.
//
// A handle never holds a pointer. Its three words are a slot index, the
// slot's generation and a check word derived from both and a per-process
// secret (never 0, so the third word of a filled handle is never 0). A slot
// is looked up by index in chunks that are never freed, then compared under
// the slot's own lock, so a stale, forged or destroyed handle is rejected
// without touching freed memory. Freeing a slot bumps its generation.
//
// Each slot holds one share of its message (Message::AddShare), that is one
// reference. Free slots wait on the free lists of shards, each with its own
// lock, and in a small cache of each thread: a thread takes and frees slots
// through its cache, and meets its shard's lock once per batch of slots, so
// neither lookup nor sharing has a global lock and most take no list lock.
//
// Threads: every member may be called from any thread. Locks: a shard's
// freeLock and a slot's lock are never held together; a second shard's
// freeLock is only ever tried (try_lock) under a first one; cachesLock_ comes
// before a shard's freeLock; a message's lock may be taken under a slot's
// lock (WithMessage), never the other way round, and no table lock is taken
// under a message lock.
#ifndef KIVO_MSG_HANDLE_TABLE_H_
#define KIVO_MSG_HANDLE_TABLE_H_

#include <stdint.h>

#include <atomic>

#include "kivo_msg/kivo_msg.h"
#include "kivo_msg/message.h"
#include "platform/mutex_lock.h"
#include "platform/thread_annotations.h"
#include "platform/word_mutex.h"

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

    // A new share of the message that `source` names, written to `*out`:
    // KIVO_MSG_E_BAD_HANDLE when `source` is not a live share,
    // KIVO_MSG_E_NO_MEMORY when no slot can be had; on failure nothing
    // changes and `*out` is untouched. Never throws.
    KIVO_MsgStatus Share(const KIVO_DataHandle& source, KIVO_DataHandle* out) noexcept;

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
        platform::MutexLock guard(slot->lock);
        if (!Names(*slot, handle)) return KIVO_MSG_E_BAD_HANDLE;
        return body(*slot->message.load(std::memory_order_relaxed));
    }

    // Ends the share `handle` names and releases it (Message::ReleaseShare),
    // then frees its slot, so that the live share count never drops before
    // the message's own share count. False when it is not a live share.
    bool Remove(const KIVO_DataHandle& handle) noexcept;

    // Filled slots: the slots lent by the shards less those in the threads'
    // caches. A share is counted from just before it can be named until just
    // after it is ended; batches moving between caches and shards are never
    // miscounted.
    uint32_t LiveShares() noexcept;

    // Frees the table when no share and no message is alive and no thread
    // keeps free slots of it; called as the library is unloaded or the
    // process ends. Otherwise the table is kept for whoever may still release
    // a share.
    static void ReleaseIfIdle() noexcept;

  private:
    static constexpr uint32_t kShards = 16;
    static constexpr uint32_t kChunkSlots = 1024;
    static constexpr uint32_t kChunksPerShard = 4096;
    static constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
    static constexpr uint32_t kNoShard = 0xFFFFFFFFu;
#ifdef _WIN32
    // Thread-local objects of a DLL are not reliably destroyed when their
    // thread ends, so on Windows no cache outlives a call: each call works
    // on a stand-in that takes one slot at a time and gives every freed
    // slot straight back to a shard, as the table did before it had caches.
    static constexpr bool kThreadCaches = false;
    static constexpr uint32_t kBatch = 1;
    static constexpr uint32_t kCacheMost = 0;
#else
    static constexpr bool kThreadCaches = true;
    // Slots a thread's cache takes from its shard, or gives back, at once;
    // it gives back when it holds more than kCacheMost.
    static constexpr uint32_t kBatch = 32;
    static constexpr uint32_t kCacheMost = 2 * kBatch;
#endif

    // A slot is emptied under its lock (Remove), and filled without it
    // (Fill) by the one thread that took it free: until then no handle names
    // it, so the only readers are lookups with stale or forged words, which
    // take the lock and find either the free slot or the filled one (message
    // is stored last, with release, and read first, with acquire). Whoever
    // holds the lock and finds the share keeps it, and so its message, alive:
    // only Remove ends a share, under the same lock. Hence the three words
    // are atomics, read and emptied under the lock, filled without it.
    struct Slot {
        platform::WordMutex lock;                // this slot's lock
        std::atomic<uint32_t> generation{1};     // bumped under lock when emptied
        std::atomic<uint32_t> check{0};          // 0 while the slot is free
        std::atomic<Message*> message{nullptr};  // null while free
        // The next free slot (a global index). Guarded by whoever holds the
        // slot free: the freeLock of the shard on whose list it is, or the
        // thread in whose cache it is.
        uint32_t nextFree = kNoSlot;
    };

    struct alignas(64) Shard {
        platform::WordMutex freeLock;
        uint32_t freeHead BROKER_GUARDED_BY(freeLock) = kNoSlot;  // a global index
        uint32_t used BROKER_GUARDED_BY(freeLock) = 0;  // slots carved from this shard's chunks
        // Slots the caches of this shard's threads took (from any shard's
        // list, or carved) less those they gave back; summed over the
        // shards: the slots that are filled or in a thread's cache.
        int32_t lent BROKER_GUARDED_BY(freeLock) = 0;
        // Written once each under freeLock; read without lock (acquire).
        std::atomic<Slot*> chunks[kChunksPerShard];
    };

    // A thread's free slots, a list threaded through nextFree. Defined in
    // handle_table.cpp; one per thread, touched only by its thread but for
    // its count, which LiveShares reads. Gives its slots back to its shard
    // when the thread ends.
    struct ThreadCache;
    static ThreadCache& OwnCache() noexcept;  // the calling thread's
    // Returns body(the calling thread's cache, or a stand-in once it ended).
    template <typename Body>
    static auto WithCache(Body&& body) noexcept;
    // The caches of all threads that hold or held slots, for LiveShares.
    void Enlist(ThreadCache& cache) noexcept;
    static void Unlist(ThreadCache& cache) noexcept;
    static platform::WordMutex cachesLock_;
    static ThreadCache* caches_ BROKER_GUARDED_BY(cachesLock_);  // the first of the list

    HandleTable();
    ~HandleTable();
    // True when `handle` names the share in `slot`.
    static bool Names(const Slot& slot, const KIVO_DataHandle& handle) noexcept
        BROKER_REQUIRES(slot.lock) {
        return slot.message.load(std::memory_order_acquire) != nullptr &&
               slot.generation.load(std::memory_order_relaxed) == handle.words[1] &&
               slot.check.load(std::memory_order_relaxed) == handle.words[2];
    }
    Slot* Find(uint32_t index) const noexcept;
    uint32_t CheckWord(uint32_t index, uint32_t generation) const noexcept;
    uint32_t ShardOf(ThreadCache& cache) noexcept;
    // A free slot's global index from the thread's cache, or kNoSlot when
    // neither the cache nor its shard has one and no chunk can be made.
    uint32_t TakeSlot(ThreadCache& cache) noexcept;
    bool Refill(ThreadCache& cache) noexcept;
    // Moves up to kBatch slots from the shard's list to the cache; returns how many.
    uint32_t TakeFreeLocked(Shard& shard, ThreadCache& cache) noexcept
        BROKER_REQUIRES(shard.freeLock);
    void FreeSlot(ThreadCache& cache, uint32_t index, Slot* slot) noexcept;
    // Gives the last `count` slots of the cache back to its shard.
    void GiveBack(ThreadCache& cache, uint32_t count) noexcept;
    // Fills the free slot `index` with a share of `message` and names it in `*out`.
    void Fill(uint32_t index, Message* message, KIVO_DataHandle* out) noexcept;

    const uint64_t secret_;            // set once at construction
    std::atomic<uint32_t> nextShard_;  // atomic, no lock: hands threads their shard
    Shard shards_[kShards];
};

}  // namespace detail
}  // namespace kivo_msg

#endif  // KIVO_MSG_HANDLE_TABLE_H_
