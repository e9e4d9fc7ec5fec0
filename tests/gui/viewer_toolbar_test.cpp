// The viewer toolbar, elevation banner and file drawer in the headless
// harness, laid out by the window's frame update: clicks through every
// control and the commands they send.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "gui/file_drawer.hpp"
#include "gui/harness.hpp"
#include "gui/send_file_button.hpp"
#include "gui/ui_tasks.hpp"
#include "gui/viewer_toolbar.hpp"
#include "gui/repaint.hpp"
#include "platform/storage_sys.hpp"
#include "platform/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "viewer_screen.hpp"
#include "viewer_test_support.hpp"

namespace norva {
namespace {

using Sent = std::vector<std::string>;
using test::ViewerScreen;

TEST(ViewerToolbar, EveryControlSendsItsCommandOrChangesItsSetting) {
    ViewerScreen s;
    // The header shows the peer id grouped by threes, the access mode and a round-trip badge that
    // has no measurement yet.
    EXPECT_TRUE(s.h.has("Remote: 123 456 789"));
    EXPECT_TRUE(s.h.has("Full Control"));
    EXPECT_TRUE(s.h.has("RTT: -- ms | 0 FPS"));
    // The host's monitor name is shown as it is, "##" and "%" included.
    EXPECT_TRUE(s.h.has("Main ## %s %n (2560x1440)"));

    // Monitor combo: each item, also the one already selected.
    s.open("##monitor_combo");
    // Choosing an item sends its monitor id and updates the selection. Choosing the item that is
    // already selected sends the command again.
    s.click("DISPLAY1 (1920x1080)");
    EXPECT_EQ(s.app.selected_monitor, 1u);
    s.open("##monitor_combo");
    s.click("DISPLAY1 (1920x1080)");
    s.open("##monitor_combo");
    s.click("Main ## %s %n (2560x1440)");
    EXPECT_EQ(s.viewer.sent(), (Sent{"monitor 1", "monitor 1", "monitor 2"}));
    EXPECT_EQ(s.app.selected_monitor, 2u);

    // Quality combo.
    EXPECT_TRUE(s.h.has("Quality: Balanced"));
    // Each pass opens the combo first, because a click on an item also closes it. Balanced is
    // chosen twice to show that a repeated choice still sends.
    for (const char* item : {"Fast (Low Latency)", "Sharp (Lossless)", "Balanced (WebP)", "Balanced (WebP)"}) {
        s.open("##quality_combo");
        s.click(item);
    }
    // The items map to preset numbers: Fast gives 0, Sharp gives 2 and Balanced gives 1.
    EXPECT_EQ(s.viewer.sent(), (Sent{"quality 0", "quality 2", "quality 1", "quality 1"}));
    EXPECT_EQ(s.app.quality, QualityPreset::Balanced);

    // Scale flips between fit and 1:1 and sends nothing.
    s.click("Scale: Fit");
    // The button's label names the current mode, so after this click it reads "Scale: 1:1".
    EXPECT_FALSE(s.app.scale_to_fit);
    s.click("Scale: 1:1");
    EXPECT_TRUE(s.app.scale_to_fit);

    // The shortcuts menu, each item in its order.
    const std::pair<const char*, Sent> shortcuts[] = {
        {"Win + L (Lock Screen)", {"down Meta", "down Raw{0x4c,0}", "up Raw{0x4c,0}", "up Meta"}},
        {"Alt + Tab", {"down Alt", "down Tab", "up Tab", "up Alt"}},
        {"Ctrl + Shift + Esc (Task Manager)",
         {"down Ctrl", "down Shift", "down Escape", "up Escape", "up Shift", "up Ctrl"}},
        {"Ctrl + Alt + Del (Info)", {}},
        {"Refresh Keyframe", {"keyframe"}},
        {"Release Stuck Modifiers", {"release all"}},
    };
    // A shortcut presses its modifiers, then the key, and releases them in reverse order. Ctrl +
    // Alt + Del sends nothing and opens a notice instead, which is checked after the loop.
    for (const auto& [item, expected] : shortcuts) {
        s.open("Shortcuts");
        s.click(item);
        EXPECT_EQ(s.viewer.sent(), expected) << item;
        // An extra frame is drawn after the click so the closed menu is no longer in the record.
        s.h.frame(s.draw);
        EXPECT_FALSE(s.h.has(item)) << item << ": the menu closes";
    }
    EXPECT_TRUE(s.app.sas_notice_open);

    // Clipboard synchronisation is the session's flag.
    s.click("Clipboard");
    // The button flips the session's shared atomic flag and sends no command.
    EXPECT_FALSE(s.viewer.handle.clipboard_sync->load());
    s.click("Clipboard");
    EXPECT_TRUE(s.viewer.handle.clipboard_sync->load());

    // Files opens and closes the drawer.
    s.click("Files");
    EXPECT_TRUE(s.app.file_drawer_open);
    s.click("Files");
    EXPECT_FALSE(s.app.file_drawer_open);

    s.click("Disconnect");
    // The reason text travels inside the command.
    EXPECT_EQ(s.viewer.sent(), (Sent{"disconnect user disconnected"}));
}

TEST(ViewerToolbar, CollapsedShowsOnlyWhoWhatAndTheRightEnd) {
    ViewerScreen s;
    // Clicks the collapse control by its literal label.
    s.click("\xE2\x96\xB2");
    EXPECT_FALSE(s.app.toolbar_expanded);
    // A frame is needed before the collapsed layout can be checked.
    s.h.frame(s.draw);
    for (const char* shown : {"\xE2\x96\xBC Toolbar", "Remote: 123 456 789", "Full Control", "RTT: -- ms | 0 FPS",
                              "Disconnect"})
        EXPECT_TRUE(s.h.has(shown)) << shown;
    // The combos are looked up by their hidden "##" ids, which exist only while they are drawn.
    for (const char* hidden : {"##monitor_combo", "##quality_combo", "Scale: Fit", "Shortcuts", "Clipboard", "Files"})
        EXPECT_FALSE(s.h.has(hidden)) << hidden;
    s.click("Disconnect");
    EXPECT_EQ(s.viewer.sent(), (Sent{"disconnect user disconnected"}));
    s.click("\xE2\x96\xBC Toolbar");
    EXPECT_TRUE(s.app.toolbar_expanded);
}

TEST(ViewerToolbar, TheRightEndIsWholeAtTheRightEdgeAtEveryWidth) {
    // The three widths used are the window's smallest width, 1024 and its default width.
    for (const float width : {820.0f, 1024.0f, 1180.0f}) {
        SCOPED_TRACE(width);
        ViewerScreen s;
        // With these values the badge reads "RTT: 150 ms | 60 FPS", the text that is searched for
        // below.
        s.status.rtt_ms = 150;
        s.app.fps = 60;
        ImGui::GetIO().DisplaySize = ImVec2(width, VIEWER_INNER_HEIGHT);
        s.h.frames(3, s.draw);
        const WidgetRecord disconnect = s.h.find("Disconnect");
        const WidgetRecord badge = s.h.find("RTT: 150 ms | 60 FPS");
        EXPECT_GE(badge.min.x, 0);
        // The badge must end strictly before Disconnect begins, so the two never overlap.
        EXPECT_LT(badge.max.x, disconnect.min.x);
        EXPECT_LE(disconnect.max.x, width);
        // Disconnect must end no further than 20 pixels short of the window's width.
        EXPECT_GE(disconnect.max.x, width - 20) << "at the right edge, within the toolbar's margin";
        EXPECT_GE(disconnect.min.y, 0);
        EXPECT_LE(disconnect.max.y, test::panel_rect("viewer_toolbar").max.y);
        s.click("Disconnect");
        EXPECT_EQ(s.viewer.sent(), (Sent{"disconnect user disconnected"}));
    }
}

TEST(ViewerToolbar, EveryControlIsWholeLeftOfTheRightEndAtEveryWidth) {
    // The monitor's name as the host's system gives it: at the window's
    // smallest width, at 1024 and at its default width, without a send
    // running and with one.
    for (const float width : {820.0f, 1024.0f, 1180.0f}) {
        ViewerScreen s;
        // The monitor's name is kept as the host's system reports it, backslashes included.
        s.status.monitors = {MonitorInfo{1, "\\\\.\\DISPLAY1", 0, 0, 1920, 1080, 100, true}};
        s.app.selected_monitor = 1;
        s.status.rtt_ms = 150;
        s.app.fps = 60;
        ImGui::GetIO().DisplaySize = ImVec2(width, VIEWER_INNER_HEIGHT);
        // Each width is checked twice in the same screen. The second pass adds an outgoing
        // transfer, which changes the Files label to "Files (1)".
        for (const bool sending : {false, true}) {
            SCOPED_TRACE(testing::Message() << width << (sending ? ", sending" : ""));
            if (sending) {
                // The hub's state is written under its mutex, which is the lock guarding what the
                // drawer reads.
                std::lock_guard lk(s.viewer.handle.hub->mu);
                s.viewer.handle.hub->state.transfers.push_back(
                    {"big.iso", TransferStatus::in_progress(), 1, 512, 1024, TransferDirection::Outgoing});
            }
            s.h.frames(3, s.draw);
            const WidgetRecord toolbar = test::panel_rect("viewer_toolbar");
            // The round-trip badge's frame (margin 9 around its text) begins the right end.
            const float right_end = s.h.find("RTT: 150 ms | 60 FPS").min.x - 9;
            const std::string files = sending ? "Files (1)" : "Files";
            for (const std::string control : {"\xE2\x96\xB2", "Remote: 123 456 789", "Full Control", "##monitor_combo",
                                              "##quality_combo", "Scale: Fit", "Shortcuts", "Clipboard", files.c_str()}) {
                const WidgetRecord w = s.h.find(control);
                EXPECT_GE(w.min.x, 0) << control;
                EXPECT_LE(w.max.x, right_end) << control;
                EXPECT_GE(w.min.y, toolbar.min.y) << control;
                EXPECT_LE(w.max.y, toolbar.max.y) << control;
            }
            // The combo boxes' texts are whole inside their boxes.
            for (const auto& [combo, shown] : {std::pair{"##monitor_combo", "\\\\.\\DISPLAY1 (1920x1080)"},
                                               std::pair{"##quality_combo", "Quality: Balanced"}}) {
                const WidgetRecord box = s.h.find(combo), text = s.h.find(shown);
                EXPECT_GE(text.min.x, box.min.x) << shown;
                // The combo's arrow button is one frame height wide at the box's right. Each text
                // must end before it.
                EXPECT_LE(text.max.x, box.max.x - ImGui::GetFrameHeight()) << shown << ": left of the arrow";
            }
            // The canvas begins under the toolbar, whatever its height.
            EXPECT_EQ(test::panel_rect("viewer_canvas").min.y, toolbar.max.y);
        }
        // One click reaches each.
        s.click("Files (1)");
        EXPECT_TRUE(s.app.file_drawer_open);
        s.click("Scale: Fit");
        EXPECT_FALSE(s.app.scale_to_fit);
        s.click("Clipboard");
        EXPECT_FALSE(s.viewer.handle.clipboard_sync->load());
        s.open("Shortcuts");
        s.click("Refresh Keyframe");
        EXPECT_EQ(s.viewer.sent(), (Sent{"keyframe"}));
    }
}

TEST(ViewerToolbar, NoMonitorsNoComboAndAnUnknownSelectionShowsItsId) {
    // A view-only session shows "View-Only" in place of "Full Control".
    ViewerScreen s(AccessMode::ViewOnly);
    EXPECT_TRUE(s.h.has("View-Only"));
    // The selected id 7 does not match any reported monitor, so the combo falls back to showing
    // "Monitor 7".
    s.app.selected_monitor = 7;
    s.h.frame(s.draw);
    EXPECT_TRUE(s.h.has("Monitor 7"));
    s.status.monitors.clear();
    s.h.frame(s.draw);
    // With an empty monitor list the monitor combo is not drawn, but the other controls still are.
    EXPECT_FALSE(s.h.has("##monitor_combo"));
    EXPECT_TRUE(s.h.has("##quality_combo"));
    EXPECT_TRUE(s.h.has("Shortcuts"));
}

TEST(ViewerToolbar, RoundTripBadgeColoursByThreshold) {
    struct Case {
        std::optional<uint64_t> rtt;
        const char* text;
        Rgb colour;
    };
    // The thresholds are: no measurement is muted and shows "-- ms"; below 50 is success; 50 to
    // 149 is warning; 150 and above is error. The values at each edge are included.
    const Case cases[] = {
        {std::nullopt, "-- ms", palette::MUTED_TEXT}, {0, "0 ms", palette::SUCCESS_TEXT},
        {49, "49 ms", palette::SUCCESS_TEXT},         {50, "50 ms", palette::WARNING_TEXT},
        {149, "149 ms", palette::WARNING_TEXT},       {150, "150 ms", palette::ERROR_TEXT},
    };
    for (const Case& c : cases) {
        const RttLook look = rtt_look(c.rtt);
        EXPECT_EQ(look.text, c.text);
        EXPECT_EQ(look.text_colour, c.colour) << c.text;
    }
    ViewerScreen s;
    s.status.rtt_ms = 42;
    s.app.fps = 30;
    s.h.frame(s.draw);
    EXPECT_TRUE(s.h.has("RTT: 42 ms | 30 FPS"));
}

TEST(ElevationBanner, ShowsTheNoticeAsTextAndDismissSendsOncePerClick) {
    ViewerScreen s;
    // The "##" and "%s" in the detail must appear as typed, not be read as an id separator or a
    // format.
    s.status.elevation_detail = "input to an elevated window is blocked ## %s";
    s.h.frames(2, s.draw);
    // Across the window under the toolbar, the canvas under it.
    const WidgetRecord banner = test::panel_rect("elevation_warning_banner");
    // The banner spans the whole inner width.
    EXPECT_EQ(banner.min.x, 0);
    EXPECT_EQ(banner.max.x, VIEWER_INNER_WIDTH);
    EXPECT_EQ(banner.min.y, test::panel_rect("viewer_toolbar").max.y);
    EXPECT_EQ(test::panel_rect("viewer_canvas").min.y, banner.max.y);
    // The banner's text is a fixed prefix, then the detail, then a fixed hint about the host.
    EXPECT_TRUE(s.h.has("\xE2\x9A\xA0 input to an elevated window is blocked ## %s \xE2\x80\x94 Install Background "
                        "Service on the Host PC for UAC/Admin control."));
    s.click("Dismiss");
    EXPECT_EQ(s.viewer.sent(), (Sent{"dismiss elevation"}));
    // sent() drains the queue, so the second click is checked on its own and must send exactly one
    // command again.
    s.click("Dismiss");
    EXPECT_EQ(s.viewer.sent(), (Sent{"dismiss elevation"}));
}

TEST(FileDrawer, TransfersNewestFirstWithTheirProgressAndStatus) {
    ViewerScreen s;
    s.app.file_drawer_open = true;
    s.h.frame(s.draw);
    // With no transfers the drawer shows a placeholder line.
    EXPECT_TRUE(s.h.has("No file transfers yet"));
    // At the right edge under the toolbar, 290 wide; the canvas keeps the rest.
    const WidgetRecord drawer = test::panel_rect("viewer_file_drawer");
    EXPECT_EQ(drawer.max.x, VIEWER_INNER_WIDTH);
    // 290 is the drawer's width when it has not been resized.
    EXPECT_EQ(drawer.max.x - drawer.min.x, 290);
    EXPECT_EQ(drawer.min.y, test::panel_rect("viewer_toolbar").max.y);
    EXPECT_EQ(drawer.max.y, VIEWER_INNER_HEIGHT);
    EXPECT_EQ(test::panel_rect("viewer_canvas").max.x, drawer.min.x);
    EXPECT_TRUE(s.h.has("Files"));
    {
        std::lock_guard lk(s.viewer.handle.hub->mu);
        auto& list = s.viewer.handle.hub->state.transfers;
        // The fourth and fifth fields are the bytes done and the total, which is how "512 / 1024
        // bytes" appears below.
        list.push_back({"report.pdf", TransferStatus::completed(), 1, 1024, 1024, TransferDirection::Outgoing});
        list.push_back({"photo ## %s.jpg", TransferStatus::failed("disk full"), 2, 10, 4096, TransferDirection::Incoming});
        list.push_back({"big.iso", TransferStatus::in_progress(), 3, 512, 1024, TransferDirection::Outgoing});
        // A transfer with a total of zero bytes is included on purpose; its fraction is checked
        // below.
        list.push_back({"empty.txt", TransferStatus::in_progress(), 4, 0, 0, TransferDirection::Incoming});
    }
    s.h.frames(2, s.draw);
    EXPECT_TRUE(s.h.has("Files (4)"));
    EXPECT_FALSE(s.h.has("No file transfers yet"));
    // The titles are listed in the reverse of their push order. Each must sit lower on the screen
    // than the one before it.
    const char* titles[] = {"\xE2\x86\x93 Recv: empty.txt", "\xE2\x86\x91 Send: big.iso",
                            "\xE2\x86\x93 Recv: photo ## %s.jpg", "\xE2\x86\x91 Send: report.pdf"};
    float last_y = -1;
    for (const char* t : titles) {
        const WidgetRecord w = s.h.find(t);
        EXPECT_GT(w.min.y, last_y) << t << " comes after the newer transfers";
        last_y = w.min.y;
    }
    for (const char* line : {"512 / 1024 bytes", "0 / 0 bytes", "Completed (SHA-256 verified)", "Failed: disk full"})
        EXPECT_TRUE(s.h.has(line)) << line;

    // A total of zero counts as complete, and bytes beyond the total are clamped to 1.
    EXPECT_FLOAT_EQ(transfer_fraction(0, 0), 1.0f);
    EXPECT_FLOAT_EQ(transfer_fraction(512, 1024), 0.5f);
    EXPECT_FLOAT_EQ(transfer_fraction(2048, 1024), 1.0f);

    // "Send File..." starts a pick for the viewer side.
    s.click("Send File...");
    // The click starts an asynchronous pick and records that its result belongs to the viewer.
    EXPECT_TRUE(s.app.file_pick_rx.has_value());
    EXPECT_EQ(s.app.pick_purpose, FilePickPurpose::Viewer);
}

// The first text or widget of the last frame whose label starts with `prefix`.
std::optional<WidgetRecord> drawer_label_starting(const test::Harness& h, std::string_view prefix) {
    // The registry is searched in its own order, so the first matching record wins; nullopt is
    // returned when no label matches.
    for (const WidgetRecord& w : h.registry().widgets())
        if (w.label.starts_with(prefix)) return w;
    return std::nullopt;
}

TEST(FileDrawer, DraggingItsLeftEdgeResizesItWithinItsBounds) {
    // The drawer hangs from the right edge and follows its left edge; it is
    // at least 96 wide and leaves the canvas 96, but keeps 96 in a window
    // too narrow for both.
    const struct {
        // Each case gives the start width, the pointer's horizontal move, the window's width and
        // the expected width.
        float start, dx, window, width;
    } cases[] = {
        {290, -100, 1180, 390}, {290, 150, 1180, 140},  {290, 194, 1180, 96}, {290, 500, 1180, 96},
        {290, -794, 1180, 1084}, {290, -5000, 1180, 1084}, {290, 0, 150, 96},  {290, NAN, 1180, 96},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(dragged_drawer_width(c.start, c.dx, c.window), c.width) << c.start << " " << c.dx << " " << c.window;

    ViewerScreen s;
    s.app.file_drawer_open = true;
    s.h.frames(2, s.draw);
    const WidgetRecord drawer = test::panel_rect("viewer_file_drawer");
    const WidgetRecord grip = s.h.find("##drawer_grip");
    // The grip lies along the drawer's left edge and reaches its bottom, so its centre is a point
    // on that edge.
    EXPECT_EQ(grip.min.x, drawer.min.x);
    EXPECT_EQ(grip.max.y, drawer.max.y);
    const ImVec2 at = grip.centre();
    test::Pointer p{s.h, s.draw};
    p.move(at);
    // The button is held down from here on, so every following move drags the grip.
    p.button(true);
    // Dragged left by 100 it is 100 wider, and the canvas 100 narrower.
    p.move(ImVec2(at.x - 100, at.y));
    s.h.frame(s.draw);
    EXPECT_FLOAT_EQ(s.app.file_drawer_width, 390);
    WidgetRecord now = test::panel_rect("viewer_file_drawer");
    EXPECT_EQ(now.max.x - now.min.x, 390);
    EXPECT_EQ(now.max.x, VIEWER_INNER_WIDTH);
    EXPECT_EQ(test::panel_rect("viewer_canvas").max.x, now.min.x);
    // Past either bound it stops there; back inside it follows again.
    p.move(ImVec2(-50, at.y));
    // The pointer is beyond the window's left edge, so the width stops at the canvas's minimum of
    // 96.
    EXPECT_FLOAT_EQ(s.app.file_drawer_width, VIEWER_INNER_WIDTH - 96);
    p.move(ImVec2(VIEWER_INNER_WIDTH + 50, at.y));
    // The pointer is past the right edge, so the width stops at the drawer's minimum of 96.
    EXPECT_FLOAT_EQ(s.app.file_drawer_width, 96);
    p.move(ImVec2(at.x - 10, at.y));
    // Back inside the bounds, the width follows the pointer again: 10 to the left of the start
    // gives 290 + 10 = 300.
    EXPECT_FLOAT_EQ(s.app.file_drawer_width, 300);
    p.button(false);
    s.h.frames(2, s.draw);
    now = test::panel_rect("viewer_file_drawer");
    EXPECT_EQ(now.max.x - now.min.x, 300);
    // Released, the pointer no longer drags it.
    p.move(ImVec2(at.x - 200, at.y));
    // The drag ended when the button was released, so the stored width stays at 300.
    EXPECT_FLOAT_EQ(s.app.file_drawer_width, 300);
}

TEST(FileDrawer, ALongFailureReasonIsShownWholeInsideItsCard) {
    ViewerScreen s;
    s.app.file_drawer_open = true;
    const std::string reason =
        "file I/O error: Permission denied (os error 13) while reading /home/someone/Documents/Quarterly reports "
        "2026/board-meeting-minutes-final-version-three.docx";
    {
        std::lock_guard lk(s.viewer.handle.hub->mu);
        s.viewer.handle.hub->state.transfers.push_back(
            {"minutes.docx", TransferStatus::failed(reason), 1, 0, 4096, TransferDirection::Incoming});
    }
    // The long reason is checked at both the default width and the minimum width.
    for (float width : {DRAWER_DEFAULT_WIDTH, DRAWER_MIN_WIDTH}) {
        s.app.file_drawer_width = width;
        s.h.frames(2, s.draw);
        const WidgetRecord drawer = test::panel_rect("viewer_file_drawer");
        const WidgetRecord line = s.h.find("Failed: " + reason);
        // Within the card (drawer margin 14, card margin 10), on several lines.
        EXPECT_LE(line.max.x, drawer.max.x - 24 + 0.5f) << width;
        EXPECT_GE(line.min.x, drawer.min.x + 24 - 0.5f) << width;
        // A height of more than two and a half text heights shows the reason has wrapped onto
        // several lines.
        EXPECT_GT(line.max.y - line.min.y, 2.5f * DEFAULT_TEXT_SIZE) << width;
    }
}

TEST(FileDrawer, CardsAreNewestFirstWithUnsentFilesWhereTheyFailed) {
    using Kind = DrawerCard::Kind;
    // The third field is the id that the unsent files' anchors refer to.
    const std::vector<TransferEntry> rows = {
        {"a", TransferStatus::completed(), 1, 1, 1, TransferDirection::Outgoing},
        {"b", TransferStatus::in_progress(), 2, 0, 1, TransferDirection::Incoming},
        {"c", TransferStatus::in_progress(), 3, 0, 1, TransferDirection::Outgoing},
    };
    auto after = [](TransferDirection d, uint64_t id) { return std::optional(std::pair(d, id)); };
    // Each unsent file names the row it failed after, by direction and id, or nothing.
    const std::vector<UnsentFile> unsent = {
        {"u0", "r", std::nullopt},                             // the list was empty
        {"u1", "r", after(TransferDirection::Outgoing, 1)},
        {"u2", "r", after(TransferDirection::Outgoing, 3)},
        {"u3", "r", after(TransferDirection::Outgoing, 3)},
        {"u4", "r", after(TransferDirection::Incoming, 99)},  // its row is gone
        {"u5", "r", after(TransferDirection::Incoming, 1)},   // same id, other direction: gone too
    };
    // The cards as names: "u3" an unsent file, "c" a row.
    auto names = [&](const std::vector<DrawerCard>& cards) {
        std::vector<std::string> out;
        for (const DrawerCard& c : cards)
            out.push_back(c.kind == Kind::Row ? rows.at(c.index).filename : unsent.at(c.index).filename);
        return out;
    };
    // Rows come newest first: c, b, a. Each unsent file sits just above its row, newest first
    // among files with the same row, so u3 and u2 come before c. Files whose row is missing, or
    // that have no row at all, go last, newest first.
    EXPECT_EQ(names(drawer_cards(rows, unsent)), (Sent{"u3", "u2", "c", "b", "u1", "a", "u5", "u4", "u0"}));
    // Empty inputs give no cards.
    EXPECT_TRUE(drawer_cards({}, {}).empty());
}

TEST(FileDrawer, ASendThatFailsBeforeItStartsShowsOnBothScreensWithTheFilesName) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "photos");
    // The folder's failure reason names its full path, so the expected text is built from the
    // temporary directory.
    const std::string folder_reason =
        fmt::format("invalid file: {} is not a regular file", sys::path_to_utf8(dir / "photos"));
    ViewerScreen s;
    auto& hub = s.viewer.handle.hub;
    {
        std::lock_guard lk(hub->mu);
        hub->state.transfers.push_back({"earlier.txt", TransferStatus::completed(), 7, 1, 1, TransferDirection::Outgoing});
    }
    // Dropped on the viewer screen, a file that is gone and a folder; the
    // user shuts the drawer before the sends fail.
    s.h.ctx().dropped_files = {sys::path_to_utf8(dir / "gone.txt"), sys::path_to_utf8(dir / "photos")};
    // This frame reads the dropped paths and queues one send command per path.
    s.h.frame(s.draw);
    std::vector<UiCommand> commands = s.sent();
    ASSERT_EQ(commands.size(), 2u);
    // The drawer is closed before the sends run, so reopening it has to come from the failures
    // themselves.
    s.app.file_drawer_open = false;
    s.h.frames(2, s.draw);
    rt::Runtime runtime(2);
    auto repaint = std::make_shared<WindowRepaint>();
    // Each send runs to completion on the runtime, and both fail before any transfer starts.
    for (auto& c : commands)
        runtime.block_on(send_viewer_file_task(std::get<ui_cmd::SendViewerFile>(c).path, hub,
                                               s.viewer.handle.file_sender, s.app.shared, repaint));
    // Each failure asks for one immediate repaint.
    EXPECT_EQ(repaint->immediate_count(), 2u);

