// The application's start-up and its command functions.
#include <gtest/gtest.h>

#include <fstream>

#include "gui/app.hpp"
#include "gui/backend_task.hpp"
#include "gui/app_support.hpp"
#include "gui/harness.hpp"
#include "gui/service_support.hpp"
#include "platform/service_files.hpp"
#include "platform/temp_dir.hpp"
#include "proto/os_random_testing.hpp"

namespace norva {
namespace {

using test::eventually;
using test::with_shared;

AppConfig config_for(std::optional<std::filesystem::path> dir) {
    AppConfig c;
    c.relay.server = "127.0.0.1:9";
    c.data_dir = dir;
    c.storage = std::make_shared<Storage>(dir);
    return c;
}

// The system's parts replaced: the service manager, the service's pipe,
// and a host loop that only waits for its stop.
AppDeps deps_for(FakeServiceControl& services) {
    AppDeps deps = test::window_deps(services);
    deps.host_loop = [](HostLoopInputs loop) -> asio::awaitable<void> { co_await shutdown_requested(loop.stop); };
    return deps;
}

// What app_new publishes before the backend has reported, and after.
void expect_fresh_window(App& app) {
    AppUiState& s = *app.shared;
    with_shared(s, [](AppUiState& s) {
        EXPECT_TRUE(s.recent_peers.empty());
        EXPECT_FALSE(s.status.has_unattended_password);
        EXPECT_GE(s.status.peer_id.value, 100000000u);
        EXPECT_LE(s.status.peer_id.value, 999999999u);
        EXPECT_EQ(s.status.temp_password.size(), 8u);
        EXPECT_FALSE(s.status.in_session);
        EXPECT_FALSE(s.banner.has_value());
        EXPECT_FALSE(s.viewer.has_value());
        EXPECT_FALSE(s.service_connected);
        EXPECT_FALSE(s.service_installed);
        EXPECT_TRUE(std::holds_alternative<relay_status::Connecting>(s.status.relay_status));
        EXPECT_EQ(s.connect_status, ConnectStatus::idle());
        return 0;
    });
}

TEST(AppNew, WithoutDataDirectoryOpensWithFreshState) {
    test::Harness h;
    FakeServiceControl services;
    auto app = app_new(h.ctx(), config_for(std::nullopt), deps_for(services));
    ASSERT_TRUE(app) << app.error();
    expect_fresh_window(**app);
    // The backend task reports the host state's own status with a repaint,
    // once its look for the service has found none.
    EXPECT_TRUE(eventually([&] { return h.repaint().immediate_count() >= 1; }));
    expect_fresh_window(**app);
    EXPECT_FALSE((*app)->viewer_screen);
    EXPECT_TRUE((*app)->toolbar_expanded);
    EXPECT_TRUE((*app)->scale_to_fit);
    EXPECT_EQ((*app)->quality, QualityPreset::Balanced);
}

// The service is looked for on the pipe the window is given, and only there.
TEST(AppNew, FindsTheServiceOnTheGivenPipe) {
    rt::Runtime runtime(2);
    test::PipeService service(runtime);
    test::Harness h;
    FakeServiceControl services;
    AppDeps deps = deps_for(services);
    deps.ipc = service.connector();
    auto app = app_new(h.ctx(), config_for(std::nullopt), deps);
    ASSERT_TRUE(app) << app.error();
    EXPECT_TRUE(eventually([&] {
        return with_shared(*(*app)->shared, [](AppUiState& s) { return s.service_connected && s.service_installed; });
    }));
}

TEST(AppNew, WithAnEmptyOrUnreadableDataDirectoryNothingIsReported) {
    test::TempDir empty;
    test::TempDir broken;
    // Files that cannot be read as what they should be.
    std::ofstream(broken / "config.json") << "{ not json";
    std::ofstream(broken / "recent_peers.json") << "[1, 2";
    // An identity file that cannot be read at all (a directory in its place).
    std::filesystem::create_directory(broken / "identity.json");
    for (const auto* dir : {&empty, &broken}) {
        test::Harness h;
        FakeServiceControl services;
        auto app = app_new(h.ctx(), config_for(dir->path()), deps_for(services));
        ASSERT_TRUE(app) << app.error();
        expect_fresh_window(**app);
    }
    // The identity made in the empty directory is kept there; the
    // unreadable one is left as it was.
    EXPECT_TRUE(std::filesystem::exists(empty / "identity.json"));
    EXPECT_TRUE(std::filesystem::is_directory(broken / "identity.json"));
}

TEST(AppNew, StoredUnattendedPasswordAndInstalledServiceAreShown) {
    test::TempDir dir;
    std::ofstream(dir / "config.json")
        << R"({"unattended_password_hash": "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g"})";
    test::Harness h;
    FakeServiceControl services;
    services.add_service(SERVICE_NAME);
    auto app = app_new(h.ctx(), config_for(dir.path()), deps_for(services));
    ASSERT_TRUE(app) << app.error();
    with_shared(*(*app)->shared, [](AppUiState& s) {
        EXPECT_TRUE(s.status.has_unattended_password);
        EXPECT_TRUE(s.service_installed);
        return 0;
    });
}

TEST(ServiceProbe, AnyFailureMeansNotInstalled) {
    FakeServiceControl none;
    EXPECT_FALSE(probe_service_installed(none));
    FakeServiceControl unreachable;
    unreachable.add_service(SERVICE_NAME);
    unreachable.fail_open_manager(5);
    EXPECT_FALSE(probe_service_installed(unreachable));
    FakeServiceControl installed;
    installed.add_service(SERVICE_NAME);
    EXPECT_TRUE(probe_service_installed(installed));
    EXPECT_EQ(installed.open_handles(), 0u);  // whatever was opened is closed
}

TEST(AppNew, FailsWhenTheRandomSourceFails) {
    test::Harness h;
    FakeServiceControl services;
    ScopedRandomFailure failing;
    auto app = app_new(h.ctx(), config_for(std::nullopt), deps_for(services));
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().rfind("OS CSPRNG unavailable: ", 0), 0u) << app.error();
}

TEST(Commands, SentAfterTheirConsumerEndedAreDropped) {
    auto [tx, rx] = rt::make_channel<ViewerCommand>(0);
    auto kept = send_viewer_command(tx, viewer_cmd::RequestKeyframe{});
    EXPECT_FALSE(kept.has_value());
    rx.close();
    auto back = send_viewer_command(tx, viewer_cmd::Disconnect{"user disconnected"});
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::get<viewer_cmd::Disconnect>(*back).reason, "user disconnected");

