// The viewer screen as the window's own frame update lays it out (toolbar,
// elevation banner, file drawer, canvas), drawn in the headless harness over
// a session whose status the test sets and whose commands it reads; and a
// synthetic remote frame whose corners are known.
#pragma once

#include <cstdint>
#include <vector>

#include "gui/frame_update.hpp"
#include "gui/harness.hpp"
#include "gui/palette.hpp"
#include "gui/screen_support.hpp"
#include "session/frame_buffer.hpp"
#include "viewer_test_support.hpp"

namespace norva::test {

// The corners of the synthetic frame, each a 10 % square; the rest grey.
inline constexpr Rgb FRAME_TOP_LEFT{230, 40, 40};
inline constexpr Rgb FRAME_TOP_RIGHT{40, 200, 60};
inline constexpr Rgb FRAME_BOTTOM_LEFT{50, 80, 230};
inline constexpr Rgb FRAME_BOTTOM_RIGHT{240, 220, 40};
inline constexpr Rgb FRAME_MIDDLE{128, 128, 128};

// RGBA pixels of the synthetic frame, w x h.
std::vector<uint8_t> synthetic_frame(uint32_t w, uint32_t h);

// Publishes the synthetic frame as the session's next frame; the frame
// update uploads it.
void publish_synthetic_frame(FrameBuffer& screen, uint32_t w, uint32_t h);

// The window's settings at the viewer screen's inner size.
WindowSettings viewer_window_settings();

// Where the panel (toolkit window) `id` was placed in the last frame; an
// empty rectangle when there is none.
WidgetRecord panel_rect(const char* id);

// The window on the viewer screen: the session's handle in the shared
// state, `status` published to the session's status before every frame.
struct ViewerWindow : ScreenApp {
    TestViewer viewer;
    ViewerStatus status;

    explicit ViewerWindow(AccessMode mode = AccessMode::FullControl) : viewer(mode) {
        shared([&](AppUiState& s) { s.viewer = viewer.handle; });
    }
    // One frame of the window.
    void update(WindowContext& ctx) {
        {
            std::lock_guard lk(viewer.handle.status_snapshot->mu);
            viewer.handle.status_snapshot->value = status;
        }
        app_update(app, ctx);
    }
};

// The same in the headless harness, with two monitors (the second primary).
struct ViewerScreen : ViewerWindow {
    Harness h{ImVec2(VIEWER_INNER_WIDTH, VIEWER_INNER_HEIGHT)};
    Harness::Draw draw = [this](WindowContext& ctx) { update(ctx); };

    explicit ViewerScreen(AccessMode mode = AccessMode::FullControl) : ViewerWindow(mode) {
        status.monitors = {MonitorInfo{1, "DISPLAY1", 0, 0, 1920, 1080, 100, false},
                           MonitorInfo{2, "Main ## %s %n", 1920, 0, 2560, 1440, 125, true}};
        h.frames(2, draw);
    }
    void click(std::string_view label) { h.click(label, draw); }
    // Opens a popup (combo list, menu) and lets it settle.
    void open(std::string_view label) {
        click(label);
        h.frames(2, draw);
    }
    // Publishes the synthetic frame and draws until it is shown.
    void show_frame(uint32_t width, uint32_t height) {
        publish_synthetic_frame(*viewer.handle.screen, width, height);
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
