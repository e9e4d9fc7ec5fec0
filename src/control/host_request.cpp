/*
 * Turns each request from the window into work on the shared HostState and into an IpcResponse.
 * Several helpers end with a fresh status snapshot, so the window sees the result at once.
 * handle_host_request dispatches on the request variant. handle_host_request_async takes over only
 * SendHostFile, so the file is opened through the awaited opener instead of open_host_file. On
 * both paths the session's FileSendHandle is looked up before the file is opened, and the open
 * file goes to a spawned send_host_file_task, so the requester gets Ok before any byte is sent.
 */
#include "control/host_request.hpp"

#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "platform/storage_sys.hpp"
#include "proto/overloaded.hpp"
#include "proto/password.hpp"
#include "runtime/task.hpp"
#include "session/file_send.hpp"

namespace norva {
namespace {

IpcResponse error(std::string text) { return ipc_response::Error{std::move(text)}; }
IpcResponse status_of(HostState& state) { return ipc_response::Status{host_status_snapshot(state)}; }

// Rewrites config.json with the new hash under the storage lock.
Result<void, PlatformError> persist_unattended_hash(const Storage& storage, const std::string& hash) {
    // Checked before the file lock is taken, so a host without a data directory fails at once
    // without touching the disk.
    if (!storage.data_dir()) return Err{PlatformError::storage("no persistent data directory configured")};
    // The whole stored config is loaded, changed in one field and written back while this lock is
    // held, so two writers cannot interleave their load and write and lose each other's fields.
    std::lock_guard lk(storage.file_lock());
    const auto path = *storage.data_dir() / std::string(CONFIG_FILE_NAME);
    auto config = NORVA_TRY(load_stored_config(path));
    config.unattended_password_hash = hash;
    const auto text = NORVA_TRY(format_stored_config(config));
    return write_atomic(path, text);
}

IpcResponse regenerate(HostState& state) {
    // When the random source fails, the old temporary password stays in place and the error text
    // goes back to the window.
    if (auto made = host_state_regenerate_temp_password(state); !made) {
        return error(fmt::format("CSPRNG failed: {}", made.error()));
    }
    return status_of(state);
}

IpcResponse set_unattended(HostState& state, const std::string& hash) {
    // The hash must have a parseable PHC prefix before anything is written, so a malformed hash
    // never reaches config.json or the state.
    if (auto prefix = phc_prefix_from_hash(hash); !prefix) {
        return error(fmt::format("invalid Argon2id password hash: {}", prefix.error()));
    }
    if (auto saved = persist_unattended_hash(*state.storage, hash); !saved) {
        return error(fmt::format("failed to persist unattended password: {}", saved.error()));
    }
    // The in-memory hash changes only after the file was written, and outside the storage lock, so
    // the two locks are never held together; a failed write leaves both as they were.
    state.with_lock([&](HostStateFields& f) { f.unattended_password_hash = hash; });
    return status_of(state);
}

IpcResponse respond_approval(HostState& state, uint64_t request_id, ApprovalDecision decision) {
    // An empty reply means rejection, so any decision other than the two accepts is sent as a
    // rejection; for example, AcceptViewOnly becomes ViewOnly.
    ApprovalReply reply;
    if (decision == ApprovalDecision::AcceptFullControl) reply = AccessMode::FullControl;
    if (decision == ApprovalDecision::AcceptViewOnly) reply = AccessMode::ViewOnly;
    std::optional<PendingApproval> answered;
    const bool delivered = state.with_lock([&](HostStateFields& f) {
        // A stale or unknown request_id leaves the pending approval untouched and the answer is an
        // Error.
        if (!f.pending_approval || f.pending_approval->request_id != request_id) return false;
        // The approval is taken out before the send, so it is answered at most once; `answered`
        // outlives the lock, so its sender is released after the lock is let go.
        answered = std::exchange(f.pending_approval, std::nullopt);
        // A waiter that has given up cannot take the answer.
        return answered->reply.try_send(reply) == rt::SendStatus::sent;
    });
    if (!delivered) return error(fmt::format("no pending approval matching request_id {}", request_id));
    return ipc_response::Ok{};
}

// The file sends of the active incoming session, when there is one.
std::optional<FileSendHandle> file_send_of(HostState& state) {
    // Copies the hub pointer and the sender under the lock, so the send itself runs without the
    // lock.
    return state.with_lock([](HostStateFields& f) { return f.file_send; });
}

IpcResponse no_incoming_session() { return error("no active incoming session"); }

// Starts sending the file that was opened for the path `text`.
IpcResponse start_host_file_send(const std::string& text, Result<sys::FileHandle, std::string> file,
                                 FileSendHandle handle, const asio::any_io_executor& executor) {
    // A failed open becomes an Error carrying the opener's text, and no task is spawned.
    if (!file) return error(std::move(file).error());
    auto task = send_host_file_task(sys::path_from_utf8(text), std::move(*file), std::move(handle));
    (void)rt::spawn(executor, std::move(task));
    return ipc_response::Ok{};
}

IpcResponse send_host_file(HostState& state, const std::string& text, const asio::any_io_executor& executor) {
    // The session is checked first, so no file is opened when there is nothing to send it into.
    auto handle = file_send_of(state);
    if (!handle) return no_incoming_session();
    return start_host_file_send(text, open_host_file(text), std::move(*handle), executor);
}

IpcResponse update_server_config(HostState& state, IpcServerConfig config) {
    // With no updater installed, the request fails without touching the state.
    if (!state.config_update) return error("server config updater is unavailable");
    RelayConfig relay{std::move(config.server_addr), std::move(config.network_key), std::move(config.cert_sha256),
                      config.allow_insecure_dev};
    auto done = (*state.config_update)(std::move(relay));
    if (!done) return error(std::move(done).error());
    return status_of(state);
}

IpcResponse launch_session_worker(HostState& state, const std::string& desktop) {
    if (!state.launch_worker) return error("session worker launcher is unavailable");
    auto pid = (*state.launch_worker)(desktop);
    if (!pid) return error(std::move(pid).error());
    // The new worker's pid goes back to the requester as the answer.
    return ipc_response::WorkerSpawned{*pid};
}

}  // namespace

std::string not_a_regular_file(const std::string& path) {
    return fmt::format("file does not exist or is not a regular file: {}", path);
}

Result<sys::FileHandle, std::string> open_host_file(const std::string& path) {
    auto file = sys::FileHandle::open_read(sys::path_from_utf8(path));
    if (!file) return Err{not_a_regular_file(path)};
    auto regular = file->is_regular();
    // A failed open, a failed type check and a non-regular file all give the same text, so the
    // answer does not say which one happened.
    if (!regular || !*regular) return Err{not_a_regular_file(path)};
    return std::move(*file);
}

IpcResponse handle_host_request(const std::shared_ptr<HostState>& state, IpcRequest request,
                                const asio::any_io_executor& executor) {
    HostState& s = *state;
    return std::visit(
        Overloaded{
            [&](const ipc_request::GetStatus&) { return status_of(s); },
            [&](const ipc_request::RegenerateTempPassword&) { return regenerate(s); },
            [&](const ipc_request::SetUnattendedPassword& r) { return set_unattended(s, r.password_hash); },
            [&](const ipc_request::RespondApproval& r) { return respond_approval(s, r.request_id, r.decision); },
            [&](const ipc_request::SendHostFile& r) { return send_host_file(s, r.path, executor); },
            [&](ipc_request::UpdateServerConfig& r) { return update_server_config(s, std::move(r.config)); },
            [&](const ipc_request::LaunchSessionWorker& r) { return launch_session_worker(s, r.desktop); },
        },
        request);
}

asio::awaitable<IpcResponse> handle_host_request_async(const std::shared_ptr<HostState>& state, IpcRequest request,
                                                       const asio::any_io_executor& executor,
                                                       HostFileOpener open_file) {
    const auto* send = std::get_if<ipc_request::SendHostFile>(&request);
    // Every request other than SendHostFile is answered exactly as by the synchronous handler.
    if (!send) co_return handle_host_request(state, std::move(request), executor);
    auto handle = file_send_of(*state);
    if (!handle) co_return no_incoming_session();
    // The handle was taken before this wait, and that handle is the one used after it, even if the
    // state's file_send changed while the file was opening.
    auto file = co_await open_file(send->path);
    co_return start_host_file_send(send->path, std::move(file), std::move(*handle), executor);
}

namespace {

// The requester was answered Ok before the send ran, so its outcome shows
// only in the hub's list: a failure before the file had a row gets one.
asio::awaitable<void> list_outcome(asio::awaitable<Result<void, TransferError>> sending,
                                   std::shared_ptr<TransferHub> hub, std::filesystem::path path) {
    auto sent = co_await std::move(sending);
    // Successful sends, and failures the hub already listed, add nothing; only an unlisted failure
    // gets its own row.
    if (!sent && !sent.error().listed) list_unsent_file(*hub, path, sent.error());
}

}  // namespace

asio::awaitable<void> send_host_file_task(std::filesystem::path path, sys::FileHandle file, FileSendHandle handle) {
    // The file takes its place in the hub's line of sends now, in the order
    // the requests came.
    auto sending = send_open_file(handle.hub, std::move(handle.outbound), path, std::move(file));
    // The hub travels on with the send, so a failure can still be listed once the send has ended.
    return list_outcome(std::move(sending), std::move(handle.hub), std::move(path));
}

}  // namespace norva
