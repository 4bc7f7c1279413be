// Building the report from the record of a play.
#include "broker_host/report_builder.h"

#include <algorithm>
#include <map>

#include "broker/ids.h"

namespace broker_host {
namespace {

using Clock = std::chrono::steady_clock;

// The nearest rank: the smallest sample with at least `percent` per cent of
// the samples at or below it, the rank ceil(percent * n / 100) counted in
// whole numbers.
double Percentile(const std::vector<double>& sorted, size_t percent) {
    // Adding 99 before the division rounds the rank up: for 7 samples, 50 per cent gives (350 +
    // 99) / 100 = 4 and 99 per cent gives (693 + 99) / 100 = 7. The samples must be sorted and
    // there must be at least one, which Summary checks before it calls.
    size_t rank = (percent * sorted.size() + 99) / 100;
    if (rank == 0) rank = 1;
    return sorted[std::min(rank, sorted.size()) - 1];
}

// Works through one record once. The stages of Build leave state for the later ones: the sorted
// events, names_, the run counts in report_.tasks, then commands_ and lateness_.
class Builder {
  public:
    // report_ is moved out of record_.report, so record_ must stay declared before it: members are
    // initialised in the order of their declaration. The stages then work on report_, not on
    // record_.report.
    Builder(const Scenario& scenario, PlayRecord record)
        : s_(scenario), record_(std::move(record)), report_(std::move(record_.report)) {}

    Report Build() {
        // Appends events of its own, so it has to come before the sort.
        HostCalls();
        std::stable_sort(record_.events.begin(), record_.events.end(),
                         [](const PlayEvent& a, const PlayEvent& b) {
                             // Events of the same instant fall back to the player's order number.
                             // Failed lookups share the greatest number, and the stable sort keeps
                             // them in the order of the host's log.
                             return a.time != b.time ? a.time < b.time : a.order < b.order;
                         });
        NameThreads();
        // Calls needs names_ filled. Tasks needs the runs and ranMs that Calls works out, and
        // Summary needs lateness_ from Tasks and the entries both have made in commands_.
        Calls();
        Tasks();
        Summary();
        report_.handlesHeld = record_.handlesHeld;
        report_.balanced = record_.balanced;
        report_.balance = record_.balance;
        // A member is not moved by a plain return, so the move is spelled out to spare a copy of
        // the report. The Builder is spent afterwards.
        return std::move(report_);
    }

  private:
    double Ms(Clock::time_point t) const {
        return std::chrono::duration<double, std::milli>(t - record_.start).count();
    }

    // The counts of the host's slots, and the lookups that found nothing as
    // calls of their own.
    void HostCalls() {
        for (const refhost::CallRecord& call : record_.hostCalls) {
            switch (call.slot) {
                case refhost::Slot::GetInterface:
                    ++report_.getInterfaceCalls;
                    break;
                case refhost::Slot::SendCommand:
                    ++report_.sendCommandCalls;
                    break;
                case refhost::Slot::ReleaseInterface:
                    ++report_.releaseInterfaceCalls;
                    break;
            }
            if (call.slot != refhost::Slot::GetInterface || call.result != 0) continue;
            ++report_.getInterfaceZero;
            PlayEvent event;
            event.time = event.end = call.time;
            event.thread = call.thread;
            event.order = UINT64_MAX;  // after the calls of the same instant
            event.line.direction = Direction::NoInterface;
            // The index found in the scenario is used for report_.lanes as well, so the lanes must
            // begin with the scenario's interfaces in the same order. A pair the scenario does not
            // list gives -1 and is shown by its IDs, such as "(10, 2)".
            int lane = s_.FindInterface(call.moduleId, call.interfaceId);
            event.line.lane = lane;
            event.line.target = lane >= 0 ? report_.lanes[lane]
                                          : "(" + std::to_string(call.moduleId) + ", " +
                                                std::to_string(call.interfaceId) + ")";
            event.line.detail = "GetInterface answered 0: no such interface here";
            record_.events.push_back(event);
        }
    }

    // Threads by their first call: the host's own, a delivery's, a task run's.
    void NameThreads() {
        std::map<std::thread::id, char> kinds;  // 'm'ain, 'w'orker, 'd'elivery
        for (const PlayEvent& event : record_.events) {
            // The first event that tells a kind decides it. A failed lookup off the main thread
            // tells none, so that thread stays open until a later call settles it.
            if (kinds.count(event.thread) != 0) continue;
            if (event.thread == record_.mainThread) {
                kinds[event.thread] = 'm';
            } else if (event.line.direction == Direction::ModuleToHost && event.line.task >= 0) {
                kinds[event.thread] = 'w';
            } else if (event.line.direction == Direction::ModuleToHost &&
                       event.line.delivery >= 0) {
                kinds[event.thread] = 'd';
            }
        }
        int deliveries = 0, workers = 0, others = 0;
        // A second pass, because the number follows a thread's first event while its kind may only
        // show in a later one. Threads that never showed a kind become "thread 1", "thread 2" and
        // so on.
        for (const PlayEvent& event : record_.events) {
            if (names_.count(event.thread) != 0) continue;
            auto kind = kinds.find(event.thread);
            if (kind == kinds.end()) {
                names_[event.thread] = "thread " + std::to_string(++others);
            } else if (kind->second == 'm') {
                names_[event.thread] = "main";
            } else if (kind->second == 'w') {
                names_[event.thread] = "worker " + std::to_string(++workers);
            } else {
                names_[event.thread] = "delivery " + std::to_string(++deliveries);
            }
        }
    }

