#include "control/worker_bridge.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "control/process_signals.hpp"
#include "control/worker_desktop.hpp"
#include "platform/desktop_session.hpp"
#include "platform/pipe.hpp"
#include "support/fake_desktop.hpp"
#include "worker_fixture.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace norva {
namespace {

using namespace std::chrono_literals;
using test::test_worker_path;

#ifndef _WIN32

class WorkerBridgeTest : public ::testing::Test, public test::WorkerEnv {};

TEST_F(WorkerBridgeTest, ServesMonitorsFramesInputAndClipboard) {
    auto bridge = start_bridge();
    ASSERT_TRUE(bridge) << display(bridge.error());
    auto desktop = make_worker_desktop(*bridge);

    const auto monitors = desktop.capture->list_monitors();
    ASSERT_TRUE(monitors) << display(monitors.error());
    ASSERT_EQ(monitors->size(), 2u);
    EXPECT_EQ(monitors->at(1).name, "FAKE1");

    CapturedFrame frame, expected;
    ASSERT_TRUE(desktop.capture->capture_frame(1, frame));
    test::fake_picture(expected, monitors->at(1), 0x40, 0, false);
    EXPECT_EQ(frame, expected);

    // A platform failure in the worker arrives as its text; the worker stays.
    const auto beyond = desktop.capture->capture_frame(5, frame);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error(), PlatformError::io("invalid monitor index: 5"));

    ASSERT_TRUE(desktop.input->inject_input(input::MouseDown{MouseButton::Right, 0.25f, 0.5f}, monitors->at(0)));
    ASSERT_TRUE(desktop.input->inject_input(input::KeyDown{KeyCode::raw(13, 28)}, monitors->at(1)));
    script("elevated", true);
    const auto refused = desktop.input->inject_input(input::MouseMove{0.5f, 0.5f}, monitors->at(0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), PlatformError::elevated_target());
    script("elevated", false);

    const auto empty = desktop.input->get_clipboard();
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, std::nullopt);
    ASSERT_TRUE(desktop.input->set_clipboard("héllo\nwörld"));
    EXPECT_EQ(*desktop.input->get_clipboard(), std::optional<std::string>("héllo\nwörld"));
    ASSERT_TRUE(desktop.input->release_all());

    // One worker did all of it; dropping every handle ends it normally, and it
    // releases what it holds on the way out. The bridge's thread has ended
    // by then: nothing of the bridge holds the system any more.
    ASSERT_EQ(system_->pids().size(), 1u);
    desktop = {};
    bridge = Err{PlatformError::io("dropped")};
    EXPECT_EQ(system_.use_count(), 1);
    EXPECT_EQ(exit_code(system_->pids()[0]), 0);
    EXPECT_EQ(input_log(), (std::vector<std::string>{
                               "MouseDown { button: Right, nx: 0.25, ny: 0.5 } on FAKE0",
                               "KeyDown(Raw { vk: 13, scan: 28 }) on FAKE1",
                               "release all",
                               "release all",
                           }));
    EXPECT_EQ(system_->desktops(), std::vector<std::string>{"winsta0\\default"});
}

TEST_F(WorkerBridgeTest, DesktopSwitchesReplaceTheWorkerWithinTheCall) {
    // The worker notices first: it answers DesktopSwitch and ends, and the
    // call is answered by a worker on the reported desktop.
    system_->fixed_input_desktop = "winsta0\\default";
    auto bridge = start_bridge();
    ASSERT_TRUE(bridge) << display(bridge.error());
    ASSERT_TRUE(worker_list_monitors(*bridge));
    write_console("input-desktop", "WinSta0\\Winlogon");
    const auto listed = worker_list_monitors(*bridge);
    ASSERT_TRUE(listed) << display(listed.error());
    auto pids = system_->pids();
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_EQ(exit_code(pids[0]), 0);
    EXPECT_EQ(system_->desktops(), (std::vector<std::string>{"winsta0\\default", "winsta0\\winlogon"}));

    // The bridge notices first (it looks before it forwards the call): the
    // old worker is asked to stop (exit 0) and the new one starts on the
    // desktop as the bridge read it, not as a worker would report it.
    write_console("input-desktop", "WinSta0\\Default");
    system_->set_input_desktop("WinSta0\\Default");
    ASSERT_TRUE(worker_list_monitors(*bridge));
    pids = system_->pids();
    ASSERT_EQ(pids.size(), 3u);
    EXPECT_EQ(exit_code(pids[1]), 0);
    EXPECT_EQ(system_->desktops().back(), "WinSta0\\Default");

    // A change of letter case only is no switch.
    write_console("input-desktop", "WINSTA0\\DEFAULT");
    system_->set_input_desktop("WINSTA0\\DEFAULT");
    ASSERT_TRUE(worker_list_monitors(*bridge));
    EXPECT_EQ(system_->pids().size(), 3u);
    bridge = Err{PlatformError::io("dropped")};
    EXPECT_EQ(exit_code(pids[2]), 0);
}

