// The two ends of the program together: a host session on the fake desktop
// and a viewer connection task, meeting through the test relay on loopback.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "viewer_and_host.hpp"
#include "session/transfer_fixture.hpp"
#include "host_session_fixture.hpp"
#include "support/host_loop.hpp"
#include "platform/storage.hpp"
#include "session/direct_link.hpp"
#include "session/file_receive.hpp"
#include "session/file_send.hpp"
#include "session/transfer_hub.hpp"
#include "../platform/temp_dir.hpp"
#include "colour_window.hpp"
#include "viewer_support.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::FakeDesktopState;
using test::TestRelay;
using test::ViewerAndHost;

// The mean difference per channel Balanced stays within on the fake
// desktop's picture (a hard one: a one-pixel gradient in one channel).
constexpr double BALANCED_MEAN_ERROR = 6.0;

template <class M>
size_t count_of(const std::vector<RelayMessage>& log) {
    return static_cast<size_t>(
        std::count_if(log.begin(), log.end(), [](const RelayMessage& m) { return std::holds_alternative<M>(m); }));
}

TEST_F(ViewerAndHost, PictureIsTheHostsPixelForPixelAndWithinTheLossyBound) {
    desk->update([](FakeDesktopState& s) { s.moving = false; });
    config.initial_quality = QualityPreset::Sharp;
    connect();
    EXPECT_TRUE(eventually([&] { return screen_error(0x40) == 0.0; }));

    // Balanced is lossy: close, not equal.
    command(viewer_cmd::SetQuality{QualityPreset::Balanced});
    desk->update([](FakeDesktopState& s) { s.shade = 0x90; });
    EXPECT_TRUE(eventually([&] {
        const auto e = screen_error(0x90);
        return e && *e < BALANCED_MEAN_ERROR;
    })) << "mean error " << screen_error(0x90).value_or(-1);
}

TEST_F(ViewerAndHost, InputClipboardAndMonitorSwitch) {
    desk->update([](FakeDesktopState& s) {
        s.monitors.push_back(test::fake_monitor(1, 128, 64, false, 256));
    });
    connect();
    const std::vector<InputEvent> events = {input::MouseMove{0.5f, 0.5f}, input::MouseDown{MouseButton::Left, 0.5f, 0.5f},
                                            input::MouseUp{MouseButton::Left, 0.5f, 0.5f},
                                            input::KeyDown{KeyCode::named(KeyKind::Enter)}};
    for (const auto& e : events) command(viewer_cmd::Input{e});
    ASSERT_TRUE(desk->wait([&](FakeDesktopState& s) { return s.injected.size() >= events.size(); }));
    desk->read<int>([&](FakeDesktopState& s) {
        for (size_t i = 0; i < events.size(); ++i) EXPECT_TRUE(s.injected[i].first == events[i]) << i;
        return 0;
    });

    // Viewer -> host, then host -> viewer.
    clipboard->set("from the viewer");
    EXPECT_TRUE(desk->wait([](FakeDesktopState& s) {
        return std::find(s.clipboard_writes.begin(), s.clipboard_writes.end(), "from the viewer") !=
               s.clipboard_writes.end();
    }));
    desk->update([](FakeDesktopState& s) { s.clipboard = "from the host"; });
    EXPECT_TRUE(eventually([&] {
        const auto w = clipboard->written();
        return std::find(w.begin(), w.end(), "from the host") != w.end();
    }));

    // The second monitor: frames of its size arrive.
    command(viewer_cmd::SelectMonitor{1});
    auto screen = handle().screen;
    EXPECT_TRUE(eventually([&] {
        std::shared_lock lk(screen->mu);
        return screen->width == 128 && screen->height == 64;
    }));
}

