/*
 * Places the window's inner area on the desktop. Sizes are in points and positions in desktop
 * units, `scale` converting between them. place_window picks the work area that the framed window
 * overlaps most and turns that area, less the frame, into room in points. fit_inner_size then
 * clamps the wanted size between the minimum and that room, and the result is rounded back to
 * desktop units. Finally clamp_side shifts each axis just enough for the frame to fit inside the
 * area.
 */
#include "gui/window_placement.hpp"

#include <algorithm>
#include <cmath>

namespace norva {

namespace {

float fit_side(float want, float least, float room) {
    // A room that is zero, negative or NaN is unknown, so the wanted size passes unchanged.
    if (!(room > 0)) return want;
    // The minimum beats the room: want 900, least 820, room 800.6 gives floor 800, then max(820,
    // 800) = 820.
    return std::max(least, std::min(want, std::floor(room)));
}

long long overlap(const DesktopRect& a, const DesktopRect& b) {
    // The sums are done in long long so they cannot overflow; disjoint rectangles give a
    // non-positive extent and so an overlap of 0.
    const long long w = std::min<long long>(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const long long h = std::min<long long>(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}

// The position along one axis that keeps [pos - before, pos + size + after]
// inside [lo, lo + extent], or the nearest to it with its start inside.
int clamp_side(int pos, int size, int before, int after, int lo, int extent) {
    const int first = lo + before;
    const int last = lo + extent - after - size;
    // max is applied last, so the start edge wins when the window cannot fit: lo 0, extent 1000,
    // before 8, after 8 and size 1200 give last −216 and first 8, hence 8.
    return std::max(first, std::min(pos, last));
}

}  // namespace

ImVec2 fit_inner_size(ImVec2 desired, ImVec2 minimum, ImVec2 room) {
    return ImVec2(fit_side(desired.x, minimum.x, room.x), fit_side(desired.y, minimum.y, room.y));
}

DesktopRect place_window(ImVec2 desired, ImVec2 minimum, float scale, DesktopRect inner_now, FrameExtents frame,
                         std::span<const DesktopRect> work_areas) {
    // A scale that is not positive or not finite is treated as 1.
    if (!(scale > 0) || !std::isfinite(scale)) scale = 1.0f;
    const auto to_desktop = [scale](float points) { return static_cast<int>(std::lround(points * scale)); };
    if (work_areas.empty())
        return DesktopRect{inner_now.x, inner_now.y, to_desktop(desired.x), to_desktop(desired.y)};

    const DesktopRect outer{inner_now.x - frame.left, inner_now.y - frame.top,
                            inner_now.width + frame.left + frame.right, inner_now.height + frame.top + frame.bottom};
    // The first area stays the answer when nothing overlaps; the strict > keeps the earlier area
    // on ties.
    const DesktopRect* area = &work_areas.front();
    long long best = 0;
    for (const DesktopRect& a : work_areas) {
        const long long o = overlap(outer, a);
        if (o > best) {
            best = o;
            area = &a;
        }
    }
    // For example, an area 1920 wide with frame sides of 8 and 8 at scale 1.5 leaves 1904 / 1.5 ≈
    // 1269.3 points.
    const ImVec2 room(static_cast<float>(area->width - frame.left - frame.right) / scale,
                      static_cast<float>(area->height - frame.top - frame.bottom) / scale);
    const ImVec2 size = fit_inner_size(desired, minimum, room);
    DesktopRect placed{0, 0, to_desktop(size.x), to_desktop(size.y)};
    placed.x = clamp_side(inner_now.x, placed.width, frame.left, frame.right, area->x, area->width);
    placed.y = clamp_side(inner_now.y, placed.height, frame.top, frame.bottom, area->y, area->height);
    return placed;
}

}  // namespace norva
