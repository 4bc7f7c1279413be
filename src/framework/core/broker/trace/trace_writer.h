// Writes one recording as Trace Event JSON, the format trace viewers open:
// {"traceEvents": [...], "displayTimeUnit": "ms", "otherData": {...}}.
//
// A track per thread, named by its role as broker-host names threads
// ("main" for the thread that started the recording, "host n" for other
// threads of the host, "scheduler", "worker n", "delivery n", numbered in
// the order they first recorded); complete slices ("X"), counters ("C") and
// arrows ("s", "t", "f") in one category, so that a viewer binds the arrows
// to the slices; no instant events, which one kind of viewer drops.
// Times are whole microseconds since the recording started: on each track
// every edge of a slice comes at least a microsecond after the edge before
// it, so slices that follow each other stay apart and nested ones nested.
// An arrow is drawn only when both its ends fall in slices.
//
// Used by one thread, after recording stopped; reads the buffers only.
#ifndef BROKER_TRACE_TRACE_WRITER_H_
#define BROKER_TRACE_TRACE_WRITER_H_

#include <stdint.h>

#include <functional>
#include <vector>

#include "framework/core/broker/trace/trace_buffer.h"

namespace broker {
namespace trace {

class TraceWriter {
  public:
    struct Summary {
        int64_t originNs = 0;  // steady clock at the recording's start
        uint64_t maxEvents = 0;
        bool payload = false;
    };
    // Receives the text piece by piece; false stops the writing.
    typedef std::function<bool(const char* data, size_t size)> Sink;

    TraceWriter(std::vector<const TraceBuffer*> buffers, const Summary& summary);
    // False when the sink refused a piece.
    bool Write(const Sink& sink);

  private:
    std::vector<const TraceBuffer*> buffers_;
    Summary summary_;
};

}  // namespace trace
}  // namespace broker

#endif  // BROKER_TRACE_TRACE_WRITER_H_
