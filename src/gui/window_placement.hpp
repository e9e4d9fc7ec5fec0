// Where the window goes on the desktop when a screen asks for its size: no
// larger than the work area of the monitor it is on, and inside it.
#pragma once

#include <span>

#include <imgui.h>

namespace norva {

// A rectangle of the desktop in its own units (pixels on Windows).
struct DesktopRect {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const DesktopRect&, const DesktopRect&) = default;
};

// How far the window's frame (title bar, borders) reaches beyond its inner
// area on each side, in the desktop's units.
struct FrameExtents {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// The inner size in points for a screen that wants `desired`: at most
// `room` (the work area less the frame, in points) but never below
// `minimum`. A side of `room` that is not positive (unknown) does not limit.
ImVec2 fit_inner_size(ImVec2 desired, ImVec2 minimum, ImVec2 room);

// The window's inner area on the desktop for a screen that wants `desired`
// points, at `scale` desktop units per point, given where it is now and its
// frame: sized by fit_inner_size within the work area (of `work_areas`) that
// the window overlaps most, or the first one when it overlaps none, and
// moved as little as needed for the window, frame included, to lie inside it
// (its top left corner wins when it cannot). No work area: only the size.
DesktopRect place_window(ImVec2 desired, ImVec2 minimum, float scale, DesktopRect inner_now, FrameExtents frame,
                         std::span<const DesktopRect> work_areas);

}  // namespace norva
