// TaskTable: see the header. The due-time heap is a plain binary heap over a
// vector of node pointers; each node knows its position, so an entry taken
// out by a run-now request leaves the heap in O(log N).
#include "framework/core/broker/core/task_table.h"

#include <algorithm>
#include <new>

namespace broker {

TaskTable::~TaskTable() {
    Node* node = first_;
    while (node != nullptr) {
        Node* following = node->next;
        delete node;
        node = following;
    }
}

void TaskTable::Add(const KIVO_Task& task, uintptr_t runArgument) {
    std::unique_ptr<Node> node = NewNode(task, runArgument);
    Insert(node);
}

std::unique_ptr<TaskTable::Node> TaskTable::NewNode(const KIVO_Task& task, uintptr_t runArgument) {
    return std::unique_ptr<Node>(new Node(task, runArgument));
}

void TaskTable::Insert(std::unique_ptr<Node>& owned) {
    // Everything that can fail comes before the first link.
    // Geometric growth: reserve() alone would reallocate on every insert.
    if (heap_.capacity() < count_ + 1) heap_.reserve(std::max<size_t>(2 * heap_.capacity(), 16));
    // Slots and heap positions are 32-bit: far more entries than memory holds.
    if (count_ >= UINT32_MAX) throw std::bad_alloc();
    if (freeSlots_.empty()) {
        // A new slot. Every slot may come back free, so the free list can
        // always hold them all, and Detach never allocates.
        const size_t needed = heapPlace_.size() + 1;
        const size_t grown = std::max<size_t>(2 * heapPlace_.capacity(), 16);
        if (freeSlots_.capacity() < needed) freeSlots_.reserve(std::max(grown, needed));
        if (heapPlace_.capacity() < needed) heapPlace_.reserve(std::max(grown, needed));
        if (slotNode_.capacity() < needed) slotNode_.reserve(std::max(grown, needed));
    }
    ++byCommandId_[owned->commandId].entries;
    Node* node = owned.release();
    // Within the reserved capacity from here on.
    if (freeSlots_.empty()) {
        node->slot = static_cast<uint32_t>(heapPlace_.size());
        heapPlace_.push_back(0);
        slotNode_.push_back(node);
    } else {
        node->slot = freeSlots_.back();
        freeSlots_.pop_back();
        slotNode_[node->slot] = node;
    }
    node->serial = nextSerial_++;
    node->previous = last_;
    if (last_ != nullptr) {
        last_->next = node;
    } else {
        first_ = node;
    }
    last_ = node;
    ++count_;
    LinkOfId(node);
    HeapPush(node);
}

void TaskTable::TakeDue(bool timed, int64_t limit, const std::set<uint32_t>* runNow,
                        std::vector<Node*>& out) {
    const size_t start = out.size();
    try {
        // The due part of a min-heap is a subtree at its root: walk it
        // breadth first over the keys, with dueScratch as the queue.
        dueScratch_.clear();
        if (timed && !heap_.empty() && heap_.front().dueTime <= limit) {
            dueScratch_.push_back(0);
            for (size_t i = 0; i < dueScratch_.size(); ++i) {
                const size_t at = dueScratch_[i];
                for (size_t child = kArity * at + 1;
                     child <= kArity * at + kArity && child < heap_.size(); ++child) {
                    if (heap_[child].dueTime <= limit) dueScratch_.push_back(child);
                }
            }
            out.reserve(out.size() + dueScratch_.size());
            for (size_t at : dueScratch_) {
                Node* node = slotNode_[heap_[at].slot];
                out.push_back(node);
                node->taken = true;
            }
        }
        if (runNow != nullptr) {
            for (uint32_t id : *runNow) {
                auto found = byCommandId_.find(id);
                if (found == byCommandId_.end()) continue;
                for (Node* node = found->second.head; node != nullptr; node = node->nextOfId) {
                    if (node->taken) continue;
                    out.push_back(node);
                    node->taken = true;
                }
            }
        }
    } catch (...) {
        for (size_t i = start; i < out.size(); ++i) out[i]->taken = false;
        out.resize(start);
        throw;
    }
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
              [](const Node* a, const Node* b) { return a->serial < b->serial; });
    for (size_t i = start; i < out.size(); ++i) {
        HeapRemove(out[i]);
        UnlinkOfId(out[i]);
        ++takenCount_;
    }
}

