/*
 * Runs the worker's end of the worker pipe. session_worker_main runs connect_and_serve on a
 * one-thread io_context. connect_and_serve connects as a client, refuses a pipe whose serving
 * process is not the id parsed from its name, and then hands over to serve_worker_pipe. That loop
 * reads one request frame at a time and checks for a desktop switch before the work, and again
 * after work that failed. It dispatches everything else through carry_out against a DesktopBackend
 * opened once, and answers each decoded request with one reply. The capture frame and the receive
 * buffer live across requests, so their storage is reused.
 */
#include "control/session_worker.hpp"

#include <charconv>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <fmt/format.h>

#include "control/pipe_frame.hpp"
#include "control/worker_messages.hpp"
#include "platform/desktop_session.hpp"
#include "platform/pipe_owner.hpp"
#include "proto/overloaded.hpp"

namespace norva {

namespace {

constexpr std::string_view WORKER_PIPE_PREFIX = "\\\\.\\pipe\\norva-worker-";

class SystemWorkerPlatform final : public WorkerPlatform {
public:
    DesktopBackend open_desktop() override { return make_local_desktop(); }
    std::optional<std::string> input_desktop_name() override { return norva::input_desktop_name(); }
    std::optional<std::string> own_desktop_name() override { return thread_desktop_name(); }
};

// The ends of a read that mean the service closed or dropped the pipe.
bool is_normal_end(const IpcError& e) {
    // Only I/O errors can be a normal end; any other IpcError kind makes serve_worker_pipe report
    // a failure.
    if (e.kind() != IpcError::Kind::Io) return false;
    const IoErrorKind k = e.io_error().kind;
    return k == IoErrorKind::BrokenPipe || k == IoErrorKind::ConnectionReset || k == IoErrorKind::UnexpectedEof;
}

WorkerResponse error_reply(const PlatformError& e) {
    // ElevatedTarget keeps its own reply kind so the bridge can turn it back into
    // PlatformError::elevated_target; every other platform error travels as its display text.
    if (e.kind() == PlatformError::Kind::ElevatedTarget) return worker_msg::ElevatedTarget{};
    return worker_msg::Error{display(e)};
}

// Carries out one request other than Shutdown.
WorkerResponse carry_out(const WorkerRequest& request, DesktopBackend& desktop, CapturedFrame& frame) {
    return std::visit(
        Overloaded{
            [&](const worker_msg::ListMonitors&) -> WorkerResponse {
                auto list = desktop.capture->list_monitors();
                if (!list) return error_reply(list.error());
                return worker_msg::Monitors{std::move(*list)};
            },
            [&](const worker_msg::CaptureFrame& c) -> WorkerResponse {
                // Captures into the frame owned by serve_worker_pipe; the reply moves the pixels
                // out, and serve_worker_pipe moves them back after writing, so the buffer's
                // storage carries over to the next capture.
                auto captured = desktop.capture->capture_frame(static_cast<size_t>(c.monitor_idx), frame);
                if (!captured) return error_reply(captured.error());
                return worker_msg::Frame{frame.width, frame.height, std::move(frame.bgra)};
            },
            [&](const worker_msg::InjectInput& i) -> WorkerResponse {
                auto injected = desktop.input->inject_input(i.input.event, i.input.monitor);
                if (!injected) return error_reply(injected.error());
                return worker_msg::Ok{};
            },
            [&](const worker_msg::ReleaseAll&) -> WorkerResponse {
                (void)desktop.input->release_all();
                return worker_msg::Ok{};
            },
            [&](const worker_msg::GetClipboard&) -> WorkerResponse {
                auto text = desktop.input->get_clipboard();
                if (!text) return error_reply(text.error());
                return worker_msg::Clipboard{std::move(*text)};
            },
            [&](const worker_msg::SetClipboard& s) -> WorkerResponse {
                auto set = desktop.input->set_clipboard(s.text);
                if (!set) return error_reply(set.error());
                return worker_msg::Ok{};
            },
            [&](const worker_msg::Shutdown&) -> WorkerResponse { return worker_msg::Ok{}; },
        },
        request);
}

// Writes one reply; a frame's pixels go out from the frame's own buffer.
asio::awaitable<Result<void, IpcError>> write_reply(PipeStream& pipe, const WorkerResponse& reply) {
    // Frame replies bypass encode_worker_response: the head is encoded alone and the pixel bytes
    // are given to write_pipe_frame as a separate part.
    if (const auto* frame = std::get_if<worker_msg::Frame>(&reply)) {
        const auto head = encode_frame_reply_head(*frame);
        if (!head) co_return Err{head.error()};
        co_return co_await write_pipe_frame(pipe, *head, frame->bgra, WORKER_MAX_FRAME_LEN);
    }
    const auto bytes = encode_worker_response(reply);
    if (!bytes) co_return Err{bytes.error()};
    co_return co_await write_pipe_frame(pipe, *bytes, WORKER_MAX_FRAME_LEN);
}

asio::awaitable<Result<void, IpcError>> connect_and_serve(std::string pipe_name, WorkerPlatform& platform) {
    auto connected = co_await connect_pipe_client(pipe_name);
    if (!connected) co_return Err{IpcError::io(std::move(connected).error())};
    PipeStream pipe = std::move(*connected);

    // The name is predictable: anyone may have created it first. Only the
    // process whose id it holds is served.
    const auto expected = worker_pipe_owner(pipe_name);
    // Asked after connecting, so the id is that of the process serving this pipe instance.
    const auto server = pipe_server_process_id(pipe);
    if (!server) co_return Err{IpcError::io(server.error())};
    // A name without a parsable owner id gives no expected id, so such a pipe is refused whatever
    // its server; the error text names the process actually serving.
    if (!expected || *expected != *server) {
        co_return Err{IpcError::io(IoError::custom(
            IoErrorKind::PermissionDenied,
            fmt::format("worker pipe {} is served by process {}, not its owner", pipe_name, *server)))};
    }
    co_return co_await serve_worker_pipe(pipe, platform);
}

}  // namespace

std::unique_ptr<WorkerPlatform> make_system_worker_platform() { return std::make_unique<SystemWorkerPlatform>(); }

std::optional<uint32_t> worker_pipe_owner(std::string_view pipe_name) {
    if (!pipe_name.starts_with(WORKER_PIPE_PREFIX)) return std::nullopt;
    const std::string_view rest = pipe_name.substr(WORKER_PIPE_PREFIX.size());
    uint32_t pid = 0;
    // After the prefix, 4321-7 gives 4321, while 4321, -7, 4321x or an id too large for 32 bits
    // give none, since the digits must be followed by a dash.
    const auto r = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (r.ec != std::errc() || r.ptr == rest.data() || r.ptr == rest.data() + rest.size() || *r.ptr != '-') {
        return std::nullopt;
    }
    return pid;
}

std::optional<std::string> detect_desktop_switch(std::string_view own_desktop, WorkerPlatform& platform) {
    auto input = platform.input_desktop_name();
    // An unreadable input-desktop name counts as no switch, so it never ends the worker.
    if (!input || eq_ignore_ascii_case(*input, own_desktop)) return std::nullopt;
    return input;
}

asio::awaitable<Result<void, IpcError>> serve_worker_pipe(PipeStream& pipe, WorkerPlatform& platform) {
    // With the own name unreadable, DEFAULT_DESKTOP is assumed, and every switch check on this
    // connection compares against this one name.
    const std::string own_desktop = platform.own_desktop_name().value_or(std::string(DEFAULT_DESKTOP));
    DesktopBackend desktop = platform.open_desktop();
    CapturedFrame frame;  // the picture's buffer, kept from request to request
    Bytes received;       // the request frames' buffer, likewise
    for (;;) {
        auto message = co_await read_pipe_frame_into(pipe, WORKER_MAX_FRAME_LEN, received);
        if (!message) {
            // Only a broken, reset or ended pipe is a normal end, and release_all runs on it as on
            // the other ends.
            if (!is_normal_end(message.error())) co_return Err{std::move(message).error()};
            (void)desktop.input->release_all();
            co_return Ok{};
        }
        auto request = decode_worker_request(*message);
        // An undecodable request ends serving with that error and gets no reply.
        if (!request) co_return Err{std::move(request).error()};

        WorkerResponse reply = worker_msg::Ok{};
        bool last = std::holds_alternative<worker_msg::Shutdown>(*request);
        if (!last) {
            // Checked before the work, so nothing is done on a desktop that no longer receives
            // input; the reply names the new desktop, and serving ends once it is written.
            if (auto other = detect_desktop_switch(own_desktop, platform)) {
                reply = worker_msg::DesktopSwitch{std::move(*other)};
                last = true;
            } else {
                reply = carry_out(*request, desktop, frame);
                const bool failed = std::holds_alternative<worker_msg::Error>(reply) ||
                                    std::holds_alternative<worker_msg::ElevatedTarget>(reply);
                // A failure may come from a switch during the request, so the desktop is checked
                // again, and only a confirmed switch replaces the error reply.
                if (failed) {
                    if (auto switched = detect_desktop_switch(own_desktop, platform)) {
                        reply = worker_msg::DesktopSwitch{std::move(*switched)};
                        last = true;
                    }
                }
            }
        }
        auto written = co_await write_reply(pipe, reply);
        if (!written) co_return Err{std::move(written).error()};
        if (auto* f = std::get_if<worker_msg::Frame>(&reply)) frame.bgra = std::move(f->bgra);  // reuse the buffer
        if (last) {
            (void)desktop.input->release_all();
            co_return Ok{};
        }
    }
}

Result<void, IpcError> session_worker_main(const std::string& pipe_name, WorkerPlatform& platform) {
    // A concurrency hint of 1: the one coroutine runs on the calling thread only.
    asio::io_context io(1);
    std::optional<Result<void, IpcError>> outcome;
    // An exception escaping the coroutine becomes a generic Other error instead of leaving io.run.
    asio::co_spawn(io, connect_and_serve(pipe_name, platform), [&](std::exception_ptr failure, Result<void, IpcError> r) {
        if (failure) {
            outcome = Err{IpcError::io(IoError::custom(IoErrorKind::Other, "session worker failed"))};
        } else {
            outcome = std::move(r);
        }
    });
    io.run();
    // outcome is empty only when run returned before the completion handler ran.
    if (!outcome) return Err{IpcError::io(IoError::custom(IoErrorKind::Other, "session worker stopped"))};
    return std::move(*outcome);
}

// Uses this machine's desktop; the other overload accepts any WorkerPlatform.
Result<void, IpcError> session_worker_main(const std::string& pipe_name) {
    const auto platform = make_system_worker_platform();
    return session_worker_main(pipe_name, *platform);
}

}  // namespace norva