    // The drawer opens with both at the top, newest first, each with its
    // name and its reason; the transfer list itself has no row for them.
    s.h.frames(2, s.draw);
    EXPECT_TRUE(s.app.file_drawer_open);
    const float photos = s.h.find("\xE2\x86\x91 Send: photos").min.y;
    const float gone = s.h.find("\xE2\x86\x91 Send: gone.txt").min.y;
    const float earlier = s.h.find("\xE2\x86\x91 Send: earlier.txt").min.y;
    // The folder was dropped second, so its card is newer and sits above the missing file's card.
    EXPECT_LT(photos, gone);
    EXPECT_LT(gone, earlier);
    EXPECT_TRUE(s.h.has("Failed: " + folder_reason));
    // Only the prefix of the missing file's reason is matched, because the rest is the system's
    // error text.
    const auto missing = drawer_label_starting(s.h, "Failed: file I/O error: ");
    ASSERT_TRUE(missing.has_value());
    // The reason lies between its own title and the next card's title, so it is inside the card
    // for gone.txt.
    EXPECT_GT(missing->min.y, gone);
    EXPECT_LT(missing->min.y, earlier);
    // The failed sends exist only as unsent cards; the hub's transfer list still holds just the
    // earlier row.
    EXPECT_EQ(transfer_list_snapshot(*hub).size(), 1u);
    // Each failure opens the drawer once.
    s.app.file_drawer_open = false;
    s.h.frames(2, s.draw);
    EXPECT_FALSE(s.app.file_drawer_open);

    // After the session, the main screen's banner names the file too.
    s.shared([](AppUiState& st) { st.viewer.reset(); });
    s.h.frames(3, s.draw);
    EXPECT_TRUE(s.h.has("Send failed: photos: " + folder_reason));
}

TEST(FileDrawer, SendFileSaysSoWhereThereIsNoFileDialog) {
    ViewerScreen s;
    s.app.file_drawer_open = true;
    // An empty file_dialog stands for a system without a file dialog.
    s.app.file_dialog = {};
    s.click("Send File...");
    s.h.frame(s.draw);
    // No pick is started; a note saying so is shown instead.
    EXPECT_FALSE(s.app.file_pick_rx.has_value());
    EXPECT_TRUE(s.h.has(NO_FILE_DIALOG_TEXT));
    // A click elsewhere closes the note.
    test::Pointer p{s.h, s.draw};
    // The click lands on the canvas, outside the note.
    p.click(test::panel_rect("viewer_canvas").centre());
    s.h.frame(s.draw);
    EXPECT_FALSE(s.h.has(NO_FILE_DIALOG_TEXT));
}

}  // namespace
}  // namespace norva
