// TaskNodeStore: the memory of the task table's nodes, in chunks of
// kNodesPerChunk nodes, each node named by its slot number (chunk = slot /
// kNodesPerChunk, place = slot % kNodesPerChunk), so that the table links its
// nodes by 32-bit slots and no node costs an allocation of its own.
//
// Ownership: the store is shared by its table and by every node taken from
// it and not yet given back; the last of them to let go deletes it (a job
// may hold a node after its table is gone, see Give). A chunk whose nodes
// are all free is given back to the system, except one spare.
//
// Threads: any. NodeOf, Reclaim and ChunkCount take the store's own lock
// (innermost: the table's lock may be held, nothing is called under it).
// Give, LetGo, the holds and At take no lock; At is for a node whose NodeOf happened
// before (through the table's lock) and that is not given back. The node
// itself is the table's business, or its job's.
#ifndef BROKER_CORE_TASK_NODE_STORE_H_
#define BROKER_CORE_TASK_NODE_STORE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <vector>

#include "broker/records.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace broker {

class TaskNodeStore {
  public:
    static constexpr uint32_t kNone = UINT32_MAX;  // no slot
    static constexpr unsigned kChunkShift = 6;
    static constexpr uint32_t kNodesPerChunk = 1u << kChunkShift;
    // Chunks are found through pages of chunk pointers that never move, so
    // that At needs no lock while Take adds chunks.
    static constexpr unsigned kPageShift = 12;
    static constexpr uint32_t kChunksPerPage = 1u << kPageShift;
    // 2^28 slots: more entries than the memory of any machine holds.
    static constexpr uint32_t kPages = 1024;
    static constexpr uint32_t kSlots = kPages * kChunksPerPage * kNodesPerChunk;

    // One stored task: its entry and the table's bookkeeping in slots. The
    // fields other than the entry are the table's; the store reads only `slot`.
    struct Node {
        Node(const KIVO_Task& task, uintptr_t runArgument, uint32_t ownSlot)
            : entry(task, runArgument), slot(ownSlot), commandId(task.commandId) {}

        KIVO_TaskEntry entry;       // its address is what enumeration hands out
        uint32_t previous = kNone;  // registration order
        uint32_t next = kNone;
        uint32_t previousOfId = kNone;  // entries of the same command ID, unordered
        uint32_t nextOfId = kNone;
        uint32_t serial = 0;  // registration order, ascending
        const uint32_t slot;  // this node's own
        // The record's command ID as registered: the table's bookkeeping
        // reads this, never the record, which the job of a taken node may
        // be running (its subscribers may write to it).
        const uint32_t commandId;
        bool taken = false;  // taken out by the table's TakeDue: hidden, not indexed
        // The trace's arrow from the registration to the run (0: none);
        // written before the node is inserted, read by the scan that takes it.
        uint64_t traceFlow = 0;
        // Owners that have let go of a taken node whose job was posted (see
        // LetGo); the second gives it back.
        std::atomic<uint8_t> lettersGo{0};
        // 1 for the node's owners (the table, or whoever Give is for) plus 1
        // for each enumeration's hold (Hold); the node is destroyed when it
        // drops to 0, so a Give while it is held leaves that to the last
        // LetGoOfHold.
        std::atomic<uint32_t> refs{1};
    };

    // Throws std::bad_alloc.
    static TaskNodeStore* Create();
    TaskNodeStore(const TaskNodeStore&) = delete;
    TaskNodeStore& operator=(const TaskNodeStore&) = delete;

