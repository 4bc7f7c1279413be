// TaskTable: the broker core's stored timed tasks, indexed three ways.
//
// - Registration order: a doubly linked list of every entry, the order of
//   enumeration and of posting within one wake-up.
// - Due time: a 4-ary min-heap of entries by due time, so that a wake-up
//   reaches the entries that are due without visiting the others (O(log N)
//   per entry taken out). The heap holds packed 12-byte items (the due time
//   and the entry's slot number), and the heap position of each slot is kept
//   in a compact array (both in pages that never move): reordering the heap compares and moves
//   items without touching the nodes themselves, which lie far apart in memory, and the four
//   children of an item share a cache line.
// - Command ID: per command ID, a list of its entries, for run-now requests.
//
// Each entry lives in a node of the table's TaskNodeStore, named by its slot
// number, and never moves once stored: no entry is copied when others leave
// or the table grows. The links of all three indexes are slot numbers. The
// node starts with the task entry (a task record followed by its run
// argument), whose address the enumeration hands out.
//
// A wake-up takes its due entries out in two steps: TakeDue unlinks them from
// the due-time and command-ID indexes and hides them from enumeration while
// they keep their place in registration order; then each one is either
// Detached (it was posted) and let go (LetGo: freed once its job has let go
// too), or Restored to the indexes (its post failed), in its old place.
//
// Ownership: the table owns its nodes; a node taken out stays the table's
// until Detach, after which the caller frees it. Destroying the table frees
// every node it still holds (their payload shares are released; the attached
// messages are the owner's to deal with before, see Scheduler); the
// store outlives it while a detached node is still held (TaskNodeStore).
//
// Threads: not thread safe; the broker core guards it with taskLock
// (exclusive for every member but ForEach and HoldListed, shared for those). NewNode,
// Free, Store and the store's LetGo need no lock.
#ifndef BROKER_CORE_TASK_TABLE_H_
#define BROKER_CORE_TASK_TABLE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "broker/records.h"
#include "framework/core/broker/core/task_node_store.h"

namespace broker {

class TaskTable {
  public:
    using Node = TaskNodeStore::Node;
    // A node built and not stored yet; it goes back to the store when the
    // holder drops it.
    struct GiveBack {
        TaskNodeStore* store;
        void operator()(Node* node) const { store->Give(node); }
    };
    using OwnedNode = std::unique_ptr<Node, GiveBack>;

    TaskTable();  // throws std::bad_alloc
    ~TaskTable();
    TaskTable(const TaskTable&) = delete;
    TaskTable& operator=(const TaskTable&) = delete;

    // Stores a copy of `task` with `runArgument` after every other entry.
    // Throws std::bad_alloc with the table unchanged.
    void Add(const KIVO_Task& task, uintptr_t runArgument);
    // The same in two steps, so that the entry can be built without the
    // table's lock: NewNode copies the task into a node of `store` (the
    // table's Store(); throws std::bad_alloc); Insert stores it after every
    // other entry and takes it over, or throws std::bad_alloc with the table
    // unchanged and `node` still the caller's.
    static OwnedNode NewNode(TaskNodeStore* store, const KIVO_Task& task, uintptr_t runArgument) {
        return OwnedNode(store->NodeOf(task, runArgument), GiveBack{store});
    }
    void Insert(OwnedNode& node);

    // Takes out every indexed entry that is due: its due time is at most
    // `limit` (only when `timed`), or its command ID is in `*runNow` (when
    // not null). Appends them to `out` in registration order. Throws
    // std::bad_alloc (growing `out`) with the table unchanged.
    void TakeDue(bool timed, int64_t limit, const std::set<uint32_t>* runNow,
                 std::vector<Node*>& out);
    // Removes a taken node from the table; the caller frees it (Free), or
    // lets go of it (TaskNodeStore::LetGo) when a job holds it too.
    void Detach(Node* node);
    // Puts a taken node back into the indexes, in its place. Never throws.
    void Restore(Node* node);
    // Destroys a detached node's entry and frees its slot.
    void Free(Node* node) const { store_->Give(node); }
    // The store of the nodes: a job that runs a taken node lets go of it
    // there, also after the table is gone.
    TaskNodeStore* Store() const { return store_; }

