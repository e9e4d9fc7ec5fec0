/*
 * Client side of the IPC pipe: a request is written as one frame and one response frame is read,
 * the pair raced against a time limit. A lost race comes back as an Io error of kind TimedOut,
 * which ipc_timed_out recognizes. expect_status and expect_ok narrow an answer to the one variant
 * the caller wants. An Error answer becomes a service error and any other variant an
 * unexpected-response error. request_status combines these for a GetStatus request.
 */
#include "control/ipc_client.hpp"

#include "control/pipe_frame.hpp"
#include "proto/overloaded.hpp"
#include "runtime/time_limit.hpp"

namespace norva {

namespace {

asio::awaitable<Result<IpcResponse, IpcError>> exchange(PipeStream& connection, const IpcRequest& request) {
    auto sent = co_await write_ipc_message(connection, request, IPC_MAX_FRAME_LEN);
    // A failed write returns at once, so no response is read for a request that was not sent.
    if (!sent) co_return Err{std::move(sent).error()};
    co_return co_await read_ipc_message<IpcResponse>(connection, IPC_MAX_FRAME_LEN);
}

}  // namespace

asio::awaitable<Result<IpcResponse, IpcError>> ipc_round_trip(PipeStream& connection, const IpcRequest& request,
                                                              std::chrono::milliseconds limit) {
    // The pipe's reads and writes give way to cancellation, so a lost race
    // ends the exchange at once.
    auto racing = rt::within(limit, exchange(connection, request));
    auto done = co_await std::move(racing);
    // An empty result means the limit passed before the exchange finished.
    if (done) co_return std::move(*done);
    co_return Err{IpcError::io(IoError::custom(IoErrorKind::TimedOut, std::string(IPC_EXCHANGE_TIMEOUT_TEXT)))};
}

bool ipc_timed_out(const IpcError& error) {
    return error.kind() == IpcError::Kind::Io && error.io_error().kind == IoErrorKind::TimedOut;
}

Result<IpcHostStatus, IpcError> expect_status(Result<IpcResponse, IpcError> answer) {
    if (!answer) return Err{std::move(answer).error()};
    return std::visit(
        Overloaded{
            [](ipc_response::Status& s) -> Result<IpcHostStatus, IpcError> { return std::move(s.status); },
            [](ipc_response::Error& e) -> Result<IpcHostStatus, IpcError> {
                return Err{IpcError::service(std::move(e.text))};
            },
            [&](const auto&) -> Result<IpcHostStatus, IpcError> {
                // The debug text of the whole answer is kept, so the unexpected variant can be
                // seen in the error.
                return Err{IpcError::unexpected_response(ipc_response_debug(*answer))};
            },
        },
        *answer);
}

Result<void, IpcError> expect_ok(Result<IpcResponse, IpcError> answer) {
    if (!answer) return Err{std::move(answer).error()};
    return std::visit(
        Overloaded{
            [](ipc_response::Ok&) -> Result<void, IpcError> { return {}; },
            [](ipc_response::Error& e) -> Result<void, IpcError> { return Err{IpcError::service(std::move(e.text))}; },
            [&](const auto&) -> Result<void, IpcError> {
                // Any variant other than Ok or Error, such as a Status, counts as unexpected here.
                return Err{IpcError::unexpected_response(ipc_response_debug(*answer))};
            },
        },
        *answer);
}

asio::awaitable<Result<IpcHostStatus, IpcError>> request_status(PipeStream& connection,
                                                                std::chrono::milliseconds limit) {
    const IpcRequest get_status = ipc_request::GetStatus{};
    auto answer = co_await ipc_round_trip(connection, get_status, limit);
    co_return expect_status(std::move(answer));
}

}  // namespace norva
