// A slice of the module's trace over a scope of the calling thread: the
// constructor notes the time when recording is on, the destructor records
// the slice. While recording is off it costs one relaxed load and a branch.
// Lives on one thread's stack.
#ifndef BROKER_TRACE_TRACE_SPAN_H_
#define BROKER_TRACE_TRACE_SPAN_H_

#include <stddef.h>
#include <stdint.h>

#include "framework/core/broker/trace/trace.h"

namespace broker {
namespace trace {

class Span {
  public:
    explicit Span(const char* name, const Ids& ids = Ids()) : name_(Recording() ? name : nullptr) {
        if (name_ == nullptr) return;
        module_ = ids.module;
        interface_ = ids.interface;
        command_ = ids.command;
        begin_ = Now();
    }
    ~Span() {
        if (name_ != nullptr)
            RecordSlice(name_, begin_, Ids{module_, interface_, command_}, kind_, value_, text_,
                        textMax_);
    }
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

    bool active() const { return name_ != nullptr; }
    void SetValue(ValueKind kind, int64_t value) {
        if (name_ == nullptr) return;
        kind_ = kind;
        value_ = value;
    }
    // Record text, kept only when the settings ask for it; must outlive the span.
    void SetText(const char* text, size_t max) {
        if (name_ == nullptr) return;
        text_ = text;
        textMax_ = max;
    }
    // An arrow's end or step in this slice; nothing for arrow 0.
    void Flow(EventKind phase, const char* name, uint64_t id) {
        if (name_ != nullptr && id != 0) RecordFlow(phase, name, id);
    }

  private:
    const char* const name_;  // null: not recording
    // Meaningful only while name_ is set (initialised all the same: some
    // compilers cannot see that they are read only then).
    uint32_t module_ = kNoId, interface_ = kNoId, command_ = kNoId;
    int64_t begin_ = 0;
    ValueKind kind_ = ValueKind::None;
    int64_t value_ = 0;
    const char* text_ = nullptr;
    size_t textMax_ = 0;
};

}  // namespace trace
}  // namespace broker

#endif  // BROKER_TRACE_TRACE_SPAN_H_
