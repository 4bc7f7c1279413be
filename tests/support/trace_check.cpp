/*
 * Reads a trace file in the JSON trace event format and checks that it is well formed, so that
 * tests can ask what it recorded. Load must come first: it sorts the events into slices, counters,
 * thread names and arrows, then checks how slices nest, and only then ties each arrow's ends to
 * slices, since that lookup needs the order made by the nesting pass. Findings gather in problems_
 * and do not stop the load. The other methods read what Load stored. Boost.JSON's implementation
 * is compiled in here through src.hpp, which one source file of a program may do.
 */
#include "tests/support/trace_check.h"

#include <algorithm>
#include <boost/json.hpp>
#include <boost/json/src.hpp>
#include <fstream>
#include <sstream>

namespace json = boost::json;

namespace broker {
namespace test_support {

namespace {

// True for a whole number not below zero. Boost.JSON yields uint64 only for values above the int64
// range, so the cast turns 9223372036854775808 negative and the last test rejects it. A number
// written as 12.0 is a double: it is refused and leaves *out untouched.
bool WholeMicros(const json::value& v, int64_t* out) {
    if (v.is_int64()) {
        *out = v.as_int64();
    } else if (v.is_uint64()) {
        *out = static_cast<int64_t>(v.as_uint64());
    } else {
        return false;
    }
    return *out >= 0;
}

// One end or step of an arrow; phase is 's' (start), 't' (step) or 'f' (end).
struct FlowEvent {
    char phase;
    int64_t tid;
    int64_t ts;
    std::string name;
};

}  // namespace

// False only when the file cannot be opened, is not a JSON object or has no traceEvents array.
// True therefore does not mean a clean trace: the caller must look at the problems as well.
bool TraceCheck::Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream all;
    all << in.rdbuf();
    text_ = all.str();
    json::error_code ec;
    json::value root = json::parse(text_, ec);
    if (ec || !root.is_object()) return false;
    auto problem = [&](const std::string& what) { problems_.push_back(what); };
    const json::object& top = root.as_object();
    if (!top.contains("traceEvents") || !top.at("traceEvents").is_array()) return false;
    if (!top.contains("displayTimeUnit") || top.at("displayTimeUnit") != "ms")
        problem("displayTimeUnit is not \"ms\"");
    if (top.contains("otherData") && top.at("otherData").is_object()) {
        for (const auto& item : top.at("otherData").as_object()) {
            if (item.value().is_int64()) other_[std::string(item.key())] = item.value().as_int64();
            // Flags share the map with the numbers, as 0 or 1.
            if (item.value().is_bool()) other_[std::string(item.key())] = item.value().as_bool();
        }
    } else {
        problem("no otherData");
    }