    // The earliest due time of the indexed entries; 0 when there is none.
    int64_t EarliestDueTime() const { return heapSize_ == 0 ? 0 : heapPages_[0][0].dueTime; }
    size_t Size() const { return count_; }

    // Takes a hold (TaskNodeStore::Hold) of each entry that is not taken
    // out and appends its slot to `out`, in registration order; the caller
    // lets go of each hold (TaskNodeStore::LetGoOfHold). Under taskLock,
    // shared suffices. Throws std::bad_alloc with no hold taken.
    void HoldListed(std::vector<uint32_t>& out) const;

    // Calls `visit(KIVO_TaskEntry&)` for each entry that is not taken out,
    // in registration order, until it returns false.
    template <typename Visit>
    void ForEach(Visit visit) {
        for (uint32_t slot = first_; slot != TaskNodeStore::kNone;) {
            Node* node = store_->At(slot);
            slot = node->next;
            if (!node->taken && !visit(node->entry)) return;
        }
    }

  private:
    // The command ID's entries; `entries` also counts its taken ones, so that
    // the list head outlives them.
    struct IdList {
        uint32_t head = TaskNodeStore::kNone;
        uint32_t entries = 0;
    };

    // One entry of the due-time heap: the node's due time and its slot.
    // Entries with the same due time are taken out together, so the heap
    // needs no further order among them. Packed to 12 bytes (x86 reads the
    // unaligned due time at full speed).
#pragma pack(push, 4)
    struct HeapItem {
        int64_t dueTime;
        uint32_t slot;
    };
#pragma pack(pop)
    static_assert(sizeof(HeapItem) == 12, "heap items are 12 bytes");
    static constexpr size_t kArity = 4;
    // The heap's items and the slots' heap places lie in pages that never
    // move: growing adds a page and copies nothing, and the room beyond
    // what is held is less than a page (a vector grown by half keeps up to
    // half of itself spare, and copies all of itself each time).
    static constexpr unsigned kPageShift = 10;
    static constexpr size_t kPageSize = size_t{1} << kPageShift;
    HeapItem& Item(size_t index) {
        return heapPages_[index >> kPageShift][index & (kPageSize - 1)];
    }
    uint32_t& PlaceOf(uint32_t slot) {
        return placePages_[slot >> kPageShift][slot & (kPageSize - 1)];
    }
    static bool Earlier(const HeapItem& a, const HeapItem& b) {
        return a.dueTime < b.dueTime;
    }
    void HeapPush(Node* node);  // capacity reserved by Insert
    void HeapRemove(Node* node);
    void SiftUp(size_t index);
    void SiftDown(size_t index);
    void Place(size_t index, const HeapItem& item);
    IdList& ListOf(uint32_t commandId);  // made when missing; throws std::bad_alloc
    void LinkOfId(Node* node);
    void UnlinkOfId(Node* node);
    void Renumber();

    // Shared with the nodes taken from it (see TaskNodeStore); the table
    // lets go of it when it is destroyed.
    TaskNodeStore* const store_;
    uint32_t first_ = TaskNodeStore::kNone;  // registration order, by slot
    uint32_t last_ = TaskNodeStore::kNone;
    size_t count_ = 0;       // nodes held, taken ones included
    size_t takenCount_ = 0;  // nodes taken out and not yet detached or restored
    // The serial of the next entry; when it would wrap, the held entries
    // are numbered again from 0 in registration order.
    uint32_t nextSerial_;
    // The indexed nodes by due time, heapSize_ of them, in pages of
    // kPageSize items (Item); the pages always cover every node held, so
    // that Restore never allocates.
    std::vector<std::unique_ptr<HeapItem[]>> heapPages_;
    size_t heapSize_ = 0;
    // By slot, in pages of kPageSize (PlaceOf): the position in the heap of
    // the node in it, while indexed. Covers every slot held, so that
    // Restore never allocates.
    std::vector<std::unique_ptr<uint32_t[]>> placePages_;
    // Heap positions of the due part, gathered by TakeDue; kept for its
    // capacity.
    std::vector<uint32_t> dueScratch_;
    std::unordered_map<uint32_t, IdList> byCommandId_;
    // The list ListOf found last (null after it was erased): registrations
    // often come in runs of one command ID.
    IdList* lastList_ = nullptr;
    uint32_t lastId_ = 0;
};

}  // namespace broker

#endif  // BROKER_CORE_TASK_TABLE_H_
