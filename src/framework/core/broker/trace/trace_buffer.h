// The events of one thread in one recording: appended by that thread alone,
// read by the writer only once recording has stopped and no thread is inside
// an append (TraceRecorder::Stop). Record text is copied into chunks of its
// own.
//
// While recording, events are kept compact, as a byte stream in fixed chunks
// that never move: a byte of flags (the kind, and which fields follow), the
// name as a small code of this buffer's (a cache keyed by the literal's
// address), the begin as a varint of its distance from the previous event's
// last edge, a slice's duration, and the IDs, number, text and arrow only
// when set. Most events take 6 to 12 bytes. Decode turns the stream into the
// TraceEvent records that the writer reads, chunk by chunk, freeing each
// chunk as it goes.
//
// The cap on a recording's events is shared by all its buffers: a buffer
// takes its budget from the recording's counter in blocks, so that the
// shared counter is touched once per block, not once per event. Past the
// cap, and when memory runs out, events are counted as dropped.
//
// Owned by the TraceRecorder; no member is shared between threads while
// recording, so none has a lock.
#ifndef BROKER_TRACE_TRACE_BUFFER_H_
#define BROKER_TRACE_TRACE_BUFFER_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <vector>

#include "framework/core/broker/trace/trace_event.h"

// The append of an event, inlined where it is recorded.
#if defined(__GNUC__)
#define BROKER_TRACE_INLINE inline __attribute__((always_inline))
#else
#define BROKER_TRACE_INLINE inline
#endif

namespace broker {
namespace trace {

class TraceBuffer {
  public:
    // `taken` counts the recording's events handed out so far against `cap`;
    // `originTicks` is the recording's start on the trace's clock, `payload`
    // whether record text is kept.
    TraceBuffer(uint32_t index, std::atomic<uint64_t>* taken, uint64_t cap, int64_t originTicks = 0,
                bool payload = false);
    TraceBuffer(const TraceBuffer&) = delete;
    TraceBuffer& operator=(const TraceBuffer&) = delete;

    // The owner thread: appends one event (times on the trace's clock; `end`
    // is kept for slices only, `flow` is the arrow's ID or 0; `text` must
    // live as long as the buffer: a literal, or CopyText's). Past the cap or
    // out of memory the event is counted as dropped. Never throws.
    BROKER_TRACE_INLINE void Add(EventKind kind, const char* name, int64_t begin, int64_t end,
                                 const Ids& ids, ValueKind valueKind, int64_t value, uint64_t flow,
                                 const char* text) {
        uint8_t* p;
        if (!Open(kind, NameCode(name), name, begin, end, &p)) return;
        unsigned flags = static_cast<unsigned>(kind);
        p = PutIds(p, &flags, ids.module, ids.interface, ids.command);
        if (valueKind != ValueKind::None || value != 0) {
            flags |= kHasValue;
            *p++ = static_cast<uint8_t>(valueKind);
            p = PutVarint(p, Zigzag(value));
        }
        if (text != nullptr) {
            flags |= kHasText;
            p = PutPointer(p, text);
        }
        if (flow != 0) {
            flags |= kHasFlow;
            p = PutVarint(p, flow);
        }
        Close(flags, p);
    }
    // A slice with IDs only (Add's, shorter), its name's code looked up
    // already (NameCode), once for a run of slices of one name.
    BROKER_TRACE_INLINE void AddSlice(uint32_t code, const char* name, int64_t begin, int64_t end,
                                      uint32_t module, uint32_t interface, uint32_t command) {
        uint8_t* p;
        if (!Open(EventKind::Slice, code, name, begin, end, &p)) return;
        unsigned flags = static_cast<unsigned>(EventKind::Slice);
        p = PutIds(p, &flags, module, interface, command);
        Close(flags, p);
    }
    // The owner thread: the name's code in this buffer (1 on; 0: it goes
    // as a pointer). A code, once given, stays the name's.
    BROKER_TRACE_INLINE uint32_t NameCode(const char* name) {
        const uint32_t hash =
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(name)) * UINT32_C(2654435761);
        NameSlot& slot = cache_[hash >> 26];
        if (slot.name == name) return slot.code;
        return NewNameCode(name, &slot);
    }
    // The same from a record (the reference model in the tests).
    void Add(const TraceEvent& e) {
        Add(e.kind, e.name, e.beginNs, e.endNs, Ids{e.module, e.interface, e.command}, e.valueKind,
            e.value, e.flow, e.text);
    }
    // The owner thread: a copy of up to `max` characters of `text` that lives
    // as long as the buffer, or null when memory runs out.
    const char* CopyText(const char* text, size_t max);
    // The owner thread: an arrow ID no other thread of the recording makes.
    uint64_t NewFlowId() { return (static_cast<uint64_t>(index_) + 1) << 40 | ++flows_; }

    // The owner thread, before the writer runs.
    void SetRole(ThreadRole role) { role_ = role; }

    int64_t originTicks() const { return originTicks_; }
    bool payload() const { return payload_; }

    // The writer, after recording stopped: decodes the events into records,
    // with their times turned from the trace's clock into the steady clock's
    // ns (`originTicks` is `originNs`, at `nsPerTick`) and a lateness in
    // ticks into µs, and frees the stream. Once; false when memory runs out
    // (the events decoded so far stay).
    bool Decode(int64_t originTicks, int64_t originNs, double nsPerTick);

