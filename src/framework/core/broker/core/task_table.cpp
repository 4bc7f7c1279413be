// TaskTable: see the header. The due-time heap is a plain binary heap over a
// vector of node pointers; each node knows its position, so an entry taken
// out by a run-now request leaves the heap in O(log N).
#include "framework/core/broker/core/task_table.h"

#include <algorithm>
#include <new>

namespace broker {

TaskTable::~TaskTable() {
    Node* node = first;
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
    if (heap.capacity() < count + 1) heap.reserve(std::max<size_t>(2 * heap.capacity(), 16));
    // Slots and heap positions are 32-bit: far more entries than memory holds.
    if (count >= UINT32_MAX) throw std::bad_alloc();
    if (freeSlots.empty()) {
        // A new slot. Every slot may come back free, so the free list can
        // always hold them all, and Detach never allocates.
        const size_t needed = heapPlace.size() + 1;
        const size_t grown = std::max<size_t>(2 * heapPlace.capacity(), 16);
        if (freeSlots.capacity() < needed) freeSlots.reserve(std::max(grown, needed));
        if (heapPlace.capacity() < needed) heapPlace.reserve(std::max(grown, needed));
        if (slotNode.capacity() < needed) slotNode.reserve(std::max(grown, needed));
    }
    ++byCommandId[owned->commandId].entries;
    Node* node = owned.release();
    // Within the reserved capacity from here on.
    if (freeSlots.empty()) {
        node->slot = static_cast<uint32_t>(heapPlace.size());
        heapPlace.push_back(0);
        slotNode.push_back(node);
    } else {
        node->slot = freeSlots.back();
        freeSlots.pop_back();
        slotNode[node->slot] = node;
    }
    node->serial = nextSerial++;
    node->previous = last;
    if (last != nullptr) {
        last->next = node;
    } else {
        first = node;
    }
    last = node;
    ++count;
    LinkOfId(node);
    HeapPush(node);
}

void TaskTable::TakeDue(bool timed, int64_t limit, const std::set<uint32_t>* runNow,
                        std::vector<Node*>& out) {
    const size_t start = out.size();
    try {
        // The due part of a min-heap is a subtree at its root: walk it
        // breadth first over the keys, with dueScratch as the queue.
        dueScratch.clear();
        if (timed && !heap.empty() && heap.front().dueTime <= limit) {
            dueScratch.push_back(0);
            for (size_t i = 0; i < dueScratch.size(); ++i) {
                const size_t at = dueScratch[i];
                for (size_t child = kArity * at + 1;
                     child <= kArity * at + kArity && child < heap.size(); ++child) {
                    if (heap[child].dueTime <= limit) dueScratch.push_back(child);
                }
            }
            out.reserve(out.size() + dueScratch.size());
            for (size_t at : dueScratch) {
                Node* node = slotNode[heap[at].slot];
                out.push_back(node);
                node->taken = true;
            }
        }
        if (runNow != nullptr) {
            for (uint32_t id : *runNow) {
                auto found = byCommandId.find(id);
                if (found == byCommandId.end()) continue;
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
        ++takenCount;
    }
}

void TaskTable::Detach(Node* node) {
    if (node->previous != nullptr) {
        node->previous->next = node->next;
    } else {
        first = node->next;
    }
    if (node->next != nullptr) {
        node->next->previous = node->previous;
    } else {
        last = node->previous;
    }
    node->previous = node->next = nullptr;
    --count;
    --takenCount;
    freeSlots.push_back(node->slot);  // within the capacity reserved by Insert
    auto found = byCommandId.find(node->commandId);
    if (found != byCommandId.end() && --found->second.entries == 0) byCommandId.erase(found);
}

void TaskTable::Restore(Node* node) {
    node->taken = false;
    --takenCount;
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
    IdList& list = byCommandId.find(node->commandId)->second;
    node->previousOfId = nullptr;
    node->nextOfId = list.head;
    if (list.head != nullptr) list.head->previousOfId = node;
    list.head = node;
}

void TaskTable::UnlinkOfId(Node* node) {
    if (node->previousOfId != nullptr) {
        node->previousOfId->nextOfId = node->nextOfId;
    } else {
        byCommandId.find(node->commandId)->second.head = node->nextOfId;
    }
    if (node->nextOfId != nullptr) node->nextOfId->previousOfId = node->previousOfId;
    node->previousOfId = node->nextOfId = nullptr;
}

void TaskTable::Place(size_t index, const HeapItem& item) {
    heap[index] = item;
    heapPlace[item.slot] = static_cast<uint32_t>(index);
}

void TaskTable::HeapPush(Node* node) {
    const HeapItem item = {node->entry.task.dueTime, node->slot};
    heap.push_back(item);  // within the reserved capacity
    heapPlace[node->slot] = static_cast<uint32_t>(heap.size() - 1);
    SiftUp(heap.size() - 1);
}

void TaskTable::HeapRemove(Node* node) {
    const size_t index = heapPlace[node->slot];
    const HeapItem moved = heap.back();
    heap.pop_back();
    if (moved.slot == node->slot) return;
    Place(index, moved);
    SiftUp(index);
    SiftDown(heapPlace[moved.slot]);
}

void TaskTable::SiftUp(size_t index) {
    const HeapItem item = heap[index];
    while (index > 0) {
        const size_t parent = (index - 1) / kArity;
        if (!Earlier(item, heap[parent])) break;
        Place(index, heap[parent]);
        index = parent;
    }
    Place(index, item);
}

void TaskTable::SiftDown(size_t index) {
    const HeapItem item = heap[index];
    const size_t size = heap.size();
    for (;;) {
        const size_t firstChild = kArity * index + 1;
        if (firstChild >= size) break;
        const size_t end = std::min(firstChild + kArity, size);
        size_t child = firstChild;
        for (size_t other = firstChild + 1; other < end; ++other) {
            if (Earlier(heap[other], heap[child])) child = other;
        }
        if (!Earlier(heap[child], item)) break;
        Place(index, heap[child]);
        index = child;
    }
    Place(index, item);
}

}  // namespace broker
