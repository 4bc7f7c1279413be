// Drawing the timeline; one drawing routine for both file kinds, on a
// canvas of each.
//
// The busy start: most plays make many calls in their first milliseconds
// and a few later ones far apart. When the marks of the start are followed
// by a quiet stretch of at least a tenth of the axis, and take up less
// than a twentieth of it, the axis breaks after them: the start gets the
// left half of the plot, the rest the right half.
//
// Stacks: marks of one row of a lane closer than kStackSpacing are drawn
// as one larger mark with their count, so that no mark hides another.
#include "broker_host/timeline.h"

#ifdef BROKER_HOST_HAS_CAIRO
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#endif
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <vector>

#include "broker_host/host_files.h"
#include "broker_host/names.h"

namespace broker_host {
namespace {

// The layout's fixed measures, in the picture's units. Draw and TimelineSizeOf add up the same
// ones separately, so a new band must go into both; otherwise the axis, which is placed from the
// bottom edge, lands on the task rows.
constexpr int kWidth = 1000;
constexpr int kTop = 40;
constexpr int kBottom = 40;
constexpr int kLane = 36;
constexpr int kTaskHeader = 24;
constexpr int kTaskRow = 18;
constexpr double kLeft = 200;
constexpr double kRight = 30;
// With lanes 36 high and rows 11 apart, the rows' centres lie 7, 18 and 29 below the lane's top. A
// stacked mark reaches 5.5 each way, so the outer rows keep 1.5 units to the lane's edges.
constexpr double kRowStep = 11;       // between the rows of a lane
// Also the size of a stacked mark: two neighbours at least 11 apart, each at most 5.5 to a side,
// can touch but not overlap. A larger mark needs a larger spacing.
constexpr double kStackSpacing = 11;  // the least distance of two marks of a row
constexpr double kBreakGap = 8;       // the axis's gap at its break

struct Colour {
    double r, g, b;
};

// Matches by prefix, as names may carry a number ("worker 2"). The legend passes bare kinds, and
// its "other" gets the grey of the last line because it matches no prefix. The tests must stay the
// same as in ThreadKind, or a mark's class and colour disagree.
Colour ThreadColour(const std::string& thread) {
    if (thread == "main") return {0.15, 0.35, 0.75};
    if (thread.rfind("delivery", 0) == 0) return {0.90, 0.50, 0.10};
    if (thread.rfind("worker", 0) == 0) return {0.15, 0.60, 0.25};
    return {0.45, 0.45, 0.45};
}

// The kind of thread a call came on, as the marks' class in the SVG.
const char* ThreadKind(const std::string& thread) {
    if (thread == "main") return "main";
    if (thread.rfind("delivery", 0) == 0) return "delivery";
    if (thread.rfind("worker", 0) == 0) return "worker";
    return "other";
}

// Within a lane the marks of each kind of thread keep a row of their own,
// so that a synchronous call and an asynchronous one of the same moment
// stand one above the other instead of on top of each other.
int Row(const std::string& thread) {
    const std::string kind = ThreadKind(thread);
    // A factor for kRowStep: y grows downwards, so -1 is the row above the middle. Delivery
    // threads and those of no known kind share the middle row.
    if (kind == "main") return -1;
    if (kind == "worker") return 1;
    return 0;
}

// Text as valid UTF-8 without control characters: a task's text is cut at
// a byte count and may end inside a character.
std::string Printable(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the character's length: 0xE2 >> 4 is 14, so three bytes. A
        // continuation byte such as 0x82 fits no pattern and gives 0, which counts as invalid.
        size_t length = c < 0x80         ? 1
                        : (c >> 5) == 6  ? 2
                        : (c >> 4) == 14 ? 3
                        : (c >> 3) == 30 ? 4
                                         : 0;
        // Checked before the loop below, which would otherwise read past the end of a character
        // that was cut off.
        bool valid = length != 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        }
        // Skips one byte and tries again at the next, so a valid character after a broken one is
        // kept. A three-byte character cut to E2 82 therefore gives two replacement characters.
        if (!valid) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            ++i;
        } else if (length == 1 && c < 0x20) {
            out += '?';
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

// What a mark says about itself in the SVG: its class ("call main",
// "run"), the lane of a call's mark (-1 for none), how many calls it
// stands for, and its tooltip.
struct MarkInfo {
    // Empty for the legend's circles: the SVG then gets no class attribute, which tells them from
    // the marks of calls and tasks.
    std::string kind;
    int lane = -1;
    int count = 1;
    std::string title;
};

// What the drawing needs, on either kind of file. The SVG writes its own
// elements (text stays text, marks say which lane and thread they belong
// to); the PNG is painted by cairo.
class Canvas {
  public:
    virtual ~Canvas() = default;
    virtual void Rect(double x, double y, double w, double h, Colour c) = 0;
    // Unlike Rect, which takes the top left corner, Square, Circle and Diamond take the centre, so
    // a mark can change its shape without moving.
    virtual void Square(double x, double y, double side, Colour c, const MarkInfo& info) = 0;
    virtual void Circle(double x, double y, double r, Colour c, bool filled,
                        const MarkInfo& info) = 0;
    virtual void Line(double x1, double y1, double x2, double y2, Colour c) = 0;
    virtual void Diamond(double x, double y, double r, Colour c, const MarkInfo& info) = 0;
    // `centred`: x is the middle of the text, not its start.
    virtual void Text(double x, double y, const std::string& text, double size, Colour c,
                      bool centred = false) = 0;
};

#ifdef BROKER_HOST_HAS_CAIRO
// Paints on a context it borrows: the caller creates and destroys it, and it must outlive the
// canvas. Tooltips, lanes and counts have no place in a PNG, so MarkInfo is ignored here.
class CairoCanvas : public Canvas {
  public:
    explicit CairoCanvas(cairo_t* cr) : cr_(cr) {
        cairo_select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                               CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_line_width(cr_, 1);
    }
    void Rect(double x, double y, double w, double h, Colour c) override {
        Set(c);
        cairo_rectangle(cr_, x, y, w, h);
        cairo_fill(cr_);
    }
    void Square(double x, double y, double side, Colour c, const MarkInfo&) override {
        Rect(x - side / 2, y - side / 2, side, side, c);
    }
    void Circle(double x, double y, double r, Colour c, bool filled, const MarkInfo&) override {
        Set(c);
        // Drops the current point. Without this, cairo_arc would first draw a line to the circle
        // from where the last text ended.
        cairo_new_sub_path(cr_);
        cairo_arc(cr_, x, y, r, 0, 2 * M_PI);
        // Both calls clear the path, so the next shape starts from an empty one.
        filled ? cairo_fill(cr_) : cairo_stroke(cr_);
    }
    void Line(double x1, double y1, double x2, double y2, Colour c) override {
        Set(c);
        cairo_move_to(cr_, x1, y1);
        cairo_line_to(cr_, x2, y2);
        cairo_stroke(cr_);
    }
    void Diamond(double x, double y, double r, Colour c, const MarkInfo&) override {
        Set(c);
        cairo_move_to(cr_, x, y - r);
        cairo_line_to(cr_, x + r, y);
        cairo_line_to(cr_, x, y + r);
        cairo_line_to(cr_, x - r, y);
        cairo_close_path(cr_);
        cairo_stroke(cr_);
    }
    void Text(double x, double y, const std::string& text, double size, Colour c,
              bool centred) override {
        Set(c);
        // Must come before the measuring below, since the extents depend on the font size.
        cairo_set_font_size(cr_, size);
        // cairo puts the context into an error state on text that is not valid UTF-8, and later
        // drawing on it has no effect. Printable also replaces zero bytes, at which c_str() would
        // end the text early.
        const std::string printable = Printable(text);
        if (centred) {
            cairo_text_extents_t extents;
            cairo_text_extents(cr_, printable.c_str(), &extents);
            x -= extents.x_advance / 2;
        }
        cairo_move_to(cr_, x, y);
        cairo_show_text(cr_, printable.c_str());
    }

  private:
    void Set(Colour c) { cairo_set_source_rgb(cr_, c.r, c.g, c.b); }
    cairo_t* cr_;
};
#endif  // BROKER_HOST_HAS_CAIRO

// Collects the document as text in out_: the constructor opens the svg element, each drawing call
// appends one element, and Finish closes it. SVG paints in document order, so later calls lie on
// top of earlier ones, as they do with cairo.
class SvgCanvas : public Canvas {
  public:
    explicit SvgCanvas(TimelineSize size) {
        out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        out_ += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(size.width) +
                "\" height=\"" + std::to_string(size.height) + "\" viewBox=\"0 0 " +
                std::to_string(size.width) + " " + std::to_string(size.height) +
                "\" font-family=\"sans-serif\">\n";
    }
    // Adds the closing tag to a copy; out_ itself stays open.
    std::string Finish() { return out_ + "</svg>\n"; }

    void Rect(double x, double y, double w, double h, Colour c) override {
        out_ += "<rect x=\"" + N(x) + "\" y=\"" + N(y) + "\" width=\"" + N(w) + "\" height=\"" +
                N(h) + "\" fill=\"" + Hex(c) + "\"/>\n";
    }
    void Square(double x, double y, double side, Colour c, const MarkInfo& info) override {
        // SVG places a rect by its corner, so the centre moves by half a side: x 100 with side 6
        // gives 97.
        Element("rect", info,
                " x=\"" + N(x - side / 2) + "\" y=\"" + N(y - side / 2) + "\" width=\"" + N(side) +
                    "\" height=\"" + N(side) + "\" fill=\"" + Hex(c) + "\"");
    }
    void Circle(double x, double y, double r, Colour c, bool filled,
                const MarkInfo& info) override {
        Element(
            "circle", info,
            " cx=\"" + N(x) + "\" cy=\"" + N(y) + "\" r=\"" + N(r) + "\"" +
                (filled ? " fill=\"" + Hex(c) + "\"" : " fill=\"none\" stroke=\"" + Hex(c) + "\""));
    }
    void Line(double x1, double y1, double x2, double y2, Colour c) override {
        out_ += "<line x1=\"" + N(x1) + "\" y1=\"" + N(y1) + "\" x2=\"" + N(x2) + "\" y2=\"" +
                N(y2) + "\" stroke=\"" + Hex(c) + "\"/>\n";
    }
    void Diamond(double x, double y, double r, Colour c, const MarkInfo& info) override {
        Element("polygon", info,
                " points=\"" + N(x) + "," + N(y - r) + " " + N(x + r) + "," + N(y) + " " + N(x) +
                    "," + N(y + r) + " " + N(x - r) + "," + N(y) + "\" fill=\"none\" stroke=\"" +
                    Hex(c) + "\"");
    }
    void Text(double x, double y, const std::string& text, double size, Colour c,
              bool centred) override {
        out_ += "<text x=\"" + N(x) + "\" y=\"" + N(y) + "\" font-size=\"" + N(size) +
                "\" fill=\"" + Hex(c) + "\"" + (centred ? " text-anchor=\"middle\"" : "") + ">" +
                Escape(Printable(text)) + "</text>\n";
    }

  private:
    // Writes a mark with its MarkInfo. A lane of -1, a count of 1 and an empty kind are left out,
    // so a reader of the SVG must assume these defaults. The attributes come ready made with a
    // leading space and are not escaped here.
    void Element(const char* tag, const MarkInfo& info, const std::string& attributes) {
        out_ += std::string("<") + tag;
        if (!info.kind.empty()) out_ += " class=\"" + info.kind + "\"";
        if (info.lane >= 0) out_ += " data-lane=\"" + std::to_string(info.lane) + "\"";
        if (info.count > 1) out_ += " data-count=\"" + std::to_string(info.count) + "\"";
        out_ += attributes;
        // The tooltip is a child element, so a mark with one needs a closing tag, while one
        // without closes itself.
        if (info.title.empty()) {
            out_ += "/>\n";
        } else {
            out_ += "><title>" + Escape(Printable(info.title)) + "</title></" + tag + ">\n";
        }
    }
    static std::string N(double v) {
        char text[32];
        snprintf(text, sizeof(text), "%.2f", v);
        return text;
    }
    static std::string Hex(Colour c) {
        char text[8];
        auto byte = [](double v) {
            // The clamp keeps each channel to two hex digits, so that "#rrggbb" and its end fill
            // the 8 bytes exactly. For example, 0.15 * 255 = 38.25 is rounded to 38 and written as
            // 26.
            return static_cast<int>(lround(std::min(std::max(v, 0.0), 1.0) * 255));
        };
        snprintf(text, sizeof(text), "#%02x%02x%02x", byte(c.r), byte(c.g), byte(c.b));
        return text;
    }
    // Enough for text between tags, where it is used. Quotes stay as they are, so the result does
    // not suit an attribute's value.
    static std::string Escape(const std::string& text) {
        std::string out;
        for (char c : text) {
            switch (c) {
                case '&':
                    out += "&amp;";
                    break;
                case '<':
                    out += "&lt;";
                    break;
                case '>':
                    out += "&gt;";
                    break;
                default:
                    out += c;
            }
        }
        return out;
    }
    std::string out_;
};

// The distance of the ticks: the least of 1, 2 and 5 times a power of ten that is at least a tenth
// of the range, so the axis gets about ten steps at most. For 400, raw is 40 and power 10; 10 and
// 20 are too small, so the step is 50. The range must be above 0 because of the logarithm.
double NiceStep(double range) {
    double raw = range / 10.0;
    double power = pow(10.0, floor(log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= raw) return m * power;
    }
    // Reached only if rounding in log10 or pow leaves even 10 * power just below raw.
    return 10.0 * power;
}

// The least of 1, 2, 2.5 and 5 times a power of ten that is at least v.
double NiceCeil(double v) {
    // v must be above 0, which MakeScale checks first. For 1.332 the power is 1, and 2 is the
    // first multiple large enough.
    double power = pow(10.0, floor(log10(v)));
    for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        // The tolerance keeps a v that is a rounding error above a round value from being raised
        // to the next one.
        if (m * power >= v * (1 - 1e-12)) return m * power;
    }
    return 10.0 * power;
}

constexpr Colour kBlack = {0, 0, 0};
constexpr Colour kGrey = {0.4, 0.4, 0.4};
constexpr Colour kRed = {0.8, 0.1, 0.1};
constexpr Colour kWhite = {1, 1, 1};

// Milliseconds to x: one linear scale over [0, range], or two halves of
// the plot with a break after the busy start.
class Scale {
  public:
    Scale(double range, double breakMs) : range_(range), break_(breakMs) {}
    bool broken() const { return break_ > 0; }
    double breakMs() const { return break_; }
    // 1000 - 200 - 30 = 770; on a broken axis this includes the gap.
    double Plot() const { return kWidth - kLeft - kRight; }
    // On a broken axis each half is (770 - 8) / 2 = 381 wide. With a range of 400.5 and a break at
    // 2, 1 ms lies at 200 + 190.5 = 390.5, and 100.3 ms at 589 + 98.3 / 398.5 * 381, about 683.
    double X(double ms) const {
        // Times outside the range are put on its edge. Draw relies on this for tasks due after the
        // end of the axis.
        ms = std::min(std::max(ms, 0.0), range_);
        if (!broken()) return kLeft + ms / range_ * Plot();
        const double half = (Plot() - kBreakGap) / 2;
        // The break itself belongs to the left half, so X(breakMs()) is the gap's left edge and no
        // time falls inside the gap.
        if (ms <= break_) return kLeft + ms / break_ * half;
        return kLeft + half + kBreakGap + (ms - break_) / (range_ - break_) * half;
    }
    // Where the right half starts, after the gap.
    double RightStart() const { return kLeft + (Plot() - kBreakGap) / 2 + kBreakGap; }

