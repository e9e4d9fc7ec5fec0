// The viewer screen laid out for tests as the frame update lays it out:
// the toolbar across the top, the elevation banner under it while a notice
// is set, the file drawer on the right while open, the canvas in the rest;
// and a synthetic remote frame whose corners are known.
#pragma once

#include <cstdint>
#include <vector>

#include "gui/app.hpp"
#include "gui/harness.hpp"
#include "gui/palette.hpp"
#include "session/viewer_handle.hpp"
#include "viewer_test_support.hpp"

namespace norva::test {

inline constexpr float TEST_TOOLBAR_HEIGHT = 42.0f;
inline constexpr float TEST_BANNER_HEIGHT = 40.0f;
inline constexpr float TEST_DRAWER_WIDTH = 290.0f;

// The corners of the synthetic frame, each a 10 % square; the rest grey.
inline constexpr Rgb FRAME_TOP_LEFT{230, 40, 40};
inline constexpr Rgb FRAME_TOP_RIGHT{40, 200, 60};
inline constexpr Rgb FRAME_BOTTOM_LEFT{50, 80, 230};
inline constexpr Rgb FRAME_BOTTOM_RIGHT{240, 220, 40};
inline constexpr Rgb FRAME_MIDDLE{128, 128, 128};

// RGBA pixels of the synthetic frame, w x h.
std::vector<uint8_t> synthetic_frame(uint32_t w, uint32_t h);

// Uploads the synthetic frame as the remote texture unless there is one.
void ensure_remote_texture(App& app, WindowContext& ctx, uint32_t w, uint32_t h);

// The window's settings at the viewer screen's inner size.
WindowSettings viewer_window_settings();

// Draws the viewer screen's panels for this frame.
void draw_viewer_screen(App& app, const ViewerHandle& viewer, const ViewerStatus& status);

// The viewer screen in the headless harness, with two monitors (the second
// primary and selected) and a session whose commands the test reads.
struct ViewerScreen {
    Harness h{ImVec2(VIEWER_INNER_WIDTH, VIEWER_INNER_HEIGHT)};
    App app;
    TestViewer viewer;
    ViewerStatus status;
    Harness::Draw draw = [this](WindowContext&) { draw_viewer_screen(app, viewer.handle, status); };

    explicit ViewerScreen(AccessMode mode = AccessMode::FullControl) : viewer(mode) {
        status.monitors = {MonitorInfo{1, "DISPLAY1", 0, 0, 1920, 1080, 100, false},
                           MonitorInfo{2, "Main ## %s %n", 1920, 0, 2560, 1440, 125, true}};
        app.selected_monitor = 2;  // the frame update's default: the primary
        h.frames(2, draw);
    }
    void click(std::string_view label) { h.click(label, draw); }
    // Opens a popup (combo list, menu) and lets it settle.
    void open(std::string_view label) {
        click(label);
        h.frames(2, draw);
    }
};


// Pointer events as both the toolkit and the canvas's recorder see them,
// one frame each.
struct Pointer {
    Harness& h;
    Harness::Draw draw;
    ImVec2 at{};

    void move(ImVec2 p) {
        ImGui::GetIO().AddMousePosEvent(p.x, p.y);
        h.ctx().events = {recorded::PointerMoved{p.x, p.y}};
        h.frame(draw);
        at = p;
    }
    void button(bool pressed) {
        ImGui::GetIO().AddMouseButtonEvent(0, pressed);
        h.ctx().events = {recorded::PointerButton{at.x, at.y, recorded::Button::Primary, pressed}};
        h.frame(draw);
    }
    void click(ImVec2 p) {
        move(p);
        button(true);
        button(false);
    }
};

}  // namespace norva::test