void TaskTable::Detach(Node* node) {
    if (node->previous != nullptr) {
        node->previous->next = node->next;
    } else {
        first_ = node->next;
    }
    if (node->next != nullptr) {
        node->next->previous = node->previous;
    } else {
        last_ = node->previous;
    }
    node->previous = node->next = nullptr;
    --count_;
    --takenCount_;
    freeSlots_.push_back(node->slot);  // within the capacity reserved by Insert
    auto found = byCommandId_.find(node->commandId);
    if (found != byCommandId_.end() && --found->second.entries == 0) byCommandId_.erase(found);
}

void TaskTable::Restore(Node* node) {
    node->taken = false;
    --takenCount_;
    LinkOfId(node);
    HeapPush(node);
}

void TaskTable::Free(Node* node) {
    delete node;
}

void TaskTable::LetGo(Node* node) {
    // The first to let go leaves the node to the other; acq_rel, so that the
    // one that frees it sees everything the other did with it.
    if (node->lettersGo.fetch_add(1, std::memory_order_acq_rel) == 1) delete node;
}

void TaskTable::LinkOfId(Node* node) {
    // The list head exists while any of its entries is held (Add made it).
    IdList& list = byCommandId_.find(node->commandId)->second;
    node->previousOfId = nullptr;
    node->nextOfId = list.head;
    if (list.head != nullptr) list.head->previousOfId = node;
    list.head = node;
}

void TaskTable::UnlinkOfId(Node* node) {
    if (node->previousOfId != nullptr) {
        node->previousOfId->nextOfId = node->nextOfId;
    } else {
        byCommandId_.find(node->commandId)->second.head = node->nextOfId;
    }
    if (node->nextOfId != nullptr) node->nextOfId->previousOfId = node->previousOfId;
    node->previousOfId = node->nextOfId = nullptr;
}

void TaskTable::Place(size_t index, const HeapItem& item) {
    heap_[index] = item;
    heapPlace_[item.slot] = static_cast<uint32_t>(index);
}

void TaskTable::HeapPush(Node* node) {
    const HeapItem item = {node->entry.task.dueTime, node->slot};
    heap_.push_back(item);  // within the reserved capacity
    heapPlace_[node->slot] = static_cast<uint32_t>(heap_.size() - 1);
    SiftUp(heap_.size() - 1);
}

void TaskTable::HeapRemove(Node* node) {
    const size_t index = heapPlace_[node->slot];
    const HeapItem moved = heap_.back();
    heap_.pop_back();
    if (moved.slot == node->slot) return;
    Place(index, moved);
    SiftUp(index);
    SiftDown(heapPlace_[moved.slot]);
}

void TaskTable::SiftUp(size_t index) {
    const HeapItem item = heap_[index];
    while (index > 0) {
        const size_t parent = (index - 1) / kArity;
        if (!Earlier(item, heap_[parent])) break;
        Place(index, heap_[parent]);
        index = parent;
    }
    Place(index, item);
}

void TaskTable::SiftDown(size_t index) {
    const HeapItem item = heap_[index];
    const size_t size = heap_.size();
    for (;;) {
        const size_t firstChild = kArity * index + 1;
        if (firstChild >= size) break;
        const size_t end = std::min(firstChild + kArity, size);
        size_t child = firstChild;
        for (size_t other = firstChild + 1; other < end; ++other) {
            if (Earlier(heap_[other], heap_[child])) child = other;
        }
        if (!Earlier(heap_[child], item)) break;
        Place(index, heap_[child]);
        index = child;
    }
    Place(index, item);
}

}  // namespace broker
