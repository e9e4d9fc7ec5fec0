// A window application for the screen tests: an App without runtime or
// backend whose commands the test reads, its clock under the test's
// control, drawn every frame by the real app_update in the headless rig.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "gui/app.hpp"
#include "gui/frame_update.hpp"
#include "gui/harness.hpp"
#include "session/frame_buffer.hpp"

namespace norva::test {

// The App with a test clock and a readable command queue.
struct ScreenApp {
    App app;
    rt::Receiver<UiCommand> commands;
    App::Instant now = std::chrono::steady_clock::now();

    ScreenApp() {
        auto [tx, rx] = rt::make_channel<UiCommand>(0);
        app.commands = std::move(tx);
        commands = std::move(rx);
        app.shared = std::make_shared<AppUiState>();
        app.clock = [this] { return now; };
        // A dialog that is cancelled at once: no test opens the system's.
        app.file_dialog = [] { return FilePickResult{}; };
        app.fps_window_start = now;
        auto& s = app.shared->status;
        s.peer_id = PeerId{123456789};
        s.temp_password = "k7Qm2xPa";
        s.host_download_dir = "/tmp/norva-screen-test-received";
    }
    ScreenApp(const ScreenApp&) = delete;

    // Runs `f` on the shared state under its lock.
    template <class F>
    void shared(F&& f) {
        std::lock_guard lk(app.shared->mu);
        f(*app.shared);
    }
    // The commands sent since the last call.
    std::vector<UiCommand> sent() {
        std::vector<UiCommand> out;
        while (auto c = commands.try_recv()) out.push_back(std::move(*c));
        return out;
    }
    void advance(std::chrono::milliseconds d) { now += d; }
};

// The same drawn in the headless rig.
struct ScreenFixture : ScreenApp {
    Harness h;
    Harness::Draw draw = [this](WindowContext& ctx) { app_update(app, ctx); };

    // Tall enough for both cards whole (the window scrolls them at 600).
    explicit ScreenFixture(ImVec2 display = ImVec2(940, 1000)) : h(display) {}

    // Enough frames for measured panels and right-aligned groups to settle.
    void frames(int n = 5) { h.frames(n, draw); }
    void click(std::string_view label) { h.click(label, draw); }
};

// A viewer session's handle as the window holds it, with the session's
// command queue readable by the test.
struct ViewerSession {
    ViewerHandle handle;
    rt::Receiver<ViewerCommand> commands;

    ViewerSession() {
        auto [tx, rx] = rt::make_channel<ViewerCommand>(0);
        handle.commands = std::move(tx);
        commands = std::move(rx);
        handle.screen = std::make_shared<FrameBuffer>();
        handle.status_snapshot = std::make_shared<SharedViewerStatus>();
        handle.clipboard_sync = std::make_shared<std::atomic<bool>>(true);
        handle.peer_id = PeerId{111222333};
    }
    // Publishes a w x h frame of `len` bytes as the next frame.
    void publish(uint32_t w, uint32_t h, size_t len) {
        std::unique_lock lk(handle.screen->mu);
        handle.screen->width = w;
        handle.screen->height = h;
        handle.screen->pixels.assign(len, 0x7f);
        ++handle.screen->frame_counter;
        handle.screen->repaint_pending = true;
    }
};

}  // namespace norva::test
