// The reference host's balance check: the mismatches noted while the slot
// calls happen (a handle used after its release, never given, on another
// thread, sent to twice), and the report that adds the handles still open.
//
// Ownership: one per host, inside it. Threads: any thread may note a problem
// or ask for the mismatches at once; the object locks itself (its lock comes
// after every lock of the host and is held only while problems are read or
// written).
#ifndef REFHOST_HANDLE_BALANCE_H_
#define REFHOST_HANDLE_BALANCE_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace refhost {

// What the balance check demands beyond one release per handle.
struct BalanceOptions {
    // At most one SendCommand on each handle.
    bool atMostOneSendPerHandle = false;
    // ReleaseInterface and SendCommand on the thread that got the handle.
    bool sameThreadPerHandle = false;
};

class HandleBalance {
  public:
    // Which problems count: `Always`, or only when the matching
    // BalanceOptions member asks for them.
    enum class Kind { Always, ExtraSend, OtherThread };

    // A handle given out and not released, as the host found it.
    struct OpenHandle {
        uint32_t handle = 0;
        uint32_t moduleId = 0;
        uint32_t interfaceId = 0;
        std::thread::id owner;  // thread that called GetInterface
    };

    void AddProblem(Kind kind, std::string text) BROKER_EXCLUDES(lock_);

    // One line for each mismatch: the open handles (by handle number), a
    // count of GetInterface results of 0 that differs from the count of
    // ReleaseInterface(0) calls, then the problems in the order noted.
    std::vector<std::string> Mismatches(std::vector<OpenHandle> open, uint64_t zeroGiven,
                                        uint64_t zeroReleases, const BalanceOptions& options) const
        BROKER_EXCLUDES(lock_);
    // "balanced (...)" or "not balanced:" with the lines.
    static std::string Report(const std::vector<std::string>& mismatches, uint64_t handlesGiven);

    static std::string DescribeThread(const std::thread::id& id);
    static std::string DescribeTarget(uint32_t moduleId, uint32_t interfaceId);

  private:
    struct Problem {
        Kind kind;
        std::string text;
    };
    // Beyond this many stored problems only the count goes up.
    static constexpr size_t kMaxStoredProblems = 200;

    mutable platform::Mutex lock_;
    std::vector<Problem> problems_ BROKER_GUARDED_BY(lock_);
    // Problems past kMaxStoredProblems, by kind.
    uint64_t dropped_[3] BROKER_GUARDED_BY(lock_) = {0, 0, 0};
};

}  // namespace refhost

#endif  // REFHOST_HANDLE_BALANCE_H_