    // The calls in time order; the receivers of deliveries and task runs.
    // The calls of one task run share a thread and the job's record.
    void Calls() {
        std::map<std::thread::id, std::pair<int, const void*>> lastRun;
        std::vector<std::set<std::string>> seenInRun(report_.tasks.size());
        for (PlayEvent& event : record_.events) {
            CallLine line = event.line;
            line.ms = Ms(event.time);
            // An end earlier than the entry gives a duration of 0, not a negative one.
            line.durMs = std::max(0.0, Ms(event.end) - line.ms);
            line.order = event.order;
            line.thread = names_[event.thread];
            if (line.direction == Direction::ModuleToHost) {
                const std::string& receiver = record_.receivers[line.lane];
                CommandSummary& summary = commands_[line.command];
                if (line.task >= 0 && static_cast<size_t>(line.task) < report_.tasks.size()) {
                    TaskReport& task = report_.tasks[line.task];
                    auto& last = lastRun[event.thread];
                    // A run reaches a receiver once, so a receiver seen again starts a new run
                    // even with the same thread, task and input. Calls to a, b, a count as two
                    // runs: a and b, then a.
                    const bool sameRun = last.first == line.task && last.second == event.input &&
                                         seenInRun[line.task].count(receiver) == 0;
                    if (!sameRun) {
                        ++task.runs;
                        ++summary.taskRuns;
                        seenInRun[line.task].clear();
                        last = {line.task, event.input};
                        if (task.runs == 1) {
                            task.ranMs = line.ms;
                            // What the module delivered, which for a legacy
                            // task is the translator's cut of the record's text.
                            task.text = event.receivedText;
                        }
                    }
                    seenInRun[line.task].insert(receiver);
                    // The receivers listed are those of the first run; later runs only raise the
                    // counts.
                    if (task.runs == 1) task.receivers.push_back(receiver);
                    ++summary.taskCalls;
                } else if (line.delivery >= 0 &&
                           static_cast<size_t>(line.delivery) < report_.deliveries.size()) {
                    report_.deliveries[line.delivery].receivers.push_back(receiver);
                    ++summary.deliveryCalls;
                }
            }
            report_.calls.push_back(line);
        }
    }

    void Tasks() {
        for (size_t i = 0; i < report_.tasks.size(); ++i) {
            TaskReport& task = report_.tasks[i];
            // The list may be shorter than the tasks; a task beyond its end counts as not
            // finished.
            task.finished = i < record_.finished.size() && record_.finished[i];
            // Makes an entry for the command, so that a task which never ran still has its line in
            // the summary.
            commands_[task.command];
            // With a registration at 20 ms and a due time far below zero, the due time becomes 20,
            // and a run at 20.5 ms is 0.5 ms late.
            if (task.dueMs < task.scheduledMs) {
                // A due time already past at registration (a file time of
                // 1601, an at_ms behind the play) is due at once.
                task.dueMs = task.scheduledMs;
                task.duePassed = true;
            }
            if (task.runs > 0) {
                task.state = "ran";
                // A run-now counts if it names the command between registration and due time: one
                // at 29 ms pulls forward a task registered at 25 and due at 60025. A task due at
                // its registration has an empty window and keeps its lateness.
                for (const auto& runNow : record_.runNows) {
                    if (runNow.second.count(task.command) != 0 &&
                        runNow.first >= task.scheduledMs && runNow.first < task.dueMs) {
                        task.pulledForward = true;
                    }
                }
                // A task pulled forward ran before it was due: it has no lateness.
                if (!task.pulledForward) {
                    task.latenessMs = task.ranMs - task.dueMs;
                    lateness_.push_back(task.latenessMs);
                }
                if (task.runs > 1) {
                    report_.problems.push_back(task.where + ": the task ran " +
                                               std::to_string(task.runs) + " times");
                }
            } else if (task.finished) {
                task.state = "ran, reached nobody";
            } else if (task.storedAtShutdown) {
                task.state = "stored at shutdown";
            } else {
                task.state = "not seen";
            }
        }
    }

    void Summary() {
        for (const DeliveryReport& delivery : report_.deliveries) {
            ++commands_[delivery.command].deliveries;
        }
        for (auto& entry : commands_) {
            // Calls has made entries for these two IDs as for any other; they are left out of the
            // summary here.
            if (entry.first == CMD_PEER_SUBSCRIBE || entry.first == CMD_PEER_UNSUBSCRIBE) continue;
            entry.second.command = entry.first;
            entry.second.label = s_.CommandLabel(entry.first);
            report_.commands.push_back(entry.second);
        }
        // The first and last samples serve as minimum and maximum, and Percentile expects
        // ascending order.
        std::sort(lateness_.begin(), lateness_.end());
        report_.lateness.count = lateness_.size();
        if (!lateness_.empty()) {
            report_.lateness.min = lateness_.front();
            report_.lateness.max = lateness_.back();
            report_.lateness.median = Percentile(lateness_, 50);
            report_.lateness.p99 = Percentile(lateness_, 99);
        }
    }

    const Scenario& s_;
    PlayRecord record_;
    Report report_;
    std::map<std::thread::id, std::string> names_;
    std::map<uint32_t, CommandSummary> commands_;
    std::vector<double> lateness_;
};

}  // namespace

Report BuildReport(const Scenario& scenario, PlayRecord record) {
    return Builder(scenario, std::move(record)).Build();
}

}  // namespace broker_host
