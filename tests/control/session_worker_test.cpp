/*
 * Tests the worker's pipe service loop end to end over a Unix socket pair. serve runs
 * serve_worker_pipe on one end, while a second coroutine writes scripted request frames on the
 * other and reads one reply after each. ScriptedPlatform backs the worker with a fake desktop and
 * a queue of input desktop names, so a test can move the input desktop between requests and check
 * that a switch is reported instead of the request being carried out. Bad frames, normal endings
 * and parsing the owner process from a pipe name are covered too; on Windows the loop tests are
 * skipped.
 */
#include "control/session_worker.hpp"

#include <deque>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#ifndef _WIN32
#include <asio/local/connect_pair.hpp>
#endif
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "control/pipe_frame.hpp"
#include "control/worker_messages.hpp"
#include "support/fake_desktop.hpp"

namespace norva {
namespace {

#ifndef _WIN32

// A worker platform on the fake desktop with desktop names the test scripts:
// each read of the input desktop takes the next scripted answer, the last
// one repeating.
class ScriptedPlatform final : public WorkerPlatform {
public:
    // One fake monitor, which yields the 8 by 4 frame the expected replies hold.
    ScriptedPlatform() { desk->monitors = {test::fake_monitor(0, 8, 4, true)}; }
    DesktopBackend open_desktop() override { return test::make_fake_desktop(desk); }
    // Pops only while more than one answer is left, so the last scripted name repeats for every
    // later read; the deque must never be empty.
    std::optional<std::string> input_desktop_name() override {
        auto name = inputs.front();
        if (inputs.size() > 1) inputs.pop_front();
        return name;
    }
    std::optional<std::string> own_desktop_name() override { return own; }