TEST_F(ViewerAndHost, FilesTravelBothWaysByteForByte) {
    connect();
    Bytes content(300000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
    auto write = [&](const std::filesystem::path& p) {
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                 static_cast<std::streamsize>(content.size()));
    };
    auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    };
    write(dir / "to_host.bin");
    write(dir / "to_viewer.bin");
    const ViewerHandle h = handle();
    auto up = run(send_file(h.hub, h.file_sender, dir / "to_host.bin"));
    ASSERT_TRUE(up) << display(up.error());
    auto down = run(send_file(host_hub, host_outbound, dir / "to_viewer.bin"));
    ASSERT_TRUE(down) << display(down.error());
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir / "host" / "to_host.bin"); }));
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir / "viewer" / "to_viewer.bin"); }));
    EXPECT_TRUE(eventually([&] { return read(dir / "host" / "to_host.bin") == content; }));
    EXPECT_TRUE(eventually([&] { return read(dir / "viewer" / "to_viewer.bin") == content; }));
    // Each side learns that its file arrived.
    auto completed = [](TransferHub& hub) {
        const auto list = transfer_list_snapshot(hub);
        return std::any_of(list.begin(), list.end(), [](const TransferEntry& e) {
            return e.direction == TransferDirection::Outgoing && e.status == TransferStatus::completed();
        });
    };
    EXPECT_TRUE(eventually([&] { return completed(*h.hub) && completed(*host_hub); }));
}

// More files at once than either side takes at once: the senders stream at
// most eight at a time, so none is refused.
TEST_F(ViewerAndHost, FortyFilesSentAtOnceBothWaysAllArrive) {
    connect();
    constexpr std::size_t FILES = 40;
    auto content_of = [](std::size_t i, bool up) {
        return test::random_bytes(MAX_CHUNK_LEN + 997 * i, static_cast<uint32_t>(2 * i + up));
    };
    std::filesystem::create_directories(dir / "out");
    for (std::size_t i = 0; i < FILES; ++i) {
        test::write_file(dir / "out" / fmt::format("up{}.bin", i), content_of(i, true));
        test::write_file(dir / "out" / fmt::format("down{}.bin", i), content_of(i, false));
    }
    const ViewerHandle h = handle();
    std::vector<rt::TaskHandle<Result<void, TransferError>>> sends;
    for (std::size_t i = 0; i < FILES; ++i) {
        sends.push_back(start(send_file(h.hub, h.file_sender, dir / "out" / fmt::format("up{}.bin", i))));
        sends.push_back(start(send_file(host_hub, host_outbound, dir / "out" / fmt::format("down{}.bin", i))));
    }
    for (auto& s : sends) {
        auto sent = finish(s, 60s);
        EXPECT_TRUE(sent) << display(sent.error());
    }
    // Every row of both sides, sent and received, completes.
    auto all_completed = [&](TransferHub& hub) {
        const auto list = transfer_list_snapshot(hub);
        return list.size() == 2 * FILES && std::all_of(list.begin(), list.end(), [](const TransferEntry& e) {
                   return e.status == TransferStatus::completed();
               });
    };
    EXPECT_TRUE(eventually([&] { return all_completed(*h.hub) && all_completed(*host_hub); }, 60s));
    for (auto* hub : {h.hub.get(), host_hub.get()}) {
        for (const auto& e : transfer_list_snapshot(*hub)) {
            EXPECT_EQ(e.status, TransferStatus::completed()) << e.filename << ": " << e.status.error;
        }
    }
    for (std::size_t i = 0; i < FILES; ++i) {
        EXPECT_EQ(test::read_file(dir / "host" / fmt::format("up{}.bin", i)), content_of(i, true)) << i;
        EXPECT_EQ(test::read_file(dir / "viewer" / fmt::format("down{}.bin", i)), content_of(i, false)) << i;
    }
}

TEST_F(ViewerAndHost, TheViewersDisconnectEndsBoth) {
    connect();
    command(viewer_cmd::Disconnect{std::string(USER_DISCONNECTED)});
    auto ended = outcome(host);
    EXPECT_TRUE(ended) << display(ended.error());
    EXPECT_TRUE(eventually([&] { return viewer_gone(); }));
    EXPECT_FALSE(banner());
}

TEST_F(ViewerAndHost, TheHostsEndShowsOnTheViewer) {
    relay.set_hint_policy(test::HintPolicy{true, {}});
    connect();
    host.abort();  // the host loop drops its session: the link goes with it
    (void)relay.drop(host_id);  // the relay may have seen the connection end already
    EXPECT_TRUE(eventually([&] { return viewer_gone(); }));
    const auto text = banner();
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("Session ended: relay session closed")) << *text;
}

