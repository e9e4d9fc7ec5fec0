/*
 * Lays out the viewer screen for tests as fixed, undecorated toolkit windows placed by
 * draw_viewer_screen. y tracks the top of the space still free and right its right edge. The
 * toolbar, then the banner while elevation_detail is set, then the drawer while open each take
 * their share before the canvas gets the rest. synthetic_frame makes RGBA pixels with known
 * corners, and ensure_remote_texture uploads them once per App.
 */
#include "viewer_layout.hpp"

#include <functional>

#include <imgui.h>

#include "gui/theme.hpp"
#include "gui/viewer_panels.hpp"

namespace norva::test {

namespace {

// Begin reads padding, rounding, border size and colours, so the style is pushed before it and
// popped right after, leaving contents on the default style; without a border the size is zero and
// the fill stands in as the border colour.
void panel(const char* id, ImVec2 pos, ImVec2 size, Rgb fill, std::optional<Rgb> border, ImVec2 padding,
           const std::function<void()>& contents) {
    ImGui::SetNextWindowPos(pos);
    ImGui::SetNextWindowSize(size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, border ? 1.0f : 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, fill.vec4());
    ImGui::PushStyleColor(ImGuiCol_Border, border.value_or(fill).vec4());
    ImGui::Begin(id, nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(3);
    contents();
    ImGui::End();
}

}  // namespace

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
            // Each corner band is a tenth of the side, rounded down: at 320 wide, left is x below
            // 32 and right is x from 288; below 10 pixels both bands are empty and every pixel is
            // FRAME_MIDDLE.
            const bool left = x < w / 10, right = x >= w - w / 10, top = y < h / 10, bottom = y >= h - h / 10;
            Rgb c = FRAME_MIDDLE;
            if (left && top) c = FRAME_TOP_LEFT;
            if (right && top) c = FRAME_TOP_RIGHT;
            if (left && bottom) c = FRAME_BOTTOM_LEFT;
            if (right && bottom) c = FRAME_BOTTOM_RIGHT;
            // size_t keeps the offset y * w * 4 from wrapping in 32 bits on large frames.
            uint8_t* p = &px[(size_t{y} * w + x) * 4];
            p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
        }
    return px;
}

void ensure_remote_texture(App& app, WindowContext& ctx, uint32_t w, uint32_t h) {
    // Only the first call uploads; later calls keep that texture whatever w and h they pass.
    if (app.remote_texture) return;
    const auto px = synthetic_frame(w, h);
    app.remote_texture = ctx.textures->upload("remote_desktop_frame", w, h, px);
}

void draw_viewer_screen(App& app, const ViewerHandle& viewer, const ViewerStatus& status) {
    const ImVec2 d = ImGui::GetIO().DisplaySize;
    const Rgb card_fill{17, 20, 27}, card_stroke{31, 36, 48};
    float y = 0;
    panel("viewer_toolbar", ImVec2(0, y), ImVec2(d.x, TEST_TOOLBAR_HEIGHT), card_fill, card_stroke, ImVec2(14, 8),
          [&] { draw_viewer_toolbar(app, viewer, status); });
    y += TEST_TOOLBAR_HEIGHT;
    if (status.elevation_detail) {
        panel("elevation_warning_banner", ImVec2(0, y), ImVec2(d.x, TEST_BANNER_HEIGHT), Rgb{43, 33, 11},
              Rgb{146, 64, 14}, ImVec2(14, 7), [&] { draw_elevation_banner(app, viewer, status); });
        y += TEST_BANNER_HEIGHT;
    }
    // The drawer is cut off the right before the canvas is placed, so the canvas spans only up to
    // right; with d.x of 1280 the drawer starts at 990 and the canvas is 990 wide.
    float right = d.x;
    if (app.file_drawer_open) {
        right -= TEST_DRAWER_WIDTH;
        panel("viewer_file_drawer", ImVec2(right, y), ImVec2(TEST_DRAWER_WIDTH, d.y - y), card_fill, card_stroke,
              ImVec2(14, 14), [&] { draw_file_drawer(app, viewer, status); });
    }
    panel("viewer_central", ImVec2(0, y), ImVec2(right, d.y - y), dark_theme().panel_fill, std::nullopt, ImVec2(0, 0),
          [&] { draw_viewer_canvas(app, viewer, status); });
}

}  // namespace norva::test