TEST_F(WorkerBridgeTest, BridgeFollowsTheInputDesktopAndConsole) {
    auto bridge = start_bridge();
    ASSERT_TRUE(bridge) << display(bridge.error());
    write_console("input-desktop", "WINSTA0\\DEFAULT");
    ASSERT_TRUE(worker_list_monitors(*bridge));
    EXPECT_EQ(system_->pids().size(), 1u);

    write_console("input-desktop", "winsta0\\winlogon");
    ASSERT_TRUE(worker_list_monitors(*bridge));
    auto pids = system_->pids();
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_EQ(exit_code(pids[0]), 0);  // it answered Shutdown
    EXPECT_EQ(system_->desktops().back(), "winsta0\\winlogon");

    // A reported session change without a new console session replaces nothing.
    session_changes_.record_change();
    ASSERT_TRUE(worker_list_monitors(*bridge));
    EXPECT_EQ(system_->pids().size(), 2u);
    // A new console session does.
    write_console("session", "2");
    session_changes_.record_change();
    ASSERT_TRUE(worker_list_monitors(*bridge));
    pids = system_->pids();
    ASSERT_EQ(pids.size(), 3u);
    EXPECT_EQ(exit_code(pids[1]), 0);
}

// Every launch is put to the gate first, the first one included, and again
// once its worker has connected; a refusal ends the call that needed the
// worker with the gate's error, and no worker is launched.
TEST_F(WorkerBridgeTest, ALaunchTheGateRefusesEndsTheCallWithItsError) {
    const PlatformError refusal = PlatformError::io("not this console");
    const auto refused = start_bridge({}, [&]() -> Result<void, PlatformError> { return Err{refusal}; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), refusal);
    EXPECT_TRUE(system_->pids().empty());

    std::atomic<bool> open{true};
    std::atomic<int> asked{0};
    auto bridge = start_bridge({}, [&]() -> Result<void, PlatformError> {
        ++asked;
        if (open) return Ok{};
        return Err{refusal};
    });
    ASSERT_TRUE(bridge) << display(bridge.error());
    ASSERT_TRUE(worker_list_monitors(*bridge));
    EXPECT_EQ(asked, 2);
    open = false;
    ASSERT_TRUE(worker_list_monitors(*bridge)) << "the worker in place is not put to the gate again";
    write_console("session", "2");
    auto desktop = make_worker_desktop(*bridge);
    const MonitorInfo monitor = test::fake_monitor(0, 64, 48, true);
    const auto injected = desktop.input->inject_input(input::MouseDown{MouseButton::Left, 0.5f, 0.5f}, monitor);
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error(), refusal);
    CapturedFrame frame;
    const auto captured = desktop.capture->capture_frame(0, frame);
    ASSERT_FALSE(captured);
    EXPECT_EQ(captured.error(), refusal);
    EXPECT_EQ(system_->pids().size(), 1u);
    for (const auto& line : input_log()) EXPECT_EQ(line, "release all");
}

