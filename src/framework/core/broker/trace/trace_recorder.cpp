#include "framework/core/broker/trace/trace_recorder.h"

#include <new>

#include "framework/core/broker/trace/trace_writer.h"
#include "platform/mutex_lock.h"

namespace broker {
namespace trace {

TraceRecorder::TraceRecorder(const TraceSettings& settings, int64_t originNs)
    : settings_(settings), originNs_(originNs) {}

bool TraceRecorder::Open(std::string* error) {
    return file_.Open(settings_.path, error);
}

TraceBuffer* TraceRecorder::Register(ThreadRole role) {
    try {
        platform::MutexLock<platform::Mutex> hold(lock_);
        std::unique_ptr<TraceBuffer> buffer(
            new TraceBuffer(static_cast<uint32_t>(buffers_.size()), &taken_, settings_.maxEvents));
        buffer->SetRole(role);
        buffers_.push_back(std::move(buffer));
        return buffers_.back().get();
    } catch (...) {
        return nullptr;
    }
}

bool TraceRecorder::Write(std::string* error) {
    std::vector<const TraceBuffer*> buffers;
    {
        platform::MutexLock<platform::Mutex> hold(lock_);
        for (const auto& buffer : buffers_) buffers.push_back(buffer.get());
    }
    TraceWriter::Summary summary;
    summary.originNs = originNs_;
    summary.maxEvents = settings_.maxEvents;
    summary.payload = settings_.payload;
    TraceWriter writer(std::move(buffers), summary);
    const bool written =
        writer.Write([this](const char* data, size_t size) { return file_.Write(data, size); });
    // Commit reports the write's failure, or its own.
    const bool committed = file_.Commit(error);
    return written && committed;
}

}  // namespace trace
}  // namespace broker
