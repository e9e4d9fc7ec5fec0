// The viewer screen in the real window shell, drawn by the window's frame
// update: a known synthetic frame fitted and 1:1, the toolbar expanded and
// collapsed, the elevation banner and the drawer with transfers in each
// state, checked by pixel probes.
#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gui/file_drawer.hpp"
#include "gui/screenshot.hpp"
#include "gui/theme.hpp"
#include "viewer_screen.hpp"
#include "viewer_test_support.hpp"

namespace norva {
namespace {

using test::close_to;
using test::Shot;
using test::to_string;

constexpr uint32_t FRAME_W = 320, FRAME_H = 180;

// Where the frame update placed its panels in the shot's last frame.
struct Panels {
    WidgetRecord toolbar, canvas;
};

Shot shoot(const std::string& name, test::ViewerWindow& w, Panels& panels) {
    return test::take_screenshot(name, test::viewer_window_settings(), 4, [&](WindowContext& ctx) {
        w.update(ctx);
        panels = {test::panel_rect("viewer_toolbar"), test::panel_rect("viewer_canvas")};
    });
}

// The frame's four corner squares and its middle inside `r`, probed a little
// inside each square.
void expect_frame_in(const Shot& shot, const WidgetRecord& r) {
    const float w = r.max.x - r.min.x, h = r.max.y - r.min.y;
    const struct {
        float fx, fy;
        Rgb colour;
        const char* where;
    } probes[] = {
        {0.03f, 0.03f, test::FRAME_TOP_LEFT, "top left"},     {0.97f, 0.03f, test::FRAME_TOP_RIGHT, "top right"},
        {0.03f, 0.97f, test::FRAME_BOTTOM_LEFT, "bottom left"}, {0.97f, 0.97f, test::FRAME_BOTTOM_RIGHT, "bottom right"},
        {0.5f, 0.5f, test::FRAME_MIDDLE, "middle"},
    };
    for (const auto& p : probes) {
        const Rgb got = shot.image.at(r.min.x + w * p.fx, r.min.y + h * p.fy);
        EXPECT_TRUE(close_to(got, p.colour, 3)) << p.where << ": " << to_string(got);
    }
}

TEST(ViewerScreenshot, FittedFrameWithExpandedToolbarBannerAndDrawer) {
    test::ViewerWindow w;
    w.status.rtt_ms = 42;
    w.status.monitors = {MonitorInfo{1, "\\\\.\\DISPLAY1", 0, 0, 1920, 1080, 100, true}};
    w.status.elevation_detail = "Input blocked by an elevated window";
    w.app.fps = 30;
    w.app.file_drawer_open = true;
    test::publish_synthetic_frame(*w.viewer.handle.screen, FRAME_W, FRAME_H);
    {
        std::lock_guard lk(w.viewer.handle.hub->mu);
        auto& list = w.viewer.handle.hub->state.transfers;
        list.push_back({"report.pdf", TransferStatus::completed(), 1, 1024, 1024, TransferDirection::Outgoing});
        list.push_back({"notes.txt", TransferStatus::failed("file transfer channel closed"), 2, 10, 4096,
                        TransferDirection::Incoming});
        list.push_back({"big.iso", TransferStatus::in_progress(), 3, 512, 1024, TransferDirection::Outgoing});
    }
    Panels panels;
    const Shot shot = shoot("viewer_fit_drawer_banner", w, panels);
    SKIP_WITHOUT_WINDOW(shot);

    const WidgetRecord* frame = shot.find("remote frame");
    ASSERT_NE(frame, nullptr);
    // Fitted into the canvas (left of the 290 wide drawer, under toolbar and
    // banner), keeping the frame's aspect, and centred with bands of panel
    // colour.
    const float top = panels.canvas.min.y;
    const float canvas_w = VIEWER_INNER_WIDTH - 290, canvas_h = VIEWER_INNER_HEIGHT - top;
    EXPECT_EQ(panels.canvas.max.x, canvas_w);
    EXPECT_EQ(panels.canvas.max.y, VIEWER_INNER_HEIGHT);
    EXPECT_GT(top, panels.toolbar.max.y) << "the banner lies between";
    EXPECT_NEAR(frame->min.x, 0, 0.5);
    EXPECT_NEAR(frame->max.x, canvas_w, 0.5);
    EXPECT_NEAR((frame->max.y - frame->min.y) / (frame->max.x - frame->min.x), 180.0 / 320.0, 1e-3);
    EXPECT_NEAR((frame->min.y + frame->max.y) / 2, top + canvas_h / 2, 0.5);
    expect_frame_in(shot, *frame);
    const Rgb band = shot.image.at(canvas_w / 2, frame->min.y - 4);
    EXPECT_TRUE(close_to(band, dark_theme().panel_fill)) << to_string(band);

    // The toolbar: the access badge and Disconnect in their colours.
    const WidgetRecord* badge = shot.find("Full Control");
    ASSERT_NE(badge, nullptr);
    EXPECT_TRUE(close_to(shot.image.at(badge->min.x - 4, badge->min.y + 1), Rgb{19, 43, 44}))
        << to_string(shot.image.at(badge->min.x - 4, badge->min.y + 1));
    const WidgetRecord* disconnect = shot.find("Disconnect");
    ASSERT_NE(disconnect, nullptr);
    // Disconnect ends the row, inside the toolbar's right margin.
    EXPECT_GT(disconnect->max.x, VIEWER_INNER_WIDTH - 20);
    EXPECT_LE(disconnect->max.x, VIEWER_INNER_WIDTH - 14 + 0.5);
    EXPECT_TRUE(close_to(shot.image.at(disconnect->min.x + 4, disconnect->centre().y), Rgb{185, 28, 28}))
        << to_string(shot.image.at(disconnect->min.x + 4, disconnect->centre().y));
    const WidgetRecord* rtt = shot.find("RTT: 42 ms | 30 FPS");
    ASSERT_NE(rtt, nullptr);
    EXPECT_TRUE(close_to(shot.image.at(rtt->min.x - 5, rtt->centre().y), palette::SUCCESS_FILL))
        << to_string(shot.image.at(rtt->min.x - 5, rtt->centre().y));

    // The elevation banner's fill under the toolbar.
    const Rgb banner = shot.image.at(canvas_w / 2, panels.toolbar.max.y + 3);
    EXPECT_TRUE(close_to(banner, Rgb{43, 33, 11})) << to_string(banner);

    // The drawer: its button and a card per transfer on the inner box fill.
    const WidgetRecord* send = shot.find("Send File...");
    ASSERT_NE(send, nullptr);
    EXPECT_GT(send->min.x, canvas_w);
    EXPECT_TRUE(close_to(shot.image.at(send->min.x + 4, send->centre().y), Rgb{15, 157, 138}))
        << to_string(shot.image.at(send->min.x + 4, send->centre().y));
    for (const char* line : {"512 / 1024 bytes", "Completed (SHA-256 verified)", "Failed: file transfer channel closed"}) {
        const WidgetRecord* w = shot.find(line);
        ASSERT_NE(w, nullptr) << line;
        const Rgb fill = shot.image.at(w->min.x - 5, w->centre().y);
        EXPECT_TRUE(close_to(fill, palette::INNER_BOX_FILL)) << line << " " << to_string(fill);
    }
}

TEST(ViewerScreenshot, OneToOneFrameWithCollapsedToolbar) {
    test::ViewerWindow w(AccessMode::ViewOnly);
    w.app.scale_to_fit = false;
    w.app.toolbar_expanded = false;
    test::publish_synthetic_frame(*w.viewer.handle.screen, FRAME_W, FRAME_H);
    Panels panels;
    const Shot shot = shoot("viewer_one_to_one_collapsed", w, panels);
    SKIP_WITHOUT_WINDOW(shot);

    const WidgetRecord* frame = shot.find("remote frame");
    ASSERT_NE(frame, nullptr);
    EXPECT_NEAR(frame->max.x - frame->min.x, FRAME_W, 0.01);
    EXPECT_NEAR(frame->max.y - frame->min.y, FRAME_H, 0.01);
    EXPECT_GE(frame->min.y, panels.toolbar.max.y);
    expect_frame_in(shot, *frame);
    const Rgb beside = shot.image.at(frame->max.x + 20, frame->centre().y);
    EXPECT_TRUE(close_to(beside, dark_theme().panel_fill)) << to_string(beside);

    EXPECT_NE(shot.find("\xE2\x96\xBC Toolbar"), nullptr);
    EXPECT_NE(shot.find("View-Only"), nullptr);
    EXPECT_EQ(shot.find("Shortcuts"), nullptr);
}

TEST(ViewerScreenshot, PlaceholderBeforeTheFirstFrame) {
    test::ViewerWindow w;
    Panels panels;
    const Shot shot = shoot("viewer_waiting", w, panels);
    SKIP_WITHOUT_WINDOW(shot);
    const WidgetRecord* label = shot.find("Waiting for remote screen frame...");
    ASSERT_NE(label, nullptr);
    const float canvas_mid = (panels.toolbar.max.y + VIEWER_INNER_HEIGHT) / 2;
    EXPECT_NEAR(label->centre().x, VIEWER_INNER_WIDTH / 2, 1);
    EXPECT_NEAR(label->centre().y, canvas_mid, 20);
    EXPECT_EQ(shot.find("remote frame"), nullptr);
}

// Some pixel in the box from x0 to x1 and y0 to y1 is text (bright against
// the toolbar's dark fills).
bool text_in(const Shot& shot, float x0, float x1, float y0, float y1) {
    for (float y = y0; y <= y1; y += 0.5f)
        for (float x = x0; x <= x1; x += 0.5f) {
            const Rgb c = shot.image.at(x, y);
            if (std::max({c.r, c.g, c.b}) > 120) return true;
        }
    return false;
}

TEST(ViewerScreenshot, EveryToolbarLabelEndsOnScreenAtEveryWidth) {
    for (const float width : {820.0f, 1024.0f, 1180.0f}) {
        for (const bool sending : {false, true}) {
            SCOPED_TRACE(testing::Message() << width << (sending ? ", sending" : ""));
            test::ViewerWindow w;
            w.status.rtt_ms = 42;
            w.status.monitors = {MonitorInfo{1, "\\\\.\\DISPLAY1", 0, 0, 1920, 1080, 100, true}};
            w.app.fps = 30;
            test::publish_synthetic_frame(*w.viewer.handle.screen, FRAME_W, FRAME_H);
            if (sending) {
                std::lock_guard lk(w.viewer.handle.hub->mu);
                w.viewer.handle.hub->state.transfers.push_back(
                    {"big.iso", TransferStatus::in_progress(), 1, 512, 1024, TransferDirection::Outgoing});
            }
            // Opened at that width on the viewer screen, as if resized there.
            w.app.viewer_screen = true;
            WindowSettings settings = test::viewer_window_settings();
            settings.inner_width = width;
            Panels panels;
            const Shot shot = test::take_screenshot(
                fmt::format("viewer_toolbar_{}{}", width, sending ? "_sending" : ""), settings, 4,
                [&](WindowContext& ctx) {
                    w.update(ctx);
                    panels = {test::panel_rect("viewer_toolbar"), test::panel_rect("viewer_canvas")};
                });
            SKIP_WITHOUT_WINDOW(shot);
            EXPECT_EQ(shot.image.width, width * shot.image.scale);
            const WidgetRecord* rtt = shot.find("RTT: 42 ms | 30 FPS");
            ASSERT_NE(rtt, nullptr);
            // The last 6 points of each label show text, left of the round-trip
            // badge (its frame 9 points left of its text). Buttons keep 10
            // points of padding after their captions.
            const struct {
                std::string label;
                float end_padding;
            } labels[] = {
                {"Remote: 123 456 789", 0},      {"Full Control", 0},    {"\\\\.\\DISPLAY1 (1920x1080)", 0},
                {"Quality: Balanced", 0},        {"Scale: Fit", 10},     {"Shortcuts", 10},
                {"Clipboard", 0},                {sending ? "Files (1)##files" : "Files##files", 0},
            };
            for (const auto& l : labels) {
                const WidgetRecord* r = shot.find(l.label);
                ASSERT_NE(r, nullptr) << l.label;
                const float end = r->max.x - l.end_padding;
                EXPECT_LE(r->max.x, rtt->min.x - 9) << l.label;
                EXPECT_LE(r->max.y, panels.toolbar.max.y) << l.label;
                EXPECT_TRUE(text_in(shot, end - 6, end - 0.5f, r->min.y, r->max.y)) << l.label << " is cut";
            }
        }
    }
}

// Some pixel of the widget's last line (its bottom `line` points) is close to `colour`.
bool last_line_shows(const Shot& shot, const WidgetRecord& w, float line, Rgb colour, int tolerance) {
    for (float y = w.max.y - line; y <= w.max.y; y += 0.5f)
        for (float x = w.min.x; x <= w.max.x; x += 0.5f)
            if (close_to(shot.image.at(x, y), colour, tolerance)) return true;
    return false;
}

TEST(ViewerScreenshot, WiderDrawerWithAnUnsentFileAndALongReason) {
    test::ViewerWindow w;
    w.app.file_drawer_open = true;
    w.app.file_drawer_width = 420;  // as dragged
    const std::string reason =
        "file I/O error: Permission denied (os error 13) while reading /home/someone/Documents/Quarterly reports "
        "2026/board-meeting-minutes-final-version-three.docx, which the sender could not open";
    {
        std::lock_guard lk(w.viewer.handle.hub->mu);
        w.viewer.handle.hub->state.transfers.push_back(
            {"minutes.docx", TransferStatus::failed(reason), 1, 0, 4096, TransferDirection::Outgoing});
    }
    w.shared([&](AppUiState& s) {
        note_unsent_file(s, w.viewer.handle.hub,
                         UnsentFile{"holiday photos", "invalid file: /home/someone/holiday photos is not a regular file",
                                    std::pair(TransferDirection::Outgoing, uint64_t{1})});
    });
    Panels panels;
    const Shot shot = shoot("viewer_drawer_wide_unsent", w, panels);
    SKIP_WITHOUT_WINDOW(shot);

    // The drawer's card fill starts 420 from the right edge; the canvas ends there.
    const float left = VIEWER_INNER_WIDTH - 420;
    EXPECT_EQ(panels.canvas.max.x, left);
    const float y = VIEWER_INNER_HEIGHT - 20;
    EXPECT_TRUE(close_to(shot.image.at(left + 4, y), palette::CARD_FILL)) << to_string(shot.image.at(left + 4, y));
    EXPECT_TRUE(close_to(shot.image.at(left - 4, y), dark_theme().panel_fill)) << to_string(shot.image.at(left - 4, y));

    // The unsent file's card on top, its reason in the error colour on the card.
    const WidgetRecord* unsent = shot.find("\xE2\x86\x91 Send: holiday photos");
    const WidgetRecord* row = shot.find("\xE2\x86\x91 Send: minutes.docx");
    ASSERT_NE(unsent, nullptr);
    ASSERT_NE(row, nullptr);
    EXPECT_LT(unsent->min.y, row->min.y);
    const WidgetRecord* unsent_reason = shot.find("Failed: invalid file: /home/someone/holiday photos is not a regular file");
    ASSERT_NE(unsent_reason, nullptr);
    EXPECT_TRUE(last_line_shows(shot, *unsent_reason, DEFAULT_TEXT_SIZE, palette::ERROR_TEXT, 40));
    EXPECT_TRUE(close_to(shot.image.at(unsent_reason->min.x - 5, unsent_reason->centre().y), palette::INNER_BOX_FILL));

    // The long reason wraps inside its card, and its last words are drawn.
    const WidgetRecord* long_reason = shot.find("Failed: " + reason);
    ASSERT_NE(long_reason, nullptr);
    EXPECT_LE(long_reason->max.x, VIEWER_INNER_WIDTH - 24 + 0.5f);
    EXPECT_GT(long_reason->max.y - long_reason->min.y, 2.5f * DEFAULT_TEXT_SIZE);
    EXPECT_TRUE(last_line_shows(shot, *long_reason, DEFAULT_TEXT_SIZE, palette::ERROR_TEXT, 40));
}

}  // namespace
}  // namespace norva
