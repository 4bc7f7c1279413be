// CallLog: a thread's append-only chain of chunks, and the merge of the
// parts into one log.
#include "refhost/call_log.h"

#include <algorithm>
#include <new>

namespace refhost {

// Stores call records in a chain of fixed-size chunks that one thread fills while others read, and
// turns several such chains into one numbered list. Append builds an entry in raw storage and only
// then raises size_ with release order; Gathered::Add loads size_ with acquire order, so the
// entries below that count are complete. Add keeps pointers into the chunks, not copies, so the
// parts must stay alive until Ordered has returned.
const char* SlotName(Slot slot) {
    switch (slot) {
        case Slot::GetInterface:
            return "GetInterface";
        case Slot::ReleaseInterface:
            return "ReleaseInterface";
        case Slot::SendCommand:
            return "SendCommand";
    }
    return "?";
}

// The entry was built by placement new inside a byte array, hence std::launder. `i` counts within
// this chunk and must name an entry already written.
const CallLog::Entry& CallLog::Chunk::At(size_t i) const {
    return *std::launder(reinterpret_cast<const Entry*>(storage) + i);
}

CallLog::CallLog() : first_(new Chunk()), tail_(first_) {}

CallLog::~CallLog() {
    for (Chunk* at = first_; at != nullptr;) {
        Chunk* next = at->next.load(std::memory_order_relaxed);
        delete at;
        at = next;
    }
}

void CallLog::Append(const CallRecord& record, uint64_t entered) {
    const size_t count = size_.load(std::memory_order_relaxed);
    // At count 512 the tail is full, so that entry goes to index 0 of a new chunk. A throwing
    // allocation leaves tail_ and size_ as they were.
    if (count != 0 && count % kChunkEntries == 0) {
        Chunk* grown = new Chunk();
        tail_->next.store(grown, std::memory_order_release);
        tail_ = grown;
    }
    new (tail_->storage + (count % kChunkEntries) * sizeof(Entry))
        Entry{record, entered, std::chrono::steady_clock::now()};
    size_.store(count + 1, std::memory_order_release);
}

void CallLog::Gathered::Add(const CallLog& part, size_t thread) {
    // Below the size read here only: the owner may go on appending.
    const size_t count = part.size_.load(std::memory_order_acquire);
    const size_t cleared = part.cleared_.load();
    const Chunk* chunk = part.first_;
    for (size_t i = 0; i < count; ++i) {
        // Follows next only when an entry lies beyond it, so the pointer is set: a count of 512
        // ends at index 511 in the first chunk.
        if (i != 0 && i % kChunkEntries == 0) {
            chunk = chunk->next.load(std::memory_order_acquire);
        }
        items_.push_back(Item{&chunk->At(i % kChunkEntries), thread, i, i >= cleared, 0});
    }
}

// Entries never change once published: ordered without any lock.
std::vector<CallRecord> CallLog::Gathered::Ordered() {
    std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
        if (a.entry->record.time != b.entry->record.time) {
            return a.entry->record.time < b.entry->record.time;
        }
        // Equal clock readings are possible; `entered` then puts an outer call before its nested
        // one, although the nested one was appended first.
        if (a.thread != b.thread) return a.thread < b.thread;
        return a.entry->entered < b.entry->entered;
    });
    for (size_t i = 0; i < items_.size(); ++i) items_[i].sequence = i + 1;
    // Removed only after numbering: of three entries with the first cleared, the others keep 2 and
    // 3.
    items_.erase(
        std::remove_if(items_.begin(), items_.end(), [](const Item& item) { return !item.shown; }),
        items_.end());
    std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
        if (a.entry->completed != b.entry->completed) {
            return a.entry->completed < b.entry->completed;
        }
        if (a.thread != b.thread) return a.thread < b.thread;
        return a.at < b.at;
    });
    std::vector<CallRecord> out;
    out.reserve(items_.size());
    for (const Item& item : items_) {
        out.push_back(item.entry->record);
        out.back().sequence = item.sequence;
    }
    return out;
}

}  // namespace refhost
