// Drawing the timeline; one drawing routine for both file kinds, on a
// canvas of each.
#include "broker_host/timeline.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <math.h>

#include <algorithm>
#include <fstream>

namespace broker_host {
namespace {

// Draws a report as a picture, with one routine for both output kinds. The two writers compute the
// size, build a canvas and hand both to Draw, which issues shapes and text without knowing whether
// they become SVG elements in a string or cairo paint on a surface. Draw stacks lanes and task
// rows downwards by the same constants that TimelineSizeOf adds up, and places the axis from the
// resulting height, so a change to the layout has to be made in both. Later shapes cover earlier
// ones, so the order of calls in Draw matters.
constexpr int kWidth = 1000;
constexpr int kTop = 40;
constexpr int kBottom = 40;
constexpr int kLane = 26;
constexpr int kTaskHeader = 24;
constexpr int kTaskRow = 18;
// The margins leave a plot of 1000 - 200 - 30 = 770 units; lane and task names start in the left
// margin.
constexpr double kLeft = 200;
constexpr double kRight = 30;

struct Colour {
    double r, g, b;
};

Colour ThreadColour(const std::string& thread) {
    // "main" must match exactly, the other two by prefix (rfind at position 0), so numbered names
    // share a colour. Anything else is grey.
    if (thread == "main") return {0.15, 0.35, 0.75};
    if (thread.rfind("delivery", 0) == 0) return {0.90, 0.50, 0.10};
    if (thread.rfind("worker", 0) == 0) return {0.15, 0.60, 0.25};
    return {0.45, 0.45, 0.45};
}

// The kind of thread a call came on, as the marks' class in the SVG.
const char* ThreadKind(const std::string& thread) {
    // Uses the same tests as ThreadColour; change both together, or a mark's class and row no
    // longer agree with its colour.
    if (thread == "main") return "main";
    if (thread.rfind("delivery", 0) == 0) return "delivery";
    if (thread.rfind("worker", 0) == 0) return "worker";
    return "other";
}

// Within a lane the marks of each kind of thread keep a row of their own,
// so that a synchronous call and an asynchronous one of the same moment
// stand one above the other instead of on top of each other.
double RowOffset(const std::string& thread) {
    // Held as a std::string so that == compares characters, not pointers. In a lane 26 high the
    // rows lie at 6, 13 and 20 from its top; "delivery" and "other" share the middle one.
    const std::string kind = ThreadKind(thread);
    if (kind == "main") return -7;
    if (kind == "worker") return 7;
    return 0;
}

// Text as valid UTF-8 without control characters: a task's text is cut at
// a byte count and may end inside a character.
std::string Printable(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence length; 0 means that no character can start
        // here, as with a stray continuation byte.
        size_t length = c < 0x80         ? 1
                        : (c >> 5) == 6  ? 2
                        : (c >> 4) == 14 ? 3
                        : (c >> 3) == 30 ? 4
                                         : 0;
        // A sequence that runs past the end is invalid: a text cut right after 0xC3 needs two
        // bytes and has one.
        bool valid = length != 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            // Continuation bytes look like 10xxxxxx.
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        }
        if (!valid) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            // Skips one byte, not the claimed length, so that a good character right behind a
            // broken one survives: E2 41 gives U+FFFD and then "A".
            ++i;
        } else if (length == 1 && c < 0x20) {
            // Covers tab, newline and the zero byte too; a zero would end the string early in the
            // c_str() passed to cairo.
            out += '?';
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

// What the drawing needs, on either kind of file. The SVG writes its own
// elements (text stays text, marks say which lane and thread they belong
// to); the PNG is painted by cairo.
class Canvas {
  public:
    virtual ~Canvas() = default;
    virtual void Rect(double x, double y, double w, double h, Colour c) = 0;
    // `kind`: a class for the SVG ("call main", "run"), empty for none;
    // `lane`: the lane of a call's mark, -1 for none.
    virtual void Circle(double x, double y, double r, Colour c, bool filled,
                        const std::string& kind, int lane) = 0;
    virtual void Line(double x1, double y1, double x2, double y2, Colour c) = 0;
    virtual void Diamond(double x, double y, double r, Colour c) = 0;
    virtual void Text(double x, double y, const std::string& text, double size, Colour c) = 0;
};

class CairoCanvas : public Canvas {
  public:
    // The context is borrowed: the caller creates it, keeps it alive for the canvas and destroys
    // it.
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
    void Circle(double x, double y, double r, Colour c, bool filled, const std::string&,
                int) override {
        Set(c);
        // Text leaves cairo's current point at its end, and an arc would be joined to that point
        // by a line. A new sub-path drops the point.
        cairo_new_sub_path(cr_);
        cairo_arc(cr_, x, y, r, 0, 2 * M_PI);
        // Both calls clear the path, so the next shape starts empty.
        filled ? cairo_fill(cr_) : cairo_stroke(cr_);
    }
    void Line(double x1, double y1, double x2, double y2, Colour c) override {
        Set(c);
        cairo_move_to(cr_, x1, y1);
        cairo_line_to(cr_, x2, y2);
        cairo_stroke(cr_);
    }
    void Diamond(double x, double y, double r, Colour c) override {
        Set(c);
        cairo_move_to(cr_, x, y - r);
        cairo_line_to(cr_, x + r, y);
        cairo_line_to(cr_, x, y + r);
        cairo_line_to(cr_, x - r, y);
        cairo_close_path(cr_);
        cairo_stroke(cr_);
    }
    void Text(double x, double y, const std::string& text, double size, Colour c) override {
        Set(c);
        cairo_set_font_size(cr_, size);
        cairo_move_to(cr_, x, y);
        // Invalid UTF-8 would put the context into an error state, and cairo ignores all drawing
        // after that.
        cairo_show_text(cr_, Printable(text).c_str());
    }

  private:
    void Set(Colour c) { cairo_set_source_rgb(cr_, c.r, c.g, c.b); }
    cairo_t* cr_;
};

class SvgCanvas : public Canvas {
  public:
    // The viewBox equals the width and height, so one canvas unit is one SVG unit and Draw's
    // coordinates need no scaling.
    explicit SvgCanvas(TimelineSize size) {
        out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        out_ += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(size.width) +
                "\" height=\"" + std::to_string(size.height) + "\" viewBox=\"0 0 " +
                std::to_string(size.width) + " " + std::to_string(size.height) +
                "\" font-family=\"sans-serif\">\n";
    }
    // Returns a copy with the closing tag and leaves out_ open; call it after the last shape.
    std::string Finish() { return out_ + "</svg>\n"; }

    void Rect(double x, double y, double w, double h, Colour c) override {
        out_ += "<rect x=\"" + N(x) + "\" y=\"" + N(y) + "\" width=\"" + N(w) + "\" height=\"" +
                N(h) + "\" fill=\"" + Hex(c) + "\"/>\n";
    }
    void Circle(double x, double y, double r, Colour c, bool filled, const std::string& kind,
                int lane) override {
        out_ += "<circle";
        // The class is written unescaped, so `kind` must stay a plain word list from Draw. Strings
        // from the report go through Text.
        if (!kind.empty()) out_ += " class=\"" + kind + "\"";
        if (lane >= 0) out_ += " data-lane=\"" + std::to_string(lane) + "\"";
        out_ += " cx=\"" + N(x) + "\" cy=\"" + N(y) + "\" r=\"" + N(r) + "\"" +
                (filled ? " fill=\"" + Hex(c) + "\"" : " fill=\"none\" stroke=\"" + Hex(c) + "\"") +
                "/>\n";
    }
    void Line(double x1, double y1, double x2, double y2, Colour c) override {
        out_ += "<line x1=\"" + N(x1) + "\" y1=\"" + N(y1) + "\" x2=\"" + N(x2) + "\" y2=\"" +
                N(y2) + "\" stroke=\"" + Hex(c) + "\"/>\n";
    }
    void Diamond(double x, double y, double r, Colour c) override {
        out_ += "<polygon class=\"due\" points=\"" + N(x) + "," + N(y - r) + " " + N(x + r) + "," +
                N(y) + " " + N(x) + "," + N(y + r) + " " + N(x - r) + "," + N(y) +
                "\" fill=\"none\" stroke=\"" + Hex(c) + "\"/>\n";
    }
    void Text(double x, double y, const std::string& text, double size, Colour c) override {
        // Printable runs first because XML forbids most control characters even when escaped.
        // Quotes may stay, since the text is element content and not an attribute.
        out_ += "<text x=\"" + N(x) + "\" y=\"" + N(y) + "\" font-size=\"" + N(size) +
                "\" fill=\"" + Hex(c) + "\">" + Escape(Printable(text)) + "</text>\n";
    }

  private:
    static std::string N(double v) {
        char text[32];
        snprintf(text, sizeof(text), "%.2f", v);
        return text;
    }
    static std::string Hex(Colour c) {
        char text[8];
        auto byte = [](double v) {
            // Clamping keeps each channel to two hex digits, so "#", six digits and the terminator
            // fit the 8 bytes. {0.15, 0.35, 0.75} gives 38, 89, 191 and so #2659bf.
            return static_cast<int>(lround(std::min(std::max(v, 0.0), 1.0) * 255));
        };
        snprintf(text, sizeof(text), "#%02x%02x%02x", byte(c.r), byte(c.g), byte(c.b));
        return text;
    }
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

// Picks the smallest of 1, 2, 5 or 10 times a power of ten that cuts the range into at most about
// ten steps. Range 730: raw is 73, power 10; 10, 20 and 50 are too small, so the step is 100. The
// range must be above zero for log10.
double NiceStep(double range) {
    double raw = range / 10.0;
    double power = pow(10.0, floor(log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= raw) return m * power;
    }
    // Reached when rounding in log10 leaves even 10 * power just below raw.
    return 10.0 * power;
}

constexpr Colour kBlack = {0, 0, 0};
constexpr Colour kGrey = {0.4, 0.4, 0.4};
constexpr Colour kRed = {0.8, 0.1, 0.1};

void Draw(const Report& report, Canvas& canvas, TimelineSize size) {
    // The background comes first: a new RGB24 surface is black, and an SVG has no background of
    // its own.
    canvas.Rect(0, 0, size.width, size.height, {1, 1, 1});

    // At least 1 ms, so that X does not divide by zero and NiceStep gets a positive range.
    double range = std::max(report.endMs, 1.0);
    for (const TaskReport& t : report.tasks) {
        if (t.runs > 0) range = std::max(range, t.ranMs);
        // A due time widens the axis when the task ran at its own time. For a task that is still
        // waiting or was pulled forward, a distant due time would squeeze all the calls into a
        // corner.
        if (t.runs > 0 && !t.pulledForward) range = std::max(range, t.dueMs);
    }
    const double plot = kWidth - kLeft - kRight;
    // Maps 0..range to x 200..970 and clamps what lies outside. With a range of 2000, 1000 ms
    // lands at 585 and 60000 ms at the right edge, 970.
    auto X = [&](double ms) { return kLeft + std::min(std::max(ms, 0.0), range) / range * plot; };

    canvas.Text(10, 20, "broker-host: " + report.scenario, 14, kBlack);
    // Legend.
    double lx = kLeft;
    // The kinds are passed as thread names, so the legend takes its colours from the same function
    // as the marks; "other" falls through to grey.
    for (const char* kind : {"main", "delivery", "worker", "other"}) {
        canvas.Circle(lx, 16, 4, ThreadColour(kind), true, "", -1);
        canvas.Text(lx + 8, 20, std::string(kind) + " thread", 11, kBlack);
        lx += 110;
    }
    canvas.Circle(lx, 16, 4, kRed, false, "", -1);
    canvas.Text(lx + 8, 20, "no such interface", 11, kBlack);

    // Lanes: the host's own calls first, then one per interface.
    std::vector<std::string> lanes = {"host -> broker"};
    for (const std::string& lane : report.lanes) lanes.push_back(lane);
    // Lane 0 is the host's, so interface lane n of the report is drawn as lane n + 1.
    for (size_t i = 0; i < lanes.size(); ++i) {
        const double shade = i % 2 ? 0.97 : 0.93;
        canvas.Rect(kLeft, kTop + kLane * i, plot, kLane, {shade, shade, shade});
        // y is the text's baseline; the extra 4 makes the label look centred in its lane.
        canvas.Text(10, kTop + kLane * (i + 0.5) + 4, lanes[i], 11, kBlack);
    }
    // Marks of radius 3 in rows 7 apart: the rows never touch.
    for (const CallLine& call : report.calls) {
        if (call.direction == Direction::Note) continue;
        const int lane = call.direction == Direction::HostToModule ? 0 : call.lane + 1;
        if (lane < 0) continue;
        // A main-thread call in the first interface's lane: 40 + 26 * 1.5 - 7 = 72.
        const double y = kTop + kLane * (lane + 0.5) + RowOffset(call.thread);
        const double x = X(call.ms);
        const std::string kind = std::string("call ") + ThreadKind(call.thread);
        if (call.direction == Direction::NoInterface) {
            // Outlined in red whatever the thread, which still decides the row.
            canvas.Circle(x, y, 3, kRed, false, "no-interface", lane);
        } else if (call.direction == Direction::HostToModule) {
            canvas.Rect(x - 2.5, y - 3, 5, 6, ThreadColour(call.thread));
        } else {
            canvas.Circle(x, y, 3, ThreadColour(call.thread), true, kind, lane);
        }
    }

    // Tasks: due time and run side by side.
    double y = kTop + kLane * lanes.size();
    if (!report.tasks.empty()) {
        canvas.Text(10, y + 16, "tasks: due (diamond), run (dot)", 11, kBlack);
        y += kTaskHeader;
        for (const TaskReport& t : report.tasks) {
            const double cy = y + kTaskRow / 2.0;
            canvas.Text(20, cy + 4, "\"" + t.text + "\"", 10, kBlack);
            const double due = X(t.dueMs);
            // X has clamped this diamond to the right edge, so the true time is written out, 80 to
            // the left where there is room.
            if (t.dueMs > range) {
                char text[48];
                snprintf(text, sizeof(text), "due %.0f ms", t.dueMs);
                canvas.Text(due - 80, cy + 4, text, 10, kGrey);
            }
            if (t.runs > 0) {
                const double ran = X(t.ranMs);
                // The line goes first so that dot and diamond lie on top of it. It runs leftwards
                // when the task ran before its due time.
                canvas.Line(due, cy, ran, cy, {0.6, 0.6, 0.6});
                canvas.Circle(ran, cy, 4, ThreadColour("worker"), true, "run", -1);
            } else {
                // Without a run the state stands beside the diamond, starting no further right
                // than 840 so that 160 units remain for it.
                canvas.Text(std::min(due + 8, kWidth - 160.0), cy + 4, t.state, 10, kGrey);
            }
            // Drawn last, so the outline stays visible over the dot when a task ran just when it
            // was due.
            canvas.Diamond(due, cy, 5, {0.1, 0.1, 0.1});
            y += kTaskRow;
        }
    }

    // Axis.
    const double axis = size.height - kBottom + 8;
    canvas.Line(kLeft, axis, kLeft + plot, axis, kBlack);
    const double step = NiceStep(range);
    // The small allowance keeps the last tick when repeated adding of a fractional step drifts
    // just above the range.
    for (double ms = 0; ms <= range + 1e-9; ms += step) {
        canvas.Line(X(ms), axis, X(ms), axis + 5, kBlack);
        char text[32];
        // %g hides such drift, printing 0.3 for 0.30000000000000004; from a million on it switches
        // to the form 1e+06.
        snprintf(text, sizeof(text), "%g", ms);
        canvas.Text(X(ms) - 8, axis + 18, text, 10, kBlack);
    }
    canvas.Text(kLeft + plot - 10, axis + 30, "ms", 10, kBlack);
}

}  // namespace

TimelineSize TimelineSizeOf(const Report& report) {
    TimelineSize size;
    size.width = kWidth;
    // The extra lane is the host's. Two interfaces and three tasks give 80 + 78 + 24 + 54 = 236.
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
    std::ofstream out(path, std::ios::binary);
    out << text;
    // Flushing here brings out errors of buffered data, which the destructor would swallow. A
    // failed open ends up here as well, because the stream is already in a failed state.
    if (!out.flush()) {
        *error = path + ": cannot write the file";
        return false;
    }
    return true;
}

bool WriteTimelinePng(const Report& report, const std::string& path, std::string* error) {
    const TimelineSize size = TimelineSizeOf(report);
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, size.width, size.height);
    // cairo reports a failed creation through an error object instead of null, so the calls below
    // remain valid and the write returns the surface's status.
    cairo_t* cr = cairo_create(surface);
    {
        CairoCanvas canvas(cr);
        Draw(report, canvas, size);
    }
    cairo_destroy(cr);
    // The status is a plain value, so the surface can be released before the check and both
    // outcomes free it.
    cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        *error = path + ": " + cairo_status_to_string(status);
        return false;
    }
    return true;
}

void ReleaseDrawingCaches() {
    // cairo goes first, because its cached fonts can still hold fontconfig objects that FcFini
    // would take away. No cairo object may be alive at this point.
    cairo_debug_reset_static_data();
    FcFini();
}

}  // namespace broker_host
