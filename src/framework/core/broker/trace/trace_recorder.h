// One recording of the module's trace, from the host's Initialize to its
// Uninitialize: the settings, the temporary file, and the buffer of every
// thread that recorded (trace.h hands them out).
//
// Events are timed on the trace's clock (trace::Now()); the recorder reads
// it beside the steady clock when it starts and again before it writes, and
// turns every event's time into the steady clock's ns between the two, so
// that the file is on the clock that other recordings of the process use.
//
// Register runs once per thread and recording, under the recorder's own
// lock (never on the path of an event); Open and Write run on the lifecycle
// thread, Write only once no thread can append any more (trace.cpp's Stop).
#ifndef BROKER_TRACE_TRACE_RECORDER_H_
#define BROKER_TRACE_TRACE_RECORDER_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/broker/trace/trace_buffer.h"
#include "framework/core/broker/trace/trace_file.h"
#include "framework/core/broker/trace/trace_settings.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace broker {
namespace trace {

class TraceRecorder {
  public:
    // Starts the recording's clocks now.
    explicit TraceRecorder(const TraceSettings& settings);
    TraceRecorder(const TraceRecorder&) = delete;
    TraceRecorder& operator=(const TraceRecorder&) = delete;

    // Finds out whether the file can be created where it is asked for;
    // false with the reason. Leaves nothing behind.
    bool Open(std::string* error);
    // A new buffer for the calling thread; null when memory runs out.
    TraceBuffer* Register(ThreadRole role) BROKER_EXCLUDES(lock_);
    // Writes every buffer and renames the file into place; false with the
    // reason (the temporary file is gone).
    bool Write(std::string* error) BROKER_EXCLUDES(lock_);

    const TraceSettings& settings() const { return settings_; }
    // The start, on the trace's clock.
    int64_t originTicks() const { return originTicks_; }

  private:
    const TraceSettings settings_;
    int64_t originNs_ = 0;  // the start on the steady clock; set once, in the constructor
    int64_t originTicks_ = 0;
    TraceFile file_;  // the lifecycle thread only (Open, Write)
    // Events handed out to buffers against the cap; atomic, touched once
    // per block of a buffer's events.
    std::atomic<uint64_t> taken_{0};
    platform::Mutex lock_;
    std::vector<std::unique_ptr<TraceBuffer>> buffers_ BROKER_GUARDED_BY(lock_);
};

}  // namespace trace
}  // namespace broker

#endif  // BROKER_TRACE_TRACE_RECORDER_H_
