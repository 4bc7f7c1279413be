// Drawing the timeline; one drawing routine for both file kinds.
#include "broker_host/timeline.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <math.h>

#include <algorithm>

namespace broker_host {
namespace {

constexpr int kWidth = 1000;
constexpr int kTop = 40;
constexpr int kBottom = 40;
constexpr int kLane = 26;
constexpr int kTaskHeader = 24;
constexpr int kTaskRow = 18;
constexpr double kLeft = 200;
constexpr double kRight = 30;

struct Colour {
    double r, g, b;
};

Colour ThreadColour(const std::string& thread) {
    if (thread == "main") return {0.15, 0.35, 0.75};
    if (thread.rfind("delivery", 0) == 0) return {0.90, 0.50, 0.10};
    if (thread.rfind("worker", 0) == 0) return {0.15, 0.60, 0.25};
    return {0.45, 0.45, 0.45};
}

void SetColour(cairo_t* cr, Colour c) {
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
}

void Label(cairo_t* cr, double x, double y, const std::string& text, double size = 11) {
    cairo_set_font_size(cr, size);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, text.c_str());
}

double NiceStep(double range) {
    double raw = range / 10.0;
    double power = pow(10.0, floor(log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= raw) return m * power;
    }
    return 10.0 * power;
}

void Draw(const Report& report, cairo_t* cr, TimelineSize size) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

    double range = std::max(report.endMs, 1.0);
    for (const TaskReport& t : report.tasks) {
        if (t.runs > 0) range = std::max(range, t.ranMs);
        if (t.runs > 0 && !t.pulledForward) range = std::max(range, t.dueMs);
    }
    const double plot = kWidth - kLeft - kRight;
    auto X = [&](double ms) { return kLeft + std::min(std::max(ms, 0.0), range) / range * plot; };

    cairo_set_source_rgb(cr, 0, 0, 0);
    Label(cr, 10, 20, "broker-host: " + report.scenario, 14);
    // Legend.
    double lx = kLeft;
    for (const char* kind : {"main", "delivery", "worker", "other"}) {
        SetColour(cr, ThreadColour(kind));
        cairo_new_sub_path(cr);
        cairo_arc(cr, lx, 16, 4, 0, 2 * M_PI);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        Label(cr, lx + 8, 20, std::string(kind) + " thread");
        lx += 110;
    }
    cairo_set_source_rgb(cr, 0.8, 0.1, 0.1);
    cairo_new_sub_path(cr);
    cairo_arc(cr, lx, 16, 4, 0, 2 * M_PI);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    Label(cr, lx + 8, 20, "no such interface");

    // Lanes: the host's own calls first, then one per interface.
    std::vector<std::string> lanes = {"host -> broker"};
    for (const std::string& lane : report.lanes) lanes.push_back(lane);
    for (size_t i = 0; i < lanes.size(); ++i) {
        const double y = kTop + kLane * (i + 0.5);
        cairo_set_source_rgb(cr, i % 2 ? 0.97 : 0.93, i % 2 ? 0.97 : 0.93, i % 2 ? 0.97 : 0.93);
        cairo_rectangle(cr, kLeft, kTop + kLane * i, plot, kLane);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        Label(cr, 10, y + 4, lanes[i]);
    }
    for (const CallLine& call : report.calls) {
        if (call.direction == Direction::Note) continue;
        const int lane = call.direction == Direction::HostToModule ? 0 : call.lane + 1;
        if (lane < 0) continue;
        const double y = kTop + kLane * (lane + 0.5);
        const double x = X(call.ms);
        if (call.direction == Direction::NoInterface) {
            cairo_set_source_rgb(cr, 0.8, 0.1, 0.1);
            cairo_new_sub_path(cr);
            cairo_arc(cr, x, y, 4, 0, 2 * M_PI);
            cairo_stroke(cr);
        } else if (call.direction == Direction::HostToModule) {
            SetColour(cr, ThreadColour(call.thread));
            cairo_rectangle(cr, x - 3, y - 6, 6, 12);
            cairo_fill(cr);
        } else {
            SetColour(cr, ThreadColour(call.thread));
            cairo_new_sub_path(cr);
            cairo_arc(cr, x, y, 4, 0, 2 * M_PI);
            cairo_fill(cr);
        }
    }

