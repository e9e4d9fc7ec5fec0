/*
 * Helpers for viewer-screen tests: window settings at the viewer's inner size, a synthetic RGBA
 * frame with known corner colours, publishing that frame into a session's FrameBuffer, and reading
 * where a toolkit window was placed.
 */
#include "viewer_screen.hpp"

#include <mutex>

#include <imgui.h>
#include <imgui_internal.h>

#include "gui/theme.hpp"

namespace norva::test {

WindowSettings viewer_window_settings() {
    WindowSettings s = norvale_window_settings();
    s.inner_width = VIEWER_INNER_WIDTH;
    s.inner_height = VIEWER_INNER_HEIGHT;
    return s;
}

std::vector<uint8_t> synthetic_frame(uint32_t w, uint32_t h) {
    std::vector<uint8_t> px(size_t{w} * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const bool left = x < w / 10, right = x >= w - w / 10, top = y < h / 10, bottom = y >= h - h / 10;
            Rgb c = FRAME_MIDDLE;
            if (left && top) c = FRAME_TOP_LEFT;
            if (right && top) c = FRAME_TOP_RIGHT;
            if (left && bottom) c = FRAME_BOTTOM_LEFT;
            if (right && bottom) c = FRAME_BOTTOM_RIGHT;
            uint8_t* p = &px[(size_t{y} * w + x) * 4];
            p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
        }
    return px;
}

void publish_synthetic_frame(FrameBuffer& screen, uint32_t w, uint32_t h) {
    // One exclusive lock covers every field, so a reader under a shared lock sees size, pixels and
    // frame_counter together; the bumped counter and repaint_pending mark the frame as new for the
    // frame update.
    std::unique_lock lk(screen.mu);
    screen.width = w;
    screen.height = h;
    screen.pixels = synthetic_frame(w, h);
    ++screen.frame_counter;
    screen.repaint_pending = true;
}

WidgetRecord panel_rect(const char* id) {
    WidgetRecord r;
    r.label = id;
    // Only a window found by name and still Active from the latest frame gives a rectangle;
    // otherwise min and max keep WidgetRecord's defaults.
    if (const ImGuiWindow* w = ImGui::FindWindowByName(id); w != nullptr && w->Active) {
        r.min = w->Pos;
        r.max = ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y);
    }
    return r;
}

}  // namespace norva::test