  private:
    double range_;
    double break_;  // 0: no break
};

// Sorts the times of what will be drawn and looks for the first quiet stretch of a tenth of the
// range. That stretch alone decides: if what lies before it is no busy start, the axis stays
// linear and later stretches are not tried.
Scale MakeScale(const Report& report, double range) {
    std::vector<double> times;
    for (const CallLine& call : report.calls) {
        // Notes get no mark in DrawCalls, so they must not influence the axis either.
        if (call.direction != Direction::Note) times.push_back(call.ms);
    }
    for (const TaskReport& t : report.tasks) {
        // A due time past the range is drawn at the right edge, and its position says nothing
        // about the busy start. A negative one counts as 0, where Scale::X puts it.
        if (t.dueMs <= range) times.push_back(std::max(t.dueMs, 0.0));
        if (t.runs > 0) times.push_back(t.ranMs);
    }
    std::sort(times.begin(), times.end());
    // Written as k + 1 < size() because size() - 1 would wrap around for an empty list.
    for (size_t k = 0; k + 1 < times.size(); ++k) {
        if (times[k + 1] - times[k] < range / 10) continue;
        const double busyEnd = times[k];
        // A busy start needs at least 8 times, and a task adds its due time and its run to those
        // of its calls. With calls at 0, 40, 80 and so on and a range of 400, the first gap
        // already counts as quiet, but busyEnd is 0, so the axis stays linear.
        if (busyEnd <= 0 || busyEnd > range / 20 || k + 1 < 8) break;
        // NiceCeil at most doubles its value, so the break lies within a tenth of the range. The
        // next time is at least a tenth after busyEnd, which is above 0, so it falls into the
        // right half.
        return Scale(range, NiceCeil(busyEnd));
    }
    return Scale(range, 0);
}

std::string Ms(double ms) {
    char text[32];
    snprintf(text, sizeof(text), "%.3f ms", ms);
    return text;
}

// A call as the text report shows it, for the mark's tooltip.
std::string CallTitle(const CallLine& call) {
    std::string title = Ms(call.ms) + "  " + call.thread + "  ";
    if (call.direction == Direction::NoInterface)
        return title + "GetInterface answered 0 for " + call.target;
    // Without a named caller the direction tells it: the host for a call into a module, otherwise
    // the broker.
    const std::string from = !call.from.empty()                          ? call.from
                             : call.direction == Direction::HostToModule ? "host"
                                                                         : "broker";
    title += from + " -> " + call.target;
    // Each part that is present follows two spaces. The tests search the tooltips for a label with
    // these spaces, so a change here must go into them as well.
    if (!call.commandLabel.empty()) title += "  " + call.commandLabel;
    if (!call.detail.empty()) title += "  " + call.detail;
    if (!call.reply.empty()) title += "  [wrote " + call.reply + "]";
    if (call.hasResult) title += "  -> " + ResultLabel(call.result);
    return title;
}

// The lane of the calls into the modules: the host's into the broker, and
// when modules are listed also theirs into the broker and the host's into
// them.
std::string FirstLaneName(const Report& report) {
    // One call is enough for the wider name: a host call with a named caller, or one whose target
    // does not start with "broker".
    for (const CallLine& call : report.calls) {
        if (call.direction == Direction::HostToModule &&
            (!call.from.empty() || call.target.rfind("broker", 0) != 0))
            return "calls into the modules";
    }
    return "host -> broker";
}

// Points into report.calls and copies nothing, so it is valid only while the report stays
// unchanged.
struct Mark {
    double x = 0;
    const CallLine* call = nullptr;
};

// The call marks, a row of a lane at a time, stacked where they come
// closer than kStackSpacing.
void DrawCalls(const Report& report, const Scale& scale, size_t lanes, Canvas& canvas) {
    std::map<std::pair<int, int>, std::vector<Mark>> rows;  // (lane, row) -> marks
    for (const CallLine& call : report.calls) {
        if (call.direction == Direction::Note) continue;
        // Lane 0 takes the calls into the modules, so the interfaces' indices move up by one, in
        // step with the list of lanes in Draw.
        const int lane = call.direction == Direction::HostToModule ? 0 : call.lane + 1;
        // A call whose lane has no painted band gets no mark. The test for a negative lane comes
        // first because the cast would turn it into a huge number.
        if (lane < 0 || static_cast<size_t>(lane) >= lanes) continue;
        rows[{lane, Row(call.thread)}].push_back({scale.X(call.ms), &call});
    }
    for (auto& entry : rows) {
        const int lane = entry.first.first;
        // The middle of the lane, moved by the row: main in lane 1 stands at 40 + 36 * 1.5 - 11 =
        // 83.
        const double y = kTop + kLane * (lane + 0.5) + kRowStep * entry.first.second;
        std::vector<Mark>& marks = entry.second;
        // Stable, so calls at the same x keep the report's order in the tooltip.
        std::stable_sort(marks.begin(), marks.end(),
                         [](const Mark& a, const Mark& b) { return a.x < b.x; });
        for (size_t i = 0; i < marks.size();) {
            // A stack is measured from its first mark, not from the previous one; otherwise a long
            // dense series would become a single mark. Marks at 0, 6, 12 and 18 make two stacks, 0
            // with 6 and 12 with 18.
            size_t end = i + 1;
            while (end < marks.size() && marks[end].x - marks[i].x < kStackSpacing) ++end;
            const CallLine& first = *marks[i].call;
            MarkInfo info;
            info.lane = lane;
            info.count = static_cast<int>(end - i);
            // A stack is red only if every call in it found no interface. Otherwise the first call
            // that did reach one gives the colour and the class, so `coloured` is set whenever
            // allMissing is false.
            bool allMissing = true;
            const CallLine* coloured = nullptr;
            for (size_t k = i; k < end; ++k) {
                info.title += (k > i ? "\n" : "") + CallTitle(*marks[k].call);
                if (marks[k].call->direction != Direction::NoInterface) {
                    allMissing = false;
                    if (coloured == nullptr) coloured = marks[k].call;
                }
            }
            info.kind =
                allMissing ? "no-interface" : std::string("call ") + ThreadKind(coloured->thread);
            // The mark stands at its first call and not at the stack's middle: the first marks of
            // neighbouring stacks are at least kStackSpacing apart, while their middles could be
            // closer.
            const double x = marks[i].x;
            if (info.count == 1) {
                if (allMissing) {
                    canvas.Circle(x, y, 3, kRed, false, info);
                } else if (lane == 0) {
                    canvas.Square(x, y, 6, ThreadColour(first.thread), info);
                } else {
                    canvas.Circle(x, y, 3, ThreadColour(first.thread), true, info);
                }
            } else {
                // Three digits need a smaller font to fit into a mark 11 wide.
                const double size = info.count > 99 ? 6 : 7.5;
                if (allMissing) {
                    canvas.Circle(x, y, kStackSpacing / 2, kRed, false, info);
                    canvas.Text(x, y + 2.6, std::to_string(info.count), size, kRed, true);
                } else {
                    if (lane == 0) {
                        canvas.Square(x, y, kStackSpacing, ThreadColour(coloured->thread), info);
                    } else {
                        canvas.Circle(x, y, kStackSpacing / 2, ThreadColour(coloured->thread), true,
                                      info);
                    }
                    canvas.Text(x, y + 2.6, std::to_string(info.count), size, kWhite, true);
                }
            }
            i = end;
        }
    }
}

// The tooltip of a task's diamond (`due`) or of its dot. The first returns before the run's fields
// are used, so it also serves a task that has not run.
std::string TaskTitle(const TaskReport& t, bool due) {
    std::string title = Quote(t.text) + " (" + t.where + ")  ";
    if (due) return title + "due " + t.dueLabel + ": " + Ms(t.dueMs);
    char late[48];
    snprintf(late, sizeof(late), ", late %.3f ms", t.latenessMs);
    title += "ran at " + Ms(t.ranMs) +
             (t.pulledForward ? std::string(", pulled forward by a run-now") : late);
    for (size_t i = 0; i < t.receivers.size(); ++i)
        title += (i == 0 ? "  -> " : ", ") + t.receivers[i];
    return title;
}

// Draws the axis at height `axis` with its ticks and unit. All positions come from the Scale that
// placed the marks, so ticks and marks agree on either kind of axis.
void DrawAxis(const Scale& scale, double range, double axis, Canvas& canvas) {
    auto tick = [&](double ms) {
        canvas.Line(scale.X(ms), axis, scale.X(ms), axis + 5, kBlack);
        char text[32];
        // %g drops trailing zeros and also the tiny errors that build up from adding the step
        // again and again.
        snprintf(text, sizeof(text), "%g", ms);
        canvas.Text(scale.X(ms), axis + 18, text, 10, kBlack, true);
    };
    if (!scale.broken()) {
        canvas.Line(kLeft, axis, kLeft + scale.Plot(), axis, kBlack);
        const double step = NiceStep(range);
        // The small allowance keeps the last tick when the added steps end a rounding error above
        // the range.
        for (double ms = 0; ms <= range + 1e-9; ms += step) tick(ms);
        canvas.Text(kLeft + scale.Plot() - 10, axis + 30, "ms", 10, kBlack);
        return;
    }
    const double cut = scale.breakMs();
    // With a plot 770 wide the gap runs from 581 to 589, and the dividing line stands at 585.
    const double left = scale.X(cut), right = scale.RightStart();
    canvas.Line(kLeft, axis, left, axis, kBlack);
    canvas.Line(right, axis, kLeft + scale.Plot(), axis, kBlack);
    // The break: two slants in the gap, and a line through the plot.
    canvas.Line(left - 2, axis + 4, left + 2, axis - 4, kBlack);
    canvas.Line(right - 2, axis + 4, right + 2, axis - 4, kBlack);
    canvas.Line((left + right) / 2, kTop, (left + right) / 2, axis - 6, {0.7, 0.7, 0.7});
    const double leftStep = NiceStep(cut);
    // The allowance is relative here, since the break may be a small fraction of a millisecond.
    for (double ms = 0; ms <= cut * (1 + 1e-9); ms += leftStep) tick(ms);
    const double rightStep = NiceStep(range - cut);
    // Starts at the first multiple of the step that is not before the break: with a break at 2 and
    // a step of 50, at 50 and not at 52, so the labels stay round.
    for (double ms = ceil(cut / rightStep) * rightStep; ms <= range + 1e-9; ms += rightStep) {
        // A tick close to the gap is left out, as its label would run into the one at the break on
        // the other side.
        if (scale.X(ms) - right >= 20) tick(ms);
    }
    char text[96];
    snprintf(text, sizeof(text), "ms (the first %g ms drawn wider)", cut);
    canvas.Text(kLeft + scale.Plot() - 190, axis + 30, text, 10, kBlack);
}

void Draw(const Report& report, Canvas& canvas, TimelineSize size) {
    // Must come first, as everything else is painted over it. A new cairo image of this format is
    // black without it.
    canvas.Rect(0, 0, size.width, size.height, kWhite);

    // At least 1 ms, so that an empty report does not lead to a division by zero in Scale::X or a
    // logarithm of 0 in NiceStep.
    double range = std::max(report.endMs, 1.0);
    for (const TaskReport& t : report.tasks) {
        if (t.runs > 0) range = std::max(range, t.ranMs);
        // The due time of a task that has not run, or that was pulled forward, may be far off and
        // would squeeze all other marks, so it does not stretch the axis. X then puts its diamond
        // on the right edge.
        if (t.runs > 0 && !t.pulledForward) range = std::max(range, t.dueMs);
    }
    const Scale scale = MakeScale(report, range);
    const double plot = scale.Plot();

    canvas.Text(10, 20, "broker-host: " + report.scenario, 14, kBlack);
    // Legend.
    const MarkInfo none;
    double lx = kLeft;
    for (const char* kind : {"main", "delivery", "worker", "other"}) {
        canvas.Circle(lx, 16, 4, ThreadColour(kind), true, none);
        canvas.Text(lx + 8, 20, std::string(kind) + " thread", 11, kBlack);
        lx += 110;
    }
    canvas.Circle(lx, 16, 4, kRed, false, none);
    canvas.Text(lx + 8, 20, "no such interface", 11, kBlack);
    lx += 120;
    canvas.Circle(lx, 16, kStackSpacing / 2, kGrey, true, none);
    canvas.Text(lx, 18.6, "3", 7.5, kWhite, true);
    canvas.Text(lx + 9, 20, "3 calls in one mark", 11, kBlack);

    // Lanes: the calls into the modules first, then one per interface.
    std::vector<std::string> lanes = {FirstLaneName(report)};
    // The order must stay that of report.lanes, because DrawCalls finds a call's lane by its
    // index.
    for (const std::string& lane : report.lanes) lanes.push_back(lane);
    for (size_t i = 0; i < lanes.size(); ++i) {
        const double shade = i % 2 ? 0.97 : 0.93;
        canvas.Rect(kLeft, kTop + kLane * i, plot, kLane, {shade, shade, shade});
        canvas.Text(10, kTop + kLane * (i + 0.5) + 4, lanes[i], 11, kBlack);
    }
    // After all the bands, which would otherwise cover the marks.
    DrawCalls(report, scale, lanes.size(), canvas);

    // Tasks: due time and run side by side.
    double y = kTop + kLane * lanes.size();
    if (!report.tasks.empty()) {
        canvas.Text(10, y + 16,
                    "tasks: due (diamond), run (dot); a dot inside its diamond: "
                    "ran at its due time",
                    11, kBlack);
        y += kTaskHeader;
        for (const TaskReport& t : report.tasks) {
            const double cy = y + kTaskRow / 2.0;
            canvas.Text(20, cy + 4, "\"" + t.text + "\"", 10, kBlack);
            const double due = scale.X(t.dueMs);
            // The diamond is on the right edge at 970 and not at its true time, so the time is
            // written to its left, from 890 on.
            if (t.dueMs > range) {
                char text[48];
                snprintf(text, sizeof(text), "due %.0f ms", t.dueMs);
                canvas.Text(due - 80, cy + 4, text, 10, kGrey);
            }
            if (t.runs > 0) {
                const double ran = scale.X(t.ranMs);
                // Drawn before the dot and the diamond, so that they lie on top of its ends.
                canvas.Line(due, cy, ran, cy, {0.6, 0.6, 0.6});
                MarkInfo run;
                run.kind = "run";
                run.title = TaskTitle(t, false);
                canvas.Circle(ran, cy, 4, ThreadColour("worker"), true, run);
            } else {
                // The limit of 840 leaves the state room inside the picture when the due time is
                // near the right edge.
                canvas.Text(std::min(due + 8, kWidth - 160.0), cy + 4, t.state, 10, kGrey);
            }
            MarkInfo dueMark;
            dueMark.kind = "due";
            dueMark.title = TaskTitle(t, true);
            // Drawn last, but it is hollow and larger than the dot (5 against 4), so a run at its
            // due time stays visible inside it.
            canvas.Diamond(due, cy, 5, {0.1, 0.1, 0.1}, dueMark);
            y += kTaskRow;
        }
    }

    // 8 below the last row: for four lanes and fifty tasks the rows end at 40 + 144 + 24 + 900 =
    // 1108, and the height of 1148 puts the axis at 1116.
    DrawAxis(scale, range, size.height - kBottom + 8, canvas);
}

}  // namespace

