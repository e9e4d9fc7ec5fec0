// The viewer screen's panels over a real viewer session: a host of the
// program on the fake desktop, reached through the test relay on loopback.
// The test plays the frame update's part (texture upload, status copy); the
// panels show the host's picture, the canvas's click and text reach the
// host's desktop, and Disconnect ends the session.
#include <shared_mutex>

#include <gtest/gtest.h>

#include "session/viewer_and_host.hpp"
#include "viewer_layout.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// What the frame update does with the shared frame buffer: a new frame
// counter becomes the texture, and the buffer learns that the window took it.
void take_frame(App& app, WindowContext& ctx, FrameBuffer& fb) {
    {
        std::shared_lock lk(fb.mu);
        if (fb.frame_counter == app.last_frame_seq || fb.width == 0 || fb.height == 0 ||
            fb.pixels.size() != size_t{fb.width} * fb.height * 4)
            return;
        app.remote_texture = ctx.textures->upload("remote_desktop_frame", fb.width, fb.height, fb.pixels);
        app.last_frame_seq = fb.frame_counter;
    }
    fb.frame_seen();
}

struct WindowOverSession : test::ViewerAndHost {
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
    connect();
    const ViewerHandle handle = this->handle();
    test::Harness h(ImVec2(VIEWER_INNER_WIDTH, VIEWER_INNER_HEIGHT));
    App app;
    test::Harness::Draw draw = [&](WindowContext& ctx) {
        take_frame(app, ctx, *handle.screen);
        const ViewerStatus status = handle.status_snapshot->snapshot();
        if (!app.selected_monitor && !status.monitors.empty()) app.selected_monitor = status.monitors[0].id;
        test::draw_viewer_screen(app, handle, status);
    };
    ASSERT_TRUE(eventually([&] {
        h.frame(draw);
        return app.remote_texture.has_value();
    }));
    h.frames(2, draw);
    EXPECT_TRUE(h.has("Remote: " + format_peer_id(host_id.value)));
    // The texture is the session's picture, at the host monitor's size.
    {
        const auto& tex = h.textures().textures.at(app.remote_texture->id);
        EXPECT_EQ(tex.width, 256u);
        EXPECT_EQ(tex.height, 128u);
        std::shared_lock lk(handle.screen->mu);
        EXPECT_TRUE(tex.rgba == handle.screen->pixels);
    }

    // One repaint request per applied frame: the window has taken the frame,
    // and a keyframe from the toolbar asks for a repaint again.
    EXPECT_FALSE(handle.screen->repaint_pending.load());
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
    h.frame(draw);
    EXPECT_GT(app.last_frame_seq, taken);
    EXPECT_FALSE(handle.screen->repaint_pending.load());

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

}  // namespace
}  // namespace norva