    // The writer, after Decode.
    ThreadRole role() const { return role_; }
    uint32_t index() const { return index_; }
    size_t size() const { return events_.size(); }
    const TraceEvent& at(size_t i) const { return events_[i]; }
    // Any time on the owner thread, or after recording stopped.
    uint64_t recorded() const { return count_; }
    uint64_t dropped() const { return dropped_; }

  private:
    static constexpr size_t kChunkBytes = 65536;
    static constexpr size_t kMaxEvent = 96;  // more than the longest event takes
    static constexpr uint64_t kBlock = 256;  // budget taken at a time
    static constexpr size_t kTextChunk = 16384;
    static constexpr size_t kNameSlots = 64;          // the cache of name codes
    static constexpr uint32_t kMaxNames = 4096;       // past it, names go as pointers
    static constexpr unsigned kKindBits = 0x07;       // the flags' low bits: the EventKind
    static constexpr unsigned kHasSubscriber = 0x08;  // module and interface follow
    static constexpr unsigned kHasCommand = 0x10;
    static constexpr unsigned kHasValue = 0x20;  // the ValueKind's byte and the number
    static constexpr unsigned kHasText = 0x40;
    static constexpr unsigned kHasFlow = 0x80;

    struct Chunk {
        std::unique_ptr<uint8_t[]> bytes;
        size_t used;  // set when the next chunk begins, or by Decode
    };
    struct NameSlot {
        const char* name;
        uint32_t code;
    };

    static uint64_t Minus(int64_t a, int64_t b) {
        return static_cast<uint64_t>(a) - static_cast<uint64_t>(b);
    }
    static uint64_t Zigzag(uint64_t v) { return (v << 1) ^ (0 - (v >> 63)); }
    static uint64_t Zigzag(int64_t v) { return Zigzag(static_cast<uint64_t>(v)); }
    BROKER_TRACE_INLINE static uint8_t* PutVarint(uint8_t* p, uint64_t v) {
        while (v >= 0x80) {
            *p++ = static_cast<uint8_t>(v | 0x80);
            v >>= 7;
        }
        *p++ = static_cast<uint8_t>(v);
        return p;
    }
    static uint8_t* PutPointer(uint8_t* p, const char* pointer) {
        memcpy(p, &pointer, sizeof(pointer));
        return p + sizeof(pointer);
    }
    // Begins an event at pos_: takes its budget and room (false, counted as
    // dropped, when there is none) and writes its name (`code`, or the
    // pointer when it has none) and times, which set last_: a slice keeps
    // `end`, other kinds `begin` only. `*p` is then the place after them.
    BROKER_TRACE_INLINE bool Open(EventKind kind, uint32_t code, const char* name, int64_t begin,
                                  int64_t end, uint8_t** p) {
        if ((budget_ == 0 || static_cast<size_t>(end_ - pos_) < kMaxEvent) && !MakeRoom())
            return false;
        --budget_;
        ++count_;
        uint8_t* q = PutVarint(pos_ + 1, code);
        if (code == 0) q = PutPointer(q, name);
        q = PutVarint(q, Zigzag(Minus(begin, last_)));
        if (kind == EventKind::Slice) {
            q = PutVarint(q, Zigzag(Minus(end, begin)));
            last_ = end;
        } else {
            last_ = begin;
        }
        *p = q;
        return true;
    }
    // Writes the IDs that are set (kNoId: not), with their flags.
    BROKER_TRACE_INLINE static uint8_t* PutIds(uint8_t* p, unsigned* flags, uint32_t module,
                                               uint32_t interface, uint32_t command) {
        if (module != kNoId || interface != kNoId) {
            *flags |= kHasSubscriber;
            p = PutVarint(p, static_cast<uint64_t>(module) + 1);
            p = PutVarint(p, static_cast<uint64_t>(interface) + 1);
        }
        if (command != kNoId) {
            *flags |= kHasCommand;
            p = PutVarint(p, command);
        }
        return p;
    }
    // Ends the event that Open began, at `p`: its flags byte, and pos_ past it.
    void Close(unsigned flags, uint8_t* p) {
        *pos_ = static_cast<uint8_t>(flags);
        pos_ = p;
    }
    uint32_t NewNameCode(const char* name, NameSlot* slot);
    // Takes budget and makes room for one event; false (counted) when none.
    bool MakeRoom();

    const uint32_t index_;
    std::atomic<uint64_t>* const taken_;  // the recording's; atomic
    const uint64_t cap_;
    const int64_t originTicks_;
    const bool payload_;
    std::vector<Chunk> chunks_;
    uint8_t* pos_ = nullptr;  // the next event's place in the last chunk
    uint8_t* end_ = nullptr;  // the last chunk's end
    int64_t last_ = 0;        // the previous event's last edge
    uint64_t count_ = 0;      // events recorded
    uint64_t budget_ = 0;     // events this buffer may still add
    uint64_t dropped_ = 0;
    uint64_t flows_ = 0;
    ThreadRole role_ = ThreadRole::Host;
    NameSlot cache_[kNameSlots] = {};
    std::vector<const char*> names_;  // code n is names_[n - 1]
    std::vector<std::unique_ptr<char[]>> text_;
    size_t textUsed_ = kTextChunk;    // in the last text chunk
    std::vector<TraceEvent> events_;  // Decode's
};

}  // namespace trace
}  // namespace broker

#endif  // BROKER_TRACE_TRACE_BUFFER_H_
