// A window left alone stops drawing: in every state a user leaves it in, the
// layout settles within a few frames and then no repaint is asked for but the
// delayed ones the state itself wants (the approval buttons' arming,
// "Copied!", a caret's next blink).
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
        h.follow_clock([this] { return now; });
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
};

void add_transfers(std::vector<IpcTransferEntry>& list) {
    list.push_back({1, TransferDirection::Incoming, "report.pdf", 1024, 1024, TransferStatus::completed()});
    list.push_back({2, TransferDirection::Outgoing, "photo.jpg", 10, 4096, TransferStatus::failed("disk full")});
    list.push_back({3, TransferDirection::Incoming, "big.iso", 512, 1024, TransferStatus::in_progress()});
}

const std::vector<IdleCase>& idle_cases() {
    static const std::vector<IdleCase> cases = {
        {"portable, online", false, [](IdleWindow&) {}, std::nullopt},
        {"relay failing, with the relay's banner and a status banner", false,
         [](IdleWindow& w) {
             w.shared([](AppUiState& s) {
                 s.status.relay_status = relay_status::Error{"failed to connect to the relay: Connection refused"};
                 s.banner = "Incoming session ended: connection reset by peer";
                 s.banner_kind = BannerKind::Error;
             });
         },
         std::nullopt},
        {"a banner taller than the window", false,
         [](IdleWindow& w) { w.shared([](AppUiState& s) { s.banner = std::string(8000, 'w') + " end"; }); },
         std::nullopt},
        {"service mode", false,
         [](IdleWindow& w) {
             w.shared([](AppUiState& s) {
                 s.service_connected = s.service_installed = true;
                 s.status.has_unattended_password = true;
             });
         },
         std::nullopt},
        {"an incoming session with its transfers", false,
         [](IdleWindow& w) {
             w.shared([](AppUiState& s) {
                 s.status.in_session = true;
                 s.status.active_viewer = PeerId{111222333};
                 add_transfers(s.status.host_transfers);
             });
         },
         std::nullopt},
        {"a pending approval", false,
         [](IdleWindow& w) {
             w.shared([](AppUiState& s) { s.status.pending_approval = IpcApprovalPrompt{7, PeerId{123456789}, Key32{}}; });
         },
         1000ms},
        {"\"Copied!\"", false, [](IdleWindow& w) { w.h.click("Copy ID", w.draw); }, 2000ms},
        {"viewer, no new frame, drawer shut", true,
         [](IdleWindow& w) {
             w.status.monitors = {MonitorInfo{1, "DISPLAY1", 0, 0, 1920, 1080, 100, true}};
             w.status.rtt_ms = 42;
             test::publish_synthetic_frame(*w.viewer.handle.screen, 320, 200);
         },
         std::nullopt},
        {"viewer, no new frame, drawer open with transfers", true,
         [](IdleWindow& w) {
             w.app.file_drawer_open = true;
             test::publish_synthetic_frame(*w.viewer.handle.screen, 320, 200);
             std::lock_guard lk(w.viewer.handle.hub->mu);
             auto& list = w.viewer.handle.hub->state.transfers;
             list.push_back({"report.pdf", TransferStatus::completed(), 1, 1024, 1024, TransferDirection::Outgoing});
             list.push_back({"big.iso", TransferStatus::in_progress(), 2, 512, 1024, TransferDirection::Incoming});
         },
         std::nullopt},
        {"viewer with the elevation banner", true,
         [](IdleWindow& w) {
             w.status.elevation_detail = "input to an elevated window was blocked";
             test::publish_synthetic_frame(*w.viewer.handle.screen, 320, 200);
         },
         std::nullopt},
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
            EXPECT_EQ(w.h.repaint().next_deadline(), std::nullopt);
        }
    }
}

TEST(CaretBlink, TheNextChangeOfTheToolkitsCaret) {
    // The caret's blink clock in seconds, and when it next shows or hides.
    const struct {
        float clock;
        double next;
    } cases[] = {
        {-0.3f, 1.1},  // just edited: shown for 1.1 s
        {-0.1f, 0.9}, {0.0f, 0.8}, {0.5f, 0.3},
        {0.8f, 0.0},   // the last moment shown
        {0.9f, 0.3},   // hidden until 1.2
        {1.2f, 0.8}, {1.3f, 0.7}, {2.1f, 0.3}, {600.5f, 0.3},  // ten minutes on
    };
    for (const auto& c : cases) {
        const auto delay = caret_blink_delay(c.clock, true);
        ASSERT_TRUE(delay.has_value()) << c.clock;
        // A moment past the change.
        EXPECT_NEAR(std::chrono::duration<double>(*delay).count(), c.next + 0.001, 1e-4) << c.clock;
    }
    EXPECT_EQ(caret_blink_delay(0.5f, false), std::nullopt);
}

// Whether the caret's line is drawn in the empty field `field`: the only
// thing there in the text colour (the hint is in the disabled colour).
bool caret_shown(const Harness& h, const WidgetRecord& field) {
    return h.painted(field.min, field.max, ImGui::GetColorU32(ImGuiCol_Text));
}

double ms_between(App::Instant from, App::Instant to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

TEST(IdleWindow, WithTheCaretInAFieldItDrawsOnlyWhenTheCaretShowsOrHides) {
    IdleWindow w(false, ImVec2(MAIN_INNER_WIDTH, MAIN_INNER_HEIGHT));
    w.draw_until_idle();
    w.h.click("##peer_id", w.draw);
    EXPECT_LE(w.draw_until_idle(), SETTLE_FRAMES);
    const WidgetRecord field = w.h.find("##peer_id");
    EXPECT_TRUE(caret_shown(w.h, field));
    // Shown for 1.1 s after the click, then hidden for 0.4 s and shown for
    // 0.8 s in turn; one frame each time, none in between.
    auto last = w.now;
    bool shown = true;
    for (const auto interval : {1101ms, 400ms, 800ms, 400ms, 800ms, 400ms}) {
        SCOPED_TRACE(testing::Message() << "the change after " << interval.count() << " ms");
        const auto next = w.h.repaint().next_deadline();
        ASSERT_TRUE(next.has_value());
        EXPECT_NEAR(ms_between(last, *next), interval.count(), 0.1);
        w.now = *next - 1ms;
        EXPECT_FALSE(w.h.repaint().take_due(w.now));
        w.now = *next;
        EXPECT_TRUE(w.h.repaint().take_due(w.now));
        EXPECT_EQ(w.draw_until_idle(), 1);
        shown = !shown;
        EXPECT_EQ(caret_shown(w.h, field), shown);
        last = w.now;
    }
    // Typing shows the caret again for 1.1 s.
    w.now += 200ms;
    w.h.type_into("##peer_id", "1", w.draw);
    const auto typed_at = w.now;
    EXPECT_LE(w.draw_until_idle(), SETTLE_FRAMES);
    ASSERT_TRUE(w.h.repaint().next_deadline().has_value());
    EXPECT_NEAR(ms_between(typed_at, *w.h.repaint().next_deadline()), 1101, 0.1);
    // Leaving the field ends the blinking.
    w.h.press_key(ImGuiKey_Escape, w.draw);
    EXPECT_LE(w.draw_until_idle(), SETTLE_FRAMES);
    EXPECT_EQ(w.h.repaint().next_deadline(), std::nullopt);
}

}  // namespace
}  // namespace norva
