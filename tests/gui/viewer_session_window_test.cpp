// The viewer screen's panels over a real viewer session: a host of the
// program on the fake desktop, reached through the test relay on loopback.
// The window's frame update draws the viewer screen: it shows the host's
// picture, the canvas's click and text reach the host's desktop, and
// Disconnect ends the session.
#include <cstdlib>
#include <shared_mutex>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "session/viewer_and_host.hpp"
#include "support/scoped_env.hpp"
#include "viewer_screen.hpp"

// Last: X11's headers define macros that clash with names above.
#include "session/colour_window.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using test::eventually;

struct WindowOverSession : test::ViewerAndHost {
    // The window's harness (its font atlas takes long on a slow machine) is
    // made before the session starts, and the viewer pings as the product
    // does, so that the host hears from it however long the test's steps take.
    WindowOverSession() { options.ping_interval = ViewerOptions{}.ping_interval; }

    std::optional<ViewerHandle> viewer_handle;
    App app;

    test::Harness::Draw draw = [this](WindowContext& ctx) { app_update(app, ctx); };
    // Draws frames until the first picture is there.
    bool show(test::Harness& h) {
        viewer_handle = handle();
        app.shared = std::make_shared<AppUiState>();
        app.shared->viewer = viewer_handle;
        const bool shown = eventually([&] {
            h.frame(draw);
            return app.remote_texture.has_value();
        });
        h.frames(2, draw);
        return shown;
    }

    // Draws frames until the window holds the session's latest frame with no
    // repaint pending (frames may still arrive meanwhile; each is taken).
    bool caught_up(test::Harness& h) {
        FrameBuffer& fb = *viewer_handle->screen;
        return eventually([&] {
            h.frame(draw);
            std::shared_lock lk(fb.mu);
            return fb.frame_counter == app.last_frame_seq && !fb.repaint_pending.load();
        });
    }

    // Each injected event as a text.
    std::vector<std::string> injected() {
        return desk->read<std::vector<std::string>>([](test::FakeDesktopState& s) {
            std::vector<std::string> out;
            for (const auto& [e, m] : s.injected) out.push_back(test::command_text(viewer_cmd::Input{e}));
            return out;
        });
    }
};

TEST_F(WindowOverSession, ShowsThePictureDrivesTheHostAndDisconnects) {
    test::Harness h(ImVec2(VIEWER_INNER_WIDTH, VIEWER_INNER_HEIGHT));
    connect();
    ASSERT_TRUE(show(h));
    const ViewerHandle& handle = *viewer_handle;
    EXPECT_TRUE(h.has("Remote: " + format_peer_id(host_id.value)));
    // The texture is the session's picture, at the host monitor's size (the
    // picture of the frame it was taken from: a later frame may have come).
    EXPECT_TRUE(eventually([&] {
        h.frame(draw);
        std::shared_lock lk(handle.screen->mu);
        if (handle.screen->frame_counter != app.last_frame_seq) return false;
        const auto& tex = h.textures().textures.at(app.remote_texture->id);
        return tex.width == 256u && tex.height == 128u && tex.rgba == handle.screen->pixels;
    }));

    // One repaint request per applied frame: the window has taken the frame,
    // and a keyframe from the toolbar asks for a repaint again.
    EXPECT_TRUE(caught_up(h));
    const int repaints = repaint->count.load();
    const uint64_t taken = app.last_frame_seq;
    h.click("Shortcuts", draw);
    h.frames(2, draw);
    h.click("Refresh Keyframe", draw);
    EXPECT_TRUE(eventually([&] {
        std::shared_lock lk(handle.screen->mu);
        return handle.screen->frame_counter > taken;
    }));
    EXPECT_GT(repaint->count.load(), repaints);
    EXPECT_TRUE(caught_up(h));
    EXPECT_GT(app.last_frame_seq, taken);

    // A click in the middle of the picture and typed text reach the host.
    const WidgetRecord frame = h.find("remote frame");
    test::Pointer pointer{h, draw};
    pointer.click(frame.centre());
    h.ctx().events = {recorded::Text{"hi"}};
    h.frame(draw);
    const std::vector<std::string> expected{"move 0.5,0.5", "press Left 0.5,0.5", "release Left 0.5,0.5", "text hi"};
    std::vector<std::string> got;
    EXPECT_TRUE(eventually([&] {
        got = injected();
        return got.size() >= expected.size();
    }));
    EXPECT_EQ(got, expected);

    h.click("Disconnect", draw);
    EXPECT_TRUE(eventually([&] { return viewer_gone(); }));
    auto ended = outcome(host);
    EXPECT_TRUE(ended) << display(ended.error());
}

