// One whole host session on the real desktop: a scripted viewer pairs
// through a relay, authenticates with the temporary password and sees a
// window of the test on its decoded picture. The Windows build runs it
// under Wine against the native test relay (NORVA_TEST_RELAY).
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "host_session_fixture.hpp"
#include "session/codec.hpp"

#include "colour_window.hpp"

namespace norva {
namespace {

using namespace std::chrono_literals;
using test::Received;
using test::ScriptedViewer;

using test::ColourWindow;
using test::LEFT;
using test::TOP;
using test::WIDTH;
using test::HEIGHT;
using test::RED;
using test::GREEN;
using test::BLUE;

struct HostDesktop : test::HostSessionFixture {};

TEST_F(HostDesktop, ViewerSeesAWindowOfTheHost) {
#ifdef _WIN32
    win32::PerMonitorDpiScope dpi_aware;
#else
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: the host's desktop needs an X server";
#endif
    ColourWindow window;
    ASSERT_TRUE(window.ok());
    std::unique_ptr<test::TestRelay> local;
    auto relay = test::relay_from_env();
    if (!relay) {
        local = std::make_unique<test::TestRelay>();
        relay = test::config_for(*local);
    }
    config = HostSessionConfig{};  // the product's timing
    auto [host, viewer_link] = relay_links(*relay);
    ScriptedViewer viewer(std::move(viewer_link), viewer_identity);
    auto task = start_host(std::move(host), make_local_desktop());
    auto ok = admit(viewer);
    ASSERT_TRUE(ok);
    ASSERT_FALSE(ok->monitors.empty());
    const MonitorInfo* shown = &ok->monitors[0];
    for (const auto& m : ok->monitors) {
        if (m.is_primary) {
            shown = &m;
            break;
        }
    }

    // Frames until the window's middle shows its colour.
    Bytes picture;
    uint64_t frames = 0;
    std::string last = "no VideoFrame";
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
        window.pump();
        Received r = run(viewer.recv(100ms));
        const auto* frame = r.as<msg::VideoFrame>();
        if (!frame) {
            ASSERT_FALSE(r.error || r.bad) << r.describe();
            continue;
        }
        ++frames;
        ASSERT_EQ(frame->monitor_id, shown->id);
        auto applied = decode_tiles(picture, frame->width, frame->height, frame->tiles, FrameBound{});
        ASSERT_TRUE(applied) << display(applied.error());
        const int x = LEFT + WIDTH / 2 - shown->x, y = TOP + HEIGHT / 2 - shown->y;
        ASSERT_LT(static_cast<uint32_t>(x), frame->width);
        ASSERT_LT(static_cast<uint32_t>(y), frame->height);
        const uint8_t* px = &picture[(size_t(y) * frame->width + size_t(x)) * 4];
        // Balanced tiles are lossy WebP: close is enough.
        if (std::abs(px[0] - RED) <= 12 && std::abs(px[1] - GREEN) <= 12 && std::abs(px[2] - BLUE) <= 12) {
            last.clear();
            break;
        }
        last = fmt::format("frame {} reads RGB {},{},{} at the window", frames, px[0], px[1], px[2]);
    }
    EXPECT_EQ(last, "");
    EXPECT_GE(frames, 1u);

    ASSERT_TRUE(run(viewer.send(msg::Disconnect{"user disconnected"})));
    auto result = outcome(task);
    EXPECT_TRUE(result) << display(result.error());
}

}  // namespace
}  // namespace norva
