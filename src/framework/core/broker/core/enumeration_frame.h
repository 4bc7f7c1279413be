// EnumerationFrame: the requests that an enumeration callback makes on the
// enumerating thread. The callback is shown the entries listed under the
// task lock, whose nodes the enumeration holds until it has read them, so
// that what one enumeration lists stays as it was when it began; a timed registration or a run-now
// request from inside it is kept in the frame of the outermost enumeration of the same core on this
// thread and applied by that enumeration once its callbacks are done, before
// it returns.
//
// Ownership: a frame lives on the enumerating thread's stack for the length
// of one EnumerateTasks call. Its deferred entries own a payload share each,
// and the attached message that came with the registration; an entry that is
// never applied (the application failed) releases both when the frame goes.
//
// Threads: a frame is touched only by its own thread (thread-local chain).
#ifndef BROKER_CORE_ENUMERATION_FRAME_H_
#define BROKER_CORE_ENUMERATION_FRAME_H_

#include <stdint.h>

#include <set>
#include <vector>

#include "broker/records.h"

namespace broker {

class Scheduler;

class EnumerationFrame {
  public:
    explicit EnumerationFrame(const Scheduler* state) : state_(state), outer_(innermost) {
        innermost = this;
    }
    ~EnumerationFrame() {
        Leave();
        for (KIVO_TaskEntry& entry : timed) {
            if (entry.task.HasAttachedMessage()) {
                KIVO_Msg_DestroyDataHandle(&entry.task.attachedHandle());
            }
        }
    }
    EnumerationFrame(const EnumerationFrame&) = delete;
    EnumerationFrame& operator=(const EnumerationFrame&) = delete;

    // Takes the frame off this thread's chain; later requests of the thread
    // are no longer deferred into it. Frames leave in the reverse order of
    // their creation.
    void Leave() {
        if (innermost == this) innermost = outer_;
    }

    // The outermost enumeration of `state` under way on this thread, or null.
    static EnumerationFrame* Of(const Scheduler* state) {
        EnumerationFrame* found = nullptr;
        for (EnumerationFrame* frame = innermost; frame != nullptr; frame = frame->outer_) {
            if (frame->state_ == state) found = frame;
        }
        return found;
    }

    // True when no enumeration of the same core encloses this one.
    bool Outermost() const {
        for (const EnumerationFrame* frame = outer_; frame != nullptr; frame = frame->outer_) {
            if (frame->state_ == state_) return false;
        }
        return true;
    }

    // Deferred timed registrations, in the order they were made. An applied
    // entry has its attached handle emptied (the stored copy took it over).
    std::vector<KIVO_TaskEntry> timed;
    // Deferred run-now IDs, and whether any run-now request was made (an
    // empty one still asks for a wake-up).
    std::set<uint32_t> runNow;
    bool runNowAsked = false;

  private:
    const Scheduler* const state_;
    EnumerationFrame* const outer_;
    static inline thread_local EnumerationFrame* innermost = nullptr;
};

}  // namespace broker

#endif  // BROKER_CORE_ENUMERATION_FRAME_H_