TimelineSize TimelineSizeOf(const Report& report) {
    TimelineSize size;
    size.width = kWidth;
    // The extra lane is the one for the calls into the modules, which report.lanes does not
    // contain.
    size.height = kTop + kBottom + kLane * static_cast<int>(report.lanes.size() + 1);
    if (!report.tasks.empty()) {
        size.height += kTaskHeader + kTaskRow * static_cast<int>(report.tasks.size());
    }
    return size;
}

bool WriteTimelineSvg(const Report& report, const std::string& path, std::string* error) {
    const TimelineSize size = TimelineSizeOf(report);
    SvgCanvas canvas(size);
    Draw(report, canvas, size);
    const std::string text = canvas.Finish();
    FILE* out = OpenFile(path, "wb");
    bool ok = out != nullptr && fwrite(text.data(), 1, text.size(), out) == text.size();
    // fclose writes what is still buffered, so a full disk may show only here. It runs after a
    // short write too, which closes the file in every case.
    if (out != nullptr && fclose(out) != 0) ok = false;
    if (!ok) {
        *error = path + ": cannot write the file";
        return false;
    }
    return true;
}

#ifdef BROKER_HOST_HAS_CAIRO
bool CanDrawPng() {
    return true;
}

bool WriteTimelinePng(const Report& report, const std::string& path, std::string* error) {
    const TimelineSize size = TimelineSizeOf(report);
    // cairo returns no null on failure but an object in an error state, on which further calls do
    // nothing. The status of writing the PNG therefore also reports a surface that could not be
    // created.
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, size.width, size.height);
    cairo_t* cr = cairo_create(surface);
    {
        // In a block of its own, so that the canvas is gone before the context it borrows is
        // destroyed.
        CairoCanvas canvas(cr);
        Draw(report, canvas, size);
    }
    cairo_destroy(cr);
    cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        *error = path + ": " + cairo_status_to_string(status);
        return false;
    }
    return true;
}

void ReleaseDrawingCaches() {
    // This order matters: cairo's font caches hold fontconfig objects, which must be released
    // before FcFini. No cairo object may still be in use at this point.
    cairo_debug_reset_static_data();
    FcFini();
}
#else
bool CanDrawPng() {
    return false;
}

// Touches no file and always fails. Callers can ask CanDrawPng first, and the tests look for "no
// cairo" in the message.
bool WriteTimelinePng(const Report&, const std::string& path, std::string* error) {
    *error = path + ": this build draws no PNG (it has no cairo)";
    return false;
}

// Empty, so that callers need no #ifdef of their own.
void ReleaseDrawingCaches() {}
#endif  // BROKER_HOST_HAS_CAIRO

}  // namespace broker_host