    // Tasks: due time and run side by side.
    double y = kTop + kLane * lanes.size();
    if (!report.tasks.empty()) {
        cairo_set_source_rgb(cr, 0, 0, 0);
        Label(cr, 10, y + 16, "tasks: due (diamond), run (dot)", 11);
        y += kTaskHeader;
        for (const TaskReport& t : report.tasks) {
            const double cy = y + kTaskRow / 2.0;
            cairo_set_source_rgb(cr, 0, 0, 0);
            Label(cr, 20, cy + 4, "\"" + t.text + "\"", 10);
            const double due = X(t.dueMs);
            if (t.dueMs > range) {
                cairo_set_source_rgb(cr, 0.4, 0.4, 0.4);
                char text[48];
                snprintf(text, sizeof(text), "due %.0f ms", t.dueMs);
                Label(cr, due - 80, cy + 4, text, 10);
            }
            if (t.runs > 0) {
                const double ran = X(t.ranMs);
                cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
                cairo_move_to(cr, due, cy);
                cairo_line_to(cr, ran, cy);
                cairo_stroke(cr);
                SetColour(cr, ThreadColour("worker"));
                cairo_new_sub_path(cr);
                cairo_arc(cr, ran, cy, 4, 0, 2 * M_PI);
                cairo_fill(cr);
            } else {
                cairo_set_source_rgb(cr, 0.4, 0.4, 0.4);
                Label(cr, std::min(due + 8, kWidth - 160.0), cy + 4, t.state, 10);
            }
            cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
            cairo_move_to(cr, due, cy - 5);
            cairo_line_to(cr, due + 5, cy);
            cairo_line_to(cr, due, cy + 5);
            cairo_line_to(cr, due - 5, cy);
            cairo_close_path(cr);
            cairo_stroke(cr);
            y += kTaskRow;
        }
    }

    // Axis.
    const double axis = size.height - kBottom + 8;
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1);
    cairo_move_to(cr, kLeft, axis);
    cairo_line_to(cr, kLeft + plot, axis);
    cairo_stroke(cr);
    const double step = NiceStep(range);
    for (double ms = 0; ms <= range + 1e-9; ms += step) {
        cairo_move_to(cr, X(ms), axis);
        cairo_line_to(cr, X(ms), axis + 5);
        cairo_stroke(cr);
        char text[32];
        snprintf(text, sizeof(text), "%g", ms);
        Label(cr, X(ms) - 8, axis + 18, text, 10);
    }
    Label(cr, kLeft + plot - 10, axis + 30, "ms", 10);
}

}  // namespace

TimelineSize TimelineSizeOf(const Report& report) {
    TimelineSize size;
    size.width = kWidth;
    size.height = kTop + kBottom + kLane * static_cast<int>(report.lanes.size() + 1);
    if (!report.tasks.empty()) {
        size.height += kTaskHeader + kTaskRow * static_cast<int>(report.tasks.size());
    }
    return size;
}

bool WriteTimelineSvg(const Report& report, const std::string& path, std::string* error) {
    const TimelineSize size = TimelineSizeOf(report);
    cairo_surface_t* surface = cairo_svg_surface_create(path.c_str(), size.width, size.height);
    cairo_t* cr = cairo_create(surface);
    Draw(report, cr, size);
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    const cairo_status_t status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        *error = path + ": " + cairo_status_to_string(status);
        return false;
    }
    return true;
}

bool WriteTimelinePng(const Report& report, const std::string& path, std::string* error) {
    const TimelineSize size = TimelineSizeOf(report);
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, size.width, size.height);
    cairo_t* cr = cairo_create(surface);
    Draw(report, cr, size);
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
    cairo_debug_reset_static_data();
    FcFini();
}

}  // namespace broker_host