TEST_F(WorkerBridgeTest, ThreeDesktopSwitchesExhaustTheCall) {
    system_->fixed_input_desktop = "winsta0\\default";
    system_->forced_desktop = "winsta0\\default";  // every worker lands on the wrong desktop
    auto bridge = start_bridge();
    ASSERT_TRUE(bridge) << display(bridge.error());
    write_console("input-desktop", "winsta0\\winlogon");
    const auto r = worker_request(*bridge, worker_msg::GetClipboard{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PlatformError::io("worker RPC retries exhausted"));
    EXPECT_EQ(system_->pids().size(), 3u);
}

TEST_F(WorkerBridgeTest, DeadWorkerIsReplacedWithinTheCall) {
    auto bridge = start_bridge();
    ASSERT_TRUE(bridge) << display(bridge.error());
    ASSERT_TRUE(worker_list_monitors(*bridge));
    const uint32_t first = system_->pids().at(0);
    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
    EXPECT_EQ(exit_code(first), 128 + SIGKILL);
    const auto listed = worker_list_monitors(*bridge);
    ASSERT_TRUE(listed) << display(listed.error());
    EXPECT_EQ(listed->size(), 2u);
    EXPECT_EQ(system_->pids().size(), 2u);
}

TEST_F(WorkerBridgeTest, HungWorkerTimesOutAndIsReplaced) {
    WorkerBridgeLimits limits;
    limits.exchange = 300ms;
    // The second worker finds the desktop working again.
    system_->on_spawn = [this](size_t workers) {
        if (workers == 2) script("hang", false);
    };
    auto bridge = start_bridge(limits);
    ASSERT_TRUE(bridge) << display(bridge.error());
    script("hang", true);
    const auto began = std::chrono::steady_clock::now();
    auto desktop = make_worker_desktop(*bridge);
    CapturedFrame frame;
    const auto captured = desktop.capture->capture_frame(0, frame);
    ASSERT_TRUE(captured) << display(captured.error());
    EXPECT_EQ(frame.width, 64u);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
    const auto pids = system_->pids();
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_EQ(exit_code(pids[0]), 1);  // its late answer found the pipe closed

    // Hanging every time: the third attempt's error is the answer.
    script("hang", true);
    const auto failed = desktop.capture->capture_frame(0, frame);
    script("hang", false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(display(failed.error()), "I/O error: IPC I/O error: session worker did not answer within 300 ms");
    EXPECT_EQ(system_->pids().size(), 4u);
}

TEST_F(WorkerBridgeTest, ShutdownEndsBridgeAndWorker) {
    auto bridge = start_bridge();
    ASSERT_TRUE(bridge) << display(bridge.error());
    const auto stopped = worker_request(*bridge, worker_msg::Shutdown{});
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(std::holds_alternative<worker_msg::Ok>(*stopped));
    EXPECT_EQ(exit_code(system_->pids().at(0)), 0);
    const auto after = worker_request(*bridge, worker_msg::ListMonitors{});
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error() == PlatformError::io("worker bridge closed") ||
                after.error() == PlatformError::io("worker bridge response dropped"))
        << display(after.error());
}

// A stop ends the bridge while handles remain, whatever it was doing: here
// waiting for a worker that holds up a capture, for longer than any test runs.
TEST_F(WorkerBridgeTest, AStopEndsTheBridgeThatHandlesStillReach) {
    WorkerBridgeLimits limits;
    limits.exchange = 1h;
    auto bridge = start_bridge(limits);
    ASSERT_TRUE(bridge) << display(bridge.error());
    const uint32_t worker = system_->pids().at(0);
    script("hang", true);
    auto [reply_tx, reply_rx] = rt::make_channel<WorkerReply>(0);
    ASSERT_EQ(bridge->calls().try_send(WorkerCall{worker_msg::CaptureFrame{0}, std::move(reply_tx)}),
              rt::SendStatus::sent);
    ASSERT_TRUE(capture_held());
    const WorkerBridge kept = *bridge;
    bridge->stop();
    EXPECT_EQ(system_.use_count(), 1);      // the thread has ended
    EXPECT_FALSE(reply_rx.recv_blocking());  // the call is dropped unanswered
    const auto later = worker_list_monitors(kept);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), PlatformError::io("worker bridge closed"));
    bridge->stop();  // again: nothing more happens
    script("hang", false);
    EXPECT_EQ(exit_code(worker), 1);  // its late answer found the pipe closed
}

