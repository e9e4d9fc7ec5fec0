// The window's side of the service's pipe: one request out, one answer back.
// The caller owns the connection (connect_ipc_pipe) and drops it after any
// failure, since it may be out of step then.
#pragma once

#include <chrono>
#include <string_view>

#include <asio/awaitable.hpp>

#include "control/ipc_limits.hpp"
#include "control/ipc_records.hpp"
#include "platform/pipe.hpp"

namespace norva {

inline constexpr std::string_view IPC_EXCHANGE_TIMEOUT_TEXT = "timed out waiting for the service";

// Sends `request` and reads the answer, whatever it is. A service that has
// not answered within `limit` fails the exchange with Io (TimedOut); the
// connection is then out of step.
asio::awaitable<Result<IpcResponse, IpcError>> ipc_round_trip(PipeStream& connection, const IpcRequest& request,
                                                              std::chrono::milliseconds limit = IPC_EXCHANGE_LIMIT);
// Whether an exchange failed by running out of its time.
bool ipc_timed_out(const IpcError& error);

// What an exchange expecting a Status or an Ok answer came to: an Error
// answer is Service with its text, any other answer UnexpectedResponse with
// its debug text, a failed exchange its own error.
Result<IpcHostStatus, IpcError> expect_status(Result<IpcResponse, IpcError> answer);
Result<void, IpcError> expect_ok(Result<IpcResponse, IpcError> answer);

// The host's status; an Error answer is Service, any other answer
// UnexpectedResponse with its debug text.
asio::awaitable<Result<IpcHostStatus, IpcError>> request_status(PipeStream& connection,
                                                                std::chrono::milliseconds limit = IPC_EXCHANGE_LIMIT);

}  // namespace norva
