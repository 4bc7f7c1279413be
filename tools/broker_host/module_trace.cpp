#include "broker_host/module_trace.h"

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <vector>

namespace json = boost::json;

namespace broker_host {

namespace {

int64_t Integer(const json::value& v) {
    return v.is_int64() ? v.as_int64() : v.is_uint64() ? static_cast<int64_t>(v.as_uint64()) : 0;
}

// The play's category of calls, which the module's events take in the
// merged file: a viewer binds an arrow's end only to a slice of the arrow's
// own category, and the arrows across both sides join slices of both.
constexpr const char* kCategory = "call";
// How far either file's layout may have moved an edge (each edge of a busy
// track at least a microsecond after the one before).
constexpr int64_t kSlackUs = 50;
// How far a callee's slice may begin before its caller's begins, or after it
// ends: the layouts, and the module's own clock turned onto the steady clock
// through two readings side by side, which a loaded machine can set tens of
// microseconds apart. The nearest begin on the thread wins.
constexpr int64_t kEarlyUs = kSlackUs;
// The IDs of the arrows across both sides, clear of both files' own.
constexpr uint64_t kFirstArrowId = 1ULL << 50;

struct Span {
    int pid;
    int64_t tid;
    int64_t begin;
    int64_t end;
};

// One kind of call across the boundary: each `inner` slice (the callee's
// side) joined to the `outer` slice (the caller's side) on the same thread
// whose begin is nearest its own, among those it begins within (or a few
// microseconds before, where the layouts moved the caller's begin) and ends
// within, give or take the layouts' slack. Which track of the other process
// is the same thread is learnt as calls are joined: once two tracks are
// joined, each is joined only to the other. An outer slice is joined once.
void Join(std::vector<Span> outer, std::vector<Span> inner, const char* name, uint64_t* nextId,
          json::array* list) {
    auto byBegin = [](const Span& a, const Span& b) { return a.begin < b.begin; };
    std::sort(outer.begin(), outer.end(), byBegin);
    std::sort(inner.begin(), inner.end(), byBegin);
    std::vector<bool> used(outer.size(), false);
    std::map<int64_t, int64_t> outerToInner, innerToOuter;  // tid -> tid
    for (const Span& in : inner) {
        const auto mapped = innerToOuter.find(in.tid);
        size_t found = outer.size();
        int64_t nearest = 0;
        for (size_t i = 0; i < outer.size() && outer[i].begin <= in.begin + kEarlyUs; ++i) {
            const Span& call = outer[i];
            if (in.begin > call.end + kEarlyUs || in.end > call.end + kSlackUs) continue;
            if (mapped != innerToOuter.end() ? mapped->second != call.tid
                                             : outerToInner.count(call.tid) != 0)
                continue;
            const int64_t distance =
                in.begin > call.begin ? in.begin - call.begin : call.begin - in.begin;
            if (found == outer.size() || distance < nearest) {
                found = i;
                nearest = distance;
            }
        }
        if (found == outer.size() || used[found]) continue;
        const Span& call = outer[found];
        // Each end at its slice's begin, where the viewers bind it, or the
        // end at the start's time when its slice begins before it in the
        // other file's layout: never backwards.
        const int64_t at = std::max(in.begin, call.begin);
        if (at > in.end) continue;
        used[found] = true;
        outerToInner[call.tid] = in.tid;
        innerToOuter[in.tid] = call.tid;
        const uint64_t id = (*nextId)++;
        list->push_back(json::object{{"name", name},
                                     {"cat", kCategory},
                                     {"ph", "s"},
                                     {"pid", call.pid},
                                     {"tid", call.tid},
                                     {"ts", call.begin},
                                     {"id", id}});
        list->push_back(json::object{{"name", name},
                                     {"cat", kCategory},
                                     {"ph", "f"},
                                     {"pid", in.pid},
                                     {"tid", in.tid},
                                     {"ts", at},
                                     {"id", id},
                                     {"bp", "e"}});
    }
}

// Slices of `list` of process `pid` that `take` wants, with their times.
template <class Take>
std::vector<Span> Slices(json::array& list, int pid, Take take) {
    std::vector<Span> spans;
    for (json::value& v : list) {
        if (!v.is_object()) continue;
        json::object& e = v.as_object();
        const json::value* ph = e.if_contains("ph");
        const json::value* ts = e.if_contains("ts");
        const json::value* dur = e.if_contains("dur");
        const json::value* tid = e.if_contains("tid");
        const json::value* p = e.if_contains("pid");
        if (ph == nullptr || *ph != "X" || ts == nullptr || dur == nullptr || tid == nullptr ||
            p == nullptr || Integer(*p) != pid)
            continue;
        if (!take(e)) continue;
        spans.push_back(Span{pid, Integer(*tid), Integer(*ts), Integer(*ts) + Integer(*dur)});
    }
    return spans;
}

std::string Text(const json::object& e, const char* key) {
    const json::value* v = e.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::string Direction(const json::object& e) {
    const json::value* args = e.if_contains("args");
    return args != nullptr && args->is_object() ? Text(args->as_object(), "direction")
                                                : std::string();
}

// The module's slices that no other slice of their track holds.
std::vector<Span> Outermost(std::vector<Span> spans) {
    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.tid != b.tid ? a.tid < b.tid : a.begin < b.begin;
    });
    std::vector<Span> out;
    for (const Span& s : spans) {
        if (!out.empty() && out.back().tid == s.tid && s.end <= out.back().end) continue;
        out.push_back(s);
    }
    return out;
}

}  // namespace

