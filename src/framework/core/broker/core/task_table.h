// TaskTable: the broker core's stored timed tasks, indexed three ways.
//
// - Registration order: a doubly linked list of every entry, the order of
//   enumeration and of posting within one wake-up.
// - Due time: a 4-ary min-heap of entries by due time, so that a wake-up
//   reaches the entries that are due without visiting the others (O(log N)
//   per entry taken out). The heap holds 16-byte items (the due time and the
//   entry's slot number); the node of a slot and the slot's place in the
//   heap are kept in compact arrays by slot: reordering the heap compares and
//   moves items without touching the nodes themselves, which lie far apart
//   in memory, and the four children of an item share a cache line.
// - Command ID: per command ID, a list of its entries, for run-now requests.
//
// Each entry lives in a node of its own that never moves once stored: no
// entry is copied when others leave or the table grows. The node starts with
// the task entry (a task record followed by its run argument), whose address
// the enumeration hands out.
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
// messages are the owner's to deal with before, see SchedulerState).
//
// Threads: not thread safe; the broker core guards it with taskLock
// (exclusive for every member but ForEach, shared for ForEach). Free needs no
// lock.
#ifndef BROKER_CORE_TASK_TABLE_H_
#define BROKER_CORE_TASK_TABLE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "broker/records.h"

namespace broker {

class TaskTable {
  public:
    struct Node {
        Node(const KIVO_Task& task, uintptr_t runArgument)
            : entry(task, runArgument), commandId(task.commandId) {}

        KIVO_TaskEntry entry;      // first: its address is what enumeration hands out
        Node* previous = nullptr;  // registration order
        Node* next = nullptr;
        Node* previousOfId = nullptr;  // entries of the same command ID, unordered
        Node* nextOfId = nullptr;
        uint64_t serial = 0;  // registration order, ascending
        uint32_t slot = 0;    // index into heapPlace and slotNode while held
        // The record's command ID as registered: the table's bookkeeping
        // reads this, never the record, which the job of a taken node may
        // be running (its subscribers may write to it).
        uint32_t commandId;
        bool taken = false;  // taken out by TakeDue: hidden, not indexed
        // Owners that have let go of a taken node whose job was posted (see
        // LetGo); the second frees it.
        std::atomic<uint8_t> lettersGo{0};
    };

    TaskTable() = default;
    ~TaskTable();
    TaskTable(const TaskTable&) = delete;
    TaskTable& operator=(const TaskTable&) = delete;

    // Stores a copy of `task` with `runArgument` after every other entry.
    // Throws std::bad_alloc with the table unchanged.
    void Add(const KIVO_Task& task, uintptr_t runArgument);
    // The same in two steps, so that the entry can be built without the
    // table's lock: NewNode copies the task into a node of its own (throws
    // std::bad_alloc); Insert stores it after every other entry and takes it
    // over, or throws std::bad_alloc with the table unchanged and `node`
    // still the caller's.
    static std::unique_ptr<Node> NewNode(const KIVO_Task& task, uintptr_t runArgument);
    void Insert(std::unique_ptr<Node>& node);

    // Takes out every indexed entry that is due: its due time is at most
    // `limit` (only when `timed`), or its command ID is in `*runNow` (when
    // not null). Appends them to `out` in registration order. Throws
    // std::bad_alloc (growing `out`) with the table unchanged.
    void TakeDue(bool timed, int64_t limit, const std::set<uint32_t>* runNow,
                 std::vector<Node*>& out);
    // Removes a taken node from the table; the caller frees it (Free).
    void Detach(Node* node);
    // Puts a taken node back into the indexes, in its place. Never throws.
    void Restore(Node* node);
    // Destroys a detached node's entry and its memory.
    static void Free(Node* node);
    // A taken node whose job was posted has two owners: the table, until
    // the node is detached, and the job, which runs the node's own entry
    // and lets go when it is destroyed. Each calls LetGo once (the table's
    // side after Detach); the second one frees the node. Any thread, no
    // lock.
    static void LetGo(Node* node);

    // The earliest due time of the indexed entries; 0 when there is none.
    int64_t EarliestDueTime() const { return heap_.empty() ? 0 : heap_.front().dueTime; }
    size_t Size() const { return count_; }
    // Slots made so far: the most entries the table has held at once, as
    // long as the slots of entries that leave are taken again.
    size_t SlotCount() const { return slotNode_.size(); }

    // Calls `visit(KIVO_TaskEntry&)` for each entry that is not taken out,
    // in registration order, until it returns false.
    template <typename Visit>
    void ForEach(Visit visit) {
        for (Node* node = first_; node != nullptr; node = node->next) {
            if (!node->taken && !visit(node->entry)) return;
        }
    }

  private:
    // The command ID's entries; `entries` also counts its taken ones, so that
    // the list head outlives them.
    struct IdList {
        Node* head = nullptr;
        size_t entries = 0;
    };

    // One entry of the due-time heap: the node's due time and its slot.
    // Entries with the same due time are taken out together, so the heap
    // needs no further order among them.
    struct HeapItem {
        int64_t dueTime;
        uint32_t slot;
    };
    static constexpr size_t kArity = 4;
    static bool Earlier(const HeapItem& a, const HeapItem& b) { return a.dueTime < b.dueTime; }
    void HeapPush(Node* node);  // capacity reserved by Insert
    void HeapRemove(Node* node);
    void SiftUp(size_t index);
    void SiftDown(size_t index);
    void Place(size_t index, const HeapItem& item);
    void LinkOfId(Node* node);
    void UnlinkOfId(Node* node);

    Node* first_ = nullptr;  // registration order
    Node* last_ = nullptr;
    size_t count_ = 0;       // nodes held, taken ones included
    size_t takenCount_ = 0;  // nodes taken out and not yet detached or restored
    uint64_t nextSerial_ = 0;
    // The indexed nodes by (due time, serial); capacity always covers every
    // node held, so that Restore never allocates.
    std::vector<HeapItem> heap_;
    // By slot: the position in `heap` of the node that holds the slot (while
    // it is indexed). Slots of nodes that have left are reused (freeSlots);
    // both vectors cover every node held, so Restore and Detach never
    // allocate.
    std::vector<uint32_t> heapPlace_;
    std::vector<Node*> slotNode_;  // by slot: the node that holds it
    std::vector<uint32_t> freeSlots_;
    // Heap positions of the due part, gathered by TakeDue; kept for its
    // capacity.
    std::vector<size_t> dueScratch_;
    std::unordered_map<uint32_t, IdList> byCommandId_;
};

}  // namespace broker

#endif  // BROKER_CORE_TASK_TABLE_H_
