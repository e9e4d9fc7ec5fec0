// The main screen in the real window shell under the test display, in its
// states, checked by pixel probes; the images stay in the build tree.
#include <gtest/gtest.h>

#include "gui/screen_support.hpp"
#include "gui/screenshot.hpp"
#include "gui/top_bar.hpp"

namespace norva {
namespace {

using test::close_to;
using test::ScreenApp;
using test::Shot;
using test::to_string;

// Runs app_update on s.app for `frames` frames (six by default) in the window shell with the app's
// own settings. Returns the named image together with the widget records drawn.
Shot shoot(const std::string& name, ScreenApp& s, int frames = 6) {
    return test::take_screenshot(name, norvale_window_settings(), frames,
                                 [&](WindowContext& ctx) { app_update(s.app, ctx); });
}

// Some pixel inside the widget's rectangle (grown by `grow`) is close to `colour`.
bool shows(const Shot& shot, const std::string& label, Rgb colour, float grow = 0, int tolerance = 3) {
    // A label not drawn in the shot counts as not showing.
    const WidgetRecord* w = shot.find(label);
    if (w == nullptr) return false;
    // Walks the rectangle in half-point steps. grow widens it on each side to reach a pill's or
    // banner's fill around the text, and a tolerance of 40 lets anti-aliased glyph pixels count
    // for a text colour.
    for (float y = w->min.y - grow; y <= w->max.y + grow; y += 0.5f)
        for (float x = w->min.x - grow; x <= w->max.x + grow; x += 0.5f)
            if (close_to(shot.image.at(x, y), colour, tolerance)) return true;
    return false;
}

// Connected relay with the default status: the ID card, the Online pill, the unset unattended
// password and the empty recent list.
TEST(MainScreenShot, PortableOnlineWithIdPasswordAndEmptyRecentList) {
    ScreenApp s;
    s.shared([](AppUiState& u) { u.status.relay_status = relay_status::Connected{}; });
    const Shot shot = shoot("main_portable_online", s);
    SKIP_WITHOUT_WINDOW(shot);
    EXPECT_TRUE(shows(shot, "123 456 789", palette::ACCENT_TEXT)) << "the ID in the accent colour";
    EXPECT_TRUE(shows(shot, "Online", palette::SUCCESS_TEXT));
    EXPECT_TRUE(shows(shot, "Online", palette::SUCCESS_FILL, 6));
    EXPECT_TRUE(shows(shot, "Portable", Rgb{22, 27, 36}, 6));
    EXPECT_TRUE(shows(shot, "Not Set", palette::WARNING_FILL, 6));
    EXPECT_TRUE(shows(shot, "Connect to Desk  \xE2\x86\x92", Rgb{15, 157, 138}));
    EXPECT_TRUE(shows(shot, "Saved desks will appear here after your first connection.", Rgb{100, 111, 130}, 0, 40));
    // The top bar's fill, the central panel's background and a card's fill.
    EXPECT_TRUE(close_to(shot.image.at(400, 8), palette::CARD_FILL)) << to_string(shot.image.at(400, 8));
    // The card and panel probes below are placed relative to this heading, so it must be found.
    const WidgetRecord* heading = shot.find("This Desk");
    ASSERT_NE(heading, nullptr);
    // Eleven points left of the heading is still inside its card.
    EXPECT_TRUE(close_to(shot.image.at(heading->min.x - 11, heading->min.y), palette::CARD_FILL));
    // x = 8 lies in the margin outside the cards, where the panel fill shows.
    EXPECT_TRUE(close_to(shot.image.at(8, heading->min.y), dark_theme().panel_fill))
        << to_string(shot.image.at(8, heading->min.y));
    // Both cards are on screen, side by side.
    const WidgetRecord* remote = shot.find("Remote Desk");
    ASSERT_NE(remote, nullptr);
    // Tops within one point of each other mean the two cards share a row.
    EXPECT_NEAR(remote->min.y, heading->min.y, 1);
    EXPECT_NE(shot.find("RECENT TARGETS"), nullptr);
    EXPECT_NE(shot.find("\xE2\x97\x8F Ready for connection"), nullptr);
}

// Service connected, relay in error, an error banner, a connect in progress, two recent peers and
// the unattended dialog open with an error.
TEST(MainScreenShot, ServiceModeRelayErrorBannerAndDialog) {
    ScreenApp s;
    s.shared([](AppUiState& u) {
        u.service_connected = true;
        u.status.has_unattended_password = true;
        u.status.relay_status = relay_status::Error{"relay certificate does not match the pinned SHA-256"};
        u.banner = "Send failed: file transfer channel closed";
        u.banner_kind = BannerKind::Error;
        u.connect_status = ConnectStatus::connecting("Connecting to 111 222 333...");
        u.recent_peers = {RecentPeer{222333444, {}, std::string("Office")}, RecentPeer{555666777, {}, {}}};
    });
    // The dialog's state lives on the app, not in the shared AppUiState.
    s.app.unattended_dialog_open = true;
    s.app.unattended_error = "Passwords do not match";
    const Shot shot = shoot("main_service_error_dialog", s);
    SKIP_WITHOUT_WINDOW(shot);
    EXPECT_TRUE(shows(shot, "Service Mode", Rgb{19, 43, 44}, 6));
    EXPECT_TRUE(shows(shot, "Relay Error", palette::ERROR_FILL, 6));
    EXPECT_TRUE(shows(shot, "Send failed: file transfer channel closed", palette::ERROR_TEXT, 0, 40));
    EXPECT_TRUE(shows(shot, "Send failed: file transfer channel closed", palette::ERROR_FILL, 8));
    // The relay error's own text is expected on the error fill as well.
    EXPECT_TRUE(shows(shot, "relay certificate does not match the pinned SHA-256", palette::ERROR_FILL, 8));
    EXPECT_TRUE(shows(shot, "Passwords do not match", palette::ERROR_TEXT, 0, 40));
    EXPECT_TRUE(shows(shot, "Save Password", Rgb{15, 157, 138}));
    EXPECT_NE(shot.find("Connecting to 111 222 333..."), nullptr);
    // The connect button reads Connecting... while connect_status is connecting.
    EXPECT_TRUE(shows(shot, "Connecting...", Rgb{15, 118, 110}));
}

TEST(MainScreenShot, PendingApprovalAndOfflineAndInfoBanner) {
    ScreenApp s;
    s.shared([](AppUiState& u) {
        u.status.relay_status = relay_status::Disconnected{};
        // A pending prompt with request id 3 from peer 987654321 brings up the approval dialog
        // probed below.
        u.status.pending_approval = IpcApprovalPrompt{3, PeerId{987654321}, Key32{}};
        u.banner = "Unattended password updated";
        u.banner_kind = BannerKind::Info;
    });
    const Shot shot = shoot("main_offline_approval", s);
    SKIP_WITHOUT_WINDOW(shot);
    EXPECT_TRUE(shows(shot, "Offline", Rgb{22, 27, 36}, 6));
    EXPECT_TRUE(shows(shot, "Relay disconnected. Check network connectivity or try again shortly.",
                      palette::WARNING_FILL, 8));
    EXPECT_TRUE(shows(shot, "Unattended password updated", palette::SUCCESS_FILL, 8));
    EXPECT_NE(shot.find("Remote peer 987 654 321 is requesting access to your desktop."), nullptr);
    // The reject colour scaled by 0.55 with tolerance 4: the button is expected dimmed while the
    // approval buttons are not yet armed.
    EXPECT_TRUE(shows(shot, "Reject", Rgb{185, 28, 28}.scaled(0.55f), 0, 4)) << "dimmed until armed";
}

TEST(MainScreenShot, ConnectingRelayPillRecentListAndFailedConnect) {
    ScreenApp s;
    s.shared([](AppUiState& u) {
        u.connect_status = ConnectStatus::failed("authentication failed");
        u.recent_peers = {RecentPeer{222333444, {}, std::string("Office \xD0\x91\xD1\x83\xD1\x85")},
                          RecentPeer{555666777, {}, {}}};
    });
    // Copies the app's settings and raises only the height.
    WindowSettings tall = norvale_window_settings();
    tall.inner_height = 780;  // both cards whole
    const Shot shot = test::take_screenshot("main_recent_list", tall, 6,
                                            [&](WindowContext& ctx) { app_update(s.app, ctx); });
    SKIP_WITHOUT_WINDOW(shot);
    EXPECT_TRUE(shows(shot, "Connecting...", palette::WARNING_FILL, 6));
    EXPECT_TRUE(shows(shot, "authentication failed", palette::ERROR_TEXT, 0, 40));
    // The count pill reads 2 for the two recent peers.
    EXPECT_TRUE(shows(shot, "2", Rgb{22, 27, 36}, 6)) << "the count pill";
    EXPECT_TRUE(shows(shot, "222 333 444", palette::ACCENT_TEXT, 0, 40));
    EXPECT_TRUE(shows(shot, "Office \xD0\x91\xD1\x83\xD1\x85", palette::BRIGHT_TEXT, 0, 40));
    // grow 10 reaches the row's fill around the ID text.
    EXPECT_TRUE(shows(shot, "555 666 777", Rgb{13, 17, 25}, 10)) << "the row's fill";
}

// A viewer session with the file drawer and the Secure Attention notice open, in a 1180 by 760
// window.
TEST(ViewerScreenShot, PanelsKeepTheirFramesAndTheSasNoticeShows) {
    ScreenApp s;
    test::ViewerSession v;
    {
        // The status snapshot is guarded by its mutex; the lock is released before any frame runs.
        std::lock_guard lk(v.handle.status_snapshot->mu);
        v.handle.status_snapshot->value.elevation_detail = "UAC prompt";
    }
    s.shared([&](AppUiState& u) { u.viewer = v.handle; });
    s.app.file_drawer_open = true;
    s.app.sas_notice_open = true;
    WindowSettings settings = norvale_window_settings();
    settings.inner_width = 1180;
    settings.inner_height = 760;
    const Shot shot = test::take_screenshot("viewer_panels", settings, 6,
                                            [&](WindowContext& ctx) { app_update(s.app, ctx); });
    SKIP_WITHOUT_WINDOW(shot);
    EXPECT_TRUE(close_to(shot.image.at(300, 5), palette::CARD_FILL)) << "toolbar " << to_string(shot.image.at(300, 5));
    // The notice's OK button must be drawn.
    const WidgetRecord* ok = shot.find("OK");
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(shows(shot, "Windows Secure Attention Sequence (Ctrl+Alt+Del) cannot be injected by a portable user "
                            "process.",
                      Rgb{19, 23, 32}, 4));
    // The drawer at the right edge, 290 wide, and the canvas's placeholder.
    EXPECT_TRUE(close_to(shot.image.at(1180 - 150, 700), palette::CARD_FILL)) << to_string(shot.image.at(1030, 700));
    EXPECT_TRUE(close_to(shot.image.at(1180 - 300, 700), dark_theme().panel_fill)) << to_string(shot.image.at(880, 700));
    EXPECT_NE(shot.find("Waiting for remote screen frame..."), nullptr);
}

}  // namespace
}  // namespace norva
