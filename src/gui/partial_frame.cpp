/*
 * Computes the scissor boxes that the OpenGL renderer derives from draw-command clip rectangles,
 * and rewrites those rectangles so that a frame redraws only one area of the window. plan_frame
 * decides from FrameFacts whether to draw into the kept picture and whether to redraw the caret
 * alone. clip_draw_data then uses scissor_box and clip_for to narrow each command's box to the
 * area's box, and returns the area's box as the region to clear.
 */
#include "gui/partial_frame.hpp"

#include <algorithm>

namespace norva {

namespace {

int framebuffer_height(const ImDrawData& data) {
    // Truncated, as the renderer does: a display 100.6 points high at scale 1 is 100 pixels.
    return static_cast<int>(data.DisplaySize.y * data.FramebufferScale.y);
}

std::optional<PixelBox> intersect(const PixelBox& a, const PixelBox& b) {
    const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
    // Boxes that only touch, or do not meet at all, give none: {0,0,10,10} and {5,5,10,10} give
    // {5,5,5,5}, while {0,0,5,5} and {5,0,5,5} give none.
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    return PixelBox{x0, y0, x1 - x0, y1 - y0};
}

// A clip rectangle that scissor_box turns into `box` exactly: each edge a
// quarter of a pixel inside the pixel it stands for, so that the
// renderer's truncations land on the box whatever the rounding of the
// arithmetic in between.
ImVec4 clip_for(const PixelBox& box, const ImDrawData& data) {
    const ImVec2 off = data.DisplayPos, scale = data.FramebufferScale;
    const float fb_h = static_cast<float>(framebuffer_height(data));
    const float min_x = static_cast<float>(box.x) + 0.25f;
    const float max_x = static_cast<float>(box.x + box.w) + 0.5f;
    const float max_y = fb_h - static_cast<float>(box.y) - 0.25f;
    const float min_y = max_y - static_cast<float>(box.h) - 0.25f;
    // Trace at scale 1, offset 0, framebuffer 100 high, box {10,20,30,40}: the clip is (10.25,
    // 39.5, 40.5, 79.75). scissor_box then gives x = 10, y = int(20.25) = 20, w = int(30.25) = 30
    // and h = int(40.25) = 40, which is the box again.
    return ImVec4(min_x / scale.x + off.x, min_y / scale.y + off.y, max_x / scale.x + off.x, max_y / scale.y + off.y);
}

}  // namespace

FramePlan plan_frame(const FrameFacts& f) {
    FramePlan plan;
    // A frame without a blinking caret, or with no pixels, is drawn straight to the window. A
    // caret frame is kept so that the next blink frame can reuse it.
    plan.keep = f.caret_area.has_value() && !f.no_pixels;
    // Every condition is needed: the kept picture must be the frame before at this size, and the
    // caret must be in the same place, or the untouched pixels would be stale.
    if (plan.keep && f.blink_only && f.last_frame_kept && !f.size_request && f.last_caret_area == f.caret_area)
        plan.alone = f.caret_area;
    return plan;
}

std::optional<PixelBox> scissor_box(const ImVec4& clip, const ImDrawData& data) {
    const ImVec2 off = data.DisplayPos, scale = data.FramebufferScale;
    const ImVec2 min((clip.x - off.x) * scale.x, (clip.y - off.y) * scale.y);
    const ImVec2 max((clip.z - off.x) * scale.x, (clip.w - off.y) * scale.y);
    if (max.x <= min.x || max.y <= min.y) return std::nullopt;
    const float fb_h = static_cast<float>(framebuffer_height(data));
    // The y value flips to bottom-up origin: the box's y is counted from the framebuffer's bottom
    // edge up to the clip's lower edge.
    return PixelBox{static_cast<int>(min.x), static_cast<int>(fb_h - max.y), static_cast<int>(max.x - min.x),
                    static_cast<int>(max.y - min.y)};
}

std::optional<PixelBox> clip_draw_data(ImDrawData& data, ScreenArea area) {
    std::optional<PixelBox> area_box = scissor_box(ImVec4(area.min.x, area.min.y, area.max.x, area.max.y), data);
    // Truncation can leave a zero side even when max exceeds min (an area half a pixel wide), and
    // such an area covers no pixel.
    if (area_box && (area_box->w <= 0 || area_box->h <= 0)) area_box.reset();
    for (ImDrawList* list : data.CmdLists) {
        for (ImDrawCmd& cmd : list->CmdBuffer) {
            std::optional<PixelBox> own = scissor_box(cmd.ClipRect, data);
            std::optional<PixelBox> kept = own && area_box ? intersect(*own, *area_box) : std::nullopt;
            // A zero rectangle makes scissor_box return none, so the renderer skips commands that
            // lie outside the area, or all commands when the area is empty.
            cmd.ClipRect = kept ? clip_for(*kept, data) : ImVec4(0, 0, 0, 0);
        }
    }
    return area_box;
}

}  // namespace norva
