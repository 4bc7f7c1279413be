// Slices of the calling thread that follow each other without a gap, as the
// subscriber calls of one delivery do: each slice ends where the next
// begins, so that the trace's clock is read once per slice (and once at
// Start), not twice. The slices go to the thread's buffer a batch at a
// time, together with the chain's outer slice when it has one (the
// synchronous delivery's). A slice that is open when the chain goes out of
// scope (its call threw) ends and is recorded then. While recording is off,
// the constructor costs one relaxed load and a branch (none for a chain
// named null), and each slice a test of a member. Lives on one thread's
// stack.
#ifndef BROKER_TRACE_SLICE_CHAIN_H_
#define BROKER_TRACE_SLICE_CHAIN_H_

#include <stdint.h>

#include "framework/core/broker/trace/trace.h"

namespace broker {
namespace trace {

class SliceChain {
  public:
    // Every slice of the chain is named `name`, a literal; null: a chain that
    // records nothing.
    explicit SliceChain(const char* name) : name_(name != nullptr && Recording() ? name : nullptr) {
        if (name_ != nullptr) outer_.name = nullptr;
    }
    // The same inside a slice of its own, `outer` (a literal) with `outerIds`
    // and record text `text` (up to `textMax` characters, kept only when the
    // settings ask for it; it must outlive the chain): the outer slice
    // begins before the chain's first slice and ends, when the chain goes
    // out of scope, after its last (once they are stored: the clock is not
    // read twice in a row), and is recorded with them.
    SliceChain(const char* name, const char* outer, const Ids& outerIds, const char* text,
               size_t textMax)
        : name_(Recording() ? name : nullptr) {
        if (name_ == nullptr) return;
        outer_.name = outer;
        outer_.module = outerIds.module;
        outer_.interface = outerIds.interface;
        outer_.command = outerIds.command;
        outer_.text = text;
        outer_.textMax = textMax;
        outer_.begin = Now();
    }
    ~SliceChain() {
        if (name_ == nullptr) return;
        End();
        if (outer_.name != nullptr) {
            RecordSliceChain(name_, edges_, ids_, count_, &outer_);
        } else if (count_ != 0) {
            RecordSliceChain(name_, edges_, ids_, count_, nullptr);
        }
    }
    SliceChain(const SliceChain&) = delete;
    SliceChain& operator=(const SliceChain&) = delete;

    // The chain's first slice begins now (the outer slice's begin, if any,
    // is apart from it). Before the first Begin.
    void Start() {
        if (name_ != nullptr) edges_[0] = Now();
    }
    // The next slice begins where the one before ended (or at Start).
    void Begin(const Ids& ids) {
        if (name_ == nullptr) return;
        if (count_ == kBatch) {
            RecordSliceChain(name_, edges_, ids_, count_, nullptr);
            edges_[0] = edges_[count_];
            count_ = 0;
        }
        ids_[count_][0] = ids.module;
        ids_[count_][1] = ids.interface;
        ids_[count_][2] = ids.command;
        open_ = true;
    }
    // The open slice ends now; nothing when none is open.
    void End() {
        if (!open_) return;
        open_ = false;
        edges_[++count_] = Now();
    }

  private:
    // Ended slices are recorded a batch at a time (when a slice finds the
    // batch full, and at the end, with the outer slice), so that the
    // thread's buffer is looked up once per batch.
    static constexpr size_t kBatch = 16;

    const char* const name_;  // null: not recording
    bool open_ = false;
    size_t count_ = 0;  // slices ended and not yet recorded
    OuterSlice outer_;  // while recording; name null: none
    // While recording: slice i runs from edges_[i] to edges_[i + 1], with
    // (module, interface, command) ids_[i]. Not initialised: written before
    // they are read.
    int64_t edges_[kBatch + 1];
    uint32_t ids_[kBatch][3];
};

}  // namespace trace
}  // namespace broker

#endif  // BROKER_TRACE_SLICE_CHAIN_H_
