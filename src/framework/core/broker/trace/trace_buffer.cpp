/*
 * The slow paths of recording and the whole of decoding for one thread's event stream. The inlined
 * append comes here only when its budget or chunk is used up, or when the name cache misses;
 * otherwise it writes straight into the current chunk. Decode later walks the chunks in order and
 * must read the fields in exactly the sequence that Open, PutIds and Add wrote them, since the
 * stream holds no lengths or separators. Times are stored as distances, so no event can be decoded
 * without those before it.
 */
#include "framework/core/broker/trace/trace_buffer.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <utility>

namespace broker {
namespace trace {

namespace {

// Seven bits per byte, lowest first, until a byte without the top bit: 0xAC 0x02 gives 44 + (2 <<
// 7) = 300. Nothing checks for the chunk's end, so `p` must stand at the start of a varint.
uint64_t GetVarint(const uint8_t*& p) {
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
        const uint8_t byte = *p++;
        v |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return v;
    }
}

// Undoes Zigzag, which keeps small negative numbers short: 0, 1, 2, 3 become 0, -1, 1, -2.
int64_t GetZigzag(const uint8_t*& p) {
    const uint64_t z = GetVarint(p);
    return static_cast<int64_t>((z >> 1) ^ (0 - (z & 1)));
}

const char* GetPointer(const uint8_t*& p) {
    const char* pointer;
    memcpy(&pointer, p, sizeof(pointer));
    p += sizeof(pointer);
    return pointer;
}

// The counterpart of Minus: adding as unsigned lets a distance that wrapped wrap back, where
// signed overflow would be undefined.
int64_t Plus(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

}  // namespace

// Allocates nothing: with no budget and no chunk, the first event goes through MakeRoom.
TraceBuffer::TraceBuffer(uint32_t index, std::atomic<uint64_t>* taken, uint64_t cap,
                         int64_t originTicks, bool payload)
    : index_(index), taken_(taken), cap_(cap), originTicks_(originTicks), payload_(payload) {}

bool TraceBuffer::MakeRoom() {
    // Budget comes before memory, so that past the cap no chunk is allocated. The last block may
    // be partial: with a cap of 1000, the block that starts at 768 grants 232.
    if (budget_ == 0) {
        const uint64_t first = taken_->fetch_add(kBlock, std::memory_order_relaxed);
        if (first < cap_) budget_ = std::min(kBlock, cap_ - first);
        if (budget_ == 0) {
            ++dropped_;
            return false;
        }
    }
    // Open and the Put functions write unchecked, so a whole kMaxEvent must be free before an
    // event begins. The tail left over is skipped through `used`.
    if (static_cast<size_t>(end_ - pos_) < kMaxEvent) {
        if (!chunks_.empty())
            chunks_.back().used = static_cast<size_t>(pos_ - chunks_.back().bytes.get());
        std::unique_ptr<uint8_t[]> owned(new (std::nothrow) uint8_t[kChunkBytes]);
        uint8_t* const bytes = owned.get();
        if (bytes == nullptr) {
            ++dropped_;
            return false;
        }
        try {
            // A push that throws frees the chunk with its record.
            chunks_.push_back(Chunk{std::move(owned), 0});
        } catch (...) {
            ++dropped_;
            return false;
        }
        pos_ = bytes;
        end_ = bytes + kChunkBytes;
    }
    return true;
}

// Compares addresses, not characters. A return of 0 leaves the slot as it was and makes Open write
// the pointer itself.
uint32_t TraceBuffer::NewNameCode(const char* name, NameSlot* slot) {
    // Another name had the cache's slot: the name may have its code already.
    uint32_t code = 0;
    for (size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == name) {
            code = static_cast<uint32_t>(i + 1);
            break;
        }
    }
    if (code == 0) {
        if (names_.size() >= kMaxNames) return 0;
        try {
            names_.push_back(name);
        } catch (...) {
            return 0;
        }
        code = static_cast<uint32_t>(names_.size());
    }
    *slot = NameSlot{name, code};
    return code;
}

bool TraceBuffer::Decode(int64_t originTicks, int64_t originNs, double nsPerTick) {
    auto steady = [&](int64_t ticks) {
        // Subtracts the origin before going to double, which keeps the number small and its
        // rounding error low.
        return originNs +
               static_cast<int64_t>(static_cast<double>(ticks - originTicks) * nsPerTick);
    };
    if (!chunks_.empty())
        chunks_.back().used = static_cast<size_t>(pos_ - chunks_.back().bytes.get());
    pos_ = end_ = nullptr;
    try {
        events_.reserve(static_cast<size_t>(count_));
    } catch (...) {
        chunks_.clear();
        return false;
    }
    // Starts at 0 as last_ does, so the first distance is the full clock reading.
    int64_t last = 0;
    for (Chunk& chunk : chunks_) {
        const uint8_t* p = chunk.bytes.get();
        const uint8_t* const end = p + chunk.used;
        while (p < end) {
            TraceEvent e;
            const unsigned flags = *p++;
            e.kind = static_cast<EventKind>(flags & kKindBits);
            const uint32_t code = static_cast<uint32_t>(GetVarint(p));
            e.name = code != 0 ? names_[code - 1] : GetPointer(p);
            const int64_t begin = Plus(last, GetZigzag(p));
            int64_t finish = begin;
            if (e.kind == EventKind::Slice) finish = Plus(begin, GetZigzag(p));
            last = finish;
            e.beginNs = steady(begin);
            e.endNs = steady(finish);
            e.module = e.interface = e.command = kNoId;
            if (flags & kHasSubscriber) {
                // IDs are stored plus one in 64 bits, so kNoId travels as 2^32 and comes back as
                // kNoId here.
                e.module = static_cast<uint32_t>(GetVarint(p) - 1);
                e.interface = static_cast<uint32_t>(GetVarint(p) - 1);
            }
            if (flags & kHasCommand) e.command = static_cast<uint32_t>(GetVarint(p));
            e.valueKind = ValueKind::None;
            e.value = 0;
            if (flags & kHasValue) {
                e.valueKind = static_cast<ValueKind>(*p++);
                e.value = GetZigzag(p);
            }
            if (e.valueKind == ValueKind::LatenessTicks) {
                // Ticks to ns, then to µs: 3,000,000 ticks at 0.5 ns each give 1500.
                e.value = static_cast<int64_t>(static_cast<double>(e.value) * nsPerTick) / 1000;
                e.valueKind = ValueKind::LatenessUs;
            }
            e.text = (flags & kHasText) ? GetPointer(p) : nullptr;
            e.flow = (flags & kHasFlow) ? GetVarint(p) : 0;
            events_.push_back(e);  // reserved: does not throw
        }
        chunk.bytes.reset();
    }
    chunks_.clear();
    return true;
}

// Text that needs more than one chunk with its terminator gives null too. Growing text_ moves only
// the owning pointers, so copies handed out earlier stay valid.
const char* TraceBuffer::CopyText(const char* text, size_t max) {
    const size_t length = strnlen(text, max);
    if (length + 1 > kTextChunk) return nullptr;
    // Also true on the first call, as textUsed_ starts at kTextChunk.
    if (textUsed_ + length + 1 > kTextChunk) {
        std::unique_ptr<char[]> chunk(new (std::nothrow) char[kTextChunk]);
        if (!chunk) return nullptr;
        try {
            text_.push_back(std::move(chunk));  // a push that throws leaves `chunk` its owner
        } catch (...) {
            return nullptr;
        }
        textUsed_ = 0;
    }
    char* copy = text_.back().get() + textUsed_;
    memcpy(copy, text, length);
    copy[length] = '\0';
    textUsed_ += length + 1;
    return copy;
}

}  // namespace trace
}  // namespace broker
