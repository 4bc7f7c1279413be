// HandleBalance: the problems noted as they happen, and the mismatch lines.
#include "refhost/handle_balance.h"

#include <algorithm>
#include <sstream>
#include <utility>

namespace refhost {

// Collects problem texts under a lock and later turns them, together with the open handles and
// zero counts passed in, into the lines of a report. AddProblem takes a problem of any kind
// without knowing the options; Mismatches applies the options when it reads, so the same stored
// problems can give different lines for different options. Report only formats those lines and
// touches no state of the object.
std::string HandleBalance::DescribeThread(const std::thread::id& id) {
    std::ostringstream out;
    out << id;
    return out.str();
}

std::string HandleBalance::DescribeTarget(uint32_t moduleId, uint32_t interfaceId) {
    return "(" + std::to_string(moduleId) + ", " + std::to_string(interfaceId) + ")";
}

void HandleBalance::AddProblem(Kind kind, std::string text) {
    std::lock_guard<std::mutex> guard(lock_);
    // The kinds share one limit of 200 texts, but the overflow is counted by kind, so that
    // Mismatches can leave out the kinds that the options do not ask for.
    if (problems_.size() < kMaxStoredProblems) {
        problems_.push_back(Problem{kind, std::move(text)});
    } else {
        ++dropped_[static_cast<int>(kind)];
    }
}

std::vector<std::string> HandleBalance::Mismatches(std::vector<OpenHandle> open, uint64_t zeroGiven,
                                                   uint64_t zeroReleases,
                                                   const BalanceOptions& options) const {
    std::vector<std::string> lines;
    // By handle number, each once (the first found).
    std::stable_sort(open.begin(), open.end(),
                     [](const OpenHandle& a, const OpenHandle& b) { return a.handle < b.handle; });
    // std::unique drops only neighbours that are equal, so it depends on the sort above; the sort
    // being stable keeps the earliest entry of `open` for each handle.
    open.erase(
        std::unique(open.begin(), open.end(),
                    [](const OpenHandle& a, const OpenHandle& b) { return a.handle == b.handle; }),
        open.end());
    for (const OpenHandle& h : open) {
        lines.push_back("handle " + std::to_string(h.handle) + " on " +
                        DescribeTarget(h.moduleId, h.interfaceId) +
                        " from GetInterface on thread " + DescribeThread(h.owner) +
                        " was never released");
    }
    // Needed from here on for problems_ and dropped_; `open` is this call's own copy and was
    // handled without the lock.
    std::lock_guard<std::mutex> guard(lock_);
    if (zeroGiven != zeroReleases) {
        lines.push_back("GetInterface returned 0 " + std::to_string(zeroGiven) +
                        " times, but ReleaseInterface(0) was called " +
                        std::to_string(zeroReleases) + " times");
    }
    auto counts = [&](Kind kind) {
        return kind == Kind::Always ||
               (kind == Kind::ExtraSend && options.atMostOneSendPerHandle) ||
               (kind == Kind::OtherThread && options.sameThreadPerHandle);
    };
    for (const Problem& problem : problems_) {
        if (counts(problem.kind)) {
            lines.push_back(problem.text);
        }
    }
    // Example: with 3 ExtraSend and 4 OtherThread problems dropped and only sameThreadPerHandle
    // set, the last line says 4 more.
    uint64_t dropped = 0;
    for (Kind kind : {Kind::Always, Kind::ExtraSend, Kind::OtherThread}) {
        if (counts(kind)) {
            dropped += dropped_[static_cast<int>(kind)];
        }
    }
    if (dropped != 0) {
        lines.push_back("... and " + std::to_string(dropped) + " more");
    }
    return lines;
}

std::string HandleBalance::Report(const std::vector<std::string>& mismatches,
                                  uint64_t handlesGiven) {
    // The verdict rests on the lines alone; handlesGiven is just printed, and only in the balanced
    // case.
    if (mismatches.empty()) {
        return "balanced (" + std::to_string(handlesGiven) + " handles given and released)";
    }
    std::string report = "not balanced:";
    for (const std::string& line : mismatches) {
        report += "\n  " + line;
    }
    return report;
}

}  // namespace refhost
