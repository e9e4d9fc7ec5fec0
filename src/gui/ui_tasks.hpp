// The window's longer actions: starting a viewer connection, sending a file
// to the other end (as viewer or as the portable host), and hashing and
// storing a new unattended password. They report only through AppUiState
// and a repaint request.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "gui/app.hpp"
#include "session/viewer_connection.hpp"

namespace norva {

// Runs a viewer connection to its end (the real one: run_viewer_connection).
using ViewerConnector = std::function<asio::awaitable<void>(ViewerConnectRequest)>;

// Awaits `fn(arg)` inside a coroutine that owns `fn`: a coroutine lambda's
// captures then live as long as the coroutine it made.
template <class F, class A>
asio::awaitable<void> call_owned(F fn, A arg) {
    co_await fn(std::move(arg));
}

// Unless a viewer session runs: marks the attempt as "Connecting to {}...",
// clears the banner, asks for a repaint and starts the connection detached
// on `executor`. With a session running the request is dropped silently.
void start_viewer_connection(const asio::any_io_executor& executor, std::shared_ptr<RepaintHandle> repaint,
                             std::shared_ptr<AppUiState> shared, std::shared_ptr<Storage> storage, RelayConfig relay,
                             PeerId target, std::optional<std::string> password, bool ask_approval,
                             std::optional<std::string> alias, const ViewerConnector& connect = {});

// Which side of a session a file is sent from.
enum class SendSide { Viewer, Host };

// Sends `path` through a session's transfer hub and outgoing queue; a
// failure becomes the error banner "Send failed: {name}: {reason}" with the
// file's name, or, for a send that the session's end cut off, a name in the
// banner of that end (note_send_cut_off), shown once the end is known. A
// viewer send that fails before the file has a row in the transfer list is
// also kept for the viewer screen's drawer, which opens to show it
// (note_unsent_file). Repaints in any case.
// The same task serves the viewer's session and the portable host's. The
// file takes its place in the hub's line of sends when this is called.
asio::awaitable<void> send_file_task(std::filesystem::path path, std::shared_ptr<TransferHub> hub,
                                     rt::Sender<SessionMessage> outbound, std::shared_ptr<AppUiState> shared,
                                     std::shared_ptr<RepaintHandle> repaint, SendSide side);
inline asio::awaitable<void> send_viewer_file_task(std::filesystem::path path, std::shared_ptr<TransferHub> hub,
                                                   rt::Sender<SessionMessage> outbound,
                                                   std::shared_ptr<AppUiState> shared,
                                                   std::shared_ptr<RepaintHandle> repaint) {
    return send_file_task(std::move(path), std::move(hub), std::move(outbound), std::move(shared),
                          std::move(repaint), SendSide::Viewer);
}
inline asio::awaitable<void> send_portable_host_file_task(std::filesystem::path path,
                                                          std::shared_ptr<TransferHub> hub,
                                                          rt::Sender<SessionMessage> outbound,
                                                          std::shared_ptr<AppUiState> shared,
                                                          std::shared_ptr<RepaintHandle> repaint) {
    return send_file_task(std::move(path), std::move(hub), std::move(outbound), std::move(shared),
                          std::move(repaint), SendSide::Host);
}

// Starts sending `path` to the peer of the running viewer session, detached
// on `executor`; without a viewer session the path is dropped silently.
void start_viewer_file_send(const asio::any_io_executor& executor, std::shared_ptr<AppUiState> shared,
                            std::shared_ptr<RepaintHandle> repaint, std::filesystem::path path);

// Hashes a new password on the blocking pool, wiping the plain text there:
// the PHC string, or the display text of the hashing's (or the blocking
// job's) failure.
asio::awaitable<Result<std::string, std::string>> hash_password_off_loop(std::string password);

// Hashes `password` on the blocking pool (the plain text is wiped there),
// hands the hash to the host state and shows the outcome: the new status
// with "Unattended password updated", or an error banner.
asio::awaitable<void> set_unattended_password_task(std::string password, std::shared_ptr<HostState> host,
                                                   std::shared_ptr<AppUiState> shared,
                                                   std::shared_ptr<RepaintHandle> repaint);

// Sets the banner and its kind in one step.
void set_banner(AppUiState& shared, std::string text, BannerKind kind);

}  // namespace norva
