// The arithmetic and checks of the window's screens, case by case.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "gui/dialogs.hpp"
#include "gui/frame_update.hpp"
#include "gui/harness.hpp"
#include "gui/main_screen.hpp"
#include "gui/remote_desk_card.hpp"
#include "gui/top_bar.hpp"
#include "gui/window_placement.hpp"

namespace norva {

// Google Test finds this overload beside DesktopRect, so a failed placement prints as width x
// height at x,y instead of raw bytes.
void PrintTo(const DesktopRect& r, std::ostream* os) {
    *os << r.width << " x " << r.height << " at " << r.x << "," << r.y;
}

namespace {

// Each expected layout follows the width less 18: the first part is floor(0.46 × that), the second
// is the rest, and the height passes through, with 92, 108 and 430 acting as floors. For 1018 x
// 500, 1000 splits into 460 and 540; for 896, floor(0.46 × 878) = 403 and 475 remain.
TEST(CardLayout, GapFloorAndMinimums) {
    struct Case {
        float w, h;
        CardLayout want;
    };
    const Case cases[] = {
        {1018, 500, {460, 540, 500}},
        {896, 430, {403, 475, 430}},  // the main window: 940 less the margins
        {217, 100, {92, 108, 430}},   // narrower: the row overflows rather than shrinking
        {0, 0, {92, 108, 430}},
        {219, 600, {92, 109, 600}},  // floor(0.46 x 201) = 92
    };
    for (const auto& c : cases) EXPECT_EQ(card_layout(c.w, c.h), c.want) << c.w << " x " << c.h;
}

// fit_inner_size keeps the desired size when the room allows it. It floors a fractional room to
// whole points, never goes below the minimum even past the room, and ignores a room that is zero,
// negative or NaN.
TEST(WindowPlacement, NoLargerThanTheWorkAreaOfItsMonitorAndInsideIt) {
    const ImVec2 viewer(1180, 760), main(940, 600), minimum(820, 520);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The size rule alone, in points.
    struct SizeCase {
        ImVec2 room;
        ImVec2 want;
    };
    const SizeCase sizes[] = {
        {{1920, 1040}, {1180, 760}}, {{1008.7f, 689.2f}, {1008, 689}}, {{800, 500}, {820, 520}},
        {{0, 0}, {1180, 760}},       {{nan, -1}, {1180, 760}},        {{1180, 760}, {1180, 760}},
    };
    for (const auto& c : sizes) {
        const ImVec2 got = fit_inner_size(viewer, minimum, c.room);
        EXPECT_EQ(got.x, c.want.x) << c.room.x << " x " << c.room.y;
        EXPECT_EQ(got.y, c.want.y) << c.room.x << " x " << c.room.y;
    }

    const DesktopRect big{0, 0, 1920, 1040}, small_right{1920, 0, 1024, 728};
    const FrameExtents none{}, decorated{8, 31, 8, 8};
    struct Case {
        const char* name;
        ImVec2 desired;
        float scale;
        DesktopRect now;
        FrameExtents frame;
        std::vector<DesktopRect> areas;
        DesktopRect want;
    };
    // Expected rectangles are in pixels: desired points times the scale, cut to the chosen work
    // area less the frame, never below the minimum, then moved inside. With a frame of 8, 31, 8, 8
    // on 1024 x 728, the size is 1024 − 16 = 1008 by 728 − 39 = 689, at 8,31. At 150 % the height
    // 1140 drops to 1040 and y to 0. At 175 %, 1032 / 1.75 is 589.7 points, and 589 whole points
    // are 1030.75 pixels, which the expected 1031 matches. Off every monitor, the window is
    // clamped into the first at 1920 − 1180 = 740 and 1040 − 760 = 280.
    const Case cases[] = {
        {"room to spare", viewer, 1, {100, 100, 940, 600}, none, {big}, {100, 100, 1180, 760}},
        {"1024 x 768 with a taskbar and a frame", viewer, 1, {42, 84, 940, 600}, decorated, {{0, 0, 1024, 728}},
         {8, 31, 1008, 689}},
        {"back to the main screen there", main, 1, {8, 31, 1008, 689}, decorated, {{0, 0, 1024, 728}},
         {8, 31, 940, 600}},
        {"150 %", viewer, 1.5f, {75, 45, 1410, 900}, none, {big}, {75, 0, 1770, 1040}},
        {"175 % on a laptop", viewer, 1.75f, {0, 0, 1645, 1050}, none, {{0, 0, 1920, 1032}}, {0, 0, 1920, 1031}},
        {"a work area below the minimum", viewer, 1, {30, 30, 820, 520}, none, {{0, 0, 800, 600}}, {0, 0, 820, 600}},
        {"mostly on the second, smaller monitor", viewer, 1, {2000, 50, 940, 600}, none, {big, small_right},
         {1920, 0, 1024, 728}},
        {"on no monitor: the first", viewer, 1, {5000, 5000, 940, 600}, none, {big, small_right},
         {740, 280, 1180, 760}},
        {"no work area known", viewer, 2, {10, 20, 1880, 1200}, none, {}, {10, 20, 2360, 1520}},
        {"a scale of zero counts as one", viewer, 0, {0, 0, 940, 600}, none, {big}, {0, 0, 1180, 760}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(place_window(c.desired, minimum, c.scale, c.now, c.frame, c.areas), c.want) << c.name;
}

// A counter equal to the last one taken gives Unchanged. A zero side, a length other than width ×
// height × 4, or a side beyond the largest texture gives Skip. A side equal to the largest texture
// still uploads, and a largest texture of 0 sets no limit, as the 1 x 1 case shows.
TEST(FrameUpload, OnlyNewFramesOfTheRightLengthAndSize) {
    using U = FrameUpload;
    struct Case {
        uint64_t counter, last;
        uint32_t w, h;
        std::size_t len;
        uint32_t max_tex;
        U want;
    };
    const Case cases[] = {
        {5, 4, 320, 200, 320 * 200 * 4, 16384, U::Upload},
        {5, 5, 320, 200, 320 * 200 * 4, 16384, U::Unchanged},
        {5, 4, 0, 200, 0, 16384, U::Skip},
        {5, 4, 320, 0, 0, 16384, U::Skip},
        {5, 4, 320, 200, 320 * 200 * 4 - 1, 16384, U::Skip},
        {5, 4, 320, 200, 320 * 200 * 3, 0, U::Skip},
        // 65536 x 16384 x 4 is 2^32: in 32 bits it would pass as 0 bytes.
        {5, 4, 65536, 16384, 0, 0, U::Skip},
        // A well-formed frame wider than the largest texture.
        {5, 4, 20000, 2, 20000 * 2 * 4, 16384, U::Skip},
        {5, 4, 16384, 1, 16384 * 4, 16384, U::Upload},
        {1, 0, 1, 1, 4, 0, U::Upload},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frame_upload_decision(c.counter, c.last, c.w, c.h, c.len, c.max_tex), c.want)
            << c.w << "x" << c.h << " len " << c.len;
}

// The rate is frames over elapsed seconds, rounded, and comes only once a full second has passed.
// For example, 45 frames in 1.5 s gives 30, and the largest 32-bit count over exactly 1 s comes
// back whole.
TEST(FrameRate, MeasuredOnlyAfterAFullSecond) {
    EXPECT_EQ(measured_fps(30, 0.999), std::nullopt);
    EXPECT_EQ(measured_fps(30, 1.0), 30u);
    EXPECT_EQ(measured_fps(45, 1.5), 30u);
    EXPECT_EQ(measured_fps(0, 2.0), 0u);  // no frame in the last second
    EXPECT_EQ(measured_fps(5, 2.0), 3u);  // 2.5 rounds up
    EXPECT_EQ(measured_fps(std::numeric_limits<uint32_t>::max(), 1.0), std::numeric_limits<uint32_t>::max());
}

TEST(DefaultMonitor, FirstPrimaryElseFirst) {
    const auto mon = [](uint32_t id, bool primary) {
        MonitorInfo m;
        m.id = id;
        m.is_primary = primary;
        return m;
    };
    // With no monitor there is no default, and among several primaries the first, 7, wins over the
    // later 9.
    EXPECT_EQ(default_monitor({}), std::nullopt);
    EXPECT_EQ(default_monitor({mon(4, false), mon(7, false)}), 4u);
    EXPECT_EQ(default_monitor({mon(4, false), mon(7, true), mon(9, true)}), 7u);
}

// A picked file goes where its purpose says, and nowhere without one. Dropped files keep their
// order and lose the empty path. With the second flag set they go to the host, with the first to
// the viewer, and with neither they go nowhere.
TEST(FileRouting, PickerPurposeAndDroppedFiles) {
    EXPECT_EQ(picked_file_command(std::nullopt, "/a"), std::nullopt);
    EXPECT_EQ(picked_file_command(FilePickPurpose::Host, "/a"), UiCommand(ui_cmd::SendHostFile{"/a"}));
    EXPECT_EQ(picked_file_command(FilePickPurpose::Viewer, "/a"), UiCommand(ui_cmd::SendViewerFile{"/a"}));

    const std::vector<std::string> dropped{"/x/one.txt", "", "/x/two.txt"};
    EXPECT_TRUE(dropped_file_commands(dropped, false, false).empty());
    EXPECT_EQ(dropped_file_commands(dropped, false, true),
              (std::vector<UiCommand>{ui_cmd::SendHostFile{"/x/one.txt"}, ui_cmd::SendHostFile{"/x/two.txt"}}));
    EXPECT_EQ(dropped_file_commands(dropped, true, false),
              (std::vector<UiCommand>{ui_cmd::SendViewerFile{"/x/one.txt"}, ui_cmd::SendViewerFile{"/x/two.txt"}}));
}

TEST(ScreenSwitch, ResetKeepsTheToolbarSettings) {
    // Every field is first set away from its reset value, so each check below shows the reset
    // touched it. The last four settings (toolbar, fit, focus and quality) must keep their values
    // through it.
    App app;
    test::FakeTextures textures;
    app.remote_texture = textures.upload("remote_desktop_frame", 1, 1, std::vector<uint8_t>(4));
    app.last_frame_seq = 9;
    app.selected_monitor = 2;
    app.file_drawer_open = app.sas_notice_open = true;
    app.last_pointer = std::pair{0.5f, 0.5f};
    app.frames_in_window = 3;
    app.fps = 30;
    app.buttons_held.fill(true);
    app.combo_keys_held.fill(true);
    app.character_keys_down.set();
    app.toolbar_expanded = false;
    app.scale_to_fit = false;
    app.window_focused = false;
    app.quality = QualityPreset::Sharp;
    // The instant is an hour ahead, so the restarted rate window can only equal it if the reset
    // stored this very instant.
    const App::Instant now = std::chrono::steady_clock::now() + std::chrono::hours(1);
    reset_viewer_view(app, &textures, now);
    EXPECT_TRUE(textures.textures.empty());
    EXPECT_FALSE(app.remote_texture);
    EXPECT_EQ(app.last_frame_seq, 0u);
    EXPECT_FALSE(app.selected_monitor);
    EXPECT_FALSE(app.file_drawer_open || app.sas_notice_open);
    EXPECT_FALSE(app.last_pointer);
    EXPECT_EQ(app.frames_in_window + app.fps, 0u);
    for (bool b : app.buttons_held) EXPECT_FALSE(b);
    for (bool b : app.combo_keys_held) EXPECT_FALSE(b);
    EXPECT_TRUE(app.character_keys_down.none());
    EXPECT_EQ(app.fps_window_start, now);
    EXPECT_FALSE(app.toolbar_expanded);
    EXPECT_FALSE(app.scale_to_fit);
    EXPECT_FALSE(app.window_focused);
    EXPECT_EQ(app.quality, QualityPreset::Sharp);
}

// The error's own text never shows on the pill, only Relay Error. Portable reuses Offline's
// colours, and the Info and Error banners reuse the Online and Relay Error colours in a different
// order.
TEST(TopBar, RelayPillAndBannerLooks) {
    struct Case {
        RelayStatus status;
        PillLook want;
    };
    const Case cases[] = {
        {relay_status::Disconnected{}, {"Offline", {134, 144, 162}, {22, 27, 36}, {38, 45, 61}}},
        {relay_status::Connecting{}, {"Connecting...", {251, 191, 36}, {43, 33, 11}, {146, 64, 14}}},
        {relay_status::Connected{}, {"Online", {52, 211, 153}, {12, 46, 36}, {16, 185, 129}}},
        {relay_status::Error{"tls handshake failed"}, {"Relay Error", {248, 113, 113}, {44, 18, 24}, {153, 27, 27}}},
    };
    for (const auto& c : cases) EXPECT_EQ(relay_pill_look(c.status), c.want) << c.want.text;
    EXPECT_EQ(mode_pill_look(true), (PillLook{"Service Mode", {94, 234, 212}, {19, 43, 44}, {20, 184, 166}}));
    EXPECT_EQ(mode_pill_look(false), (PillLook{"Portable", {134, 144, 162}, {22, 27, 36}, {38, 45, 61}}));
    EXPECT_EQ(banner_look(BannerKind::Info), (BannerLook{{12, 46, 36}, {16, 185, 129}, {52, 211, 153}}));
    EXPECT_EQ(banner_look(BannerKind::Error), (BannerLook{{44, 18, 24}, {153, 27, 27}, {248, 113, 113}}));
}

// The peer ID loses spaces, hyphens, tabs and newlines, then must be exactly nine plain digits
// with no leading zero. Dots, eight or ten digits, an empty ID and a full-width digit all give the
// one message. The password is sent as typed, spaces kept, unless it is blank or approval is asked
// for; the alias is trimmed and dropped when blank.
TEST(ConnectRequest, PeerIdPasswordAndAliasRules) {
    struct Case {
        const char* id;
        const char* password;
        const char* alias;
        bool ask;
        std::optional<uint32_t> peer;  // none: the validation message
        std::optional<std::string> sent_password, sent_alias;
    };
    const Case cases[] = {
        {"123456789", "pw", "", false, 123456789, "pw", std::nullopt},
        {" 123 456 789 ", "", "", false, 123456789, std::nullopt, std::nullopt},
        {"123-456-789", " pw ", "  Office  ", false, 123456789, " pw ", "Office"},
        {"123\t456\n789", "   ", "   ", false, 123456789, std::nullopt, std::nullopt},
        {"123456789", "typed before", "", true, 123456789, std::nullopt, std::nullopt},
        {"123.456.789", "pw", "", false, std::nullopt, {}, {}},
        {"12345678", "pw", "", false, std::nullopt, {}, {}},
        {"1234567890", "pw", "", false, std::nullopt, {}, {}},
        {"012345678", "pw", "", false, std::nullopt, {}, {}},
        {"", "pw", "", false, std::nullopt, {}, {}},
        {"１23456789", "pw", "", false, std::nullopt, {}, {}},  // a full-width digit
    };
    for (const auto& c : cases) {
        auto r = connect_request(ConnectFields{c.id, c.password, c.alias, c.ask});
        if (!c.peer) {
            ASSERT_FALSE(r) << c.id;
            EXPECT_EQ(r.error(), "Enter a valid 9-digit Peer ID (e.g. 123 456 789)");
            continue;
        }
        ASSERT_TRUE(r) << c.id;
        EXPECT_EQ(r->peer_id.value, *c.peer);
        EXPECT_EQ(r->password, c.sent_password) << c.id;
        EXPECT_EQ(r->alias, c.sent_alias) << c.id;
        EXPECT_EQ(r->ask_approval, c.ask);
    }
}

// Both entries are trimmed before comparing, so "  secret  " and " secret" agree on "secret".
// Length counts characters, not bytes, so the five-character entry fails and one more character
// passes. Blank input trims to nothing and fails on length, and length is checked before the
// match.
TEST(UnattendedPasswordCheck, LengthInCharactersThenMatch) {
    struct Case {
        const char* password;
        const char* confirm;
        std::optional<std::string> sent;  // none: `error`
        const char* error;
    };
    const Case cases[] = {
        {"  secret  ", " secret", "secret", ""},
        {"abcde", "abcde", std::nullopt, "Password must be at least 6 characters"},
        {"      ", "      ", std::nullopt, "Password must be at least 6 characters"},
        // Five characters in ten bytes.
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", std::nullopt,
         "Password must be at least 6 characters"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9x", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9x",
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9x", ""},
        {"secret1", "secret2", std::nullopt, "Passwords do not match"},
        {"abc", "xyz", std::nullopt, "Password must be at least 6 characters"},  // length first
    };
    for (const auto& c : cases) {
        auto r = checked_unattended_password(c.password, c.confirm);
        if (c.sent) {
            ASSERT_TRUE(r) << c.password;
            EXPECT_EQ(*r, *c.sent);
        } else {
            ASSERT_FALSE(r) << c.password;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(MainScreenText, FingerprintTransferRowsAndFolder) {
    // SHA-256 of 32 zero bytes begins 66 68 7a ad f8 62.
    EXPECT_EQ(key_fingerprint(Key32{}), "66687aadf862");
    IpcTransferEntry e;
    e.direction = TransferDirection::Outgoing;
    // The name carries printf's %s and ImGui's ## marker and must come through unchanged.
    e.filename = "report %s ##.pdf";
    e.transferred = 1024;
    e.total = 4096;
    // Each row is a direction mark, the name and a separator. While in progress it shows
    // transferred/total bytes; otherwise it shows the status word with its reason.
    EXPECT_EQ(transfer_row_text(e), "\xE2\x86\x91 report %s ##.pdf \xE2\x80\x94 1024/4096 B");
    e.direction = TransferDirection::Incoming;
    e.status = TransferStatus::completed();
    EXPECT_EQ(transfer_row_text(e), "\xE2\x86\x93 report %s ##.pdf \xE2\x80\x94 Done");
    e.status = TransferStatus::failed("disk full");
    EXPECT_EQ(transfer_row_text(e), "\xE2\x86\x93 report %s ##.pdf \xE2\x80\x94 Failed: disk full");
    e.status = TransferStatus::unconfirmed("session ended: the viewer disconnected");
    EXPECT_EQ(transfer_row_text(e),
              "\xE2\x86\x93 report %s ##.pdf \xE2\x80\x94 Not confirmed: session ended: the viewer disconnected");

    // A blank folder falls back to the default received-files folder, and any other text is kept
    // as typed, spaces included.
    EXPECT_EQ(received_folder("   "), received_files_dir());
    EXPECT_EQ(received_folder(" /srv/in "), std::filesystem::path(" /srv/in "));

    const App::Instant t0{};
    // The copied notice lasts under two seconds: at 1999 ms it still shows, at exactly 2 s it does
    // not, and with nothing copied it shows nothing.
    EXPECT_FALSE(still_copied(std::nullopt, t0));
    EXPECT_TRUE(still_copied(t0, t0 + std::chrono::milliseconds(1999)));
    EXPECT_FALSE(still_copied(t0, t0 + std::chrono::seconds(2)));
    // The hairline: teal at 18 % in linear light over the panel.
    EXPECT_EQ(blend_premultiplied(Rgb{4, 83, 74}, 46, Rgb{9, 11, 15}), (Rgb{11, 92, 86}));
}

}  // namespace
}  // namespace norva
