// The window hosting this desktop, end to end: app_new starts its own host
// loop, which registers with the test relay and shows its ID Online; a
// viewer of our program connects with the temporary password the window
// shows, or asks for approval that a click in the window's dialog grants,
// and gets the desktop's picture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/service_support.hpp"
#include "gui/app.hpp"
#include "gui/app_support.hpp"
#include "gui/frame_update.hpp"
#include "gui/harness.hpp"
#include "platform/temp_dir.hpp"
#include "support/scoped_env.hpp"
#include "session/relay_fixture.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using test::with_shared;

struct WindowHost : ::testing::Test {
    // The relay the test script started (the Windows build reaches the
    // native one), else one of this test's own.
    std::optional<test::TestRelay> own_relay;
    RelayConfig relay;
    test::TempDir home;
    test::ScopedEnv home_env{"HOME", home.path().string()};
    test::Harness h;
    const test::Harness::Draw draw = [this](WindowContext& ctx) { app_update(*app, ctx); };
    FakeServiceControl services;
    std::unique_ptr<App> app;
    std::shared_ptr<AppUiState> shared;

    void SetUp() override {
#ifndef _WIN32
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: the host captures this desktop";
#endif
        const auto script_relay = test::relay_from_env();
        relay = script_relay ? *script_relay : test::config_for(own_relay.emplace());
        AppConfig config;
        config.relay = relay;
        config.storage = std::make_shared<Storage>(std::nullopt);
        auto made = app_new(h.ctx(), config, test::window_deps(services));
        ASSERT_TRUE(made) << made.error();
        app = std::move(made).value();
        shared = app->shared;
    }
    void TearDown() override { app.reset(); }

    IpcHostStatus shown() {
        return with_shared(*shared, [](AppUiState& s) { return s.status; });
    }
    bool online() {
        return test::eventually([&] { return std::holds_alternative<relay_status::Connected>(shown().relay_status); },
                                30s);
    }
};

TEST_F(WindowHost, TheThisDeskCardShowsTheIdOnline) {
    ASSERT_TRUE(online());
    h.frames(3, draw);
    EXPECT_TRUE(h.has(format_peer_id(shown().peer_id.value)));
    EXPECT_TRUE(h.has("Online"));
    EXPECT_TRUE(h.has("Portable"));
}

TEST_F(WindowHost, AViewerWithTheShownTemporaryPasswordSeesTheDesktop) {
    ASSERT_TRUE(online());
    const IpcHostStatus status = shown();
    test::ViewerProbe viewer(*app->runtime);
    EXPECT_TRUE(viewer.connect(relay, status.peer_id, status.temp_password));
    EXPECT_TRUE(test::eventually([&] { return shown().in_session; }));
    viewer.disconnect();
    EXPECT_TRUE(test::eventually([&] { return !shown().in_session; }));
}

// A viewer that asks for approval; the window's frames show the dialog,
// whose buttons are armed at once here, and the test clicks one.
struct WindowHostApproval : WindowHost {
    std::optional<test::ViewerProbe> viewer;  // on the window's runtime, so it ends first

    void TearDown() override {
        viewer.reset();
        WindowHost::TearDown();
    }

    void answer_with(std::string_view button) {
        ASSERT_TRUE(online());
        app->approval_arm_delay = std::chrono::milliseconds(0);
        viewer.emplace(*app->runtime).start(relay, shown().peer_id, std::nullopt);
        ASSERT_TRUE(test::eventually([&] {
            h.frame(draw);
            return h.has(button);
        })) << "no approval dialog";
        EXPECT_TRUE(h.has(fmt::format("Remote peer {} is requesting access to your desktop.",
                                      format_peer_id(shown().pending_approval->peer_id.value))));
        h.click(button, draw);
    }
    bool dialog_gone() {
        return test::eventually([&] {
            h.frame(draw);
            return !h.has("Reject") && !shown().pending_approval;
        });
    }
};

TEST_F(WindowHostApproval, AcceptInTheDialogGivesTheViewerFullControlOfThePicture) {
    answer_with("Accept (Full Control)");
    ASSERT_TRUE(viewer->shows_picture());
    EXPECT_EQ(with_shared(viewer->ui(), [](SharedUiState& s) { return s.viewer->access_mode; }),
              AccessMode::FullControl);
    EXPECT_TRUE(dialog_gone());
    EXPECT_TRUE(test::eventually([&] { return shown().in_session; }));
}

TEST_F(WindowHostApproval, RejectInTheDialogRefusesTheViewer) {
    answer_with("Reject");
    bool let_in = false;
    std::string refusal;
    ASSERT_TRUE(test::eventually([&] {
        return with_shared(viewer->ui(), [&](SharedUiState& s) {
            let_in = s.viewer.has_value();
            refusal = s.connect_status.text;
            return s.connect_status.kind == ConnectStatus::Kind::ConnectFailed;
        });
    }));
    EXPECT_FALSE(let_in);
    EXPECT_THAT(refusal, ::testing::HasSubstr("access request rejected by host"));
    EXPECT_TRUE(dialog_gone());
    // The refused viewer's session ends; the host shows none.
    EXPECT_TRUE(test::eventually([&] { return !shown().in_session; }));
}

}  // namespace
}  // namespace norva
