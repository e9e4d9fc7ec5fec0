// The frame update through the real frame code: the switch to the viewer
// screen and back, the remote frame's upload and frame rate, the default
// monitor, dropped files, the SAS notice and the file picker's result.
#include <gtest/gtest.h>

#include "gui/app_support.hpp"
#include "gui/screen_support.hpp"
#include "session/transfer_hub.hpp"

namespace norva {
namespace {

using test::ScreenFixture;
using namespace std::chrono_literals;

const test::FakeTextures::Texture* remote_texture(test::FakeTextures& t) {
    for (auto& [id, tex] : t.textures)
        if (tex.name == "remote_desktop_frame") return &tex;
    return nullptr;
}

TEST(ScreenSwitch, ViewerScreenUploadsEachNewFrameOnceAndSwitchesBack) {
    ScreenFixture f;
    test::ViewerSession v;
    {
        MonitorInfo a, b;
        a.id = 3;
        b.id = 5;
        b.is_primary = true;
        std::lock_guard lk(v.handle.status_snapshot->mu);
        v.handle.status_snapshot->value.monitors = {a, b};
    }
    f.frames(1);
    EXPECT_FALSE(f.h.ctx().inner_size_request);  // no switch yet
    EXPECT_TRUE(f.app.brand_icon);
    f.app.toolbar_expanded = false;
    f.app.quality = QualityPreset::Fast;
    f.shared([&](AppUiState& s) { s.viewer = v.handle; });
    f.h.frame(f.draw);
    ASSERT_TRUE(f.h.ctx().inner_size_request);
    EXPECT_EQ(f.h.ctx().inner_size_request->x, 1180);
    EXPECT_EQ(f.h.ctx().inner_size_request->y, 760);
    EXPECT_TRUE(f.h.has("Waiting for remote screen frame..."));
    EXPECT_EQ(f.app.selected_monitor, 5u);
    EXPECT_FALSE(remote_texture(f.h.textures()));

    v.publish(4, 2, 4 * 2 * 4);
    f.frames(3);
    const auto* tex = remote_texture(f.h.textures());
    ASSERT_NE(tex, nullptr);
    EXPECT_EQ(tex->uploads, 1);  // once per frame counter, not per repaint
    EXPECT_EQ(tex->width, 4u);
    EXPECT_FALSE(v.handle.screen->repaint_pending);  // the picture was taken
    EXPECT_EQ(f.app.last_frame_seq, 1u);

    // A frame of the wrong length, or larger than a texture may be, is
    // skipped and looked at again.
    v.publish(4, 2, 31);
    f.frames(2);
    EXPECT_EQ(remote_texture(f.h.textures())->uploads, 1);
    EXPECT_EQ(f.app.last_frame_seq, 1u);
    f.h.textures().max_size = 4;
    v.publish(5, 2, 5 * 2 * 4);
    f.frames(1);
    EXPECT_EQ(remote_texture(f.h.textures())->uploads, 1);
    f.h.textures().max_size = 16384;
    f.frames(1);
    EXPECT_EQ(remote_texture(f.h.textures())->uploads, 2);

    // The frame rate: two frames counted, measured once a second has passed.
    EXPECT_EQ(f.app.fps, 0u);
    f.advance(1s);
    f.frames(1);
    EXPECT_EQ(f.app.fps, 2u);
    f.advance(1s);
    f.frames(1);
    EXPECT_EQ(f.app.fps, 0u);

    f.app.sas_notice_open = true;
    f.frames(2);
    EXPECT_TRUE(f.h.has("Windows Secure Attention Sequence (Ctrl+Alt+Del) cannot be injected by a portable user "
                        "process."));
    f.click("OK");
    EXPECT_FALSE(f.app.sas_notice_open);
    f.app.sas_notice_open = true;

    // Dropped files open the drawer, even without a path, and go to the host.
    f.h.ctx().dropped_files = {""};
    f.h.frame(f.draw);
    EXPECT_TRUE(f.app.file_drawer_open);
    f.h.ctx().dropped_files = {"/tmp/a.txt", "/tmp/b.txt"};
    f.h.frame(f.draw);
    EXPECT_EQ(f.sent(), (std::vector<UiCommand>{ui_cmd::SendViewerFile{"/tmp/a.txt"}, ui_cmd::SendViewerFile{"/tmp/b.txt"}}));

    f.shared([](AppUiState& s) { s.viewer.reset(); });
    f.h.frame(f.draw);
    ASSERT_TRUE(f.h.ctx().inner_size_request);
    EXPECT_EQ(f.h.ctx().inner_size_request->x, 940);
    EXPECT_EQ(f.h.ctx().inner_size_request->y, 600);
    EXPECT_FALSE(remote_texture(f.h.textures()));
    EXPECT_FALSE(f.app.file_drawer_open || f.app.sas_notice_open || f.app.selected_monitor);
    EXPECT_FALSE(f.app.toolbar_expanded);
    EXPECT_EQ(f.app.quality, QualityPreset::Fast);
    EXPECT_TRUE(f.h.has("This Desk"));
}

TEST(FilePick, ResultGoesWhereItsPurposeSaysAndACancelLeavesNothing) {
    ScreenFixture f;
    // Cancelled: no purpose left behind.
    start_file_pick(f.app.file_pick_rx, f.app.pick_purpose, FilePickPurpose::Host, [] { return FilePickResult{}; });
    ASSERT_TRUE(test::eventually([&] {
        f.h.frame(f.draw);
        return !f.app.file_pick_rx;
    }));
    EXPECT_FALSE(f.app.pick_purpose);
    EXPECT_TRUE(f.sent().empty());
    start_file_pick(f.app.file_pick_rx, f.app.pick_purpose, FilePickPurpose::Viewer,
                    [] { return FilePickResult{"/tmp/picked.bin"}; });
    ASSERT_TRUE(test::eventually([&] {
        f.h.frame(f.draw);
        return !f.app.file_pick_rx;
    }));
    EXPECT_EQ(f.sent(), std::vector<UiCommand>{ui_cmd::SendViewerFile{"/tmp/picked.bin"}});
}

}  // namespace
}  // namespace norva
