// A frame that only a text caret's blink changes redraws the caret's field
// alone over the picture kept from the frame before: the rest of the window
// is as it was, and a software renderer then shades a few thousand pixels
// instead of the whole window.
#pragma once

#include <optional>

#include <imgui.h>

namespace norva {

// A rectangle of the window in points.
struct ScreenArea {
    ImVec2 min, max;
    bool operator==(const ScreenArea& o) const {
        return min.x == o.min.x && min.y == o.min.y && max.x == o.max.x && max.y == o.max.y;
    }
};

// What the shell knows of a frame when it decides how much of it to draw.
struct FrameFacts {
    // The frame was drawn only because the caret's next blink was due: no
    // input, no other repaint request, no animation.
    bool blink_only = false;
    // The kept picture holds the frame before, drawn at this frame's size.
    bool last_frame_kept = false;
    // A new window size was asked for during the frame.
    bool size_request = false;
    // Where the caret of the field being edited blinks, in this frame and in
    // the frame before.
    std::optional<ScreenArea> caret_area, last_caret_area;
    // The window has no pixels to draw (Windows gives a minimised window
    // 0 x 0).
    bool no_pixels = false;
};

// How the shell draws a frame.
struct FramePlan {
    // Into the kept picture, which is then copied to the window, rather than
    // straight to the window: only while a caret blinks in a field, as only a
    // blink frame reads the picture back, and never at 0 x 0.
    bool keep = false;
    // The area to redraw alone over the kept picture, or none for the whole
    // window: only for a frame that nothing but the blink changed, with the
    // same field in the same place as in the kept frame.
    std::optional<ScreenArea> alone;
};

// The plan for a frame with the facts `f`.
FramePlan plan_frame(const FrameFacts& f);

// A scissor box in framebuffer pixels as glScissor takes it (y from the
// bottom).
struct PixelBox {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const PixelBox&) const = default;
};

// The box the OpenGL renderer scissors a draw command of `data` with clip
// rectangle `clip` to, as it computes it; none when it skips the command.
std::optional<PixelBox> scissor_box(const ImVec4& clip, const ImDrawData& data);

// Narrows every draw command of `data` to the pixels of `area`: afterwards
// the renderer scissors each command to the part of its own box inside the
// area's box, or skips it. Gives the area's box, which is what a redraw of
// the narrowed commands can touch (to be cleared first), or none when the
// area covers no pixel.
std::optional<PixelBox> clip_draw_data(ImDrawData& data, ScreenArea area);

}  // namespace norva