    std::shared_ptr<test::FakeDesktopState> desk = std::make_shared<test::FakeDesktopState>();
    // Both names default to the same desktop, so no switch is seen unless a test changes one.
    std::deque<std::optional<std::string>> inputs{std::string("winsta0\\default")};
    std::optional<std::string> own = std::string("winsta0\\default");
};

// Frames by hand, with the four-byte little-endian length then the bytes, so tests can also frame
// bytes that are no valid request.
Bytes frame_of(const Bytes& message) {
    Bytes out(4);
    const auto n = static_cast<uint32_t>(message.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

// value() relies on every request built in these tests encoding successfully.
Bytes request(const WorkerRequest& r) { return frame_of(encode_worker_request(r).value()); }

struct Run {
    // Stays Ok unless serve_worker_pipe returns an error.
    Result<void, IpcError> outcome = Ok{};
    std::vector<WorkerResponse> replies;
};

// Serves `sent` (raw bytes, one chunk per request) over a socket pair: after
// each chunk one reply is read; then the service end closes.
Run serve(ScriptedPlatform& platform, const std::vector<Bytes>& sent) {
    asio::io_context io;
    PipeStream worker_end(io), service_end(io);
    asio::local::connect_pair(worker_end, service_end);
    Run run;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            run.outcome = co_await serve_worker_pipe(worker_end, platform);
            // Closing this end makes the service coroutine's pending read or write fail, so it
            // stops and io.run can return.
            worker_end.close();  // as the worker's exit would
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (const auto& chunk : sent) {
                std::error_code ec;
                co_await asio::async_write(service_end, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
                // A failed write or read means the worker has ended; the remaining chunks are not
                // sent and the replies so far are the result.
                if (ec) break;
                auto reply = co_await read_pipe_frame(service_end, WORKER_MAX_FRAME_LEN);
                if (!reply) break;
                run.replies.push_back(decode_worker_response(*reply).value());
            }
            // Closing after the last reply is how the worker sees the service leave, which it
            // treats as a normal end.
            service_end.close();
        },
        asio::detached);
    io.run();
    return run;
}

TEST(SessionWorker, AnswersRequestsAndEndsNormally) {
    ScriptedPlatform platform;
    platform.desk->clipboard = std::nullopt;
    // Tag 7 with trailing bytes is answered Ok and ends the loop, so the final ListMonitors gets
    // no reply.
    const auto run = serve(platform, {request(worker_msg::GetClipboard{}), request(worker_msg::ReleaseAll{}),
                                      request(worker_msg::CaptureFrame{0}), request(worker_msg::CaptureFrame{3}),
                                      request(worker_msg::SetClipboard{"x"}), request(worker_msg::GetClipboard{}),
                                      frame_of(Bytes{7, 0xff, 0xff}), request(worker_msg::ListMonitors{})});
    ASSERT_TRUE(run.outcome) << display(run.outcome.error());
    CapturedFrame picture;
    test::fake_picture(picture, platform.desk->monitors[0], platform.desk->shade, 0, true);
    const std::vector<WorkerResponse> expected = {
        worker_msg::Clipboard{std::nullopt},
        worker_msg::Ok{},
        worker_msg::Frame{8, 4, picture.bgra},
        worker_msg::Error{"invalid monitor index: 3"},
        worker_msg::Ok{},
        worker_msg::Clipboard{"x"},
        worker_msg::Ok{},  // Shutdown with stray payload; nothing after it is served
    };
    EXPECT_EQ(run.replies, expected);
    EXPECT_EQ(platform.desk->release_all_calls, 2u);  // the request, and on the way out
    EXPECT_TRUE(platform.desk->input_dropped);

    // The service closing the pipe is a normal end too.
    ScriptedPlatform closed;
    // No Shutdown is sent here: the loop ends when the service closes after the one reply, and the
    // single release_all is the one made on the way out.
    const auto quiet = serve(closed, {request(worker_msg::ListMonitors{})});
    EXPECT_TRUE(quiet.outcome);
    EXPECT_EQ(closed.desk->release_all_calls, 1u);
}

TEST(SessionWorker, ReportsDesktopSwitchesInsteadOfServing) {
    // The input desktop moved before the request: not carried out.
    ScriptedPlatform moved;
    // The only scripted name differs from the own desktop, so the first request is answered with
    // the switch and the loop ends. The second request is never answered, and ListMonitors never
    // reaches the fake desktop.
    moved.inputs = {std::string("winsta0\\winlogon")};
    auto run = serve(moved, {request(worker_msg::ListMonitors{}), request(worker_msg::ListMonitors{})});
    ASSERT_TRUE(run.outcome);
    EXPECT_EQ(run.replies, std::vector<WorkerResponse>{worker_msg::DesktopSwitch{"winsta0\\winlogon"}});
    EXPECT_EQ(moved.desk->list_calls, 0u);

    // Blocked injection while the desktop changes: the switch is the answer.
    ScriptedPlatform blocked;
    blocked.desk->elevated_target = true;
    // Three default answers, then winlogon. The expected replies show the first blocked click
    // still answered ElevatedTarget, and the second, blocked once the desktop has moved, answered
    // with the switch.
    blocked.inputs = {std::string("winsta0\\default"), std::string("winsta0\\default"),
                      std::string("winsta0\\default"), std::string("winsta0\\winlogon")};
    const InjectInputOwned click{input::MouseDown{MouseButton::Left, 0.5f, 0.5f}, blocked.desk->monitors[0]};
    run = serve(blocked, {request(worker_msg::InjectInput{click}), request(worker_msg::InjectInput{click})});
    ASSERT_TRUE(run.outcome);
    EXPECT_EQ(run.replies, (std::vector<WorkerResponse>{worker_msg::ElevatedTarget{},
                                                        worker_msg::DesktopSwitch{"winsta0\\winlogon"}}));

    // An unreadable input desktop, or one differing in letter case only, is no switch;
    // an unreadable own desktop counts as the default one.
    ScriptedPlatform unreadable;
    // Neither name can be read, yet the request is served normally rather than treated as a
    // switch.
    unreadable.inputs = {std::nullopt};
    unreadable.own = std::nullopt;
    run = serve(unreadable, {request(worker_msg::ListMonitors{})});
    EXPECT_EQ(run.replies.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<worker_msg::Monitors>(run.replies.at(0)));
    ScriptedPlatform cased;
    cased.inputs = {std::string("WinSta0\\Default")};
    // Calls detect_desktop_switch directly with the own name, outside the serve loop.
    EXPECT_EQ(detect_desktop_switch("winsta0\\default", cased), std::nullopt);
}

TEST(SessionWorker, BadFramesEndTheWorkerWithoutReply) {
    // The header {0x01, 0x00, 0x00, 0x10} announces 268435457 bytes, one above the worker limit,
    // with no payload. Every case must end the loop with an error and no reply.
    struct Case {
        Bytes sent;
        std::string error;
    } cases[] = {
        {frame_of({}), "malformed worker frame: empty worker request"},
        {Bytes{0x01, 0x00, 0x00, 0x10}, "IPC frame too large: 268435457 bytes"},
        {frame_of({9}), "malformed worker frame: unknown request tag 9"},
        {frame_of({3, '{', '}'}), "IPC codec error: "},
    };
    for (const auto& c : cases) {
        ScriptedPlatform platform;
        const auto run = serve(platform, {c.sent});
        ASSERT_FALSE(run.outcome);
        // Compares only the prefix, since the codec case's message continues with text from the
        // decoder.
        EXPECT_EQ(display(run.outcome.error()).substr(0, c.error.size()), c.error);
        EXPECT_TRUE(run.replies.empty());
    }
}

#else

TEST(SessionWorker, ServedOverSocketPairs) {
    GTEST_SKIP() << "[ NOTE ] the worker's serve loop is tested over Unix socket pairs, natively only";
}

#endif

TEST(SessionWorker, PipeOwnerFromName) {
    // The owner is the number between "norva-worker-" and the last dash. A missing suffix, an
    // empty number, another pipe name or a number too large to fit all give nullopt.
    EXPECT_EQ(worker_pipe_owner("\\\\.\\pipe\\norva-worker-4242-7"), 4242u);
    EXPECT_EQ(worker_pipe_owner("\\\\.\\pipe\\norva-worker-4242"), std::nullopt);
    EXPECT_EQ(worker_pipe_owner("\\\\.\\pipe\\norva-worker--7"), std::nullopt);
    EXPECT_EQ(worker_pipe_owner("\\\\.\\pipe\\norva-ipc"), std::nullopt);
    EXPECT_EQ(worker_pipe_owner("\\\\.\\pipe\\norva-worker-99999999999-1"), std::nullopt);
}

}  // namespace
}  // namespace norva
