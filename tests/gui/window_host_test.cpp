// The window hosting this desktop, end to end: app_new starts its own host
// loop, which registers with the test relay; a viewer of our program
// connects with the temporary password the window shows, or asks for
// approval that the window's command grants, and gets the desktop's picture.
#include <gtest/gtest.h>

#include "app/service_support.hpp"
#include "gui/app.hpp"
#include "gui/app_support.hpp"
#include "gui/harness.hpp"
#include "support/scoped_env.hpp"
#include "support/test_pipes.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using test::with_shared;

struct WindowHost : ::testing::Test {
    test::TestRelay relay;
    test::PipeDir pipes;  // no service answers here
    test::TempDir home;
    test::ScopedEnv home_env{"HOME", home.path().string()};
    test::Harness h;
    FakeServiceControl services;
    std::unique_ptr<App> app;
    std::shared_ptr<AppUiState> shared;

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: the host captures this desktop";
        AppConfig config;
        config.relay = test::config_for(relay);
        config.storage = std::make_shared<Storage>(std::nullopt);
        auto made = app_new(h.ctx(), config, AppDeps{.services = &services});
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

TEST_F(WindowHost, AViewerWithTheShownTemporaryPasswordSeesTheDesktop) {
    ASSERT_TRUE(online());
    const IpcHostStatus status = shown();
    test::ViewerProbe viewer(*app->runtime);
    EXPECT_TRUE(viewer.connect(test::config_for(relay), status.peer_id, status.temp_password));
    EXPECT_TRUE(test::eventually([&] { return shown().in_session; }));
    viewer.disconnect();
    EXPECT_TRUE(test::eventually([&] { return !shown().in_session; }));
}

TEST_F(WindowHost, AnApprovalGrantedThroughTheWindowsCommandLetsTheViewerIn) {
    ASSERT_TRUE(online());
    test::ViewerProbe viewer(*app->runtime);
    viewer.start(test::config_for(relay), shown().peer_id, std::nullopt);
    ASSERT_TRUE(test::eventually([&] { return shown().pending_approval.has_value(); }));
    send_ui_command(*app, ui_cmd::RespondApproval{shown().pending_approval->request_id,
                                                  ApprovalDecision::AcceptViewOnly});
    EXPECT_TRUE(viewer.shows_picture());
    EXPECT_FALSE(shown().pending_approval.has_value());
}

}  // namespace
}  // namespace norva