bool MergeModuleTrace(const std::string& playTrace, const std::string& moduleTrace,
                      int64_t playStartNs, double playEndMs, std::string* merged,
                      std::string* error) {
    json::error_code ec;
    json::value play = json::parse(playTrace, ec);
    if (ec || !play.is_object() || !play.as_object().contains("traceEvents")) {
        *error = "the play's trace is not a trace";
        return false;
    }
    json::value module = json::parse(moduleTrace, ec);
    if (ec || !module.is_object()) {
        *error = "not a JSON file";
        return false;
    }
    const json::object& root = module.as_object();
    const json::value* events = root.if_contains("traceEvents");
    const json::value* other = root.if_contains("otherData");
    const json::value* origin = other != nullptr && other->is_object()
                                    ? other->as_object().if_contains("origin_ns")
                                    : nullptr;
    if (events == nullptr || !events->is_array() || origin == nullptr ||
        !(origin->is_int64() || origin->is_uint64())) {
        *error = "not a trace of the module (no traceEvents or otherData.origin_ns)";
        return false;
    }
    // Recorded from the module's Initialize to its Uninitialize, which both
    // happen within the play.
    const int64_t offsetNs = Integer(*origin) - playStartNs;
    if (offsetNs < 0 || offsetNs > static_cast<int64_t>(playEndMs * 1e6)) {
        *error = "recorded before or after this play (an older file?)";
        return false;
    }
    const int64_t offsetUs = (offsetNs + 500) / 1000;

    json::array& list = play.as_object()["traceEvents"].as_array();
    std::map<int64_t, std::string> moduleThreads;  // the module's tracks: tid -> name
    for (const json::value& item : events->as_array()) {
        if (!item.is_object()) continue;
        json::object event = item.as_object();
        event["pid"] = kModuleTracePid;
        if (event.contains("cat")) event["cat"] = kCategory;
        if (Text(event, "name") == "thread_name" && event.contains("tid") &&
            event.contains("args") && event.at("args").is_object())
            moduleThreads[Integer(event.at("tid"))] = Text(event.at("args").as_object(), "name");
        if (const json::value* ts = event.if_contains("ts")) {
            const bool metadata = event.contains("ph") && event.at("ph") == "M";
            if (!metadata) event["ts"] = Integer(*ts) + offsetUs;
        }
        list.push_back(std::move(event));
    }
    // Both sides of every call: the host's call to the module's dispatch on
    // the host's thread (its outermost slice there), and the module's call
    // of a subscriber to the host's side of it, on the module's thread.
    auto hostThread = [&](int64_t tid) {
        const auto it = moduleThreads.find(tid);
        return it != moduleThreads.end() &&
               (it->second.rfind("main", 0) == 0 || it->second.rfind("host ", 0) == 0);
    };
    uint64_t nextId = kFirstArrowId;
    json::array arrows;
    const std::vector<Span> hostCalls =
        Slices(list, 1, [](const json::object& e) { return Direction(e) == "host_to_module"; });
    const std::vector<Span> dispatches = Outermost(Slices(
        list, kModuleTracePid, [&](json::object& e) { return hostThread(Integer(e.at("tid"))); }));
    Join(hostCalls, dispatches, "host to module", &nextId, &arrows);
    const std::vector<Span> subscriberCalls = Slices(list, kModuleTracePid, [](json::object& e) {
        return Text(e, "name").rfind("call ", 0) == 0;
    });
    const std::vector<Span> hostSides =
        Slices(list, 1, [](const json::object& e) { return Direction(e) == "module_to_host"; });
    Join(subscriberCalls, hostSides, "module to host", &nextId, &arrows);
    for (json::value& arrow : arrows) list.push_back(std::move(arrow));

    json::value& data = play.as_object()["otherData"];
    if (!data.is_object()) data.emplace_object();
    json::object moduleData = other->as_object();
    moduleData["offset_us"] = offsetUs;
    data.as_object()["module_trace"] = std::move(moduleData);
    *merged = json::serialize(play) + "\n";
    return true;
}

}  // namespace broker_host
