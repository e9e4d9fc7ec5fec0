// End to end: the window, as the window mode makes it and drawn by the real
// frame update, connects from its Remote Desk card to a host of the program
// through the test relay; the person then drives the session from the
// viewer screen (picture, pointer, keyboard, monitor, quality, clipboard,
// files) and disconnects.
#include <cmath>
#include <iostream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "gui/app_support.hpp"
#include "gui/frame_update.hpp"
#include "gui/harness.hpp"
#include "gui/screenshot.hpp"
#include "platform/clipboard.hpp"
#include "proto/identity.hpp"
#include "session/file_receive.hpp"
#include "session/relay_fixture.hpp"
#include "session/transfer_fixture.hpp"
#include "support/fake_desktop.hpp"
#include "support/host_loop.hpp"
#include "viewer_screen.hpp"

namespace norva {
namespace {

using test::eventually;

constexpr const char* HOST_PASSWORD = "tmpPass9";

// One host session on the fake desktop `desk`, registered with the relay;
// files it receives go into `hub`'s folder.
asio::awaitable<void> serve_one(RelayConnection conn, Identity identity, std::shared_ptr<test::FakeDesktopState> desk,
                                std::shared_ptr<TransferHub> hub) {
    auto [session_half, engine_half] = new_session_channels();
    auto ex = co_await asio::this_coro::executor;
    rt::AbortOnDrop<void> files = rt::spawn(
        ex, service_file_transfer_task(std::move(engine_half.inbound), std::move(hub), std::move(engine_half.outbound)));
    HostAuthSettings auth{std::string(HOST_PASSWORD), std::nullopt, false};
    auto running = test::host_side(std::move(conn), auth, HostSessionConfig{}, test::make_fake_desktop(desk),
                                   std::make_shared<AuthRateLimiter>(), std::move(identity), nullptr,
                                   std::move(session_half));
    (void)co_await std::move(running);
}

// A host waiting on the relay (the test sets its monitors first), and the
// window in the headless harness.
struct WindowAndHost : testing::Test {
    std::optional<test::TestRelay> local_relay;
    std::shared_ptr<test::FakeDesktopState> desk = std::make_shared<test::FakeDesktopState>();
    test::TempDir host_folder;
    rt::Runtime host_runtime{2};
    rt::TaskHandle<void> host;
    PeerId host_id;
    test::Harness h;
    FakeServiceControl services;
    std::unique_ptr<App> app;
    std::vector<ImVec2> size_requests;
    // One frame of the window; a size request resizes the display as the
    // window shell does.
    const test::Harness::Draw draw = [this](WindowContext& ctx) {
        app_update(*app, ctx);
        if (!ctx.inner_size_request) return;
        size_requests.push_back(*ctx.inner_size_request);
        ImGui::GetIO().DisplaySize = *ctx.inner_size_request;
    };

    ~WindowAndHost() override {
        app.reset();  // the window's tasks end before the host's runtime
        if (host) host.abort();
    }

    // Starts the host and the window, and connects from the Remote Desk card
    // until the viewer screen shows the host's first picture.
    void connect() {
        std::optional<RelayConfig> relay = test::relay_from_env();
        if (!relay) relay = test::config_for(local_relay.emplace());
        Identity host_identity = test::new_identity();
        auto conn = test::block_on_within(host_runtime, connect_and_register(*relay, host_identity.clone()),
                                          "the host's registration");
        ASSERT_TRUE(conn) << display(conn.error());
        host_id = conn->peer_id;
        host = host_runtime.spawn(
            serve_one(std::move(*conn), std::move(host_identity), desk, new_transfer_hub(host_folder.path())));

        AppConfig config;
        config.relay = *relay;
        config.storage = std::make_shared<Storage>(std::nullopt);
        auto made = app_new(h.ctx(), config, test::window_deps(services));
        ASSERT_TRUE(made) << made.error();
        app = std::move(made).value();
        h.frames(3, draw);
        h.type_into("##peer_id", format_peer_id(host_id.value), draw);
        h.type_into("##connect_password", HOST_PASSWORD, draw);
        h.click("Connect to Desk  \xE2\x86\x92", draw);
        ASSERT_TRUE(eventually([&] {
            h.frame(draw);
            return app->viewer_screen;
        })) << "no viewer session";
        ASSERT_TRUE(eventually([&] {
            h.frame(draw);
            return app->remote_texture.has_value();
        })) << "no picture";
        h.frames(2, draw);
    }

