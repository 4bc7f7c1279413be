// Writing a recording. Each track's slices are laid out in nesting order
// (by begin; of two that begin together, the longer first) with whole
// microseconds, as broker-host lays out its own; an arrow's end is bound to
// the innermost slice open on its thread when it was recorded and written
// at that slice's begin, or at the arrow's previous end when that is later
// (a step that cannot be, left out), so that the viewers bind it to that
// slice and draw it forwards.
#include "framework/core/broker/trace/trace_writer.h"

#include <inttypes.h>
#include <stdio.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <utility>

namespace broker {
namespace trace {

namespace {

constexpr int kPid = 1;
constexpr const char* kCategory = "module";

int64_t RoundedMicros(int64_t ns) {
    return ns >= 0 ? (ns + 500) / 1000 : -((-ns + 500) / 1000);
}

struct Slice {
    const TraceEvent* event;
    size_t seq;  // recording order: an outer slice is recorded after its inner ones
    int64_t beginUs = 0;
    int64_t endUs = 0;
};

struct Track {
    const TraceBuffer* buffer;
    int tid;
    std::string name;
    std::vector<Slice> slices;
};

// One end of an arrow, bound to a slice of a track.
struct FlowEnd {
    const TraceEvent* event;
    const Track* track;
    const Slice* slice;
};

// An event of the file before it is written, in time order.
struct Item {
    int64_t ts;
    int kind;  // 0 slice, 1 counter, 2 arrow
    const Track* track;
    const TraceEvent* event;
    const Slice* slice;
    const char* phase;  // arrows
    uint64_t id;        // arrows
};

void Layout(Track& track, int64_t origin) {
    std::vector<Slice>& slices = track.slices;
    std::sort(slices.begin(), slices.end(), [](const Slice& a, const Slice& b) {
        if (a.event->beginNs != b.event->beginNs) return a.event->beginNs < b.event->beginNs;
        if (a.event->endNs != b.event->endNs) return a.event->endNs > b.event->endNs;
        return a.seq > b.seq;
    });
    int64_t edge = std::numeric_limits<int64_t>::min() / 2;
    std::vector<Slice*> open;
    auto close = [&] {
        Slice* s = open.back();
        s->endUs = edge = std::max(RoundedMicros(s->event->endNs - origin), edge + 1);
        open.pop_back();
    };
    for (Slice& s : slices) {
        while (!open.empty() && !(s.event->beginNs >= open.back()->event->beginNs &&
                                  s.event->endNs <= open.back()->event->endNs)) {
            close();
        }
        s.beginUs = edge = std::max(RoundedMicros(s.event->beginNs - origin), edge + 1);
        open.push_back(&s);
    }
    while (!open.empty()) close();
}

// The arrow events of `track`, each with the innermost slice open at it (null
// when none is).
void BindFlows(const Track& track, std::vector<FlowEnd>* out) {
    std::vector<const TraceEvent*> flows;
    const TraceBuffer& buffer = *track.buffer;
    for (size_t i = 0; i < buffer.size(); ++i) {
        const TraceEvent& e = buffer.at(i);
        if (e.kind == EventKind::FlowStart || e.kind == EventKind::FlowStep ||
            e.kind == EventKind::FlowEnd)
            flows.push_back(&e);
    }
    std::stable_sort(flows.begin(), flows.end(), [](const TraceEvent* a, const TraceEvent* b) {
        return a->beginNs < b->beginNs;
    });
    const std::vector<Slice>& slices = track.slices;
    std::vector<const Slice*> open;
    size_t next = 0;
    for (const TraceEvent* flow : flows) {
        while (next < slices.size() && slices[next].event->beginNs <= flow->beginNs) {
            while (!open.empty() && open.back()->event->endNs < slices[next].event->beginNs)
                open.pop_back();
            open.push_back(&slices[next++]);
        }
        while (!open.empty() && open.back()->event->endNs < flow->beginNs) open.pop_back();
        out->push_back(FlowEnd{flow, &track, open.empty() ? nullptr : open.back()});
    }
}

class Out {
  public:
    explicit Out(const TraceWriter::Sink& sink) : sink_(sink) {}
    Out& operator<<(const char* text) {
        text_ += text;
        return *this;
    }
    Out& operator<<(const std::string& text) {
        text_ += text;
        return *this;
    }
    Out& operator<<(int64_t value) {
        char digits[24];
        snprintf(digits, sizeof(digits), "%" PRId64, value);
        text_ += digits;
        return *this;
    }
    Out& operator<<(uint64_t value) {
        char digits[24];
        snprintf(digits, sizeof(digits), "%" PRIu64, value);
        text_ += digits;
        return *this;
    }
    Out& operator<<(int value) { return *this << static_cast<int64_t>(value); }
    Out& operator<<(uint32_t value) { return *this << static_cast<uint64_t>(value); }
    // A JSON string; bytes past ASCII are written as the code points of the
    // same value, so that any record text gives valid UTF-8.
    Out& Quoted(const char* text) {
        text_ += '"';
        for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) {
            if (*c == '"' || *c == '\\') {
                text_ += '\\';
                text_ += static_cast<char>(*c);
            } else if (*c < 0x20 || *c >= 0x7F) {
                char escape[8];
                snprintf(escape, sizeof(escape), "\\u%04x", *c);
                text_ += escape;
            } else {
                text_ += static_cast<char>(*c);
            }
        }
        text_ += '"';
        return *this;
    }
    // Passes on what has gathered, once there is enough of it or at the end.
    bool Flush(bool force) {
        if (!ok_ || (!force && text_.size() < 65536)) return ok_;
        ok_ = sink_(text_.data(), text_.size());
        text_.clear();
        return ok_;
    }

