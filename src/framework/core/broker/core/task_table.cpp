// TaskTable: see the header. The due-time heap is a 4-ary heap over pages
// of items; each slot's heap position is kept in placePages_, so an entry
// taken out by a run-now request leaves the heap in O(log N).
#include "framework/core/broker/core/task_table.h"

#include <algorithm>
#include <new>

#include "framework/core/broker/core/test_hooks.h"

namespace broker {

namespace {

constexpr uint32_t kNone = TaskNodeStore::kNone;
// Slots, heap positions and counts of entries held fit in 32 bits, kNone
// apart: the store has fewer slots.
static_assert(TaskNodeStore::kSlots < kNone, "slots fit in 32 bits");

// Room in `pages` for one more page pointer, grown by doubling, so that
// the emplace after it cannot throw (and leak the page it is given).
template <typename Pages>
void RoomForOneMore(Pages& pages) {
    if (pages.size() == pages.capacity()) pages.reserve(std::max<size_t>(2 * pages.capacity(), 16));
}

}  // namespace

TaskTable::TaskTable()
    : store_(TaskNodeStore::Create()),
      nextSerial_(test_hooks::firstTaskSerial.load(std::memory_order_relaxed)) {}

TaskTable::~TaskTable() {
    for (uint32_t slot = first_; slot != kNone;) {
        Node* node = store_->At(slot);
        slot = node->next;
        store_->Give(node);
    }
    store_->Abandon();
}

void TaskTable::Add(const KIVO_Task& task, uintptr_t runArgument) {
    OwnedNode node = NewNode(store_, task, runArgument);
    Insert(node);
}

void TaskTable::Insert(OwnedNode& owned) {
    // Everything that can fail comes before the first link. A page added
    // stays, also when a later step fails: it is room, not content.
    if ((heapPages_.size() << kPageShift) < count_ + 1) {
        RoomForOneMore(heapPages_);
        heapPages_.emplace_back(new HeapItem[kPageSize]);
    }
    while (placePages_.size() <= (owned->slot >> kPageShift)) {
        // From here on it covers this slot too, so Restore finds its place.
        RoomForOneMore(placePages_);
        placePages_.emplace_back(new uint32_t[kPageSize]);
    }
    IdList& list = ListOf(owned->commandId);
    Node* node = owned.release();
    // Within the reserved capacity from here on.
    ++list.entries;
    if (nextSerial_ == UINT32_MAX) Renumber();
    node->serial = nextSerial_++;
    node->previous = last_;
    node->next = kNone;
    if (last_ != kNone) {
        store_->At(last_)->next = node->slot;
    } else {
        first_ = node->slot;
    }
    last_ = node->slot;
    ++count_;
    LinkOfId(node);
    HeapPush(node);
}

// Serials only order entries against each other, so the held ones may be
// numbered again in registration order at any time; entries taken out and
// not yet restored keep their place in that order too.
void TaskTable::Renumber() {
    uint32_t serial = 0;
    for (uint32_t slot = first_; slot != kNone;) {
        Node* node = store_->At(slot);
        node->serial = serial++;
        slot = node->next;
    }
    nextSerial_ = serial;
}

void TaskTable::TakeDue(bool timed, int64_t limit, const std::set<uint32_t>* runNow,
                        std::vector<Node*>& out) {
    // The chunks that jobs' nodes have emptied since go back here, and the
    // heap's pages beyond those that every node held needs give their room
    // back, all but one spare, so that a table that keeps one page's worth
    // coming and going does not allocate and free a page each time.
    store_->Reclaim();
    const size_t pagesNeeded = (count_ + kPageSize - 1) >> kPageShift;
    while (heapPages_.size() > pagesNeeded + 1) heapPages_.pop_back();
    const size_t start = out.size();
    try {
        // The due part of a min-heap is a subtree at its root: walk it
        // breadth first over the keys, with dueScratch as the queue.
        dueScratch_.clear();
        if (timed && heapSize_ != 0 && Item(0).dueTime <= limit) {
            dueScratch_.push_back(0);
            for (size_t i = 0; i < dueScratch_.size(); ++i) {
                const size_t at = dueScratch_[i];
                for (size_t child = kArity * at + 1;
                     child <= kArity * at + kArity && child < heapSize_; ++child) {
                    if (Item(child).dueTime <= limit) {
                        dueScratch_.push_back(static_cast<uint32_t>(child));
                    }
                }
            }
            out.reserve(out.size() + dueScratch_.size());
            for (uint32_t at : dueScratch_) {
                Node* node = store_->At(Item(at).slot);
                out.push_back(node);
                node->taken = true;
            }
        }
        if (runNow != nullptr) {
            for (uint32_t id : *runNow) {
                auto found = byCommandId_.find(id);
                if (found == byCommandId_.end()) continue;
                for (uint32_t slot = found->second.head; slot != kNone;) {
                    Node* node = store_->At(slot);
                    slot = node->nextOfId;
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

void TaskTable::HoldListed(std::vector<uint32_t>& out) const {
    out.reserve(out.size() + (count_ - takenCount_));
    for (uint32_t slot = first_; slot != kNone;) {
        Node* node = store_->At(slot);
        slot = node->next;
        if (node->taken) continue;
        TaskNodeStore::Hold(node);
        out.push_back(node->slot);  // within the reserved capacity
    }
}

void TaskTable::Detach(Node* node) {
    if (node->previous != kNone) {
        store_->At(node->previous)->next = node->next;
    } else {
        first_ = node->next;
    }
    if (node->next != kNone) {
        store_->At(node->next)->previous = node->previous;
    } else {
        last_ = node->previous;
    }
    node->previous = node->next = kNone;
    --count_;
    --takenCount_;
    auto found = byCommandId_.find(node->commandId);
    if (found != byCommandId_.end() && --found->second.entries == 0) {
        if (lastList_ == &found->second) lastList_ = nullptr;
        byCommandId_.erase(found);
    }
}

void TaskTable::Restore(Node* node) {
    node->taken = false;
    --takenCount_;
    LinkOfId(node);
    HeapPush(node);
}

TaskTable::IdList& TaskTable::ListOf(uint32_t commandId) {
    if (lastList_ != nullptr && lastId_ == commandId) return *lastList_;
    IdList& list = byCommandId_[commandId];
    lastId_ = commandId;
    lastList_ = &list;  // elements of the map stay where they are
    return list;
}

void TaskTable::LinkOfId(Node* node) {
    // The list exists while any of its entries is held (Insert made it), so
    // this finds it and allocates nothing.
    IdList& list = ListOf(node->commandId);
    node->previousOfId = kNone;
    node->nextOfId = list.head;
    if (list.head != kNone) store_->At(list.head)->previousOfId = node->slot;
    list.head = node->slot;
}

void TaskTable::UnlinkOfId(Node* node) {
    if (node->previousOfId != kNone) {
        store_->At(node->previousOfId)->nextOfId = node->nextOfId;
    } else {
        ListOf(node->commandId).head = node->nextOfId;
    }
    if (node->nextOfId != kNone) store_->At(node->nextOfId)->previousOfId = node->previousOfId;
    node->previousOfId = node->nextOfId = kNone;
}

void TaskTable::Place(size_t index, const HeapItem& item) {
    Item(index) = item;
    PlaceOf(item.slot) = static_cast<uint32_t>(index);
}

void TaskTable::HeapPush(Node* node) {
    // Within the pages that Insert made sure of.
    Item(heapSize_++) = HeapItem{node->entry.task.dueTime, node->slot};
    SiftUp(heapSize_ - 1);
}

void TaskTable::HeapRemove(Node* node) {
    const size_t index = PlaceOf(node->slot);
    const HeapItem moved = Item(--heapSize_);
    if (moved.slot == node->slot) return;
    Place(index, moved);
    SiftUp(index);
    SiftDown(PlaceOf(moved.slot));
}

void TaskTable::SiftUp(size_t index) {
    const HeapItem item = Item(index);
    while (index > 0) {
        const size_t parent = (index - 1) / kArity;
        if (!Earlier(item, Item(parent))) break;
        Place(index, Item(parent));
        index = parent;
    }
    Place(index, item);
}

void TaskTable::SiftDown(size_t index) {
    const HeapItem item = Item(index);
    const size_t size = heapSize_;
    for (;;) {
        const size_t firstChild = kArity * index + 1;
        if (firstChild >= size) break;
        const size_t end = std::min(firstChild + kArity, size);
        size_t child = firstChild;
        for (size_t other = firstChild + 1; other < end; ++other) {
            if (Earlier(Item(other), Item(child))) child = other;
        }
        if (!Earlier(Item(child), item)) break;
        Place(index, Item(child));
        index = child;
    }
    Place(index, item);
}

}  // namespace broker