    // Arrow events by id, in file order; that order is checked below, not repaired.
    std::map<uint64_t, std::vector<FlowEvent>> flows;
    // Indices into slices_ rather than pointers, because slices_ still grows while these are
    // collected.
    std::map<int64_t, std::vector<size_t>> byTrack;
    for (const json::value& value : top.at("traceEvents").as_array()) {
        if (!value.is_object()) {
            problem("an event that is not an object");
            continue;
        }
        const json::object& e = value.as_object();
        if (!e.contains("ph") || !e.at("ph").is_string() || !e.contains("name") ||
            !e.at("name").is_string() || !e.contains("tid") || !e.at("tid").is_int64()) {
            problem("an event without ph, name or tid: " + json::serialize(e));
            continue;
        }
        const std::string ph(e.at("ph").as_string());
        const std::string name(e.at("name").as_string());
        const int64_t tid = e.at("tid").as_int64();
        int64_t ts = 0;
        // Checked before the kinds are told apart, so metadata events need a valid time too. A bad
        // time is reported but the event is still used, with ts 0 if it was no integer.
        if (!e.contains("ts") || !WholeMicros(e.at("ts"), &ts))
            problem("a time that is not a whole microsecond: " + json::serialize(e));
        if (ph == "M") {
            if (name == "thread_name")
                threads_[tid] = std::string(e.at("args").at("name").as_string());
            continue;
        }
        if (!e.contains("cat") || e.at("cat") != "module")
            problem("an event outside the category \"module\": " + json::serialize(e));
        if (ph == "X") {
            Slice s;
            s.name = name;
            s.tid = tid;
            s.ts = ts;
            if (!e.contains("dur") || !WholeMicros(e.at("dur"), &s.dur))
                problem("a duration that is not a whole microsecond: " + json::serialize(e));
            if (e.contains("args") && e.at("args").is_object()) {
                for (const auto& arg : e.at("args").as_object()) {
                    // Only integer arguments are kept; of the strings, only "record".
                    if (arg.value().is_int64())
                        s.numbers[std::string(arg.key())] = arg.value().as_int64();
                    if (arg.key() == "record" && arg.value().is_string())
                        s.record = std::string(arg.value().as_string());
                }
            }
            byTrack[tid].push_back(slices_.size());
            slices_.push_back(s);
        } else if (ph == "C") {
            if (!e.contains("args") || !e.at("args").is_object() ||
                !e.at("args").as_object().contains("value"))
                problem("a counter without a value");
            else
                counters_[name].emplace_back(ts, e.at("args").at("value").to_number<int64_t>());
        } else if (ph == "s" || ph == "t" || ph == "f") {
            if (!e.contains("id") || !(e.at("id").is_uint64() || e.at("id").is_int64())) {
                problem("an arrow without an id");
                continue;
            }
            if (ph != "s" && (!e.contains("bp") || e.at("bp") != "e"))
                problem("an arrow's end that does not bind to its enclosing slice");
            flows[e.at("id").to_number<uint64_t>()].push_back(FlowEvent{ph[0], tid, ts, name});
        } else {
            problem("an event of kind " + ph + ", which not every viewer shows");
        }
    }

    // Nesting: on each track, a slice lies within the one open before it,
    // or begins after it ended; edges never coincide.
    for (auto& track : byTrack) {
        std::vector<size_t>& ids = track.second;
        if (threads_.count(track.first) == 0)
            problem("track " + std::to_string(track.first) + " has no name");
        // By start, the longer first on a tie, so that an enclosing slice comes before what it
        // holds. The order stays in byTrack and innermost relies on it.
        std::stable_sort(ids.begin(), ids.end(), [&](size_t a, size_t b) {
            return slices_[a].ts != slices_[b].ts ? slices_[a].ts < slices_[b].ts
                                                  : slices_[a].dur > slices_[b].dur;
        });
        // The stack of slices still open at the current start, innermost last.
        std::vector<size_t> open;
        for (size_t id : ids) {
            const Slice& s = slices_[id];
            // Drops what has ended by now. After a slice of 0 to 10, one starting at 11 is fine,
            // while one starting at 10 is reported.
            while (!open.empty() && slices_[open.back()].ts + slices_[open.back()].dur <= s.ts) {
                if (slices_[open.back()].ts + slices_[open.back()].dur == s.ts)
                    problem("slice \"" + s.name + "\" begins on the edge of the one before it");
                open.pop_back();
            }
            if (!open.empty()) {
                const Slice& outer = slices_[open.back()];
                // Strict on both sides: inside 0 to 20, a slice of 5 to 19 passes, but 5 to 20 and
                // 0 to 5 are reported.
                if (s.ts <= outer.ts || s.ts + s.dur >= outer.ts + outer.dur)
                    problem("slice \"" + s.name + "\" at " + std::to_string(s.ts) + " overlaps \"" +
                            outer.name + "\" without nesting in it");
            }
            open.push_back(id);
        }
    }