// The host's desktop is an X server of its own (NORVA_TEST_HOST_DISPLAY, as
// the test script starts it; else the test display): the window shows a
// window drawn there, and a click and typed text on the canvas arrive there
// at the right place.
TEST_F(WindowOverSession, SeesAndDrivesAHostDesktopOnAnotherXServer) {
#ifdef _WIN32
    GTEST_SKIP() << "natively only: the host's desktop is an X server";
#else
    const char* host_display = std::getenv("NORVA_TEST_HOST_DISPLAY");
    if (host_display == nullptr || *host_display == '\0') host_display = std::getenv("DISPLAY");
    if (host_display == nullptr) GTEST_SKIP() << "no X display for the host's desktop";
    test::ScopedEnv display("DISPLAY", std::string(host_display));
    test::ColourWindow target;
    ASSERT_TRUE(target.ok());
    target.focus();
    config = HostSessionConfig{};  // the product's timing
    test::Harness h(ImVec2(VIEWER_INNER_WIDTH, VIEWER_INNER_HEIGHT));
    connect(make_local_desktop());
    ASSERT_TRUE(show(h));
    MonitorInfo shown = viewer_handle->status_snapshot->snapshot().monitors.at(0);
    for (const auto& m : viewer_handle->status_snapshot->snapshot().monitors)
        if (m.id == *app.selected_monitor) shown = m;

    // The window's texture shows the target window in its colour.
    const int cx = test::LEFT + test::WIDTH / 2 - shown.x, cy = test::TOP + test::HEIGHT / 2 - shown.y;
    std::string last;
    EXPECT_TRUE(eventually([&] {
        h.frame(draw);
        const auto& tex = h.textures().textures.at(app.remote_texture->id);
        if (tex.width != shown.width || tex.height != shown.height) return false;
        const uint8_t* px = &tex.rgba[(size_t(cy) * tex.width + size_t(cx)) * 4];
        last = fmt::format("RGB {},{},{}", px[0], px[1], px[2]);
        return std::abs(px[0] - test::RED) <= 12 && std::abs(px[1] - test::GREEN) <= 12 &&
               std::abs(px[2] - test::BLUE) <= 12;
    })) << last;

    // A click on the canvas where the picture shows the target's middle.
    const WidgetRecord frame = h.find("remote frame");
    const float sx = (frame.max.x - frame.min.x) / static_cast<float>(shown.width);
    const float sy = (frame.max.y - frame.min.y) / static_cast<float>(shown.height);
    test::Pointer pointer{h, draw};
    pointer.click(ImVec2(frame.min.x + (static_cast<float>(cx) + 0.5f) * sx,
                         frame.min.y + (static_cast<float>(cy) + 0.5f) * sy));
    h.ctx().events = {recorded::Text{"hi"}};
    h.frame(draw);
    const std::string expected = fmt::format("click {},{} hi", cx + shown.x, cy + shown.y);
    std::string got;
    EXPECT_TRUE(eventually([&] {
        got += target.input();
        return got.size() >= expected.size();
    }));
    EXPECT_EQ(got, expected);

    h.click("Disconnect", draw);
    EXPECT_TRUE(eventually([&] { return viewer_gone(); }));
#endif
}

}  // namespace
}  // namespace norva