  private:
    const TraceWriter::Sink& sink_;
    std::string text_;
    bool ok_ = true;
};

const char* ValueLabel(ValueKind kind) {
    switch (kind) {
        case ValueKind::DueInMs:
            return "due_in_ms";
        case ValueKind::LatenessUs:
        case ValueKind::LatenessTicks:  // turned into µs before writing
            return "lateness_us";
        case ValueKind::Count:
            return "count";
        case ValueKind::WaitMs:
            return "bound_ms";
        case ValueKind::None:
            break;
    }
    return nullptr;
}

std::string SliceName(const TraceEvent& e) {
    std::string name = e.name;
    if (e.module != kNoId) {
        name += " " + std::to_string(e.module) + ":" + std::to_string(e.interface);
    }
    if (e.command != kNoId) name += " (command " + std::to_string(e.command) + ")";
    return name;
}

void Args(Out& out, const TraceEvent& e) {
    out << "\"args\":{";
    const char* comma = "";
    if (e.module != kNoId) {
        out << "\"module\":" << e.module << ",\"interface\":" << e.interface;
        comma = ",";
    }
    if (e.command != kNoId) {
        out << comma << "\"command\":" << e.command;
        comma = ",";
    }
    if (const char* label = ValueLabel(e.valueKind)) {
        out << comma << "\"" << label << "\":" << e.value;
        comma = ",";
    }
    if (e.text != nullptr) {
        out << comma << "\"record\":";
        out.Quoted(e.text);
    }
    out << "}";
}

}  // namespace

TraceWriter::TraceWriter(std::vector<const TraceBuffer*> buffers, const Summary& summary)
    : buffers_(std::move(buffers)), summary_(summary) {}

bool TraceWriter::Write(const Sink& sink) {
    const int64_t origin = summary_.originNs;
    std::vector<Track> tracks;
    tracks.reserve(buffers_.size());
    std::map<ThreadRole, int> numbers;
    uint64_t recorded = 0;
    uint64_t dropped = 0;
    std::vector<const TraceBuffer*> ordered = buffers_;
    std::sort(ordered.begin(), ordered.end(),
              [](const TraceBuffer* a, const TraceBuffer* b) { return a->index() < b->index(); });
    for (const TraceBuffer* buffer : ordered) {
        recorded += buffer->size();
        dropped += buffer->dropped();
        if (buffer->size() == 0) continue;
        Track track{buffer, static_cast<int>(tracks.size()) + 1, std::string(), {}};
        const int n = ++numbers[buffer->role()];
        switch (buffer->role()) {
            case ThreadRole::Main:
                track.name = n == 1 ? "main" : "main " + std::to_string(n);
                break;
            case ThreadRole::Host:
                track.name = "host " + std::to_string(n);
                break;
            case ThreadRole::Scheduler:
                track.name = n == 1 ? "scheduler" : "scheduler " + std::to_string(n);
                break;
            case ThreadRole::Worker:
                track.name = "worker " + std::to_string(n);
                break;
            case ThreadRole::Delivery:
                track.name = "delivery " + std::to_string(n);
                break;
        }
        for (size_t i = 0; i < buffer->size(); ++i) {
            if (buffer->at(i).kind == EventKind::Slice)
                track.slices.push_back(Slice{&buffer->at(i), i});
        }
        Layout(track, origin);
        tracks.push_back(std::move(track));
    }

    std::vector<Item> items;
    std::vector<FlowEnd> ends;
    for (const Track& track : tracks) {
        for (const Slice& s : track.slices)
            items.push_back(Item{s.beginUs, 0, &track, s.event, &s, nullptr, 0});
        const TraceBuffer& buffer = *track.buffer;
        for (size_t i = 0; i < buffer.size(); ++i) {
            const TraceEvent& e = buffer.at(i);
            if (e.kind == EventKind::Counter)
                items.push_back(
                    Item{RoundedMicros(e.beginNs - origin), 1, &track, &e, nullptr, nullptr, 0});
        }
        BindFlows(track, &ends);
    }
    // Arrows whose start and end both fall in slices, in the order recorded.
    std::stable_sort(ends.begin(), ends.end(), [](const FlowEnd& a, const FlowEnd& b) {
        return a.event->flow != b.event->flow ? a.event->flow < b.event->flow
                                              : a.event->beginNs < b.event->beginNs;
    });
    for (size_t i = 0; i < ends.size();) {
        size_t j = i;
        while (j < ends.size() && ends[j].event->flow == ends[i].event->flow) ++j;
        const FlowEnd* start = nullptr;
        const FlowEnd* finish = nullptr;
        for (size_t k = i; k < j; ++k) {
            if (ends[k].slice == nullptr) continue;
            if (ends[k].event->kind == EventKind::FlowStart && start == nullptr) start = &ends[k];
            if (ends[k].event->kind == EventKind::FlowEnd) finish = &ends[k];
        }
        // Each end at its slice's begin or the end before it, whichever is
        // later, and within its slice. A busy track's slices may lie a few
        // microseconds after their true times (each edge a microsecond
        // after the one before), so a step can fall after the arrow's end:
        // such a step is left out, and an arrow whose start falls after its
        // end is not drawn.
        if (start != nullptr && finish != nullptr &&
            start->slice->beginUs <= finish->slice->endUs) {
            const int64_t last = finish->slice->endUs;
            int64_t at = start->slice->beginUs;
            items.push_back(
                Item{at, 2, start->track, start->event, start->slice, "s", start->event->flow});
            for (size_t k = i; k < j; ++k) {
                const FlowEnd& end = ends[k];
                if (end.slice == nullptr || end.event->kind != EventKind::FlowStep) continue;
                const int64_t step = std::max(at, end.slice->beginUs);
                if (step > end.slice->endUs || step > last) continue;
                at = step;
                items.push_back(Item{at, 2, end.track, end.event, end.slice, "t", end.event->flow});
            }
            at = std::min(std::max(at, finish->slice->beginUs), last);
            items.push_back(
                Item{at, 2, finish->track, finish->event, finish->slice, "f", finish->event->flow});
        }
        i = j;
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.ts < b.ts; });