// Both ends allow the direct link: the session payloads bypass the relay.
// With the hint dropped they go through it. The attempt that succeeds has a
// limit no stall of the machine reaches; it ends as soon as the link is up.
TEST_F(ViewerAndHost, UsesTheDirectLinkWhenItCan) {
    for (const bool drop_hint : {false, true}) {
        SCOPED_TRACE(drop_hint ? "hint dropped" : "direct");
        relay.set_hint_policy(test::HintPolicy{drop_hint, {}});
        options.direct_link_limit = drop_hint ? DIRECT_LINK_LIMIT : test::STALL_PROOF_LIMIT;
        if (viewer) {
            command(viewer_cmd::Disconnect{std::string(USER_DISCONNECTED)});
            (void)outcome(host);
            ASSERT_TRUE(eventually([&] { return viewer_gone(); }));
        }
        connect();
        auto screen = handle().screen;
        ASSERT_TRUE(eventually([&] {
            std::shared_lock lk(screen->mu);
            return screen->frame_counter >= 3;
        }));
        const size_t payloads = count_of<relay::RelayPayload>(sent_by(host_id));
        if (drop_hint) {
            EXPECT_GT(payloads, 0u);
        } else {
            EXPECT_EQ(payloads, 0u);
        }
    }
}

// The host's display grows, shrinks and turns to portrait mid-stream: the
// session goes on and the viewer shows the new picture, on the direct link
// and on a relay link capped to a slow rate. (A smaller list overtaking
// frames of the old size is pinned down by the viewer session's own test.)
TEST_F(ViewerAndHost, DisplayChangesKeepTheSessionAndShowTheNewPicture) {
    config.initial_quality = QualityPreset::Sharp;
    config.limits.monitor_recheck = 1h;  // only what a capture shows announces a change
    for (const bool slowed : {false, true}) {
        SCOPED_TRACE(slowed ? "slowed relay link" : "direct link");
        if (viewer) {
            command(viewer_cmd::Disconnect{std::string(USER_DISCONNECTED)});
            (void)outcome(host);
            ASSERT_TRUE(eventually([&] { return viewer_gone(); }));
        }
        desk->update([](FakeDesktopState& s) {
            s.monitors = {test::fake_monitor(0, 256, 128, true)};
            s.moving = true;
        });
        relay.set_hint_policy(test::HintPolicy{slowed, {}});
        relay.set_bandwidth(slowed ? 256 * 1024 : 0);
        connect();
        auto screen = handle().screen;
        const std::pair<uint32_t, uint32_t> sizes[] = {{384, 192}, {128, 64}, {192, 384}};
        for (const auto& [w, h] : sizes) {
            SCOPED_TRACE(fmt::format("{}x{}", w, h));
            desk->update([&](FakeDesktopState& s) {
                s.monitors[0].width = w;
                s.monitors[0].height = h;
            });
            EXPECT_TRUE(eventually(
                [&] {
                    std::shared_lock lk(screen->mu);
                    return screen->width == w && screen->height == h;
                },
                20s));
            ASSERT_FALSE(viewer_gone()) << banner().value_or("");
        }
        // The square stops: the still picture arrives exactly.
        desk->update([](FakeDesktopState& s) { s.moving = false; });
        EXPECT_TRUE(eventually([&] { return screen_error(0x40) == 0.0; }, 20s));
        EXPECT_FALSE(viewer_gone()) << banner().value_or("");
    }
    relay.set_bandwidth(0);
}

