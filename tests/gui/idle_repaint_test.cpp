// A window left alone stops drawing: in every state a user leaves it in, the
// layout settles within a few frames and then no repaint is asked for but the
// delayed ones the state itself wants (a caret, the approval buttons' arming,
// "Copied!").
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gui/harness.hpp"
#include "support/watchdog.hpp"
#include "viewer_screen.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using test::Harness;

// Frames the window may draw by itself before it has settled.
constexpr int SETTLE_FRAMES = 4;

// The window on either screen, its repaints on the test's clock.
struct IdleWindow : test::ViewerWindow {
    Harness h;
    Harness::Draw draw = [this](WindowContext& ctx) { update(ctx); };

    IdleWindow(bool viewer_screen, ImVec2 size) : h(size) {
        if (!viewer_screen) shared([](AppUiState& s) { s.viewer.reset(); });
        shared([](AppUiState& s) { s.status.relay_status = relay_status::Connected{}; });
        h.ctx().repaint = std::make_shared<WindowRepaint>([this] { return now; });
    }
    // Draws as the window does once something woke it: a frame, and another
    // as long as a repaint is due by now. Gives the frames drawn (at most 50).
    int draw_until_idle() {
        int n = 0;
        do {
            h.frame(draw);
            ++n;
        } while (h.repaint().take_due(now) && n < 50);
        return n;
    }
};

struct IdleCase {
    const char* name;
    bool viewer_screen;
    std::function<void(IdleWindow&)> set_up;
    // The delayed repaint the state asks for, from when it was set up.
    std::optional<std::chrono::milliseconds> delayed;
    // Whether it asks for it again once served (a caret keeps blinking).
    bool repeats = false;
};

void add_transfers(std::vector<IpcTransferEntry>& list) {
    list.push_back({1, TransferDirection::Incoming, "report.pdf", 1024, 1024, TransferStatus::completed()});
    list.push_back({2, TransferDirection::Outgoing, "photo.jpg", 10, 4096, TransferStatus::failed("disk full")});
    list.push_back({3, TransferDirection::Incoming, "big.iso", 512, 1024, TransferStatus::in_progress()});
}

const std::vector<IdleCase>& idle_cases() {
    static const std::vector<IdleCase> cases = {
        {"portable, online", false, [](IdleWindow&) {}, std::nullopt, false},
        {"relay failing, with the relay's banner and a status banner", false,
         [](IdleWindow& w) {
             w.shared([](AppUiState& s) {
                 s.status.relay_status = relay_status::Error{"failed to connect to the relay: Connection refused"};
                 s.banner = "Incoming session ended: connection reset by peer";
                 s.banner_kind = BannerKind::Error;
             });
         },
         std::nullopt, false},
        {"a banner taller than the window", false,
         [](IdleWindow& w) { w.shared([](AppUiState& s) { s.banner = std::string(8000, 'w') + " end"; }); },
         std::nullopt, false},
        {"service mode", false,
         [](IdleWindow& w) {
             w.shared([](AppUiState& s) {
                 s.service_connected = s.service_installed = true;
                 s.status.has_unattended_password = true;
             });
         },
         std::nullopt, false},
        {"an incoming session with its transfers", false,
         [](IdleWindow& w) {
             w.shared([](AppUiState& s) {
                 s.status.in_session = true;
                 s.status.active_viewer = PeerId{111222333};
                 add_transfers(s.status.host_transfers);
             });
         },
         std::nullopt, false},
        {"a pending approval", false,
         [](IdleWindow& w) {
             w.shared([](AppUiState& s) { s.status.pending_approval = IpcApprovalPrompt{7, PeerId{123456789}, Key32{}}; });
         },
         1000ms, false},
        {"typing a peer ID", false, [](IdleWindow& w) { w.h.type_into("##peer_id", "123", w.draw); }, 500ms, true},
        {"\"Copied!\"", false, [](IdleWindow& w) { w.h.click("Copy ID", w.draw); }, 2000ms, false},
        {"viewer, no new frame, drawer shut", true,
         [](IdleWindow& w) {
             w.status.monitors = {MonitorInfo{1, "DISPLAY1", 0, 0, 1920, 1080, 100, true}};
             w.status.rtt_ms = 42;
             test::publish_synthetic_frame(*w.viewer.handle.screen, 320, 200);
         },
         std::nullopt, false},
        {"viewer, no new frame, drawer open with transfers", true,
         [](IdleWindow& w) {
             w.app.file_drawer_open = true;
             test::publish_synthetic_frame(*w.viewer.handle.screen, 320, 200);
             std::lock_guard lk(w.viewer.handle.hub->mu);
             auto& list = w.viewer.handle.hub->state.transfers;
             list.push_back({"report.pdf", TransferStatus::completed(), 1, 1024, 1024, TransferDirection::Outgoing});
             list.push_back({"big.iso", TransferStatus::in_progress(), 2, 512, 1024, TransferDirection::Incoming});
         },
         std::nullopt, false},
        {"viewer with the elevation banner", true,
         [](IdleWindow& w) {
             w.status.elevation_detail = "input to an elevated window was blocked";
             test::publish_synthetic_frame(*w.viewer.handle.screen, 320, 200);
         },
         std::nullopt, false},
    };
    return cases;
}

TEST(IdleWindow, SettlesWithinAFewFramesAndThenAsksOnlyForItsDelayedRepaints) {
    for (const IdleCase& c : idle_cases()) {
        std::vector<ImVec2> sizes = {c.viewer_screen ? ImVec2(VIEWER_INNER_WIDTH, VIEWER_INNER_HEIGHT)
                                                     : ImVec2(MAIN_INNER_WIDTH, MAIN_INNER_HEIGHT),
                                     ImVec2(1200, 1100)};
        // The viewer at the window's smallest width, its toolbar in two rows.
        if (c.viewer_screen) sizes.push_back(ImVec2(820, 520));
        for (const ImVec2 size : sizes) {
            SCOPED_TRACE(testing::Message() << c.name << " at " << size.x << "x" << size.y);
            const test::Step step(fmt::format("the case {} at {}x{}", c.name, size.x, size.y));
            IdleWindow w(c.viewer_screen, size);
            EXPECT_LE(w.draw_until_idle(), SETTLE_FRAMES);
            c.set_up(w);
            const auto set_up_at = w.now;
            EXPECT_LE(w.draw_until_idle(), SETTLE_FRAMES);
            // A frame drawn now (the pointer moved over it) asks for none.
            w.h.frame(w.draw);
            EXPECT_FALSE(w.h.repaint().take_due(w.now));
            if (!c.delayed) {
                EXPECT_EQ(w.h.repaint().next_deadline(), std::nullopt);
                continue;
            }
            EXPECT_EQ(w.h.repaint().next_deadline(), set_up_at + *c.delayed);
            // The delayed repaint draws the window once more, and it settles again.
            w.advance(*c.delayed);
            EXPECT_TRUE(w.h.repaint().take_due(w.now));
            EXPECT_LE(w.draw_until_idle(), SETTLE_FRAMES);
            if (c.repeats) {
                EXPECT_EQ(w.h.repaint().next_deadline(), w.now + *c.delayed);
            } else {
                EXPECT_EQ(w.h.repaint().next_deadline(), std::nullopt);
            }
        }
    }
}

}  // namespace
}  // namespace norva