    const test::FakeTextures::Texture& texture() { return h.textures().textures.at(app->remote_texture->id); }

    // Opens a combo box and picks one of its items.
    void pick(std::string_view combo, std::string_view item) {
        h.click(combo, draw);
        h.frames(2, draw);
        h.click(item, draw);
    }
};

TEST_F(WindowAndHost, ConnectShowsTheViewerScreenAndDisconnectReturnsToTheMainScreen) {
    desk->monitors = {test::fake_monitor(0, 320, 200, true)};
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_EQ(size_requests.size(), 1u);
    EXPECT_EQ(size_requests[0].x, 1180);
    EXPECT_EQ(size_requests[0].y, 760);
    // The host's screen arrives in the remote frame texture.
    EXPECT_EQ(app->remote_texture->width, 320u);
    EXPECT_EQ(app->remote_texture->height, 200u);
    EXPECT_EQ(app->selected_monitor, 0u);

    // Disconnect in the toolbar ends the session: back to the main screen,
    // the recent list now holding the host.
    h.click("Disconnect", draw);
    ASSERT_TRUE(eventually([&] {
        h.frame(draw);
        return !app->viewer_screen;
    }));
    ASSERT_EQ(size_requests.size(), 2u);
    EXPECT_EQ(size_requests[1].x, 940);
    EXPECT_EQ(size_requests[1].y, 600);
    EXPECT_FALSE(app->remote_texture);
    h.frames(5, draw);
    EXPECT_TRUE(h.has("This Desk"));
    EXPECT_TRUE(h.has(format_peer_id(host_id.value)));  // a recent target now
}

// The fake desktop's still picture of `m` as the window's RGBA texture.
std::vector<uint8_t> host_picture(const MonitorInfo& m) {
    CapturedFrame frame;
    test::fake_picture(frame, m, test::FakeDesktopState{}.shade, 0, false);
    std::vector<uint8_t> rgba(frame.bgra.size());
    for (size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = frame.bgra[i + 2];
        rgba[i + 1] = frame.bgra[i + 1];
        rgba[i + 2] = frame.bgra[i];
        rgba[i + 3] = 255;
    }
    return rgba;
}

// Each event the host injected, as a text with the monitor it went to;
// positions to three decimals.
std::vector<std::string> injected(test::FakeDesktopState& desk) {
    return desk.read<std::vector<std::string>>([](test::FakeDesktopState& s) {
        std::vector<std::string> out;
        for (auto [e, m] : s.injected) {
            std::visit(
                [](auto& ev) {
                    if constexpr (requires { ev.nx; }) {
                        ev.nx = std::round(ev.nx * 1000) / 1000;
                        ev.ny = std::round(ev.ny * 1000) / 1000;
                    }
                },
                e);
            out.push_back(fmt::format("{} on {}", test::command_text(viewer_cmd::Input{e}), m.id));
        }
        return out;
    });
}

// Everything a person does on the viewer screen reaches the host: the
// quality and the monitor picked in the toolbar, a click and typed text on
// the canvas, clipboard text both ways, and a file sent from the drawer,
// whose card then shows it finished.
TEST_F(WindowAndHost, WhatThePersonDoesOnTheViewerScreenReachesTheHost) {
    const MonitorInfo first = test::fake_monitor(0, 320, 200, true);
    const MonitorInfo second = test::fake_monitor(1, 400, 300, false, 320);
    desk->monitors = {first, second};
    desk->moving = false;  // one still picture per monitor
    ASSERT_NO_FATAL_FAILURE(connect());

    // The session starts at Balanced (lossy WebP). With Sharp picked, the
    // key frame of the monitor picked next arrives pixel for pixel.
    ASSERT_EQ(texture().width, first.width);
    EXPECT_NE(texture().rgba, host_picture(first)) << "the first picture is expected lossy";
    pick("##quality_combo", "Sharp (Lossless)");
    pick("##monitor_combo", "FAKE1 (400x300)");
    EXPECT_TRUE(eventually([&] {
        h.frame(draw);
        return texture().width == second.width && texture().rgba == host_picture(second);
    })) << "texture " << texture().width << "x" << texture().height;
    EXPECT_EQ(app->selected_monitor, 1u);
    EXPECT_TRUE(h.has("Quality: Sharp"));

    // A click in the middle of the picture and typed text go to that monitor.
    test::Pointer pointer{h, draw};
    pointer.click(h.find("remote frame").centre());
    h.ctx().events = {recorded::Text{"hi"}};
    h.frame(draw);
    const std::vector<std::string> expected{"move 0.5,0.5 on 1", "press Left 0.5,0.5 on 1",
                                            "release Left 0.5,0.5 on 1", "text hi on 1"};
    std::vector<std::string> got;
    EXPECT_TRUE(eventually([&] {
        got = injected(*desk);
        return got.size() >= expected.size();
    }));
    EXPECT_EQ(got, expected);

    // Clipboard synchronisation, on as a session starts: the host's text
    // reaches this machine's clipboard, and this machine's the host's.
    ASSERT_TRUE(h.has("Clipboard"));
    const std::string token = std::to_string(std::random_device{}());
    const std::string from_host = "from the host \xE2\x9C\x93 " + token;
    const std::string from_window = "from the window " + token;
    desk->update([&](test::FakeDesktopState& s) { s.clipboard = from_host; });
    std::optional<std::string> local;
    EXPECT_TRUE(eventually([&] {
        // Not back to back: reads in a tight loop hold the clipboard open so
        // often (under Wine a read is slow) that the viewer's write, which
        // gives up after about 40 ms, may never get it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto read = clipboard_get_text();
        local = read ? *read : std::nullopt;
        return local == from_host;
    })) << local.value_or("(none)");
    ASSERT_TRUE(clipboard_set_text(from_window));
    EXPECT_TRUE(desk->wait([&](test::FakeDesktopState& s) { return s.clipboard == from_window; }))
        << desk->read<std::string>([](test::FakeDesktopState& s) { return s.clipboard.value_or("(none)"); });

    // A file of random bytes picked with "Send File..." in the drawer.
    test::TempDir local_folder;
    const std::string content = test::random_bytes(300 * 1024 + 17, 26);
    test::write_file(local_folder / "e2e.bin", content);
    app->file_dialog = [path = local_folder / "e2e.bin"] { return FilePickResult{path}; };
    h.click("Files", draw);
    h.click("Send File...", draw);
    EXPECT_TRUE(eventually([&] {
        h.frame(draw);
        return h.has("Completed (SHA-256 verified)");
    }));
    EXPECT_TRUE(h.has("\xE2\x86\x91 Send: e2e.bin"));
    EXPECT_EQ(host_folder.entries(), std::vector<std::string>{"e2e.bin"});
    EXPECT_TRUE(test::read_file(host_folder / "e2e.bin") == content) << "the file arrived changed";

    // The window as a person sees it now, in the real window shell (which
    // uploads the picture again into its own textures).
    app->remote_texture.reset();
    app->last_frame_seq = 0;
    const test::Shot shot = test::take_screenshot("viewer_end_to_end", test::viewer_window_settings(), 4,
                                                  [&](WindowContext& ctx) { app_update(*app, ctx); });
    if (!shot.ran) {
        std::cout << "[ NOTE ] window screenshot not taken: " << shot.skip_reason << std::endl;
        return;
    }
    // The second monitor's picture (blue 40, green the shade throughout)
    // fills the canvas left of the drawer; the card shows the file done.
    const WidgetRecord* frame = shot.find("remote frame");
    ASSERT_NE(frame, nullptr);
    const Rgb want{0, test::FakeDesktopState{}.shade, 40};
    for (auto [fx, fy] : {std::pair{0.1f, 0.1f}, {0.9f, 0.1f}, {0.5f, 0.5f}, {0.1f, 0.9f}, {0.9f, 0.9f}}) {
        const Rgb got_px = shot.image.at(frame->min.x + (frame->max.x - frame->min.x) * fx,
                                         frame->min.y + (frame->max.y - frame->min.y) * fy);
        EXPECT_NEAR(got_px.g, want.g, 2) << fx << "," << fy << " " << test::to_string(got_px);
        EXPECT_NEAR(got_px.b, want.b, 2) << fx << "," << fy << " " << test::to_string(got_px);
    }
    const WidgetRecord* done = shot.find("Completed (SHA-256 verified)");
    ASSERT_NE(done, nullptr);
    EXPECT_GT(done->min.x, frame->max.x);
    EXPECT_NE(shot.find("FAKE1 (400x300)"), nullptr);
}

}  // namespace
}  // namespace norva
