// The one place where a request from the window reads or changes the host.
// Both modes use it: the service for every request from its pipe, the window
// directly for its own host. Synchronous: it returns when the request is
// done; a file send is handed to a detached task and answered at once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "control/host_state.hpp"
#include "control/ipc_records.hpp"
#include "platform/file_sys.hpp"
#include "runtime/result.hpp"

namespace norva {

// Opens the file a SendHostFile request names, once: the file opened is the
// file sent. Fails with the answer's text. May wait, as long as it takes,
// without holding the caller's thread.
using HostFileOpener = std::function<asio::awaitable<Result<sys::FileHandle, std::string>>(const std::string& path)>;

// The text of a SendHostFile answer for a path that names no regular file.
std::string not_a_regular_file(const std::string& path);

// Opens `path` with this process's rights: an existing regular file, links
// followed.
Result<sys::FileHandle, std::string> open_host_file(const std::string& path);

// Answers `request`; every failure is an Error answer and leaves the state
// as it was. A file send runs as a detached task on `executor`, from the
// file open_host_file opened.
IpcResponse handle_host_request(const std::shared_ptr<HostState>& state, IpcRequest request,
                                const asio::any_io_executor& executor);

// handle_host_request for a caller that must not wait for a file to open:
// the file of a SendHostFile comes from `open_file`, awaited; the other
// requests are answered as there.
asio::awaitable<IpcResponse> handle_host_request_async(const std::shared_ptr<HostState>& state, IpcRequest request,
                                                       const asio::any_io_executor& executor,
                                                       HostFileOpener open_file);

// Sends the open file into the session, its place in the hub's line of
// sends taken when this is called; the outcome shows in the hub's transfer
// list, a failure before the file had a row as a Failed row of its own.
asio::awaitable<void> send_host_file_task(std::filesystem::path path, sys::FileHandle file, FileSendHandle handle);

}  // namespace norva