// On this machine's own desktop (the X server natively): the viewer's
// picture shows a window drawn there, and its pointer move moves the X
// pointer.
TEST_F(ViewerAndHost, SeesAndDrivesTheLocalDesktop) {
#ifdef _WIN32
    GTEST_SKIP() << "natively only: the Windows build's desktop is checked by the host session's own test";
#else
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: the host's desktop needs an X server";
    test::ColourWindow window;
    ASSERT_TRUE(window.ok());
    config = HostSessionConfig{};  // the product's timing
    connect(make_local_desktop());
    const ViewerHandle h = handle();
    std::vector<MonitorInfo> monitors = h.status_snapshot->snapshot().monitors;
    ASSERT_FALSE(monitors.empty());
    MonitorInfo shown = monitors[0];
    for (const auto& m : monitors) {
        if (m.is_primary) shown = m;
    }
    const int cx = test::LEFT + test::WIDTH / 2, cy = test::TOP + test::HEIGHT / 2;
    std::string last;
    EXPECT_TRUE(eventually(
        [&] {
            std::shared_lock lk(h.screen->mu);
            const int x = cx - shown.x, y = cy - shown.y;
            if (h.screen->width != shown.width || h.screen->height != shown.height) return false;
            const uint8_t* px = &h.screen->pixels[(size_t(y) * h.screen->width + size_t(x)) * 4];
            last = fmt::format("RGB {},{},{}", px[0], px[1], px[2]);
            return std::abs(px[0] - test::RED) <= 12 && std::abs(px[1] - test::GREEN) <= 12 &&
                   std::abs(px[2] - test::BLUE) <= 12;
        },
        15s))
        << last;

    auto pointer = [] {
        auto d = x11::open_display();
        Window root_ret, child;
        int rx = -1, ry = -1, wx, wy;
        unsigned mask;
        if (d) XQueryPointer(d->get(), DefaultRootWindow(d->get()), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
        return std::pair<int, int>(rx, ry);
    };
    const float nx = (static_cast<float>(cx - shown.x) + 0.5f) / static_cast<float>(shown.width);
    const float ny = (static_cast<float>(cy - shown.y) + 0.5f) / static_cast<float>(shown.height);
    command(viewer_cmd::Input{input::MouseMove{nx, ny}});
    EXPECT_TRUE(eventually([&] {
        const auto [x, y] = pointer();
        return std::abs(x - cx) <= 1 && std::abs(y - cy) <= 1;
    })) << pointer().first << "," << pointer().second;
    command(viewer_cmd::Disconnect{std::string(USER_DISCONNECTED)});
    auto ended = outcome(host);
    EXPECT_TRUE(ended) << display(ended.error());
#endif
}

// The viewer against a host of our program in another process: under Wine
// the Windows build's viewer against the native norva_test_host, through the
// native test relay (NORVA_TEST_RELAY "host:port:pin", NORVA_TEST_HOST
// "peer:password", both set by the test script).
TEST_F(ViewerAndHost, ReachesAHostInAnotherProcess) {
    const char* relay_env = std::getenv("NORVA_TEST_RELAY");
    const char* host_env = std::getenv("NORVA_TEST_HOST");
    if (!relay_env || !*relay_env || !host_env || !*host_env) {
        GTEST_SKIP() << "NORVA_TEST_RELAY and NORVA_TEST_HOST are set by the test script for the Windows build";
    }
    const std::string relay_text = relay_env, host_text = host_env;
    RelayConfig c;
    c.server = relay_text.substr(0, relay_text.rfind(':'));
    c.cert_sha256 = relay_text.substr(relay_text.rfind(':') + 1);
    c.network_key = test::TestRelayOptions().network_key;
    const PeerId peer{static_cast<uint32_t>(std::stoul(host_text.substr(0, host_text.find(':'))))};
    ViewerConnectRequest request = test::connect_request(c, ui, repaint, storage, peer, options);
    request.password = host_text.substr(host_text.find(':') + 1);
    viewer = start(run_viewer_connection(std::move(request)));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(ui->mu);
        return ui->viewer.has_value() || ui->connect_status.kind == ConnectStatus::Kind::ConnectFailed;
    }, 30s));
    {
        std::lock_guard lk(ui->mu);
        ASSERT_TRUE(ui->viewer) << ui->connect_status.text;
    }
    auto screen = handle().screen;
    EXPECT_TRUE(eventually([&] {
        std::shared_lock lk(screen->mu);
        return screen->frame_counter >= 3 && screen->width == 320 && screen->height == 200;
    }, 30s));
    command(viewer_cmd::Disconnect{std::string(USER_DISCONNECTED)});
    EXPECT_TRUE(eventually([&] { return viewer_gone(); }));
    EXPECT_FALSE(banner());
}

}  // namespace
}  // namespace norva
