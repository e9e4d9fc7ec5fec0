// End to end: the window's Remote Desk card connects to a host through the
// test relay, the window switches to the viewer screen and shows the host's
// screen, and returns to the main screen when the session ends.
#include <gtest/gtest.h>

#include "gui/app_support.hpp"
#include "gui/frame_update.hpp"
#include "gui/harness.hpp"
#include "proto/identity.hpp"
#include "session/file_receive.hpp"
#include "session/relay_fixture.hpp"
#include "session/transfer_hub.hpp"
#include "support/fake_desktop.hpp"
#include "support/host_loop.hpp"

namespace norva {
namespace {

using test::eventually;

constexpr const char* HOST_PASSWORD = "tmpPass9";

// One host session on a fake 320 x 200 desktop, registered with the relay.
asio::awaitable<void> serve_one(RelayConnection conn, Identity identity) {
    auto desk = std::make_shared<test::FakeDesktopState>();
    desk->monitors = {test::fake_monitor(0, 320, 200, true)};
    auto [session_half, engine_half] = new_session_channels();
    auto ex = co_await asio::this_coro::executor;
    rt::AbortOnDrop<void> files =
        rt::spawn(ex, service_file_transfer_task(std::move(engine_half.inbound),
                                                 new_transfer_hub(std::filesystem::temp_directory_path()),
                                                 std::move(engine_half.outbound)));
    HostAuthSettings auth{std::string(HOST_PASSWORD), std::nullopt, false};
    auto running = test::host_side(std::move(conn), auth, HostSessionConfig{}, test::make_fake_desktop(desk),
                                   std::make_shared<AuthRateLimiter>(), std::move(identity), nullptr,
                                   std::move(session_half));
    (void)co_await std::move(running);
}

TEST(ConnectEndToEnd, ConnectShowsTheViewerScreenAndTheSessionEndReturnsToTheMainScreen) {
    std::optional<test::TestRelay> local_relay;
    std::optional<RelayConfig> relay = test::relay_from_env();
    if (!relay) relay = test::config_for(local_relay.emplace());

    rt::Runtime host_runtime(2);
    Identity host_identity = test::new_identity();
    auto conn = host_runtime.block_on(connect_and_register(*relay, host_identity.clone()));
    ASSERT_TRUE(conn) << display(conn.error());
    const PeerId host_id = conn->peer_id;
    auto host = host_runtime.spawn(serve_one(std::move(*conn), std::move(host_identity)));

    test::Harness h;
    AppConfig config;
    config.relay = *relay;
    config.storage = std::make_shared<Storage>(std::nullopt);
    FakeServiceControl services;
    auto made = app_new(h.ctx(), config, AppDeps{&services});
    ASSERT_TRUE(made) << made.error();
    App& app = **made;
    std::vector<ImVec2> size_requests;
    const test::Harness::Draw draw = [&](WindowContext& ctx) {
        app_update(app, ctx);
        if (ctx.inner_size_request) size_requests.push_back(*ctx.inner_size_request);
    };
    h.frames(3, draw);

    h.type_into("##peer_id", format_peer_id(host_id.value), draw);
    h.type_into("##connect_password", HOST_PASSWORD, draw);
    h.click("Connect to Desk  \xE2\x86\x92", draw);
    ASSERT_TRUE(eventually([&] {
        h.frame(draw);
        return app.viewer_screen;
    })) << "no viewer session";
    ASSERT_EQ(size_requests.size(), 1u);
    EXPECT_EQ(size_requests[0].x, 1180);
    EXPECT_EQ(size_requests[0].y, 760);
    // The host's screen arrives in the remote frame texture.
    ASSERT_TRUE(eventually([&] {
        h.frame(draw);
        return app.remote_texture.has_value();
    }));
    EXPECT_EQ(app.remote_texture->width, 320u);
    EXPECT_EQ(app.remote_texture->height, 200u);
    EXPECT_EQ(app.selected_monitor, 0u);

    // The session ends: back to the main screen, the recent list now
    // holding the host.
    std::optional<ViewerHandle> viewer;
    {
        std::lock_guard lk(app.shared->mu);
        viewer = app.shared->viewer;
    }
    ASSERT_TRUE(viewer);
    (void)send_viewer_command(viewer->commands, viewer_cmd::Disconnect{std::string(USER_DISCONNECTED)});
    ASSERT_TRUE(eventually([&] {
        h.frame(draw);
        return !app.viewer_screen;
    }));
    ASSERT_EQ(size_requests.size(), 2u);
    EXPECT_EQ(size_requests[1].x, 940);
    EXPECT_EQ(size_requests[1].y, 600);
    EXPECT_FALSE(app.remote_texture);
    h.frames(5, draw);
    EXPECT_TRUE(h.has("This Desk"));
    EXPECT_TRUE(h.has(format_peer_id(host_id.value)));  // a recent target now
    made.value().reset();  // the window's tasks end before the host's runtime
    host.abort();
}

}  // namespace
}  // namespace norva