    Out out(sink);
    out << "{\"traceEvents\":[\n";
    out << "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":" << kPid
        << ",\"tid\":0,\"ts\":0,\"args\":{\"name\":\"broker module\"}}";
    for (const Track& track : tracks) {
        out << ",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":" << kPid
            << ",\"tid\":" << track.tid << ",\"ts\":0,\"args\":{\"name\":";
        out.Quoted(track.name.c_str());
        out << "}},\n{\"name\":\"thread_sort_index\",\"ph\":\"M\",\"pid\":" << kPid
            << ",\"tid\":" << track.tid << ",\"ts\":0,\"args\":{\"sort_index\":" << track.tid
            << "}}";
    }
    for (const Item& item : items) {
        const TraceEvent& e = *item.event;
        out << ",\n{\"name\":";
        if (item.kind == 0) {
            out.Quoted(SliceName(e).c_str());
            out << ",\"cat\":\"" << kCategory << "\",\"ph\":\"X\",\"pid\":" << kPid
                << ",\"tid\":" << item.track->tid << ",\"ts\":" << item.slice->beginUs
                << ",\"dur\":" << (item.slice->endUs - item.slice->beginUs) << ",";
            Args(out, e);
        } else if (item.kind == 1) {
            out.Quoted(e.name);
            out << ",\"cat\":\"" << kCategory << "\",\"ph\":\"C\",\"pid\":" << kPid
                << ",\"tid\":" << item.track->tid << ",\"ts\":" << item.ts
                << ",\"args\":{\"value\":" << e.value << "}";
        } else {
            out.Quoted(e.name);
            out << ",\"cat\":\"" << kCategory << "\",\"ph\":\"" << item.phase
                << "\",\"pid\":" << kPid << ",\"tid\":" << item.track->tid << ",\"ts\":" << item.ts
                << ",\"id\":" << item.id;
            if (item.phase[0] != 's') out << ",\"bp\":\"e\"";
        }
        out << "}";
        if (!out.Flush(false)) return false;
    }
    out << "\n],\"displayTimeUnit\":\"ms\",\"otherData\":{\"producer\":\"broker module\""
        << ",\"clock\":\"steady\",\"origin_ns\":" << summary_.originNs
        << ",\"recorded_events\":" << recorded << ",\"dropped_events\":" << dropped
        << ",\"max_events\":" << summary_.maxEvents
        << ",\"payload\":" << (summary_.payload ? "true" : "false") << "}}\n";
    return out.Flush(true);
}

}  // namespace trace
}  // namespace broker