TEST_F(WorkerBridgeTest, StartFailsWithoutConsoleSession) {
    write_console("session", "none");
    const auto bridge = start_bridge();
    ASSERT_FALSE(bridge);
    EXPECT_EQ(display(bridge.error()), "unsupported platform operation: no active console session available");
    EXPECT_TRUE(system_->pids().empty());
}

TEST_F(WorkerBridgeTest, WorkerRefusesPipeOfAnotherProcess) {
    // A pipe named for another process but served by this one, as someone who
    // created the predictable name first would.
    asio::io_context io;
    const std::string name = "\\\\.\\pipe\\norva-worker-" + std::to_string(getppid()) + "-1";
    auto squatted = create_pipe_server(io.get_executor(), name, true, WORKER_PIPE_SDDL);
    ASSERT_TRUE(squatted);
    const auto started = spawn_session_worker(test_worker_path(), {"--session-worker", "--worker-pipe", name},
                                              "winsta0\\default");
    ASSERT_TRUE(started);
    EXPECT_EQ(exit_code(started->pid), 1);

    // And a pipe that does not exist fails at once.
    const auto unserved = worker_pipe_name(999);
    ASSERT_TRUE(unserved);
    const auto missing =
        spawn_session_worker(test_worker_path(), {"--session-worker", "--worker-pipe", *unserved}, "winsta0\\default");
    ASSERT_TRUE(missing);
    EXPECT_EQ(exit_code(missing->pid), 1);
}

#else

TEST(WorkerBridgeWine, CapturesThroughAWorkerOnTheDefaultDesktop) {
    SessionChangeCounter changes;
    const auto bridge = start_worker_bridge(test_worker_path(), std::make_shared<std::atomic<uint64_t>>(1),
                                            changes.subscribe());
    if (!bridge) {
        GTEST_SKIP() << "[ NOTE ] no session worker under Wine: " << display(bridge.error());
    }
    const auto monitors = worker_list_monitors(*bridge);
    ASSERT_TRUE(monitors) << display(monitors.error());
    ASSERT_FALSE(monitors->empty());
    auto desktop = make_worker_desktop(*bridge);
    CapturedFrame frame;
    const auto captured = desktop.capture->capture_frame(0, frame);
    ASSERT_TRUE(captured) << display(captured.error());
    EXPECT_EQ(frame.width, monitors->at(0).width);
    EXPECT_EQ(frame.bgra.size(), size_t{frame.width} * frame.height * 4);
    std::cout << "[ NOTE ] Wine runs the worker as the same user in the same session; the secure desktop, "
                 "session 0 and the token choice are not exercised\n";
}

#endif

TEST(WorkerReplies, UnexpectedRepliesBecomeErrors) {
    EXPECT_EQ(worker_reply_error(worker_msg::ElevatedTarget{}), PlatformError::elevated_target());
    EXPECT_EQ(worker_reply_error(worker_msg::Error{"clipboard error: busy"}), PlatformError::io("clipboard error: busy"));
    EXPECT_EQ(display(worker_reply_error(worker_msg::DesktopSwitch{"winsta0\\winlogon"})),
              "I/O error: unexpected worker response: DesktopSwitch(\"winsta0\\\\winlogon\")");
    EXPECT_EQ(worker_reply_error(worker_msg::Ok{}), PlatformError::io("unexpected worker response: Ok"));
}

TEST(WorkerReplies, EndedBridgeAnswersEveryCaller) {
    auto [tx, rx] = rt::make_channel<WorkerCall>(0);
    const WorkerBridge bridge(tx);
    // A bridge that takes the call and drops it unanswered.
    std::thread dropper([rx = std::move(rx)]() mutable { (void)rx.recv_blocking(); });
    const auto dropped = worker_request(bridge, worker_msg::ListMonitors{});
    dropper.join();
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(), PlatformError::io("worker bridge response dropped"));
    const auto closed = worker_request(bridge, worker_msg::ListMonitors{});
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), PlatformError::io("worker bridge closed"));
}

}  // namespace
}  // namespace norva
