#include "framework/core/broker/trace/trace_buffer.h"

#include <string.h>

#include <algorithm>
#include <new>

namespace broker {
namespace trace {

TraceBuffer::TraceBuffer(uint32_t index, std::atomic<uint64_t>* taken, uint64_t cap)
    : index_(index), taken_(taken), cap_(cap) {}

TraceEvent* TraceBuffer::Append() {
    if (budget_ == 0) {
        const uint64_t first = taken_->fetch_add(kBlock, std::memory_order_relaxed);
        if (first < cap_) budget_ = std::min(kBlock, cap_ - first);
        if (budget_ == 0) {
            ++dropped_;
            return nullptr;
        }
    }
    if (count_ == chunks_.size() * kChunk) {
        try {
            chunks_.emplace_back(new (std::nothrow) TraceEvent[kChunk]);
        } catch (...) {
            ++dropped_;
            return nullptr;
        }
        if (!chunks_.back()) {
            chunks_.pop_back();
            ++dropped_;
            return nullptr;
        }
    }
    --budget_;
    TraceEvent* event = &chunks_[count_ / kChunk][count_ % kChunk];
    ++count_;
    return event;
}

void TraceBuffer::ToSteadyClock(int64_t originTicks, int64_t originNs, double nsPerTick) {
    auto steady = [&](int64_t ticks) {
        return originNs +
               static_cast<int64_t>(static_cast<double>(ticks - originTicks) * nsPerTick);
    };
    for (size_t i = 0; i < count_; ++i) {
        TraceEvent& e = chunks_[i / kChunk][i % kChunk];
        e.beginNs = steady(e.beginNs);
        e.endNs = steady(e.endNs);
        if (e.valueKind == ValueKind::LatenessTicks) {
            e.value = static_cast<int64_t>(static_cast<double>(e.value) * nsPerTick) / 1000;
            e.valueKind = ValueKind::LatenessUs;
        }
    }
}

const char* TraceBuffer::CopyText(const char* text, size_t max) {
    const size_t length = strnlen(text, max);
    if (length + 1 > kTextChunk) return nullptr;
    if (textUsed_ + length + 1 > kTextChunk) {
        try {
            text_.emplace_back(new (std::nothrow) char[kTextChunk]);
        } catch (...) {
            return nullptr;
        }
        if (!text_.back()) {
            text_.pop_back();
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
