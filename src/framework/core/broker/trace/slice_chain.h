// Slices of the calling thread that follow each other without a gap, as the
// subscriber calls of one delivery do: each slice ends where the next
// begins, so that the trace's clock is read once per slice (and once at the
// start), not twice. A slice that is open when the chain goes out of scope
// (its call threw) is recorded then. While recording is off, the
// constructor costs one relaxed load and a branch, and each slice a test of
// a member. Lives on one thread's stack.
#ifndef BROKER_TRACE_SLICE_CHAIN_H_
#define BROKER_TRACE_SLICE_CHAIN_H_

#include <stdint.h>

#include "framework/core/broker/trace/trace.h"

namespace broker {
namespace trace {

class SliceChain {
  public:
    // Every slice of the chain is named `name`, a literal.
    explicit SliceChain(const char* name) : name_(Recording() ? name : nullptr) {
        if (name_ != nullptr) edge_ = Now();
    }
    ~SliceChain() { End(); }
    SliceChain(const SliceChain&) = delete;
    SliceChain& operator=(const SliceChain&) = delete;

    // The next slice begins where the one before ended (or at the chain's
    // start).
    void Begin(const Ids& ids) {
        if (name_ == nullptr) return;
        ids_ = ids;
        open_ = true;
    }
    // The open slice ends now; nothing when none is open.
    void End() {
        if (!open_) return;
        open_ = false;
        const int64_t now = Now();
        RecordSliceEnded(name_, edge_, now, ids_);
        edge_ = now;
    }

  private:
    const char* const name_;  // null: not recording
    int64_t edge_ = 0;        // where the next slice begins
    Ids ids_;
    bool open_ = false;
};

}  // namespace trace
}  // namespace broker

#endif  // BROKER_TRACE_SLICE_CHAIN_H_
