// The events of one thread in one recording: appended by that thread alone,
// read by the writer only once recording has stopped and no thread is inside
// an append (TraceRecorder::Stop). Events live in fixed chunks that never
// move; record text is copied into chunks of its own.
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

#include <atomic>
#include <memory>
#include <vector>

#include "framework/core/broker/trace/trace_event.h"

namespace broker {
namespace trace {

class TraceBuffer {
  public:
    // `taken` counts the recording's events handed out so far against `cap`.
    TraceBuffer(uint32_t index, std::atomic<uint64_t>* taken, uint64_t cap);
    TraceBuffer(const TraceBuffer&) = delete;
    TraceBuffer& operator=(const TraceBuffer&) = delete;

    // The owner thread: a place for one more event, or null (counted as
    // dropped). Never throws.
    TraceEvent* Append();
    // The owner thread: a copy of up to `max` characters of `text` that lives
    // as long as the buffer, or null when memory runs out.
    const char* CopyText(const char* text, size_t max);
    // The owner thread: an arrow ID no other thread of the recording makes.
    uint64_t NewFlowId() { return (static_cast<uint64_t>(index_) + 1) << 40 | ++flows_; }

    // The owner thread, before the writer runs.
    void SetRole(ThreadRole role) { role_ = role; }

    // The writer, after recording stopped: turns every event's times from
    // the trace's clock into the steady clock's ns (`originTicks` is
    // `originNs`, at `nsPerTick`), and a lateness in ticks into µs. Once.
    void ToSteadyClock(int64_t originTicks, int64_t originNs, double nsPerTick);

    // The writer, after recording stopped.
    ThreadRole role() const { return role_; }
    uint32_t index() const { return index_; }
    size_t size() const { return count_; }
    const TraceEvent& at(size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
    uint64_t dropped() const { return dropped_; }

  private:
    static constexpr size_t kChunk = 1024;   // events per chunk
    static constexpr uint64_t kBlock = 256;  // budget taken at a time
    static constexpr size_t kTextChunk = 16384;

    const uint32_t index_;
    std::atomic<uint64_t>* const taken_;  // the recording's; atomic
    const uint64_t cap_;
    std::vector<std::unique_ptr<TraceEvent[]>> chunks_;
    size_t count_ = 0;
    uint64_t budget_ = 0;  // events this buffer may still add
    uint64_t dropped_ = 0;
    uint64_t flows_ = 0;
    ThreadRole role_ = ThreadRole::Host;
    std::vector<std::unique_ptr<char[]>> text_;
    size_t textUsed_ = kTextChunk;  // in the last text chunk
};

}  // namespace trace
}  // namespace broker

#endif  // BROKER_TRACE_TRACE_BUFFER_H_
