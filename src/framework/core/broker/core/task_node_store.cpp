// TaskNodeStore: see the header.
//
// Lifetime. A taken node whose job was posted is given back by whichever of
// the table and the job lets go last (LetGo), and the job's side runs on a
// worker without any lock, possibly after the core's destruction gave up
// waiting for running jobs and the table is gone. So the store cannot die
// with its table: every node taken counts as an owner of the store
// (owners_), the table is one more, and whoever drops the count to zero
// deletes it, chunks and all. A chunk is given back earlier only by Collect,
// under lock_, when every node of it has come back, so no node that someone
// still holds ever lies in freed memory.
//
// Holds. An enumeration lists the stored nodes under the table's shared
// lock, taking a hold of each (refs), and reads them after it has let the
// lock go. The owners' Give then only drops their count; the node's entry
// is destroyed and its slot freed by whichever lets go last, so a held node
// is never reused under its reader. No hold is taken of a taken node, so
// once its owners give it up the count only goes down.
//
// Giving back without a lock. Give pushes the slot onto given_, a stack that
// is only ever pushed onto and taken whole (exchange) by Collect: a CAS of a
// push can only fail because the head moved, never succeed on a head that
// went and came back, so there is no ABA. The release of the push and the
// acquire of the exchange order the node's destruction before its reuse.
//
// Under AddressSanitizer every free node is poisoned, its free link too: the
// link is unpoisoned only around its own read or write, by the one thread
// that owns the free node at that moment (the giver until its push lands,
// then Collect under lock_), so that any other use of a free node is caught.
#include "framework/core/broker/core/task_node_store.h"

#include <string.h>

#include <new>

#include "platform/mutex_lock.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define BROKER_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define BROKER_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define BROKER_POISON(address, size) ((void)(address), (void)(size))
#define BROKER_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace broker {

namespace {

// The summary's bit of a word is set exactly while the word is non-zero.
// Both vectors have room for every chunk index in use (Grow).
void SetBit(std::vector<uint64_t>& words, std::vector<uint64_t>& summary, uint32_t index) {
    const uint32_t word = index / 64;
    words[word] |= uint64_t{1} << (index % 64);
    summary[word / 64] |= uint64_t{1} << (word % 64);
}

void ClearBit(std::vector<uint64_t>& words, std::vector<uint64_t>& summary, uint32_t index) {
    const uint32_t word = index / 64;
    words[word] &= ~(uint64_t{1} << (index % 64));
    if (words[word] == 0) summary[word / 64] &= ~(uint64_t{1} << (word % 64));
}

uint32_t LowestBit(const std::vector<uint64_t>& words, const std::vector<uint64_t>& summary) {
    for (size_t top = 0; top < summary.size(); ++top) {
        if (summary[top] != 0) {
            const size_t word = top * 64 + static_cast<size_t>(__builtin_ctzll(summary[top]));
            return static_cast<uint32_t>(word * 64 +
                                         static_cast<size_t>(__builtin_ctzll(words[word])));
        }
    }
    return TaskNodeStore::kNone;
}

// Room for `count` words of bits; throws std::bad_alloc with no bit changed
// (a vector that cannot grow stays as it was; a grown summary only has more
// zero words).
void Grow(std::vector<uint64_t>& words, std::vector<uint64_t>& summary, size_t count) {
    if (words.size() >= count) return;
    summary.resize((count + 63) / 64);
    words.resize(count);
}

}  // namespace

TaskNodeStore* TaskNodeStore::Create() {
    return new TaskNodeStore();
}

TaskNodeStore::~TaskNodeStore() {
    // Every node has been given back; the free ones are poisoned.
    for (Page*& page : pages_) {
        if (page == nullptr) continue;
        for (Chunk*& chunk : *page) {
            if (chunk == nullptr) continue;
            BROKER_UNPOISON(chunk->nodes, sizeof(chunk->nodes));
            delete chunk;
        }
        delete[] page;
    }
}

void TaskNodeStore::SetLink(Node* node, uint32_t link) {
    BROKER_UNPOISON(node, sizeof(link));
    memcpy(static_cast<void*>(node), &link, sizeof(link));
    BROKER_POISON(node, sizeof(link));
}

uint32_t TaskNodeStore::Link(Node* node) {
    uint32_t link;
    BROKER_UNPOISON(node, sizeof(link));
    memcpy(&link, static_cast<const void*>(node), sizeof(link));
    BROKER_POISON(node, sizeof(link));
    return link;
}

void TaskNodeStore::Poison(Node* node) {
    BROKER_POISON(node, sizeof(Node));
}

void TaskNodeStore::Unpoison(Node* node) {
    BROKER_UNPOISON(node, sizeof(Node));
}

TaskNodeStore::Node* TaskNodeStore::NodeOf(const KIVO_Task& task, uintptr_t runArgument) {
    uint32_t slot;
    const unsigned char* following;
    {
        platform::MutexLock hold(lock_);
        slot = TakeSlot();
        Unpoison(At(slot));
        following = NextPlace();
    }
    owners_.fetch_add(1, std::memory_order_relaxed);  // the caller's hold, itself an owner
    // The entry is copied (its payload share taken) without the lock.
    void* memory = At(slot);
    Node* node;
    try {
        node = new (memory) Node(task, runArgument, slot);
    } catch (...) {
        Free(static_cast<Node*>(memory), slot);
        throw;
    }
    // A node is some twenty cache lines, written whole by its copy. Where
    // many tasks are stored, the next node's memory is rarely still in the
    // cache, and each locked instruction after the copy (the payload
    // share's, the locks') would wait for those lines one by one. Asking for
    // them now lets them arrive while the caller goes on, so the next copy
    // finds them. A hint only: it never faults, reads no value, and a wrong
    // guess costs some cache.
    if (following != nullptr) {
        for (size_t offset = 0; offset < sizeof(Node); offset += 64)
            __builtin_prefetch(following + offset, 1, 3);
        __builtin_prefetch(following + sizeof(Node) - 1, 1, 3);  // a node need not start a line
    }
    return node;
}

