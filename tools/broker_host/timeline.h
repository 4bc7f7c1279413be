// The timeline picture of a report, as SVG (written directly: its text is
// text) or PNG (drawn with cairo): a lane for the calls into the modules
// and one per in-process interface, a mark per call coloured by the kind
// of thread it came on and in a row of that kind within the lane (main
// above, delivery in the middle, worker below), marks too close to tell
// apart drawn as one with their count, and one row per task with its due
// time (hollow diamond) and its run (filled dot) side by side. A busy
// start gets the left half of the axis, which breaks after it. In the SVG
// every mark of a call, due time or run has a tooltip (`<title>`).
// Plain functions; one thread at a time per report.
#ifndef BROKER_HOST_TIMELINE_H_
#define BROKER_HOST_TIMELINE_H_

#include <string>

#include "broker_host/report.h"

namespace broker_host {

struct TimelineSize {
    int width = 0;
    int height = 0;
};

// The picture's size in pixels (PNG) or points (SVG): 1000 wide; 80 plus 36
// per lane (the host's and one per interface), plus 24 and 18 per task when
// there are tasks.
TimelineSize TimelineSizeOf(const Report& report);

// Whether this build draws PNG files (it needs cairo; the SVG is written
// directly everywhere).
bool CanDrawPng();

// Each returns false with `error` set when the file cannot be written (or,
// for the PNG, not drawn in this build).
bool WriteTimelineSvg(const Report& report, const std::string& path, std::string* error);
bool WriteTimelinePng(const Report& report, const std::string& path, std::string* error);

// Frees the caches that the drawing libraries keep for the life of the
// process (fonts above all), so that a leak check at exit sees none. Only
// once nothing is being drawn, at the end.
void ReleaseDrawingCaches();

}  // namespace broker_host

#endif  // BROKER_HOST_TIMELINE_H_
