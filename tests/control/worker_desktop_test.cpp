/*
 * Runs a host session whose desktop comes from a started worker bridge, with a scripted viewer
 * admitted over direct links. It checks that the viewer sees the worker's two monitors and a 64 by
 * 48 frame, that a mouse move reaches the worker's input log, and that after a disconnect the only
 * worker exits with code 0 having released all input. On Windows the same test is only skipped.
 */
#include "control/worker_desktop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#ifndef _WIN32
#include "session/host_session_fixture.hpp"
#include "worker_fixture.hpp"
#endif

namespace norva {
namespace {

using namespace std::chrono_literals;

#ifndef _WIN32

struct WorkerDesktopSession : test::HostSessionFixture, test::WorkerEnv {};

TEST_F(WorkerDesktopSession, HostSessionCapturesAndInjectsThroughTheWorker) {
    auto bridge = start_bridge();
    ASSERT_TRUE(bridge) << display(bridge.error());
    auto [host, viewer_link] = direct_links();
    test::ScriptedViewer viewer(std::move(viewer_link), viewer_identity);
    auto task = start_host(std::move(host), make_worker_desktop(*bridge), false);
    // With the test's own bridge value overwritten by an error, ending the bridge rests on the
    // session dropping its desktop, which the checks after the disconnect look for.
    bridge = Err{PlatformError::io("handed to the session")};

    const auto ok = admit(viewer);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->monitors.size(), 2u);  // the worker's desktop
    EXPECT_EQ(ok->monitors[0].name, "FAKE0");
    auto frame = run(viewer.recv_until<msg::VideoFrame>());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 64u);
    EXPECT_EQ(frame->height, 48u);

    const SessionMessage move = msg::Input{input::MouseMove{0.5f, 0.25f}};
    ASSERT_TRUE(run(viewer.send(move)));
    const std::string injected = "MouseMove { nx: 0.5, ny: 0.25 } on FAKE0";
    // Injection happens in the worker process, so the log is polled every 5 ms for up to 10 s
    // instead of being read once.
    const auto until = std::chrono::steady_clock::now() + 10s;
    auto logged = [&] {
        const auto log = input_log();
        return std::find(log.begin(), log.end(), injected) != log.end();
    };
    while (!logged() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(logged());
    ASSERT_TRUE(run(viewer.send(msg::Disconnect{"done"})));
    EXPECT_TRUE(outcome(task));

    // The session dropped its desktop, which ended the bridge and the worker.
    const auto pids = system_->pids();
    // One launch only: the worker served the whole session and ended cleanly once the desktop was
    // dropped.
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(exit_code(pids[0]), 0);
    EXPECT_EQ(input_log().back(), "release all");
}

#else

TEST(WorkerDesktopSession, HostSessionCapturesAndInjectsThroughTheWorker) {
    GTEST_SKIP() << "[ NOTE ] a host session through a scripted worker runs natively only";
}

#endif

}  // namespace
}  // namespace norva