// The memory of the slot that the next TakeSlot takes, unless that slot is
// in a chunk not made yet or comes from nodes given back since (a guess
// either way: nothing is read through it).
const unsigned char* TaskNodeStore::NextPlace() {
    const uint32_t index = LowestBit(open_.words, open_.summary);
    if (index == kNone) return nullptr;
    Chunk* chunk = ChunkAt(index);
    const uint32_t place =
        chunk->freeHead != kNone ? chunk->freeHead & (kNodesPerChunk - 1) : chunk->untouched;
    return chunk->nodes[place];
}

uint32_t TaskNodeStore::TakeSlot() {
    if (given_.load(std::memory_order_relaxed) != kNone) Collect();
    uint32_t index = LowestBit(open_.words, open_.summary);
    if (index == kNone) index = NewChunk();
    Chunk* chunk = ChunkAt(index);
    uint32_t slot;
    if (chunk->freeHead != kNone) {
        slot = chunk->freeHead;
        chunk->freeHead = Link(At(slot));
    } else {
        slot = (index << kChunkShift) + chunk->untouched++;
    }
    if (chunk->freeHead == kNone && chunk->untouched == kNodesPerChunk)
        ClearBit(open_.words, open_.summary, index);
    if (chunk->live++ == 0) --emptyKept_;
    return slot;
}

// A chunk with every slot free in the lowest place that has none; returns
// its index. Throws std::bad_alloc with the store unchanged.
uint32_t TaskNodeStore::NewChunk() {
    uint32_t index = LowestBit(absent_.words, absent_.summary);
    const bool atEnd = index == kNone;
    if (atEnd) {
        index = chunkEnd_;
        if (index >= kPages * kChunksPerPage) throw std::bad_alloc();
        // Grown by whole vectors' growth, so amortised over the chunks.
        const size_t words = index / 64 + 1;
        Grow(open_.words, open_.summary, words);
        Grow(absent_.words, absent_.summary, words);
    }
    Page*& page = pages_[index >> kPageShift];
    if (page == nullptr) page = new Page[1]();
    // The nodes' memory is left untouched until each is first taken.
    Chunk* chunk = new Chunk;
    BROKER_POISON(chunk->nodes, sizeof(chunk->nodes));
    ChunkAt(index) = chunk;
    if (atEnd) {
        ++chunkEnd_;
    } else {
        ClearBit(absent_.words, absent_.summary, index);
    }
    SetBit(open_.words, open_.summary, index);
    ++chunksHeld_;
    ++emptyKept_;
    return index;
}

void TaskNodeStore::Give(Node* node) {
    // No hold can be taken from here on (see Hold): a node that is not held
    // now is destroyed without a locked instruction.
    if (node->refs.load(std::memory_order_acquire) == 1 ||
        node->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        Discard(node);
    }
}

void TaskNodeStore::Discard(Node* node) {
    const uint32_t slot = node->slot;
    node->~Node();
    Free(node, slot);
}

// `memory`, the node of `slot` with no entry, goes onto the given-back
// stack, and its owner lets go of the store.
void TaskNodeStore::Free(Node* memory, uint32_t slot) {
    Poison(memory);
    uint32_t head = given_.load(std::memory_order_relaxed);
    do {
        SetLink(memory, head);
    } while (!given_.compare_exchange_weak(head, slot, std::memory_order_release,
                                           std::memory_order_relaxed));
    Drop();
}

void TaskNodeStore::Drop() {
    if (owners_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void TaskNodeStore::Abandon() {
    Drop();
}

void TaskNodeStore::Reclaim() {
    if (given_.load(std::memory_order_relaxed) == kNone) return;
    platform::MutexLock hold(lock_);
    Collect();
}

// Takes the given-back slots whole into their chunks' free lists. A chunk
// that has become empty is kept as the spare when there is none, so that a
// table that keeps one chunk's worth coming and going does not allocate and
// free a chunk each time; otherwise it goes back to the system. The empty
// ones are gathered first and freed after the walk, which may still pass
// through their nodes.
void TaskNodeStore::Collect() {
    uint32_t slot = given_.exchange(kNone, std::memory_order_acquire);
    uint32_t emptied = kNone;
    while (slot != kNone) {
        Node* node = At(slot);
        const uint32_t following = Link(node);
        const uint32_t index = slot >> kChunkShift;
        Chunk* chunk = ChunkAt(index);
        SetLink(node, chunk->freeHead);
        chunk->freeHead = slot;
        SetBit(open_.words, open_.summary, index);
        if (--chunk->live == 0) {
            chunk->nextEmpty = emptied;
            emptied = index;
        }
        slot = following;
    }
    while (emptied != kNone) {
        Chunk*& chunk = ChunkAt(emptied);
        const uint32_t following = chunk->nextEmpty;
        if (emptyKept_ == 0) {
            ++emptyKept_;
        } else {
            BROKER_UNPOISON(chunk->nodes, sizeof(chunk->nodes));
            delete chunk;
            chunk = nullptr;
            ClearBit(open_.words, open_.summary, emptied);
            SetBit(absent_.words, absent_.summary, emptied);
            --chunksHeld_;
        }
        emptied = following;
    }
}

size_t TaskNodeStore::ChunkCount() {
    platform::MutexLock hold(lock_);
    Collect();
    return chunksHeld_;
}

}  // namespace broker