    // The innermost slice of `tid` that holds `ts`, or null.
    auto innermost = [&](int64_t tid, int64_t ts) -> const Slice* {
        const Slice* found = nullptr;
        auto it = byTrack.find(tid);
        if (it == byTrack.end()) return nullptr;
        for (size_t id : it->second) {
            const Slice& s = slices_[id];
            // Both edges count as inside. The latest start wins, and on a tie the later, shorter
            // one: with slices of 0 to 20 and 5 to 10, time 7 or 10 gives the inner, 12 the outer.
            if (s.ts <= ts && ts <= s.ts + s.dur && (found == nullptr || s.ts >= found->ts))
                found = &s;
        }
        return found;
    };
    for (auto& flow : flows) {
        std::vector<FlowEvent>& events = flow.second;
        const auto count = [&](char phase) {
            return std::count_if(events.begin(), events.end(),
                                 [&](const FlowEvent& f) { return f.phase == phase; });
        };
        // Passing this also guarantees at least two events, so front and back below are different
        // ones.
        if (count('s') != 1 || count('f') != 1) {
            problem("arrow " + std::to_string(flow.first) + " has not one start and one end");
            continue;
        }
        const FlowEvent& start = events.front();
        const FlowEvent& finish = events.back();
        // With one start and one end counted, a start in front and an end at the back leave only
        // steps between.
        if (start.phase != 's' || finish.phase != 'f') {
            problem("arrow " + std::to_string(flow.first) +
                    " is not in the order start, steps, end");
            continue;
        }
        Arrow arrow;
        arrow.name = start.name;
        arrow.steps = static_cast<int>(count('t'));
        arrow.fromTid = start.tid;
        arrow.toTid = finish.tid;
        // Below every valid time, so a first event at 0 passes; equal times pass too.
        int64_t last = -1;
        for (const FlowEvent& f : events) {
            if (f.ts < last) problem("arrow " + std::to_string(flow.first) + " goes back in time");
            last = f.ts;
            const Slice* in = innermost(f.tid, f.ts);
            // Skips only this event: the arrow is still stored, without a slice name for that end.
            if (in == nullptr) {
                problem("an end of arrow " + std::to_string(flow.first) + " is in no slice");
                continue;
            }
            // The ends are recognised by address, so the loop must go by reference; a copy would
            // never match.
            if (&f == &start) arrow.from = in->name;
            if (&f == &finish) arrow.to = in->name;
        }
        arrows_.push_back(arrow);
    }
    // Stable, so samples of the same time keep their file order: (5, 1), (3, 2), (5, 0) makes
    // Counter return 2, 1, 0.
    for (auto& counter : counters_) {
        std::stable_sort(counter.second.begin(), counter.second.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    return true;
}

std::vector<TraceCheck::Slice> TraceCheck::SlicesNamed(const std::string& prefix) const {
    std::vector<Slice> found;
    for (const Slice& s : slices_) {
        // A name shorter than the prefix does not match; an empty prefix matches every slice.
        if (s.name.compare(0, prefix.size(), prefix) == 0) found.push_back(s);
    }
    return found;
}

// The values in order of time, without the times; empty for a counter that never appeared.
std::vector<int64_t> TraceCheck::Counter(const std::string& name) const {
    std::vector<int64_t> values;
    auto it = counters_.find(name);
    if (it != counters_.end()) {
        for (const auto& v : it->second) values.push_back(v.second);
    }
    return values;
}

std::string TraceCheck::ThreadName(int64_t tid) const {
    auto it = threads_.find(tid);
    return it == threads_.end() ? std::string() : it->second;
}

std::vector<std::string> TraceCheck::ThreadNames() const {
    std::vector<std::string> names;
    for (const auto& t : threads_) names.push_back(t.second);
    return names;
}

// -1 stands for a missing key, and so cannot be told from a stored -1.
int64_t TraceCheck::Other(const std::string& key) const {
    auto it = other_.find(key);
    return it == other_.end() ? -1 : it->second;
}

}  // namespace test_support
}  // namespace broker
