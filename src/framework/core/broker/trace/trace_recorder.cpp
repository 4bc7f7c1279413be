#include "framework/core/broker/trace/trace_recorder.h"

#include <stdint.h>

#include <new>

#include "framework/core/broker/trace/test_hooks.h"
#include "framework/core/broker/trace/trace.h"
#include "framework/core/broker/trace/trace_writer.h"
#include "platform/mutex_lock.h"

namespace broker {
namespace trace {

namespace {

std::atomic<testing::DecodedBufferLook> g_decodedLook{nullptr};

// The two clocks read together: the trace's between two reads of the steady
// clock, set against their middle. A thread that loses its processor
// between the reads would set them far apart, so the tightest of a few
// readings is kept.
void ReadClocks(int64_t* ns, int64_t* ticks) {
    constexpr int kReadings = 16;
    int64_t narrowest = INT64_MAX;
    for (int i = 0; i < kReadings; ++i) {
        const int64_t before = NowNs();
        const int64_t read = Now();
        const int64_t after = NowNs();
        if (after - before < narrowest) {
            narrowest = after - before;
            *ticks = read;
            *ns = before + (after - before) / 2;
        }
    }
}

}  // namespace

namespace testing {
void SetDecodedBufferLookForTesting(DecodedBufferLook look) {
    g_decodedLook.store(look, std::memory_order_relaxed);
}
}  // namespace testing

TraceRecorder::TraceRecorder(const TraceSettings& settings) : settings_(settings) {
    ReadClocks(&originNs_, &originTicks_);
}

bool TraceRecorder::Open(std::string* error) {
    return file_.Probe(settings_.path, error);
}

TraceBuffer* TraceRecorder::Register(ThreadRole role) {
    try {
        platform::MutexLock<platform::Mutex> hold(lock_);
        std::unique_ptr<TraceBuffer> buffer(new TraceBuffer(static_cast<uint32_t>(buffers_.size()),
                                                            &taken_, settings_.maxEvents,
                                                            originTicks_, settings_.payload));
        buffer->SetRole(role);
        buffers_.push_back(std::move(buffer));
        return buffers_.back().get();
    } catch (...) {
        return nullptr;
    }
}

bool TraceRecorder::Write(std::string* error) {
    int64_t endNs = 0, endTicks = 0;
    ReadClocks(&endNs, &endTicks);
    // Steady ns per tick over the recording; 1 when the trace's clock is the
    // steady one, or too little time passed to tell.
    double rate = 1.0;
    if (endTicks > originTicks_ && endNs > originNs_)
        rate =
            static_cast<double>(endNs - originNs_) / static_cast<double>(endTicks - originTicks_);
    std::vector<const TraceBuffer*> buffers;
    {
        platform::MutexLock<platform::Mutex> hold(lock_);
        for (const auto& buffer : buffers_) {
            if (!buffer->Decode(originTicks_, originNs_, rate)) {
                *error = "no memory to write the trace";
                return false;
            }
            if (testing::DecodedBufferLook look = g_decodedLook.load(std::memory_order_relaxed))
                look(*buffer);
            buffers.push_back(buffer.get());
        }
    }
    TraceWriter::Summary summary;
    summary.originNs = originNs_;
    summary.maxEvents = settings_.maxEvents;
    summary.payload = settings_.payload;
    TraceWriter writer(std::move(buffers), summary);
    // The file is created only now, so that a module unloaded without its
    // Uninitialize leaves none behind.
    if (!file_.Create(error)) return false;
    const bool written =
        writer.Write([this](const char* data, size_t size) { return file_.Write(data, size); });
    // Commit reports the write's failure, or its own.
    const bool committed = file_.Commit(error);
    return written && committed;
}

}  // namespace trace
}  // namespace broker
