// One recording of the module's trace, from the host's Initialize to its
// Uninitialize: the settings, the temporary file, and the buffer of every
// thread that recorded (trace.h hands them out).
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
    TraceRecorder(const TraceSettings& settings, int64_t originNs);
    TraceRecorder(const TraceRecorder&) = delete;
    TraceRecorder& operator=(const TraceRecorder&) = delete;

    // Creates the temporary file; false with the reason.
    bool Open(std::string* error);
    // A new buffer for the calling thread; null when memory runs out.
    TraceBuffer* Register(ThreadRole role) BROKER_EXCLUDES(lock_);
    // Writes every buffer and renames the file into place; false with the
    // reason (the temporary file is gone).
    bool Write(std::string* error) BROKER_EXCLUDES(lock_);

    const TraceSettings& settings() const { return settings_; }
    int64_t originNs() const { return originNs_; }

  private:
    const TraceSettings settings_;
    const int64_t originNs_;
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