    App app;
    app.shared = std::make_shared<AppUiState>();
    auto [ui_tx, ui_rx] = rt::make_channel<UiCommand>(0);
    app.commands = ui_tx;
    send_ui_command(app, ui_cmd::RegenerateTempPassword{});
    EXPECT_TRUE(ui_rx.try_recv().has_value());
    ui_rx.close();  // the backend has ended
    send_ui_command(app, ui_cmd::RegenerateTempPassword{});
    EXPECT_FALSE(ui_rx.try_recv().has_value());  // dropped, not queued
    EXPECT_FALSE(test::banner(*app.shared).has_value());  // and without a message
}

TEST(UnattendedPassword, IsSentAndBothEntriesAreWiped) {
    App app;
    auto [tx, rx] = rt::make_channel<UiCommand>(0);
    app.commands = tx;
    app.unattended_password_input = "  s3cret  ";
    app.unattended_confirm_input = "  s3cret  ";
    send_unattended_password(app, "s3cret");
    EXPECT_TRUE(app.unattended_password_input.empty());
    EXPECT_TRUE(app.unattended_confirm_input.empty());
    auto sent = rx.try_recv();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(std::get<ui_cmd::SetUnattendedPassword>(*sent).password, "s3cret");
}

}  // namespace
}  // namespace norva
