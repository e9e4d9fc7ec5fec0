// The one place where a request from the window reads or changes the host.
// Both modes use it: the service for every request from its pipe, the window
// directly for its own host. Synchronous: it returns when the request is
// done; a file send is handed to a detached task and answered at once.
#pragma once

#include <filesystem>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "control/host_state.hpp"
#include "control/ipc_records.hpp"

namespace norva {

// Answers `request`; every failure is an Error answer and leaves the state
// as it was. A file send runs as a detached task on `executor`.
IpcResponse handle_host_request(const std::shared_ptr<HostState>& state, IpcRequest request,
                                const asio::any_io_executor& executor);

// Sends the file into the session; the outcome shows in the hub's transfer list.
asio::awaitable<void> send_host_file_task(std::filesystem::path path, FileSendHandle handle);

}  // namespace norva