    // A node of `task` with `runArgument` in a free slot; the caller holds
    // it until Give. Throws std::bad_alloc with the store unchanged.
    Node* NodeOf(const KIVO_Task& task, uintptr_t runArgument) BROKER_EXCLUDES(lock_);
    // Destroys the entry of `node` and frees its slot, at once or, while an
    // enumeration holds it, when the last hold is let go. Any thread, no
    // lock; may delete the store (its last owner).
    void Give(Node* node);
    // An enumeration's hold of a stored node that is not taken out: until
    // LetGoOfHold the node stays allocated, and its record unchanged (its
    // entry is not destroyed, and a job posted for it meanwhile runs a copy:
    // see Held). Taken under the table's lock (shared suffices), so that no
    // Give of the node can run at the same time; let go without it.
    static void Hold(Node* node) { node->refs.fetch_add(1, std::memory_order_relaxed); }
    // Lets go of a hold; the last one after a Give destroys the node. The
    // release orders the holder's reads of the record before a job's writes.
    void LetGoOfHold(Node* node) {
        if (node->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Discard(node);
    }
    // Whether an enumeration holds `node`. For a taken node, whose holds can
    // only be let go (no hold is taken of a taken node), false is final, and
    // the acquire orders every holder's reads before what follows.
    static bool Held(const Node* node) { return node->refs.load(std::memory_order_acquire) > 1; }
    // A taken node whose job was posted has two owners: the table, until
    // it has detached the node, and the job, which runs the node's own
    // entry. Each calls LetGo once; the second one gives the node back.
    void LetGo(Node* node) {
        // The first to let go leaves the node to the other; acq_rel, so that
        // the one that gives it back sees everything the other did with it.
        if (node->lettersGo.fetch_add(1, std::memory_order_acq_rel) == 1) Give(node);
    }
    // The table lets go of the store: it is deleted now, or by the last Give.
    void Abandon();
    // Gives the chunks emptied by Give since the last NodeOf back (all but
    // a spare). Cheap when nothing was given back.
    void Reclaim() BROKER_EXCLUDES(lock_);

    // The node in `slot`, taken and not given back.
    Node* At(uint32_t slot) const {
        const Page& page = *pages_[slot >> (kChunkShift + kPageShift)];
        Chunk* chunk = page[(slot >> kChunkShift) & (kChunksPerPage - 1)];
        return reinterpret_cast<Node*>(chunk->nodes[slot & (kNodesPerChunk - 1)]);
    }

    // Chunks held now, once the nodes given back so far are reclaimed.
    size_t ChunkCount() BROKER_EXCLUDES(lock_);

  private:
    // One bit per chunk index, and above it one bit per word of those that
    // has a bit set, so that the lowest set bit is found by reading the
    // summary's words and one word below, not every word below it.
    struct ChunkBits {
        std::vector<uint64_t> words;
        std::vector<uint64_t> summary;  // bit w: words[w] != 0
    };

    struct Chunk {
        uint32_t live = 0;           // nodes taken from it
        uint32_t freeHead = kNone;   // its free slots, linked through their nodes
        uint32_t untouched = 0;      // its places from here on were never taken: not linked
        uint32_t nextEmpty = kNone;  // chunks found empty by one Collect
        alignas(Node) unsigned char nodes[kNodesPerChunk][sizeof(Node)];
    };
    typedef Chunk* Page[kChunksPerPage];

    TaskNodeStore() = default;
    ~TaskNodeStore();
    Chunk*& ChunkAt(uint32_t index) {
        return (*pages_[index >> kPageShift])[index & (kChunksPerPage - 1)];
    }
    void Discard(Node* node);
    uint32_t TakeSlot() BROKER_REQUIRES(lock_);
    uint32_t NewChunk() BROKER_REQUIRES(lock_);
    const unsigned char* NextPlace() BROKER_REQUIRES(lock_);
    void Collect() BROKER_REQUIRES(lock_);
    void Free(Node* memory, uint32_t slot);
    void Drop();
    static void SetLink(Node* node, uint32_t link);
    static uint32_t Link(Node* node);
    static void Poison(Node* node);
    static void Unpoison(Node* node);

    // 1 for the table while it holds the store, plus 1 for each node taken
    // and not given back. Atomic, no lock: Give decrements it on any thread.
    std::atomic<size_t> owners_{1};
    // Slots given back since the last Collect: a push-only stack (Give
    // pushes, Collect takes it whole under lock_, so no slot is popped
    // alone and none can come back under a stale head: no ABA). Linked
    // through the free nodes. Atomic, no lock.
    std::atomic<uint32_t> given_{kNone};
    platform::Mutex lock_;
    // Pages of chunk pointers; a pointer is written under lock_ and read by
    // At without it, only for a chunk that holds a taken node (see At).
    Page* pages_[kPages] = {};
    // By chunk index, one bit each: `open` for a chunk held with a free
    // slot, `absent` for one given back. A node goes into the lowest open
    // chunk, else a new one in the lowest absent place, so that nodes gather
    // in the first chunks and the last ones empty out.
    ChunkBits open_ BROKER_GUARDED_BY(lock_);
    ChunkBits absent_ BROKER_GUARDED_BY(lock_);
    uint32_t chunkEnd_ BROKER_GUARDED_BY(lock_) = 0;   // chunk indexes used so far
    uint32_t emptyKept_ BROKER_GUARDED_BY(lock_) = 0;  // chunks held with no node taken
    size_t chunksHeld_ BROKER_GUARDED_BY(lock_) = 0;
};

}  // namespace broker

#endif  // BROKER_CORE_TASK_NODE_STORE_H_
